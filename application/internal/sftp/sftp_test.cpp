/*
 * Exercises the SFTP client and the layers on it against three kinds of peer. RealServer and
 * RemoteFS run OpenSSH's sftp-server over pipes and compare what the client reports with what is
 * really on disk. ScriptedPeer replaces the server with bytes chosen by the test, to check that
 * broken, endless or missing replies end in the right error and leave no caller waiting.
 * OverSession goes through a real sshd, which adds the opening, sharing and closing of channels.
 * Waits mostly carry a time limit, so that a lost wakeup shows up as a failed test and not as a
 * hang.
 */
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "hostkey/verifier.h"
#include "sftp/channel.h"
#include "sftp/client.h"
#include "sftp/filesystem.h"
#include "sftp/id_names.h"
#include "support/sshd.h"
#include "support/trusting_creds.h"

namespace sftp {
namespace {

using namespace std::chrono_literals;
using apperr::Error;
using testsupport::Sh;

// ---- a real sftp-server over pipes ----

// sftp-server as a child process. As root it runs as "nobody", so that
// permission checks apply to it.
class ServerProcess : public Stream {
 public:
  // Connects the child's standard input and output to two pipes and keeps the opposite ends: in_
  // reads what the server prints, out_ feeds it.
  explicit ServerProcess(const std::string& startDir) {
    int toChild[2], fromChild[2];
    // Close-on-exec drops the original descriptors in the child, while the dup2 copies on 0 and 1
    // stay open. Without it the server would hold a write end of its own input and never see that
    // input end.
    EXPECT_EQ(pipe2(toChild, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      // Groups and gid go before the uid, because after setuid the process no longer has the right
      // to change them. _exit leaves at once, so the forked copy of the test program runs none of
      // its exit handlers.
      if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
      execl("/usr/lib/openssh/sftp-server", "sftp-server", "-d", startDir.c_str(), "-l", "QUIET",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent must give up the child's ends: if it kept fromChild[1] open, reading in_ would
    // not end when the server exits.
    close(toChild[0]);
    close(fromChild[1]);
    in_ = fromChild[0];
    out_ = toChild[1];
    // Close signals through this descriptor. Nothing reads the counter back, so after one write it
    // stays readable and later Reads return at once too.
    stop_ = eventfd(0, EFD_CLOEXEC);
  }
  ~ServerProcess() override {
    // Close comes first because it writes to stop_, which is closed last. The kill makes sure
    // waitpid returns, and waitpid keeps the child from staying behind as a zombie.
    Close();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(in_);
    close(stop_);
  }
  apperr::Result<std::size_t> Read(char* buf, std::size_t max) override {
    pollfd p[2] = {{in_, POLLIN, 0}, {stop_, POLLIN, 0}};
    while (poll(p, 2, -1) < 0)
      if (errno != EINTR) return Error::Plain("poll failed");
    // The stop signal is looked at before the data, so after Close a Read reports the end even if
    // the server's bytes are still in the pipe.
    if (p[1].revents) return std::size_t{0};
    ssize_t n = read(in_, buf, max);
    if (n < 0) return Error::Plain(std::string("read: ") + std::strerror(errno));
    return static_cast<std::size_t>(n);
  }
  apperr::Status Write(std::string data) override {
    // Held for the whole write, so Close cannot close the descriptor under it and two packets
    // cannot mix.
    std::lock_guard lk(writeMu_);
    if (out_ < 0) return Error::Plain("closed");
    for (std::size_t at = 0; at < data.size();) {
      ssize_t n = write(out_, data.data() + at, data.size() - at);
      if (n < 0) return Error::Plain(std::string("write: ") + std::strerror(errno));
      // write may take fewer bytes than offered, for instance when a signal interrupts it after
      // part of a large packet, so the loop goes on from where it stopped.
      at += static_cast<std::size_t>(n);
    }
    return {};
  }
  // May be called more than once, as the destructor does after a test's own call: out_ is -1 from
  // the first time on. The reader is woken before the lock is taken, so it does not have to wait
  // for a writer that holds it.
  void Close() override {
    uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    std::lock_guard lk(writeMu_);
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, stop_ = -1;
  std::mutex writeMu_;
};

// Gives each test a fresh folder with files, links, a link loop and an unreadable folder, and a
// client already connected to a server started there. Tests go through client_ and check the
// result with plain system calls on the same paths.
class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testsupport::MakeTempDir("sw-sftp");
    dir_ = root_ + "/pub";
    // The server may run as nobody: it needs to reach and write its folder.
    ASSERT_EQ(Sh("chmod 0755 " + root_ + " && mkdir -m 0777 " + dir_ + " && cd " + dir_ +
                 " && printf hello > file.txt && mkdir sub && touch sub/a sub/b"
                 " && ln -s sub link-to-dir && ln -s missing dangling && ln -s loop2 loop1 && ln -s loop1 loop2"
                 " && mkdir -m 0700 private && touch private/x && chmod 0777 sub"),
              0);
    // Without root the server runs as the same user as the test, and mode 0700 would let it in. As
    // root this is not needed: the folder belongs to root and the server is nobody.
    if (geteuid() != 0) Sh("chmod 000 " + dir_ + "/private");
    server_ = std::make_shared<ServerProcess>(dir_);
    auto c = Client::Start(Ctx(), server_);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    client_ = *c;
  }
  void TearDown() override {
    if (client_) client_->Close();
    client_.reset();
    server_.reset();
    // The private folder may have mode 000, and rm could not look inside it without getting the
    // rights back first.
    Sh("chmod -R u+rwx " + root_ + " 2>/dev/null; rm -rf " + root_);
  }
  // The ten seconds start at the call, so a test that keeps one context shares them among all its
  // requests.
  static base::Context Ctx() { return base::WithTimeout(base::Context(), 10s).first; }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }

  std::string root_, dir_;
  std::shared_ptr<ServerProcess> server_;
  std::shared_ptr<Client> client_;
};

// Walks one file through its life, from creation to removal, so the steps depend on each other:
// the content, link count and names checked later come from the earlier requests.
TEST_F(RealServer, EveryRequestDoesWhatItSays) {
  auto ctx = Ctx();
  auto& c = *client_;
  EXPECT_EQ(c.ServerVersion(), 3u);

  auto home = c.RealPath(ctx, ".");
  ASSERT_TRUE(home.ok()) << home.error().Text();
  EXPECT_EQ(*home, dir_);

  ASSERT_TRUE(c.Mkdir(ctx, P("made")).ok());
  Attrs mode;
  mode.flags = kAttrPermissions;
  mode.permissions = 0640;
  // Exclusive creation proves the file is new, so the mode checked below was given by this request
  // and not left from before.
  auto h = c.Open(ctx, P("made/new.txt"), kOpenWrite | kOpenCreate | kOpenExclusive, mode);
  ASSERT_TRUE(h.ok()) << h.error().Text();
  ASSERT_TRUE(c.Write(ctx, *h, 0, "0123456789").ok());
  // Starts where the first write ended: 10 bytes plus 3 make the size of 13 that Fstat must
  // report.
  ASSERT_TRUE(c.Write(ctx, *h, 10, "abc").ok());
  ASSERT_TRUE(c.Fsync(ctx, *h).ok());
  Attrs times;
  // Only the time flag is set, so size, owner and mode do not count and must stay as they are; the
  // size and mode checks below would show a change.
  times.flags = kAttrAcModTime;
  times.atime = times.mtime = 1'000'000'000;
  ASSERT_TRUE(c.Fsetstat(ctx, *h, times).ok());
  auto fst = c.Fstat(ctx, *h);
  ASSERT_TRUE(fst.ok());
  EXPECT_EQ(fst->size, 13u);
  EXPECT_EQ(fst->mtime, 1'000'000'000u);
  EXPECT_TRUE(fst->IsRegular());
  ASSERT_TRUE(c.CloseHandle(ctx, *h).ok());

  struct stat st {};
  ASSERT_EQ(::stat(P("made/new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(testsupport::ReadFile(P("made/new.txt")), "0123456789abc");

  mode.permissions = 0600;
  ASSERT_TRUE(c.Setstat(ctx, P("made/new.txt"), mode).ok());
  ASSERT_EQ(::stat(P("made/new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  h = c.Open(ctx, P("made/new.txt"), kOpenRead);
  ASSERT_TRUE(h.ok());
  // Offset 3 and length 4 cover bytes 3 to 6, which hold the digits of their own offsets.
  auto part = c.Read(ctx, *h, 3, 4);
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(*part, "3456");
  // Offset 13 is the file's size. The server answers with an end-of-file status, which must reach
  // the caller as success without bytes, the sign ReadCapped takes for the end.
  auto end = c.Read(ctx, *h, 13, 10);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, "") << "a read at the end gives no bytes";
  ASSERT_TRUE(c.CloseHandle(ctx, *h).ok());

  // Links: stat follows, lstat does not, readlink reads the text.
  auto ls = c.Lstat(ctx, P("link-to-dir"));
  ASSERT_TRUE(ls.ok());
  EXPECT_TRUE(ls->IsLink());
  auto fs = c.Stat(ctx, P("link-to-dir"));
  ASSERT_TRUE(fs.ok());
  EXPECT_TRUE(fs->IsDir());
  // The target is relative to the folder the link is in. Reading through the link afterwards also
  // shows that target and link path were not exchanged on the way.
  ASSERT_TRUE(c.Symlink(ctx, "made/new.txt", P("to-new")).ok());
  auto target = c.ReadLink(ctx, P("to-new"));
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(*target, "made/new.txt");
  EXPECT_EQ(testsupport::ReadFile(P("to-new")), "0123456789abc");

  ASSERT_TRUE(c.Hardlink(ctx, P("made/new.txt"), P("hard")).ok());
  ASSERT_EQ(::stat(P("hard").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);

  // Plain rename refuses an existing target; the extension replaces it.
  EXPECT_FALSE(c.Rename(ctx, P("hard"), P("file.txt")).ok());
  ASSERT_TRUE(c.Rename(ctx, P("hard"), P("moved")).ok());
  // The file at moved is a second link to made/new.txt, so file.txt takes over that content while
  // new.txt stays in place for the listing below.
  ASSERT_TRUE(c.PosixRename(ctx, P("moved"), P("file.txt")).ok());
  EXPECT_EQ(testsupport::ReadFile(P("file.txt")), "0123456789abc");

  auto vfs = c.StatVFS(ctx, dir_);
  ASSERT_TRUE(vfs.ok()) << vfs.error().Text();
  EXPECT_GT(vfs->blockSize, 0u);
  EXPECT_GT(vfs->blocks, 0u);
  auto limits = c.GetLimits(ctx);
  ASSERT_TRUE(limits.ok()) << limits.error().Text();
  // ReadCapped asks for 32 KiB at a time, so a server that allowed less would answer each of its
  // requests short.
  EXPECT_GE(limits->maxRead, 32u * 1024);

  auto list = c.ListDir(ctx, P("made"));
  ASSERT_TRUE(list.ok());
  // A raw directory listing also has the entries for the folder itself and its parent; a size of 1
  // shows that ListDir leaves them out.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "new.txt");
  EXPECT_EQ((*list)[0].attrs.size, 13u);

  // The file has to go first, since Rmdir refuses a folder that still has something in it.
  ASSERT_TRUE(c.Remove(ctx, P("made/new.txt")).ok());
  ASSERT_TRUE(c.Rmdir(ctx, P("made")).ok());
  EXPECT_NE(::stat(P("made").c_str(), &st), 0);
}

// Runs a table of failing requests on one client and compares each error's code with the expected
// one.
TEST_F(RealServer, FailuresCarryTheirCodes) {
  auto ctx = Ctx();
  auto& c = *client_;
  struct Case {
    const char* what;
    std::function<apperr::Status()> run;
    apperr::Code code;
  };
  // Drops the value of any result type and keeps the error, so requests with different return
  // types fit into one table.
  auto status = [](auto r) -> apperr::Status {
    if (r.ok()) return {};
    return r.error();
  };
  // Version 3 has few codes, so different causes share one: a file used as a folder and a link
  // loop both arrive as no such file, while an existing folder and a folder that is not empty are
  // just a general failure.
  std::vector<Case> cases = {
      {"stat of a missing file", [&] { return status(c.Stat(ctx, P("nope"))); }, kErrNoSuchFile},
      {"a file where a folder is expected", [&] { return status(c.Stat(ctx, P("file.txt/x"))); }, kErrNoSuchFile},
      {"listing a file", [&] { return status(c.ListDir(ctx, P("file.txt/"))); }, kErrNoSuchFile},
      {"stat through a dangling link", [&] { return status(c.Stat(ctx, P("dangling"))); }, kErrNoSuchFile},
      {"opening a dangling link", [&] { return status(c.Open(ctx, P("dangling"), kOpenRead)); }, kErrNoSuchFile},
      {"stat through a link loop", [&] { return status(c.Stat(ctx, P("loop1"))); }, kErrNoSuchFile},
      {"listing a private folder", [&] { return status(c.ListDir(ctx, P("private"))); }, kErrPermissionDenied},
      {"writing into a private folder",
       [&] { return status(c.Open(ctx, P("private/y"), kOpenWrite | kOpenCreate)); }, kErrPermissionDenied},
      {"creating an existing folder", [&] { return c.Mkdir(ctx, P("sub")); }, kErrFailure},
      {"removing a full folder", [&] { return c.Rmdir(ctx, P("sub")); }, kErrFailure},
      {"exclusive create of an existing file",
       [&] { return status(c.Open(ctx, P("file.txt"), kOpenWrite | kOpenCreate | kOpenExclusive)); }, kErrFailure},
      // EINVAL, which OpenSSH's server reports as a bad message.
      {"reading a link that is no link", [&] { return status(c.ReadLink(ctx, P("file.txt"))); }, kErrBadMessage},
      {"a closed handle", [&] { return status(c.Read(ctx, "no-such-handle", 0, 10)); }, kErrFailure},
  };
  for (auto& cs : cases) {
    auto st = cs.run();
    ASSERT_FALSE(st.ok()) << cs.what;
    EXPECT_TRUE(st.error().HasCode(cs.code)) << cs.what << ": " << st.error().Text();
  }
  // Links themselves are still there to look at.
  auto dl = c.Lstat(ctx, P("dangling"));
  ASSERT_TRUE(dl.ok());
  EXPECT_TRUE(dl->IsLink());
  auto target = c.ReadLink(ctx, P("loop1"));
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(*target, "loop2");
  // The client is still usable after all of them.
  EXPECT_TRUE(c.Stat(ctx, P("file.txt")).ok());
  // An error status is a valid answer to one request and must not end the client the way a broken
  // packet does.
  EXPECT_FALSE(c.Ended());
}

TEST_F(RealServer, ManyRequestsInFlightEachGetTheirOwnReply) {
  auto ctx = Ctx();
  auto& c = *client_;
  constexpr std::size_t kBlock = 32 * 1024, kBlocks = 64;
  std::string data(kBlock * kBlocks, '\0');
  // Neighbouring blocks differ in content: byte 0 is 0, while byte 32768, the first of the next
  // block, is 0x80. A block stored in its neighbour's place would therefore show in the
  // comparison.
  for (std::size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 7919) >> 8);

  // 64 writes of 32 KiB sent before any reply is waited for.
  auto h = c.Open(ctx, P("big"), kOpenWrite | kOpenCreate | kOpenTruncate);
  ASSERT_TRUE(h.ok());
  std::vector<Future<Done>> writes;
  for (std::size_t i = 0; i < kBlocks; i++)
    writes.push_back(c.WriteAsync(*h, i * kBlock, std::string_view(data).substr(i * kBlock, kBlock)));
  // All 64 writes have been sent before the first wait, so the replies have to be matched by id to
  // the futures that wait for them.
  for (auto& w : writes) ASSERT_TRUE(w.Wait(ctx).ok());
  ASSERT_TRUE(c.CloseHandle(ctx, *h).ok());
  ASSERT_EQ(testsupport::ReadFile(P("big")), data);

  // 64 reads in flight, collected in reverse order, with a stat and a
  // readlink mixed in.
  h = c.Open(ctx, P("big"), kOpenRead);
  ASSERT_TRUE(h.ok());
  std::vector<Future<std::string>> reads;
  for (std::size_t i = 0; i < kBlocks; i++) reads.push_back(c.ReadAsync(*h, i * kBlock, kBlock));
  auto st = c.StatAsync(P("file.txt"));
  auto rl = c.ReadLinkAsync(P("dangling"));
  // A lower bound rather than the 66 requests just sent, because the server may have answered some
  // of them already.
  EXPECT_GT(c.InFlight(), 1u);
  std::string back(data.size(), '\0');
  // Counts from 63 down to 0. The test comes before the decrement, since an unsigned i can never
  // be below zero. Waiting for the last read first means the earlier replies have to be kept until
  // they are asked for.
  for (std::size_t i = kBlocks; i-- > 0;) {
    auto r = reads[i].Wait(ctx);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), kBlock);
    back.replace(i * kBlock, kBlock, *r);
  }
  EXPECT_EQ(back, data);
  auto sv = st.Wait(ctx);
  ASSERT_TRUE(sv.ok());
  EXPECT_EQ(sv->size, 5u);
  auto rv = rl.Wait(ctx);
  ASSERT_TRUE(rv.ok());
  EXPECT_EQ(*rv, "missing");
  ASSERT_TRUE(c.CloseHandle(ctx, *h).ok());
  // The futures have been waited for and the handle is closed, so a number above 0 would mean a
  // request left behind in the client's records.
  EXPECT_EQ(c.InFlight(), 0u);
}

TEST_F(RealServer, ListingAFolderOfThousandsReturnsEachEntryOnce) {
  // With a and b from SetUp this makes 2502 entries, far more than the server puts in one reply,
  // so ListDir has to join many of them.
  ASSERT_EQ(Sh("cd " + P("sub") + " && seq 1 2500 | sed 's/^/f/' | xargs touch"), 0);
  auto list = client_->ListDir(Ctx(), P("sub"));
  ASSERT_TRUE(list.ok()) << list.error().Text();
  std::set<std::string> names;
  for (auto& e : *list) {
    names.insert(e.name);
    EXPECT_TRUE(e.attrs.Has(kAttrSize | kAttrUidGid | kAttrPermissions | kAttrAcModTime)) << e.name;
  }
  // The list's size shows that nothing is missing, and the set's size that no name came twice.
  EXPECT_EQ(list->size(), 2502u);
  EXPECT_EQ(names.size(), 2502u);
  EXPECT_TRUE(names.count("f2500") && names.count("a") && !names.count(".") && !names.count(".."));
}

TEST_F(RealServer, TheServerGoingAwayWakesEveryWaiter) {
  auto ctx = Ctx();
  ASSERT_TRUE(client_->Stat(ctx, P("file.txt")).ok());
  // Ends the stream between two packets, which counts as a lost connection; compare the test where
  // it ends inside a packet and the error is a protocol error.
  server_->Close();
  auto after = client_->Stat(ctx, P("file.txt"));
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().HasCode(kErrConnection)) << after.error().Text();
  ASSERT_TRUE(client_->Ended());
}

TEST_F(RealServer, CappedReadsStopAtTheCapOrTheEnd) {
  // Larger than the cap of 1048576 bytes, which ReadCapped reaches in 32 chunks of 32 KiB. Random
  // content makes a chunk in the wrong place visible.
  ASSERT_EQ(Sh("head -c 3000000 /dev/urandom > " + P("large")), 0);
  std::string large = testsupport::ReadFile(P("large"));
  auto capped = ReadCapped(Ctx(), *client_, P("large"), kIDFileCap);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(*capped, large.substr(0, kIDFileCap));
  auto whole = ReadCapped(Ctx(), *client_, P("file.txt"), kIDFileCap);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, "hello");
  auto missing = ReadCapped(Ctx(), *client_, P("nope"), kIDFileCap);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().HasCode(kErrNoSuchFile));
  // ReadCapped sends its close without waiting for the reply. The failed open came after both
  // closes and the server answers in order, so by the time its error arrived the earlier requests
  // had been answered as well.
  EXPECT_EQ(client_->InFlight(), 0u) << "the handles are closed";
}

TEST_F(RealServer, OwnerNamesArriveInTheBackgroundAndUnknownIdsStayNumbers) {
  // A local object, so its destructor joins the loader thread before TearDown closes the client
  // that the thread uses.
  IDNames names;
  EXPECT_EQ(names.User(0), "0") << "numbers until the names have arrived";
  names.Start(client_);
  // Polls for up to 10 seconds, the same as the loader's default time limit.
  for (int i = 0; i < 200 && !names.Loaded(); i++) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(names.Loaded());
  EXPECT_EQ(names.User(0), "root");
  EXPECT_EQ(names.Group(0), "root");
  // An id this high is not expected in the server's files, so it must come back as its decimal
  // text.
  EXPECT_EQ(names.User(4000000000u), "4000000000");
}

TEST(IDFiles, LinesFollowThePasswdRules) {
  // One byte over the limit, so the parse stops there and the line behind it must be missing from
  // the result.
  std::string longLine(kIDLineCap + 1, 'x');
  // The bad ids fail in different ways: -1 has a sign, which unsigned parsing does not accept,
  // 4294967296 is 2^32 and one too large, and 12abc stops before the end of its field. The group
  // line has no third colon, so its id runs to the end of the line.
  auto got = ParseIDFile(
      "root:x:0:0:root:/root:/bin/bash\n"
      "# comment:x:5:\n"
      "   # indented comment:x:6:\n"
      "\n"
      ":x:7:empty name\n"
      "short:x\n"
      "neg:x:-1:\n"
      "big:x:4294967296:\n"
      "half:x:12abc:\n"
      "daemon:x:1:1::/:/bin/false\n"
      "later:x:1:\n"
      "group::100\n" +
      longLine + "\nafter:x:9:\n");
  // Id 1 appears twice in the text, as daemon and then as later, and the later line wins.
  std::map<uint32_t, std::string> want = {{0, "root"}, {1, "later"}, {100, "group"}};
  EXPECT_EQ(got, want);
}

// ---- the file system on it ----

class RemoteFS : public RealServer {
 protected:
  void SetUp() override {
    RealServer::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only. Without this check the
    // file system would be built on a client that may be null.
    if (HasFatalFailure()) return;
    fs_ = std::make_unique<FileSystem>(client_, kBrowse, "test");
  }
  void TearDown() override {
    // The file system uses the client, so it goes before the base class closes that client and the
    // server.
    fs_.reset();
    RealServer::TearDown();
  }
  // Indexes a listing by name. A failed listing is recorded as a test failure and gives an empty
  // map, so the checks that follow fail as well but do not crash.
  std::map<std::string, fs::Entry> List(const std::string& dir) {
    auto got = fs_->ReadDir(Ctx(), dir);
    EXPECT_TRUE(got.ok()) << got.error().Text();
    std::map<std::string, fs::Entry> out;
    if (got.ok())
      for (auto& e : *got) out[e.name] = e;
    return out;
  }
  std::unique_ptr<FileSystem> fs_;
};

TEST_F(RemoteFS, ListingsCarryModesOwnersAndResolvedLinks) {
  // Owners are shown as numbers until the name files have been read in the background, so the
  // listing waits for them, for up to 4 seconds.
  for (int i = 0; i < 200 && !fs_->NamesLoaded(); i++) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs_->NamesLoaded());
  Sh("chmod 0640 " + P("file.txt"));
  auto all = List(dir_);
  // The seven are file.txt, sub, private, link-to-dir, dangling, loop1 and loop2.
  ASSERT_EQ(all.size(), 7u);
  // References into a std::map stay valid when later lookups with [] add entries.
  const fs::Entry& file = all["file.txt"];
  EXPECT_EQ(fs::ModeString(file.mode), "-rw-r-----");
  EXPECT_EQ(file.size, 5);
  EXPECT_FALSE(file.isDir || file.isLink);
  // The test process made the file, so the owner is its own user, even when the server runs as
  // nobody.
  EXPECT_EQ(file.owner, testsupport::ShOut("id -un"));
  EXPECT_EQ(file.group, testsupport::ShOut("id -gn"));
  struct stat st {};
  ASSERT_EQ(::stat(P("file.txt").c_str(), &st), 0);
  // Version 3 carries times in whole seconds, so the comparison is made in seconds too.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(file.modTime), st.st_mtime);

  const fs::Entry& toDir = all["link-to-dir"];
  EXPECT_TRUE(toDir.isLink);
  EXPECT_TRUE(toDir.isDir) << "a link to a folder lists as a folder";
  EXPECT_EQ(fs::ModeString(toDir.mode).substr(0, 1), "L");
  EXPECT_EQ(toDir.linkTarget, "sub");
  // A link whose target cannot be resolved must still be listed as a link, and must not make the
  // whole listing fail.
  for (const char* broken : {"dangling", "loop1"}) {
    EXPECT_TRUE(all[broken].isLink) << broken;
    EXPECT_FALSE(all[broken].isDir) << broken;
  }
  EXPECT_EQ(all["dangling"].linkTarget, "missing");
  EXPECT_EQ(all["loop1"].linkTarget, "loop2");
  EXPECT_TRUE(all["sub"].isDir);

  // Without link resolution a link keeps its own flags.
  auto names = fs_->ReadNames(Ctx(), dir_);
  ASSERT_TRUE(names.ok());
  for (auto& e : *names)
    if (e.name == "link-to-dir") {
      EXPECT_FALSE(e.isDir);
      EXPECT_EQ(e.linkTarget, "");
    }

  // Ids without a name stay numbers.
  if (geteuid() != 0) return;  // only root can give a file away
  // These ids are not expected to have accounts, so owner and group fall back to decimal text
  // although the names are loaded.
  ASSERT_EQ(Sh("chown 4000000:4000001 " + P("file.txt")), 0);
  auto again = List(dir_);
  EXPECT_EQ(again["file.txt"].owner, "4000000");
  EXPECT_EQ(again["file.txt"].group, "4000001");
}

TEST_F(RemoteFS, FailuresBecomeRecordsNamingThePath) {
  struct Case {
    const char* what;
    std::function<apperr::Status()> run;
    apperr::Code code;
    // Searched for inside the message, so a case can give just the part that matters, such as the
    // quoted path.
    std::string inMessage;
  };
  auto status = [](auto r) -> apperr::Status {
    if (r.ok()) return {};
    return r.error();
  };
  auto ctx = Ctx();
  // An existing folder and a full one both reach the client as a general failure, yet here the
  // first has to become "already exists", so the file system layer must tell them apart. The NUL
  // case passes a length of 10 because a plain literal would stop at the NUL and name file.txt,
  // which exists.
  std::vector<Case> cases = {
      {"missing", [&] { return status(fs_->Stat(ctx, P("nope"))); }, apperr::kNotFound,
       "“" + P("nope") + "” doesn't exist."},
      {"a file as a folder", [&] { return status(fs_->ReadDir(ctx, P("file.txt"))); }, apperr::kNotFound, ""},
      {"a dangling link", [&] { return status(fs_->Stat(ctx, P("dangling"))); }, apperr::kNotFound, ""},
      {"a link loop", [&] { return status(fs_->Open(ctx, P("loop1"))); }, apperr::kNotFound, ""},
      {"a private folder", [&] { return status(fs_->ReadDir(ctx, P("private"))); }, apperr::kPermissionDenied,
       "You don't have permission to access “" + P("private") + "”."},
      {"an existing folder", [&] { return fs_->Mkdir(ctx, P("sub")); }, apperr::kAlreadyExists,
       "“" + P("sub") + "” already exists."},
      {"a full folder", [&] { return fs_->Remove(ctx, P("sub")); }, apperr::kInternal, "We couldn't access"},
      {"a NUL in the path", [&] { return status(fs_->Stat(ctx, P(std::string("file.txt\0x", 10)))); },
       apperr::kInvalidArgument, ""},
      {"renaming onto a missing folder", [&] { return fs_->Rename(ctx, P("file.txt"), P("nope/file.txt")); },
       apperr::kNotFound, "“" + P("nope/file.txt") + "”"},
  };
  for (auto& c : cases) {
    auto st = c.run();
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().code(), c.code) << c.what << ": " << st.error().Text();
    EXPECT_NE(st.error().message().find(c.inMessage), std::string::npos) << c.what << ": " << st.error().message();
  }
}

TEST_F(RemoteFS, WritesNeverGoThroughALink) {
  auto ctx = Ctx();
  ASSERT_EQ(Sh("ln -s file.txt " + P("to-file")), 0);
  // Replacing and appending are both tried, since either one would change file.txt if the link
  // were followed.
  for (bool append : {false, true}) {
    auto w = fs_->OpenWrite(ctx, P("to-file"), append);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().code(), apperr::kInvalidArgument);
    EXPECT_EQ(w.error().message(), "“" + P("to-file") + "” is a link, so it was left unchanged.");
  }
  EXPECT_EQ(testsupport::ReadFile(P("file.txt")), "hello");

