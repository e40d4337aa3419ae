// The copy engine against a real sshd: uploads and downloads through the
// session's transfer channel, checked by hash, and the partial-file rules
// (resume, conflicts, cut connections, special files).
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <filesystem>

#include <gtest/gtest.h>

#include "fs/local.h"
#include "fs/path.h"
#include "hostkey/verifier.h"
#include "session/session.h"
#include "sftp/channel.h"
#include "sftp/filesystem.h"
#include "support/sshd.h"
#include "support/trusting_creds.h"
#include "transfer/copy.h"
#include "transfer/expand.h"

namespace transfer {
namespace {

namespace stdfs = std::filesystem;

using namespace std::chrono_literals;
using testsupport::Sh;
using testsupport::ShOut;

class States : public session::Events {
 public:
  void SessionLog(const std::string&, const session::LogEntry&) override {}
  void SessionState(const session::Info& info) override {
    std::lock_guard lk(mu_);
    states_[info.id] = info.state;
    cv_.notify_all();
  }
  bool WaitFor(const std::string& id, session::State want) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return states_[id] == want; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, session::State> states_;
};

// path as one shell word.
std::string Q(const std::string& path) {
  std::string out = "'";
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string Hash(const std::string& path) { return ShOut("sha256sum < " + Q(path) + " | cut -c1-64"); }

off_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Everything the queue side hands a run, with scripted answers to
// conflict questions.
struct ScriptedRun {
  Job job;
  std::deque<Decision> answers;
  std::vector<Conflict> asked;
  bool batchCanceled = false;
  bool renameRefused = false;
};

class CopyEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void Start(std::vector<std::string> sshdConfig) {
    dir_ = testsupport::MakeTempDir("sw-copy");
    ASSERT_EQ(Sh("chmod 0755 " + dir_ + " && mkdir " + dir_ + "/local " + dir_ + "/remote " + dir_ + "/back"), 0);
    ASSERT_TRUE(testsupport::GenerateKey(dir_ + "/id_user"));
    sshd_ = std::make_unique<testsupport::Sshd>(dir_, sshdConfig);
    ASSERT_TRUE(sshd_->Running()) << sshd_->Log();
    sshd_->Authorize(testsupport::ReadFile(dir_ + "/id_user.pub"));
    verifier_ = std::make_unique<hostkey::Verifier>(hostkey::Verifier::Options{dir_ + "/known_hosts", {}});
    session::ManagerOptions o;
    o.verifier = verifier_.get();
    o.events = &states_;
    manager_ = std::make_unique<session::Manager>(o);
    channels_ = std::make_unique<sftp::FileSystems>(*manager_);
    Connect();
  }
  void Connect() { ASSERT_TRUE(TryConnect()); }
  // False (with the session's and the server's logs reported) when the
  // session did not come up.
  bool TryConnect() {
    session::Target t;
    t.host = "127.0.0.1";
    t.port = sshd_->Port();
    t.user = ShOut("id -un");
    t.methods = {"publickey"};
    t.identityFiles = {dir_ + "/id_user"};
    t.connectTimeout = 20s;
    auto s = manager_->Connect(t, std::make_shared<testsupport::TrustingCreds>());
    if (!s.ok()) {
      ADD_FAILURE() << s.error().Text();
      return false;
    }
    sessionId_ = (*s)->ID();
    if (!states_.WaitFor(sessionId_, session::State::Connected)) {
      std::string log;
      for (const auto& e : (*s)->Log()) log += e.message + "\n";
      std::cerr << "not connected; session log:\n" << log << "server log (end):\n"
                << TailOf(sshd_->Log(), 4000) << "\n";
      return false;
    }
    auto x = channels_->For(sessionId_, sftp::kTransfer);
    if (!x.ok()) {
      ADD_FAILURE() << x.error().Text();
      return false;
    }
    remote_ = *x;
    return true;
  }
  static std::string TailOf(const std::string& text, std::size_t n) {
    return text.size() > n ? text.substr(text.size() - n) : text;
  }
  void TearDown() override {
    channels_.reset();
    if (manager_) manager_->Close();
    sshd_.reset();
    Sh("rm -rf " + dir_);
  }

  std::unique_ptr<ScriptedRun> MakeRun(const std::string& direction, const std::string& src, const std::string& dst) {
    auto r = std::make_unique<ScriptedRun>();
    Job& j = r->job;
    j.itemId = "item";
    j.batchId = "batch";
    j.sessionId = sessionId_;
    j.direction = direction;
    j.src = src;
    j.dst = dst;
    j.srcFS = direction == kUpload ? local_ : std::shared_ptr<fs::FS>(remote_);
    j.dstFS = direction == kUpload ? std::shared_ptr<fs::FS>(remote_) : local_;
    j.dirs = std::make_shared<BatchDirs>();
    j.files = std::make_shared<ItemFiles>();
    j.bytes = std::make_shared<std::atomic<int64_t>>(0);
    j.setSize = [](int64_t) {};
    ScriptedRun* raw = r.get();
    j.ask = [raw](const base::Context&, const Conflict& c) -> apperr::Result<Decision> {
      raw->asked.push_back(c);
      if (raw->answers.empty()) return apperr::Error::New(apperr::kCanceled, "no answer scripted");
      Decision d = raw->answers.front();
      raw->answers.pop_front();
      return d;
    };
    j.rename = [raw](const std::string&) { return !raw->renameRefused; };
    j.cancelBatch = [raw] { raw->batchCanceled = true; };
    return r;
  }

  apperr::Result<Outcome> CopyNow(ScriptedRun& r, const base::Context& ctx = base::WithTimeout(base::Context(), 120s).first) {
    return engine_.Copy(ctx, r.job);
  }

  // Sends an edited copy back over a longer original with 0600 bits, the
  // way an edited file goes back, and checks what every way of writing it
  // keeps: the new text, the bits, no partial file left, and which way the
  // item says it went. sameFile: the original's inode stays.
  void ExpectEditSentBack(bool sameFile, const std::string& wrote) {
    auto inode = [](const std::string& path) {
      struct stat st {};
      return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    std::ofstream(L("edit.txt")) << "edited text";
    std::ofstream(R("edit.txt")) << "original text, longer than the edit";
    ::chmod(R("edit.txt").c_str(), 0600);
    const ino_t before = inode(R("edit.txt"));
    auto r = MakeRun(kUpload, L("edit.txt"), R("edit.txt"));
    r->job.inPlace = true;
    auto got = CopyNow(*r);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(r->asked.empty());
    EXPECT_EQ(testsupport::ReadFile(R("edit.txt")), "edited text");
    EXPECT_EQ(inode(R("edit.txt")) == before, sameFile) << (sameFile ? "replaced" : "written in place");
    struct stat st {};
    ASSERT_EQ(::stat(R("edit.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(SizeOf(R("edit.txt.shellwick-part")), -1);
    base::MutexLock lk(r->job.files->mu);
    EXPECT_EQ(r->job.files->wrote, wrote);
  }

  std::string L(const std::string& name) const { return dir_ + "/local/" + name; }
  std::string R(const std::string& name) const { return dir_ + "/remote/" + name; }
  std::string B(const std::string& name) const { return dir_ + "/back/" + name; }

  std::string dir_, sessionId_;
  std::unique_ptr<testsupport::Sshd> sshd_;
  std::unique_ptr<hostkey::Verifier> verifier_;
  States states_;
  std::unique_ptr<session::Manager> manager_;
  std::unique_ptr<sftp::FileSystems> channels_;
  std::shared_ptr<fs::FS> local_ = std::make_shared<fs::Local>();
  std::shared_ptr<sftp::FileSystem> remote_;
  CopyEngine engine_{[this](const std::string&, const std::string& path) {
    return OriginURL("tester", "127.0.0.1", sshd_->Port(), path);
  }};
};

// Writes n pseudo-random bytes (the same for the same seed).
void MakeFile(const std::string& path, int64_t n, int seed = 1) {
  ASSERT_EQ(Sh("head -c " + std::to_string(n) + " /dev/zero | openssl enc -aes-128-ctr -nosalt -pass pass:" +
               std::to_string(seed) + " -pbkdf2 2>/dev/null > " + Q(path)),
            0);
  ASSERT_EQ(SizeOf(path), n);
}

TEST_F(CopyEngineTest, UploadsAndDownloadsOddFilesByteForByte) {
  // Sizes around the 32 KiB request and the 64-request window, and names
  // that a shell, a URL or a parser could get wrong.
  const std::vector<std::pair<std::string, int64_t>> files = {
      {"empty", 0},
      {"one block", 32 * 1024},
      {"block and a byte", 32 * 1024 + 1},
      {"it's \"quoted\"", 5000},
      {"a:b:c", 2 * 1024 * 1024 + 7},
      {"naïve Ünïcode 日本.txt", 100},
      {"window", 64 * 32 * 1024 * 3 + 12345},
  };
  // Both copies keep the source's modification time.
  auto mtime = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
  };
  for (auto& [name, size] : files) {
    SCOPED_TRACE(name);
    MakeFile(L(name), size, static_cast<int>(size % 97));
    const struct timespec old[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, L(name).c_str(), old, 0), 0);
    auto up = MakeRun(kUpload, L(name), R(name));
    auto got = CopyNow(*up);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, Outcome::kDone);
    EXPECT_EQ(up->job.bytes->load(), size);
    EXPECT_EQ(Hash(R(name)), Hash(L(name)));

    auto down = MakeRun(kDownload, R(name), B(name));
    got = CopyNow(*down);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(Hash(B(name)), Hash(L(name)));
    EXPECT_EQ(mtime(R(name)), 1500000000);
    EXPECT_EQ(mtime(B(name)), 1500000000);
    EXPECT_TRUE(down->asked.empty() && up->asked.empty()) << "nothing was in the way";
  }
  // No partial file or staging folder stays behind.
  EXPECT_EQ(ShOut("ls -A " + dir_ + "/remote " + dir_ + "/back | grep -c shellwick-part"), "0");

  // The download carries its origin where the file system keeps extended
  // attributes (tmpfs before Linux 6.6 does not).
  if (::setxattr(B("empty").c_str(), "user.probe", "x", 1, 0) == 0) {
    char url[512] = {};
    ssize_t n = ::getxattr(B("a:b:c").c_str(), "user.xdg.origin.url", url, sizeof url - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(url, n), "sftp://tester@127.0.0.1:" + std::to_string(sshd_->Port()) + dir_ +
                                       "/remote/a%3Ab%3Ac");
  }
}

// A new download takes the remote file's permission bits as the umask
// allows (a script stays runnable), never more than the file had.
TEST_F(CopyEngineTest, ANewDownloadTakesTheRemoteBitsWithinTheUmask) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (mode_t bits : {0755, 0640, 0600, 0777}) {
    SCOPED_TRACE(std::to_string(bits));
    const std::string name = "bits" + std::to_string(bits);
    MakeFile(R(name), 1000, 3);
    ASSERT_EQ(::chmod(R(name).c_str(), bits), 0);
    auto down = MakeRun(kDownload, R(name), B(name));
    auto got = CopyNow(*down);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    struct stat st {};
    ASSERT_EQ(::stat(B(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, bits & ~mask & 0777u);
  }
}

// A link below the chosen destination never takes a tree's files
// elsewhere, in either direction; the chosen folder itself may be a link.
TEST_F(CopyEngineTest, ALinkBelowTheDestinationIsNeverWrittenThrough) {
  for (const std::string& direction : {kDownload, kUpload}) {
    SCOPED_TRACE(direction);
    Sh("rm -rf " + R("*") + " " + B("*") + " " + dir_ + "/victim " + dir_ + "/chosen");
    ASSERT_EQ(Sh("mkdir -p " + dir_ + "/victim " + dir_ + "/chosen"), 0);
    const std::string root = direction == kDownload ? B("") : R("");
    const std::string top = root.substr(0, root.size() - 1);
    ASSERT_EQ(::symlink((dir_ + "/victim").c_str(), (top + "/sub").c_str()), 0);
    const std::string from = direction == kDownload ? R("payload") : L("payload");
    std::ofstream(from) << "payload";
    auto r = MakeRun(direction, from, top + "/sub/payload");
    r->job.dirs->root = top;
    auto got = CopyNow(*r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), apperr::kInvalidArgument) << got.error().Text();
    EXPECT_TRUE(stdfs::is_empty(dir_ + "/victim")) << "written through the link";

    // The chosen folder being a link is the user's choice, and is followed.
    ASSERT_EQ(::symlink((dir_ + "/chosen").c_str(), (top + "/picked").c_str()), 0);
    auto ok = MakeRun(direction, from, top + "/picked/new/payload");
    ok->job.dirs->root = top + "/picked";
    auto done = CopyNow(*ok);
    ASSERT_TRUE(done.ok()) << done.error().Text();
    EXPECT_EQ(testsupport::ReadFile(dir_ + "/chosen/new/payload"), "payload");
  }
}

TEST(OriginURLTest, EncodesWhatAURLCannotCarry) {
  EXPECT_EQ(OriginURL("me", "example.com", 22, "/home/me/a b/ü.txt"),
            "sftp://me@example.com:22/home/me/a%20b/%C3%BC.txt");
  EXPECT_EQ(OriginURL("a@b", "::1", 2222, "x?#"), "sftp://a%40b@[::1]:2222/x%3F%23");
}

TEST_F(CopyEngineTest, TreesCopyEveryRegularFileAndRefuseSpecialOnesByName) {
  // A tree with a FIFO, a socket and (as root) a device beside regular
  // files, an empty folder, a link to a file and a link to a folder.
  const std::string tree = L("tree");
  ASSERT_EQ(Sh("mkdir -p " + tree + "/sub/deeper " + tree + "/empty/also-empty && cd " + tree +
               " && printf one > one && printf two > sub/two && printf three > sub/deeper/three"
               " && mkfifo sub/fifo && ln -s one link-to-file && ln -s sub link-to-dir"
               " && python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('sock')\""),
            0);
  bool device = geteuid() == 0 && Sh("mknod " + tree + "/null c 1 3") == 0;

  for (const std::string& direction : {kUpload, kDownload}) {
    SCOPED_TRACE(direction);
    // Downloads read the tree the upload made on the server, plus the
    // server's own FIFO, which sftp-server would block on if it opened it.
    if (direction == kDownload) {
      ASSERT_EQ(Sh("mkfifo " + R("tree/sub/fifo")), 0);
    }
    Request req{sessionId_, direction, direction == kUpload ? L("") : R(""), {"tree"},
                direction == kUpload ? R("") : B("")};
    fs::FS& src = direction == kUpload ? *local_ : *remote_;
    fs::FS& dst = direction == kUpload ? static_cast<fs::FS&>(*remote_) : *local_;
    auto planned = engine_.Expand(base::WithTimeout(base::Context(), 30s).first, src, dst, req);
    ASSERT_TRUE(planned.ok()) << planned.error().Text();
    std::set<std::string> copied, refused;
    for (const auto& p : *planned) {
      auto r = MakeRun(direction, p.src, p.dst);
      auto started = std::chrono::steady_clock::now();
      auto got = CopyNow(*r, base::WithTimeout(base::Context(), 20s).first);
      EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << p.src << " blocked";
      if (got.ok()) {
        copied.insert(p.name);
      } else {
        refused.insert(p.name);
        EXPECT_NE(got.error().message().find(p.src), std::string::npos) << got.error().message();
        EXPECT_NE(got.error().message().find("was not copied"), std::string::npos) << got.error().message();
      }
    }
    // Below the link to a folder nothing is copied; the link to a file is
    // copied as the file; the empty folders make nothing.
    std::set<std::string> want = {"one", "two", "three", "link-to-file"};
    EXPECT_EQ(copied, want);
    std::set<std::string> special = {"fifo"};
    if (direction == kUpload) {
      special.insert("sock");
      if (device) special.insert("null");
    }
    EXPECT_EQ(refused, special);
    const std::string out = direction == kUpload ? R("tree") : B("tree");
    EXPECT_EQ(testsupport::ReadFile(out + "/sub/deeper/three"), "three");
    EXPECT_EQ(testsupport::ReadFile(out + "/link-to-file"), "one");
    EXPECT_NE(Sh("test -e " + out + "/empty"), 0) << "an empty folder was made";
    EXPECT_NE(Sh("test -e " + out + "/link-to-dir"), 0);
  }
}

TEST_F(CopyEngineTest, ReadTreeReadsEveryFolderOnceWithSeveralReaders) {
  ASSERT_EQ(Sh("cd " + R("") + " && mkdir -p w && cd w && for i in $(seq 1 40); do mkdir -p d$i/e/f && touch d$i/x "
               "d$i/e/y; done && ln -s . d1/self"),
            0);
  auto tree = ReadTree(base::WithTimeout(base::Context(), 60s).first, *remote_, {R("w")});
  ASSERT_TRUE(tree.ok()) << tree.error().Text();
  // w, 40 × (d, d/e, d/e/f); the link back to "." is not entered.
  EXPECT_EQ(tree->size(), 1u + 40 * 3);
  EXPECT_EQ(tree->at(R("w/d7/e")).size(), 2u);

  auto missing = ReadTree(base::WithTimeout(base::Context(), 30s).first, *remote_, {R("w"), R("nope")});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), apperr::kNotFound);

  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto canceled = ReadTree(ctx, *remote_, {R("w")});
  ASSERT_FALSE(canceled.ok());
  EXPECT_EQ(canceled.error().code(), apperr::kCanceled);
}

TEST_F(CopyEngineTest, ConflictAnswers) {
  struct Case {
    std::string name;
    Decision answer;
    std::string wantContent;  // of the original destination afterwards
    bool wantRenamedCopy = false;
    std::optional<Outcome> want;
    std::string wantError;  // part of the message, when it fails
  };
  const std::string src = std::string(70000, 'n');
  const std::string old = std::string(40000, 'n');  // a prefix of the source: resumable
  const std::vector<Case> cases = {
      {"skip", {kSkip, "", false}, old, false, Outcome::kSkipped, ""},
      {"overwrite", {kOverwrite, "", false}, src, false, Outcome::kDone, ""},
      {"rename", {kRename, "  renamed.txt ", false}, old, true, Outcome::kDone, ""},
      {"resume", {kResume, "", false}, src, false, Outcome::kDone, ""},
      {"cancel", {kCancel, "", false}, old, false, Outcome::kCanceled, ""},
      {"rename-same", {kRename, "f", false}, old, false, std::nullopt, "Choose a different file name."},
      {"rename-slash", {kRename, "a/b", false}, old, false, std::nullopt, "without path separators"},
      {"bogus", {"replace", "", false}, old, false, std::nullopt, "Choose a valid action"},
  };
  for (const auto& c : cases) {
    for (const std::string& direction : {kUpload, kDownload}) {
      SCOPED_TRACE(c.name + " " + direction);
      Sh("rm -rf " + R("*") + " " + B("*"));
      const std::string from = direction == kUpload ? L("f") : R("f");
      const std::string to = direction == kUpload ? R("f") : B("f");
      std::ofstream(from) << src;
      std::ofstream(to) << old;
      // Bits a new partial file never has (it is made 0600), different for
      // each direction, so a replaced file that lost them shows.
      const mode_t bits = direction == kUpload ? 0640 : 0604;
      ::chmod(to.c_str(), bits);
      auto r = MakeRun(direction, from, to);
      r->answers.push_back(c.answer);
      auto got = CopyNow(*r);
      ASSERT_EQ(r->asked.size(), 1u);
      EXPECT_EQ(r->asked[0].target.size, static_cast<int64_t>(old.size()));
      EXPECT_EQ(r->asked[0].source.size, static_cast<int64_t>(src.size()));
      if (c.want) {
        ASSERT_TRUE(got.ok()) << got.error().Text();
        EXPECT_EQ(*got, *c.want);
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_NE(got.error().message().find(c.wantError), std::string::npos) << got.error().message();
      }
      EXPECT_EQ(testsupport::ReadFile(to), c.wantContent);
      if (c.wantRenamedCopy) {
        EXPECT_EQ(testsupport::ReadFile(fs::Join({fs::Dir(to), "renamed.txt"})), src);
      }
      EXPECT_EQ(r->batchCanceled, c.answer.action == kCancel);
      struct stat st {};
      ASSERT_EQ(::stat(to.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, static_cast<unsigned>(bits)) << "a replaced file keeps its permission bits";
    }
  }
}

TEST_F(CopyEngineTest, ARenameAnswerOntoAnotherExistingNameAsksAgain) {
  std::ofstream(L("f")) << "new";
  std::ofstream(R("f")) << "old f";
  std::ofstream(R("g")) << "old g";
  auto r = MakeRun(kUpload, L("f"), R("f"));
  r->answers = {{kRename, "g", false}, {kRename, "h", false}};
  auto got = CopyNow(*r);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(r->asked.size(), 2u);
  EXPECT_EQ(r->asked[1].target.name, "g");
  EXPECT_EQ(r->job.dst, R("h"));
  EXPECT_EQ(testsupport::ReadFile(R("h")), "new");
  EXPECT_EQ(testsupport::ReadFile(R("g")), "old g");
  EXPECT_EQ(testsupport::ReadFile(R("f")), "old f");
}

TEST_F(CopyEngineTest, ResumeContinuesOnlyFromTheLengthKnownWrittenWithoutAGap) {
  // The fault: a partial file of the full size whose tail was never written
  // (later writes landed, earlier ones did not). Continuing from its size
  // would report a whole file with a hole in it. The partial file's first
  // megabyte is marked (other bytes than the source's), so the result
  // shows where the copy started.
  const int64_t size = 3 * 1024 * 1024 + 333;
  const int64_t kRecorded = 1000000;
  MakeFile(L("big"), size, 7);
  MakeFile(L("marker"), kRecorded, 8);
  const std::string part = R("big.shellwick-part");
  const std::string resumed =
      ShOut("(cat " + L("marker") + "; tail -c +" + std::to_string(kRecorded + 1) + " " + L("big") +
            ") | sha256sum | cut -c1-64");
  auto st = local_->Stat(base::Context(), L("big"));
  ASSERT_TRUE(st.ok());
  struct Case {
    std::string name;
    std::optional<int64_t> written;  // what the item recorded
    bool sameSource;
    bool wantResumed;  // else the copy started over
  };
  const std::vector<Case> cases = {
      {"recorded length", kRecorded, true, true},
      {"no record", std::nullopt, true, false},
      {"source changed since", kRecorded, false, false},
      {"record past the file's end", size + 10, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Sh("cp " + L("marker") + " " + part + " && truncate -s " + std::to_string(size) + " " + part), 0);
    auto r = MakeRun(kUpload, L("big"), R("big"));
    if (c.written) {
      base::MutexLock lk(r->job.files->mu);
      r->job.files->partial = part;
      r->job.files->written = *c.written;
      r->job.files->partialOf = SourceStamp{st->size + (c.sameSource ? 0 : 1), st->modTime};
    }
    auto got = CopyNow(*r);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(Hash(R("big")), c.wantResumed ? resumed : Hash(L("big")));
    EXPECT_EQ(SizeOf(part), -1) << "the partial file was renamed into place";
    Sh("rm -f " + R("big"));
  }
}

TEST_F(CopyEngineTest, AnInterruptedUploadResumesFromItsRecordedLength) {
  const int64_t size = 48 * 1024 * 1024;
  MakeFile(L("big"), size, 3);
  auto r = MakeRun(kUpload, L("big"), R("big"));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread stopper([&, c = cancel] {
    while (r->job.bytes->load() < size / 4) std::this_thread::sleep_for(1ms);
    c();
  });
  auto got = engine_.Copy(ctx, r->job);
  stopper.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(apperr::Error::Kind::Canceled)) << got.error().Text();
  int64_t written;
  {
    base::MutexLock lk(r->job.files->mu);
    written = r->job.files->written;
    EXPECT_EQ(r->job.files->partial, R("big.shellwick-part"));
  }
  ASSERT_GT(written, 0);
  ASSERT_LT(written, size);
  // What stays on the server ends at the recorded length, and is right.
  EXPECT_EQ(SizeOf(R("big.shellwick-part")), written);
  EXPECT_EQ(ShOut("cmp -n " + std::to_string(written) + " " + L("big") + " " + R("big.shellwick-part") +
                  " && echo same"),
            "same");

  // The next run of the item starts there and finishes the file.
  std::atomic<int64_t> startedAt{-1};
  std::thread watch([&] {
    for (int i = 0; i < 20000 && startedAt < 0; ++i) {
      int64_t b = r->job.bytes->load();
      if (b > 0) startedAt = b;
      std::this_thread::sleep_for(50us);
    }
  });
  r->job.bytes->store(0);
  got = CopyNow(*r);
  watch.join();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_GE(startedAt.load(), written) << "copied again what was already there";
  EXPECT_EQ(Hash(R("big")), Hash(L("big")));
}

TEST_F(CopyEngineTest, ACutConnectionFailsTheDownloadAndANewRequestResumesIt) {
  const int64_t size = 200 * 1024 * 1024;
  MakeFile(R("big"), size, 5);
  auto first = MakeRun(kDownload, R("big"), B("big"));
  std::thread killer([&] {
    while (first->job.bytes->load() < size / 5) std::this_thread::sleep_for(1ms);
    for (pid_t p : sshd_->ConnectionPids()) kill(p, SIGKILL);
  });
  auto got = CopyNow(*first);
  killer.join();
  ASSERT_FALSE(got.ok()) << "the download finished before the connection was cut";
  // A clear record for the user, whichever end noticed first.
  EXPECT_EQ(got.error().code(), apperr::kSessionLost) << got.error().Text();
  int64_t kept;
  {
    base::MutexLock lk(first->job.files->mu);
    kept = first->job.files->written;
  }
  ASSERT_GT(kept, 0);
  EXPECT_EQ(SizeOf(B("big")), -1) << "the destination is written only when complete";

  // Reconnect and ask again: the leftover partial file is offered, and
  // "resume" continues it.
  channels_->Drop(sessionId_);
  Connect();
  auto second = MakeRun(kDownload, R("big"), B("big"));
  second->answers.push_back({kResume, "", false});
  std::atomic<int64_t> startedAt{-1};
  std::thread watch([&] {
    for (int i = 0; i < 200000 && startedAt < 0; ++i) {
      if (int64_t b = second->job.bytes->load(); b > 0) startedAt = b;
      std::this_thread::sleep_for(50us);
    }
  });
  got = CopyNow(*second);
  watch.join();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(second->asked.size(), 1u);
  EXPECT_EQ(second->asked[0].target.size, kept);
  EXPECT_GE(startedAt.load(), kept);
  EXPECT_EQ(Hash(B("big")), Hash(R("big")));
  EXPECT_EQ(ShOut("ls -A " + dir_ + "/back"), "big") << "the staging folder was removed";
  base::MutexLock lk(first->job.files->mu);
  EXPECT_TRUE(first->job.files->partial.empty()) << "the old item no longer owns the partial file";
}

// An edited file going back: through a partial file renamed over the
// original where the server replaces in one step (here), so the original
// is never seen cut short, with its permission bits kept.
TEST_F(CopyEngineTest, AnEditedFileReplacesTheOriginalInOneStep) {
  ExpectEditSentBack(/*sameFile=*/false, "replaced");
}

// OpenSSH's sftp-server behind a filter that leaves posix-rename out of the
// extensions it announces: a server that cannot replace a file in one step.
class WithoutPosixRenameOffered : public CopyEngineTest {
 protected:
  void SetUp() override {
    filterDir_ = testsupport::MakeTempDir("sw-sftp-filter");
    std::ofstream(filterDir_ + "/filter.py") << R"PY(
import os, struct, subprocess, sys, threading
server = subprocess.Popen(['/usr/lib/openssh/sftp-server'], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
def forward():
    while True:
        data = os.read(0, 65536)
        if not data:
            server.stdin.close()
            return
        server.stdin.write(data)
threading.Thread(target=forward, daemon=True).start()
def put(data):
    while data:
        data = data[os.write(1, data):]
def take(n):
    data = b''
    while len(data) < n:
        more = server.stdout.read(n - len(data))
        if not more:
            sys.exit(0)
        data += more
    return data
body = take(struct.unpack('>I', take(4))[0])
kept, at = body[:5], 5
while at < len(body):
    n = struct.unpack('>I', body[at:at + 4])[0]
    name = body[at + 4:at + 4 + n]
    at += 4 + n
    n = struct.unpack('>I', body[at:at + 4])[0]
    value = body[at + 4:at + 4 + n]
    at += 4 + n
    if name != b'posix-rename@openssh.com':
        kept += struct.pack('>I', len(name)) + name + struct.pack('>I', len(value)) + value
put(struct.pack('>I', len(kept)) + kept)
while True:
    data = server.stdout.read(65536)
    if not data:
        break
    put(data)
)PY";
    Start({"ForceCommand python3 " + filterDir_ + "/filter.py"});
  }
  void TearDown() override {
    CopyEngineTest::TearDown();
    Sh("rm -rf " + filterDir_);
  }
  std::string filterDir_;
};

// There an edited file is written in place, cut to its new length, with
// its identity and permission bits, and the item says which way it went.
TEST_F(WithoutPosixRenameOffered, AnEditedFileIsWrittenInPlace) {
  ASSERT_FALSE(remote_->ReplacesInOneStep()) << "the filter let posix-rename through";
  ExpectEditSentBack(/*sameFile=*/true, "in place");
}

// A server that refuses posix-rename (it still announces it): the plain
// SFTP rename onto an existing file fails with a generic status.
class WithoutPosixRename : public CopyEngineTest {
 protected:
  void SetUp() override {
    Start({"ForceCommand /usr/lib/openssh/sftp-server -P posix-rename"});
  }
};

TEST_F(WithoutPosixRename, OverwriteReplacesARegularFileButNotALink) {
  std::ofstream(R("probe")) << "probe";
  ASSERT_FALSE(remote_->SFTP()->PosixRename(base::Context(), R("probe"), R("probe2")).ok())
      << "the server still renames with posix-rename";
  std::ofstream(L("f")) << "new content";
  std::ofstream(R("f")) << "old";
  ::chmod(R("f").c_str(), 0640);
  auto r = MakeRun(kUpload, L("f"), R("f"));
  r->answers.push_back({kOverwrite, "", false});
  auto got = CopyNow(*r);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(testsupport::ReadFile(R("f")), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(R("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A link in the destination's place is not removed to make room.
  std::ofstream(R("target")) << "kept";
  ASSERT_EQ(::symlink("target", R("l").c_str()), 0);
  auto l = MakeRun(kUpload, L("f"), R("l"));
  l->answers.push_back({kOverwrite, "", false});
  got = CopyNow(*l);
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(testsupport::ReadFile(R("target")), "kept");
  struct stat ls {};
  ASSERT_EQ(::lstat(R("l").c_str(), &ls), 0);
  EXPECT_TRUE(S_ISLNK(ls.st_mode));
}

}  // namespace
}  // namespace transfer