  // A new file, written with many requests in flight, then appended to and
  // replaced.
  std::string data(300 * 1000, 'x');
  // A letter every 997 bytes breaks up the run of x, so data written at a wrong offset would show.
  // At 300000 bytes the content is larger than kMaxPacket and needs several write requests.
  for (std::size_t i = 0; i < data.size(); i += 997) data[i] = static_cast<char>('a' + i % 26);
  auto w = fs_->OpenWrite(ctx, P("new"), false);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  ASSERT_TRUE((*w)->Write(data).ok());
  ASSERT_TRUE((*w)->Close().ok());
  EXPECT_EQ(testsupport::ReadFile(P("new")), data);
  // With append set, writing must begin at the file's current end, 300000, and leave what is
  // before it alone.
  w = fs_->OpenWrite(ctx, P("new"), true);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Write("tail").ok());
  ASSERT_TRUE((*w)->Close().ok());
  EXPECT_EQ(testsupport::ReadFile(P("new")), data + "tail");
  // The new content is far shorter than the old, so a file that was not truncated would still show
  // its old tail.
  w = fs_->OpenWrite(ctx, P("new"), false);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Write("short").ok());
  ASSERT_TRUE((*w)->Close().ok());
  EXPECT_EQ(testsupport::ReadFile(P("new")), "short");

  // Reading back through the stream, with a seek from the end.
  auto r = fs_->Open(ctx, P("file.txt"));
  ASSERT_TRUE(r.ok());
  // The file has 5 bytes, so 3 back from the end is offset 2, and reading on from there gives the
  // last three letters of hello.
  auto at = (*r)->Seek(-3, SEEK_END);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(*at, 2);
  char buf[16];
  auto n = (*r)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "llo");
  ASSERT_TRUE((*r)->Close().ok());
}

TEST_F(RemoteFS, RenameRemoveAllAndTimes) {
  auto ctx = Ctx();
  // Replacing rename, and one that changes only the case.
  ASSERT_EQ(Sh("printf other > " + P("other.txt")), 0);
  // The target exists, and the plain SFTP rename refuses that, so the file system has to use a way
  // that replaces it.
  ASSERT_TRUE(fs_->Rename(ctx, P("other.txt"), P("file.txt")).ok());
  EXPECT_EQ(testsupport::ReadFile(P("file.txt")), "other");
  ASSERT_TRUE(fs_->Rename(ctx, P("file.txt"), P("FILE.txt")).ok());
  EXPECT_EQ(testsupport::ReadFile(P("FILE.txt")), "other");

  // A tree with links inside: the links go, their targets stay.
  ASSERT_EQ(Sh("mkdir -p " + P("tree/a/b") + " && touch " + P("tree/a/b/f") + " && ln -s " + P("sub") + " " +
               P("tree/a/to-sub") + " && ln -s " + P("FILE.txt") + " " + P("tree/to-file") + " && chmod -R 0777 " +
               P("tree")),
            0);
  // The chmod above lets a server running as nobody delete the tree. A removal that followed
  // to-sub would empty sub, so sub/a and FILE.txt are looked at afterwards.
  ASSERT_TRUE(fs_->RemoveAll(ctx, P("tree")).ok());
  struct stat st {};
  // lstat looks at the name itself, without following a link, so it fails only if nothing at all
  // is left there.
  EXPECT_NE(::lstat(P("tree").c_str(), &st), 0);
  EXPECT_EQ(::stat(P("sub/a").c_str(), &st), 0);
  EXPECT_EQ(testsupport::ReadFile(P("FILE.txt")), "other");
  // A link itself, not what it points to.
  ASSERT_TRUE(fs_->RemoveAll(ctx, P("link-to-dir")).ok());
  EXPECT_EQ(::stat(P("sub/b").c_str(), &st), 0);

  // An empty folder goes with Remove.
  ASSERT_TRUE(fs_->Mkdir(ctx, P("empty")).ok());
  ASSERT_TRUE(fs_->Remove(ctx, P("empty")).ok());

  // Times can be set on the server's own files.
  auto w = fs_->OpenWrite(ctx, P("mine"), false);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Close().ok());
  // A whole number of seconds, because version 3 sends no fractions; with one, the exact
  // comparison below could not hold.
  auto when = std::chrono::system_clock::from_time_t(1'500'000'000);
  ASSERT_TRUE(fs_->Chtimes(ctx, P("mine"), when).ok());
  auto e = fs_->Stat(ctx, P("mine"));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->modTime, when);
  EXPECT_EQ(e->name, "mine");

  auto home = fs_->Home(ctx);
  ASSERT_TRUE(home.ok());
  // The server was started with this folder as its working directory, and that is what it reports
  // as home.
  EXPECT_EQ(*home, dir_);
}

// ---- a hostile peer ----

// A peer the test scripts: it answers the handshake, hands each request to
// the test, and sends whatever bytes the test gives it.
class ScriptedPeer : public Stream {
 public:
  // Type and id are enough to build a reply; the rest of a request is not kept.
  struct Request {
    uint8_t type;
    uint32_t id;
  };
  // Blocks until there are bytes or the peer is closed. Queued bytes are handed out before the end
  // is reported, so a test can send part of a packet, close, and be sure the client sees both.
  apperr::Result<std::size_t> Read(char* buf, std::size_t max) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !toClient_.empty() || closed_; });
    if (toClient_.empty()) return std::size_t{0};
    std::size_t n = std::min(max, toClient_.size());
    std::memcpy(buf, toClient_.data(), n);
    toClient_.erase(0, n);
    return n;
  }
  // Relies on the client passing one whole packet per call: it skips the length and looks at the
  // first type byte only.
  apperr::Status Write(std::string data) override {
    Decoder d(data);
    d.U32();
    uint8_t type = d.U8();
    std::lock_guard lk(mu_);
    if (closed_) return Error::Plain("closed");
    // The handshake is answered here and never queued, so the first request a test receives is one
    // that it caused itself. Init and version packets carry no request id.
    if (type == kInit) {
      Encoder v;
      v.U8(kVersion).U32(3).String("posix-rename@openssh.com").String("1");
      toClient_ += std::move(v).Finish();
    } else {
      requests_.push_back({type, d.U32()});
    }
    cv_.notify_all();
    return {};
  }
  void Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Queues the bytes exactly as given, without framing or checks, so a test can send broken
  // packets.
  void Send(const std::string& bytes) {
    std::lock_guard lk(mu_);
    toClient_ += bytes;
    cv_.notify_all();
  }
  void End() { Close(); }
  // Waits without a time limit, so it should be called only when a request is certain to come.
  Request WaitRequest() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !requests_.empty(); });
    Request r = requests_.front();
    requests_.pop_front();
    return r;
  }
  // The next request of this type; others are passed over.
  Request WaitRequest(uint8_t type) {
    // Requests of other types are taken off the queue and lost, and they stay unanswered.
    for (;;) {
      Request r = WaitRequest();
      if (r.type == type) return r;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string toClient_;
  std::deque<Request> requests_;
  bool closed_ = false;
};

// Finish can be called only on a temporary, so it works on a copy and the caller's encoder stays
// usable.
std::string Packet(const Encoder& body) { return Encoder(body).Finish(); }
// A complete status packet is 21 bytes: 4 for the length, 1 for the type, 4 each for id and code,
// and 4 for the length of each of the two empty strings.
std::string Status(uint32_t id, uint32_t code) {
  Encoder e;
  e.U8(kStatus).U32(id).U32(code).String("").String("");
  return Packet(e);
}

// Each case sends one bad reply while three requests wait. The first is the one answered; the
// other two show that the failure reaches requests the bad bytes had nothing to do with.
TEST(HostilePeer, BrokenRepliesEndTheClientAndWakeEveryWaiter) {
  struct Case {
    const char* what;
    // The bytes sent in answer to the first of three stats in flight.
    std::function<std::string(uint32_t id)> reply;
  };
  auto raw = [](std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
  };
  // The cases fail at different stages. The two bad lengths are refused by SplitPacket from the
  // first four bytes. The impossible name count has 5 bytes behind it where one entry needs 12.
  // The unknown id and the handle sent in answer to a stat are well formed, so they can be refused
  // only by comparing them with the requests sent.
  std::vector<Case> cases = {
      {"an oversized length", [&](uint32_t) { return raw({0x7f, 0xff, 0xff, 0xf0, kAttrs}); }},
      {"a zero length", [&](uint32_t) { return raw({0, 0, 0, 0}); }},
      {"an id that was never sent", [&](uint32_t id) { return Status(id + 1000, kOk); }},
      {"a status without its code",
       [&](uint32_t id) {
         Encoder e;
         e.U8(kStatus).U32(id);
         return Packet(e);
       }},
      {"a name count far beyond the packet",
       [&](uint32_t id) {
         Encoder e;
         e.U8(kName).U32(id).U32(0x10000000).String("a");
         return Packet(e);
       }},
      {"a string longer than its packet",
       [&](uint32_t id) {
         Encoder e;
         e.U8(kHandle).U32(id).U32(0xfffffff0).Raw("abc");
         return Packet(e);
       }},
      {"a reply of the wrong type",
       [&](uint32_t id) {
         Encoder e;
         e.U8(kHandle).U32(id).String("h");
         return Packet(e);
       }},
      {"a packet type that does not exist",
       [&](uint32_t id) {
         Encoder e;
         e.U8(77).U32(id);
         return Packet(e);
       }},
  };
  for (auto& cs : cases) {
    auto peer = std::make_shared<ScriptedPeer>();
    auto c = Client::Start(base::Context(), peer);
    ASSERT_TRUE(c.ok()) << cs.what;
    auto a = (*c)->StatAsync("/a");
    auto b = (*c)->StatAsync("/b");
    auto d = (*c)->ReadAsync("h", 0, 10);
    auto first = peer->WaitRequest();
    peer->Send(cs.reply(first.id));
    // Bounds the waits below, so a waiter that is not woken fails the test after 5 seconds and
    // does not block it.
    auto ctx = base::WithTimeout(base::Context(), 5s).first;
    for (auto* f : {&a, &b}) {
      auto r = f->Wait(ctx);
      ASSERT_FALSE(r.ok()) << cs.what;
      EXPECT_TRUE(r.error().HasCode(kErrProtocol)) << cs.what << ": " << r.error().Text();
    }
    auto rd = d.Wait(ctx);
    ASSERT_FALSE(rd.ok()) << cs.what;
    EXPECT_TRUE(rd.error().HasCode(kErrProtocol)) << cs.what;
    // Later requests fail at once with the same error.
    auto later = (*c)->Stat(ctx, "/c");
    ASSERT_FALSE(later.ok());
    EXPECT_TRUE(later.error().HasCode(kErrProtocol)) << cs.what;
    // Failed requests must leave the client's records too, including those that never got a reply.
    EXPECT_EQ((*c)->InFlight(), 0u);
  }
}

// A server that lists names without end: the listing stops at its limit
// with its own error, and the folder's handle is closed.
TEST(HostilePeer, AnEndlessListingStopsAtItsLimit) {
  auto peer = std::make_shared<ScriptedPeer>();
  auto c = Client::Start(base::Context(), peer);
  ASSERT_TRUE(c.ok());
  // ListDir blocks until the listing is over, so it runs on its own thread while this one plays
  // the server.
  auto listing = std::async(std::launch::async, [&] {
    return (*c)->ListDir(base::WithTimeout(base::Context(), 120s).first, "/endless");
  });
  uint32_t next = 0;
  // Ends when the client closes the folder, which is also the proof that the handle is given back
  // after the error.
  for (bool closed = false; !closed;) {
    auto req = peer->WaitRequest();
    Encoder e;
    if (req.type == kOpendir) {
      e.U8(kHandle).U32(req.id).String("h");
    } else if (req.type == kReaddir) {
      // Below kMaxNames, and at 20 bytes or less per entry a reply stays under 80 KB, so each one
      // is acceptable by itself. It takes about 250 of them to reach the limit of a million names,
      // and only the total can stop the listing.
      constexpr uint32_t kPerReply = 4000;
      e.U8(kName).U32(req.id).U32(kPerReply);
      for (uint32_t i = 0; i < kPerReply; ++i) e.String("n" + std::to_string(next++)).String("").U32(0);
    } else {
      closed = req.type == kClose;
      peer->Send(Status(req.id, kOk));
      continue;
    }
    peer->Send(Packet(e));
  }
  auto got = listing.get();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().HasCode(kErrListingTooLong)) << got.error().Text();
  // The margin allows for listing requests that were already on their way, and so were answered,
  // when the limit was passed.
  EXPECT_LE(next, kMaxListing + 5 * 4000) << "names sent after the limit was passed";
}

TEST(HostilePeer, MoreDataThanAskedForIsRefused) {
  auto peer = std::make_shared<ScriptedPeer>();
  auto c = Client::Start(base::Context(), peer);
  ASSERT_TRUE(c.ok());
  // Asks for 4 bytes and gets 14 in a well-formed packet, so decoding succeeds and the client has
  // to compare the size with its own request.
  auto r = (*c)->ReadAsync("h", 0, 4);
  auto req = peer->WaitRequest();
  Encoder e;
  e.U8(kData).U32(req.id).String("too many bytes");
  peer->Send(Packet(e));
  auto got = r.Wait(base::WithTimeout(base::Context(), 5s).first);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().HasCode(kErrProtocol));
}

TEST(HostilePeer, AStreamThatEndsInsideAPacketIsAProtocolError) {
  auto peer = std::make_shared<ScriptedPeer>();
  auto c = Client::Start(base::Context(), peer);
  ASSERT_TRUE(c.ok());
  auto r = (*c)->StatAsync("/x");
  auto req = peer->WaitRequest();
  // The first 7 of 21 bytes hold the length, the type and half of the id. The peer hands them out
  // before it reports the end, so the stream stops inside a packet.
  peer->Send(Status(req.id, kOk).substr(0, 7));
  peer->End();
  auto got = r.Wait(base::WithTimeout(base::Context(), 5s).first);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().HasCode(kErrProtocol)) << got.error().Text();
}

TEST(HostilePeer, ASilentPeerGivesWaitersBackWithTheirContext) {
  // No version at all: starting gives up with the caller's context.
  struct Mute : ScriptedPeer {
    apperr::Status Write(std::string) override { return {}; }
  };
  auto mute = std::make_shared<Mute>();
  auto t0 = std::chrono::steady_clock::now();
  auto none = Client::Start(base::WithTimeout(base::Context(), 200ms).first, mute);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(Error::Kind::DeadlineExceeded)) << none.error().Text();
  // Far above the 200 ms limit to allow for a slow machine, but short enough to show that the
  // start gave up with its context.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  // A peer that stops answering: a cancelled wait returns, the request
  // stays in flight, and closing the client fails it.
  auto peer = std::make_shared<ScriptedPeer>();
  auto c = Client::Start(base::Context(), peer);
  ASSERT_TRUE(c.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto pending = (*c)->StatAsync("/slow");
  // The cancel function is copied through an init capture, as a structured binding cannot be
  // captured by name before C++20.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto r = (*c)->Stat(ctx, "/x");
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(Error::Kind::Canceled));
  // Counts /slow and /x. The cancelled request stays on record because its reply may still come
  // and would otherwise look like an id that was never sent.
  EXPECT_EQ((*c)->InFlight(), 2u);
  (*c)->Close();
  // This context has no limit, so the wait returns only because Close has failed the request.
  auto p = pending.Wait(base::Context());
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().HasCode(kErrConnection));
}

TEST(HostilePeer, TheHomeFolderIsKeptOnlyFromTheServersAnswer) {
  auto peer = std::make_shared<ScriptedPeer>();
  auto c = Client::Start(base::Context(), peer);
  ASSERT_TRUE(c.ok());
  FileSystem fsys(*c, kBrowse, "fs1");
  // The first caller gives up: nothing is kept.
  auto first = fsys.Home(base::WithTimeout(base::Context(), 100ms).first);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code(), apperr::kInternal);
  // Takes the first caller's request off the queue, so that the next wait cannot mistake it for
  // the second caller's.
  peer->WaitRequest(kRealpath);
  // The next one asks again and keeps the answer.
  std::promise<apperr::Result<std::string>> second;
  // Home blocks until it is answered, and the answer comes from this thread, so the call needs a
  // thread of its own.
  std::thread asker([&] { second.set_value(fsys.Home(base::WithTimeout(base::Context(), 5s).first)); });
  auto req = peer->WaitRequest(kRealpath);
  Encoder name;
  name.U8(kName).U32(req.id).U32(1).String("/home/u").String("").U32(0);
  peer->Send(Packet(name));
  asker.join();
  auto got = second.get_future().get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "/home/u");
  // Taken before the third call. The peer answers nothing more, so another request would stay in
  // flight and raise the number.
  std::size_t inFlight = (*c)->InFlight();
  auto third = fsys.Home(base::WithTimeout(base::Context(), 100ms).first);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, "/home/u");
  EXPECT_EQ((*c)->InFlight(), inFlight) << "asked once";

  // A refusal from the server is an answer too, and is kept.
  auto peer2 = std::make_shared<ScriptedPeer>();
  auto c2 = Client::Start(base::Context(), peer2);
  ASSERT_TRUE(c2.ok());
  FileSystem refused(*c2, kBrowse, "fs2");
  std::promise<apperr::Result<std::string>> answer;
  std::thread asker2([&] { answer.set_value(refused.Home(base::WithTimeout(base::Context(), 5s).first)); });
  peer2->Send(Status(peer2->WaitRequest(kRealpath).id, kFailure));
  asker2.join();
  auto no = answer.get_future().get();
  ASSERT_FALSE(no.ok());
  EXPECT_EQ(no.error().code(), apperr::kInternal);
  EXPECT_NE(no.error().message().find("“~”"), std::string::npos) << no.error().message();
  // The peer does not answer this time. Asking again would run into the 100 ms limit, so the same
  // message as before shows that the refusal was kept.
  auto again = refused.Home(base::WithTimeout(base::Context(), 100ms).first);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), no.error().message());
}

TEST(Packets, AttributesAndNamesRoundTrip) {
  Attrs a;
  a.flags = kAttrSize | kAttrUidGid | kAttrPermissions | kAttrAcModTime;
  // Needs more than 32 bits, so both halves of the 64-bit encoding are tested.
  a.size = 0x123456789ull;
  a.uid = 1000;
  a.gid = 100;
  a.permissions = 0120777;
  a.atime = 5;
  a.mtime = 6;
  Encoder e;
  // The second entry follows the first one's attributes directly, so reading one field too many or
  // too few would garble the name two.
  e.U8(kName).U32(9).U32(2).String("one").String("long one").WriteAttrs(a).String("two").String("").U32(0);
  // Body leaves out the length, which is the form DecodeResponse expects.
  auto r = DecodeResponse(e.Body());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->id, 9u);
  ASSERT_EQ(r->names.size(), 2u);
  EXPECT_EQ(r->names[0].attrs.size, a.size);
  EXPECT_EQ(r->names[0].attrs.uid, 1000u);
  EXPECT_TRUE(r->names[0].attrs.IsLink());
  EXPECT_EQ(r->names[1].name, "two");
  EXPECT_EQ(r->names[1].attrs.flags, 0u);

  // A status from a server that leaves out message and language.
  Encoder bare;
  bare.U8(kStatus).U32(3).U32(kNoSuchFile);
  auto st = DecodeResponse(bare.Body());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->status, kNoSuchFile);

  // Extended attribute pairs are skipped but counted against the cap.
  Encoder ext;
  ext.U8(kAttrs).U32(1).U32(kAttrExtended).U32(kMaxExtensions + 1);
  EXPECT_FALSE(DecodeResponse(ext.Body()).ok());
}

// ---- over a session to a real sshd ----

class SessionEvents : public session::Events {
 public:
  // Called by the session code, possibly on other threads than the test's, so log and state are
  // shared under mu_.
  void SessionLog(const std::string&, const session::LogEntry& e) override {
    std::lock_guard lk(mu_);
    log_ += e.message + "\n";
  }
  void SessionState(const session::Info& info) override {
    std::lock_guard lk(mu_);
    state_ = info.state;
    cv_.notify_all();
  }
  // Looks at the latest state only, so a state that has already been replaced is missed. Gives up
  // after 20 seconds and returns false.
  bool WaitFor(session::State want) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return state_ == want; });
  }
  std::string Log() {
    std::lock_guard lk(mu_);
    return log_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  session::State state_ = session::State::Connecting;
  std::string log_;
};

// Starts an sshd, logs in with a fresh key and opens a session. Tests then ask channels_ for file
// systems on that session.
class OverSession : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("sw-sftp-ssh");
    ASSERT_TRUE(testsupport::GenerateKey(dir_ + "/id_user"));
    sshd_ = std::make_unique<testsupport::Sshd>(dir_, SshdConfig());
    ASSERT_TRUE(sshd_->Running()) << sshd_->Log();
    sshd_->Authorize(testsupport::ReadFile(dir_ + "/id_user.pub"));
    verifier_ = std::make_unique<hostkey::Verifier>(hostkey::Verifier::Options{dir_ + "/known_hosts", {}});
    session::ManagerOptions o;
    // The options hold plain pointers, so verifier_ and events_ must outlive the manager. They are
    // declared before it and are therefore destroyed after it.
    o.verifier = verifier_.get();
    o.events = &events_;
    manager_ = std::make_unique<session::Manager>(o);
    channels_ = std::make_unique<FileSystems>(*manager_);
    session::Target t;
    t.host = "127.0.0.1";
    t.port = sshd_->Port();
    t.user = testsupport::ShOut("id -un");
    t.methods = {"publickey"};
    t.identityFiles = {dir_ + "/id_user"};
    t.connectTimeout = 5s;
    auto s = manager_->Connect(t, std::make_shared<testsupport::TrustingCreds>());
    ASSERT_TRUE(s.ok());
    session_ = *s;
    // Connect returns before the login is done, so the channels have to wait for this state.
    ASSERT_TRUE(events_.WaitFor(session::State::Connected)) << events_.Log();
    ASSERT_EQ(Sh("mkdir " + dir_ + "/files && cd " + dir_ + "/files && touch a b c && ln -s a l"), 0);
  }
  // Extra sshd settings for a derived fixture. SetUp runs after construction, so an override is
  // already in effect when it is called from there.
  virtual std::vector<std::string> SshdConfig() const { return {}; }
  void TearDown() override {
    // channels_ was built on the manager and goes first; the server is stopped last, once no
    // session needs it.
    channels_.reset();
    manager_->Close();
    sshd_.reset();
    Sh("rm -rf " + dir_);
  }

  std::string dir_;
  std::unique_ptr<testsupport::Sshd> sshd_;
  std::unique_ptr<hostkey::Verifier> verifier_;
  SessionEvents events_;
  std::unique_ptr<session::Manager> manager_;
  std::unique_ptr<FileSystems> channels_;
  std::shared_ptr<session::Session> session_;
};

// A server that allows one channel per connection: transfers share the
// browsing channel instead of failing, and the connection stays up.
class OneChannelPerConnection : public OverSession {
 protected:
  std::vector<std::string> SshdConfig() const override { return {"MaxSessions 1"}; }
};

TEST_F(OneChannelPerConnection, TransfersShareTheBrowsingChannel) {
  auto ctx = base::WithTimeout(base::Context(), 60s).first;
  auto browse = channels_->For(session_->ID(), kBrowse);
  ASSERT_TRUE(browse.ok()) << browse.error().Text();
  auto xfer = channels_->For(session_->ID(), kTransfer);
  ASSERT_TRUE(xfer.ok()) << xfer.error().Text();
  // The same object, not just the same kind: the server refused a second channel, and the transfer
  // side got the browsing one.
  EXPECT_EQ(browse->get(), xfer->get());
  ASSERT_EQ(Sh("printf 'shared channel' > " + dir_ + "/files/a"), 0);
  auto in = (*xfer)->Open(ctx, dir_ + "/files/a");
  ASSERT_TRUE(in.ok()) << in.error().Text();
  char buf[64];
  auto n = (*in)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(std::string(buf, *n), "shared channel");
  (void)(*in)->Close();
  EXPECT_TRUE((*browse)->ReadDir(ctx, dir_ + "/files").ok());
  // The refused channel must not have cost the connection.
  EXPECT_EQ(session_->GetInfo().state, session::State::Connected);
  channels_->Drop(session_->ID());
}

TEST_F(OverSession, EachKindOpensOnceListsAndClosesWithTheSession) {
  // Each request has its own budget: sshd takes seconds to start a channel's
  // program on a loaded machine.
  auto ctx = base::WithTimeout(base::Context(), 60s).first;
  auto browse = channels_->For(session_->ID(), kBrowse);
  ASSERT_TRUE(browse.ok()) << browse.error().Text();
  auto again = channels_->For(session_->ID(), kBrowse);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(browse->get(), again->get());
  auto xfer = channels_->For(session_->ID(), kTransfer);
  ASSERT_TRUE(xfer.ok());
  // Browsing and transfers get separate channels when the server allows it, unlike in the test
  // above.
  EXPECT_NE(browse->get(), xfer->get());
  EXPECT_NE(session_->FindChannel((*browse)->ID()), nullptr);
  EXPECT_NE(events_.Log().find("opened sftp-browse channel " + (*browse)->ID()), std::string::npos);

  auto list = (*browse)->ReadDir(ctx, dir_ + "/files");
  ASSERT_TRUE(list.ok()) << list.error().Text();
  std::map<std::string, fs::Entry> byName;
  for (auto& e : *list) byName[e.name] = e;
  ASSERT_EQ(byName.size(), 4u);
  EXPECT_EQ(byName["l"].linkTarget, "a");
  EXPECT_TRUE(byName["l"].isLink);
  EXPECT_FALSE(byName["a"].isLink);
  auto home = (*browse)->Home(ctx);
  ASSERT_TRUE(home.ok());
  EXPECT_EQ(home->front(), '/');
  // Both channels work at once.
  auto st = (*xfer)->SFTP()->Lstat(ctx, dir_ + "/files/l");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->IsLink());

  EXPECT_FALSE(channels_->For("000000000000000000000000", kBrowse).ok());

  // Dropping takes both out of the session and closes them.
  channels_->Drop(session_->ID());
  EXPECT_NE(events_.Log().find("closed sftp-browse channel " + (*browse)->ID()), std::string::npos);
  EXPECT_NE(events_.Log().find("closed sftp-xfer channel " + (*xfer)->ID()), std::string::npos);
  EXPECT_EQ(session_->FindChannel((*browse)->ID()), nullptr);
  // The test still holds the dropped file system, so the object can be used, but its client has
  // ended and must answer with an error.
  auto dropped = (*browse)->SFTP()->Stat(ctx, dir_);
  ASSERT_FALSE(dropped.ok());
  EXPECT_TRUE(dropped.error().HasCode(kErrConnection)) << dropped.error().Text();

  // The next use opens a new one; disconnecting the session closes it.
  auto fresh = channels_->For(session_->ID(), kBrowse);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE((*fresh)->ID(), (*browse)->ID());
  // Shows that the new channel works, so the failure after Disconnect can only come from the
  // disconnect.
  auto freshStat = (*fresh)->SFTP()->Stat(ctx, dir_);
  ASSERT_TRUE(freshStat.ok()) << freshStat.error().Text();
  session_->Disconnect();
  auto after = (*fresh)->SFTP()->Stat(ctx, dir_);
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().HasCode(kErrConnection)) << after.error().Text();
  EXPECT_FALSE(channels_->For(session_->ID(), kTransfer).ok()) << "no new channel on a closed session";
}

TEST_F(OverSession, ADroppedConnectionWakesAListingInFlight) {
  auto browse = channels_->For(session_->ID(), kBrowse);
  ASSERT_TRUE(browse.ok()) << browse.error().Text();
  // The server side stops answering, so the listing is surely in flight
  // when the connection then dies.
  auto pids = sshd_->ConnectionPids();
  ASSERT_FALSE(pids.empty());
  // A stopped process keeps its connection open but answers nothing, which holds the listing in
  // flight for as long as the test needs.
  for (pid_t p : pids) kill(p, SIGSTOP);
  std::promise<apperr::Result<std::vector<NameEntry>>> done;
  auto result = done.get_future();
  // The context has no time limit, so only the death of the connection can end this call.
  std::thread lister([&] { done.set_value((*browse)->SFTP()->ListDir(base::Context(), dir_ + "/files")); });
  // Half a second without a result shows that the listing is really waiting before the connection
  // is cut.
  EXPECT_EQ(result.wait_for(500ms), std::future_status::timeout);
  // SIGKILL also ends a stopped process, and the system then closes its end of the connection.
  for (pid_t p : pids) kill(p, SIGKILL);
  ASSERT_EQ(result.wait_for(15s), std::future_status::ready) << "the listing hangs";
  lister.join();
  auto r = result.get();
  ASSERT_FALSE(r.ok());
  // The session's "lost" record, or the end of the channel if that came
  // first: either way a failure that names the connection.
  EXPECT_TRUE(r.error().HasCode(apperr::kSessionLost) || r.error().HasCode(kErrConnection)) << r.error().Text();
  ASSERT_TRUE(events_.WaitFor(session::State::Lost));
  auto later = (*browse)->SFTP()->Stat(base::Context(), dir_);
  EXPECT_FALSE(later.ok());
}

}  // namespace
}  // namespace sftp
