/*
 * Exercises the local-disk file system against real files, links and a named pipe in a temporary
 * folder, checking results, error records and what is left on disk. The fixture builds a new tree
 * for each of its tests and deletes it afterwards, so those tests can rename or remove entries
 * freely. Small helpers read and write files through the standard library, which keeps the
 * expected state independent of the code under test. Permission checks may run in a forked child
 * under another user, and the home folder test changes process-wide environment variables instead
 * of using the fixture.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "base/ids.h"
#include "fs/errors.h"
#include "fs/local.h"
#include "fs/path.h"

namespace fs {
namespace {

namespace sfs = std::filesystem;

// Creates or truncates the file, but not its parent folder, which must already exist. The stream's
// destructor flushes the data, so it is on disk for other readers when the call returns.
void writeFile(const std::string& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// A file that can't be opened reads as "", so comparing the result with a non-empty string also
// proves that the file exists.
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Drains the stream from its current position until Read reports 0 bytes, so a call after Seek
// returns just the rest. A failed read ends the loop with what was gathered so far. It uses
// EXPECT_TRUE because gtest's ASSERT macros can't be used in a function that returns a value.
std::string readAll(ReadStream& r) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    EXPECT_TRUE(n.ok());
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

// A folder with one of everything a listing meets:
//   file.txt  (5 bytes)   sub/        link-dir -> sub     link-file -> file.txt
//   dangling -> nowhere   loop -> loop                    fifo (a named pipe)
class LocalFS : public ::testing::Test {
 protected:
  // The random ID in the folder name keeps parallel or repeated runs apart. Link targets are
  // relative, so they resolve inside root_, and a listing has to report them as written: "sub",
  // not a full path. If mkfifo fails, the fatal assertion keeps the test body from running on an
  // incomplete tree.
  void SetUp() override {
    root_ = (sfs::temp_directory_path() / ("fs-local-" + base::NewID())).string();
    sfs::create_directories(root_ + "/sub");
    writeFile(root_ + "/file.txt", "hello");
    sfs::create_directory_symlink("sub", root_ + "/link-dir");
    sfs::create_symlink("file.txt", root_ + "/link-file");
    sfs::create_symlink("nowhere", root_ + "/dangling");
    sfs::create_symlink("loop", root_ + "/loop");
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  }
  // remove_all deletes symbolic links without following them, so "loop" and "dangling" are no
  // obstacle here.
  void TearDown() override { sfs::remove_all(root_); }
  std::string at(std::string_view name) const { return Join({root_, name}); }

  std::string root_;
  Local fs_;
  base::Context ctx_;
};

TEST_F(LocalFS, ReadDirResolvesLinksAndKeepsEveryEntry) {
  auto list = fs_.ReadDir(ctx_, root_);
  ASSERT_TRUE(list.ok()) << list.error().Text();
  std::map<std::string, Entry> byName;
  // Keying by name makes the checks independent of the order in which the disk returns entries.
  // The size check of 7 then also rules out "." and "..", which a raw directory read would
  // include.
  for (auto& e : *list) byName[e.name] = e;
  ASSERT_EQ(byName.size(), 7u);

  // isDir describes what a link leads to, while isLink and the mode letter describe the entry
  // itself. So link-dir is both a folder and a link, with "L" in front. The links that lead
  // nowhere must still be listed, as non-folders, without failing the whole listing.
  struct Want {
    const char* name;
    bool isDir, isLink;
    const char* target;
    const char* permPrefix;
  };
  const Want wants[] = {
      {"file.txt", false, false, "", "-"},     {"sub", true, false, "", "d"},
      {"link-dir", true, true, "sub", "L"},    {"link-file", false, true, "file.txt", "L"},
      {"dangling", false, true, "nowhere", "L"}, {"loop", false, true, "loop", "L"},
      {"fifo", false, false, "", "p"},
  };
  for (const auto& w : wants) {
    // Indexing the map with an absent name inserts a default Entry, so a missing item shows up as
    // mismatched fields.
    const Entry& e = byName[w.name];
    EXPECT_EQ(e.isDir, w.isDir) << w.name;
    EXPECT_EQ(e.isLink, w.isLink) << w.name;
    EXPECT_EQ(e.linkTarget, w.target) << w.name;
    EXPECT_TRUE(ModeString(e.mode).starts_with(w.permPrefix)) << w.name << " " << ModeString(e.mode);
    EXPECT_TRUE(e.owner.empty() && e.group.empty() && e.attrs.empty()) << w.name;
  }
  EXPECT_EQ(byName["file.txt"].size, 5);
  struct stat st {};
  ASSERT_EQ(::stat(at("file.txt").c_str(), &st), 0);
  // Masks both sides to the permission bits, because st_mode also carries the file type.
  EXPECT_EQ(byName["file.txt"].mode & mode::kPerm, st.st_mode & 0777);
}

TEST_F(LocalFS, FailuresBecomeRecordsForThePath) {
  // Holds the call as a function instead of its result, so that it runs inside the loop below,
  // where it can be timed. The lambdas capture by reference, so the paths they use must outlive
  // the table.
  struct Case {
    const char* what;
    std::function<apperr::Error()> run;
    std::string code, message;
  };
  // Turns a success into a default Error, so that results with different value types fit the one
  // signature of Case::run.
  auto errOf = [](auto result) { return result.ok() ? apperr::Error() : result.error(); };
  auto errOfStatus = [](apperr::Status st) { return st.ok() ? apperr::Error() : st.error(); };
  const std::string missing = at("missing");
  // A path that continues below a regular file is expected to fail as "not a folder", which is a
  // different record from the one for a missing name.
  const std::string inFile = at("file.txt/x");
  const std::vector<Case> cases = {
      {"list a missing folder", [&] { return errOf(fs_.ReadDir(ctx_, missing)); }, "not_found",
       Quoted(missing) + " doesn't exist. It may have been moved or deleted; refresh and try again."},
      {"list a file", [&] { return errOf(fs_.ReadDir(ctx_, at("file.txt"))); }, "invalid_argument",
       Quoted(at("file.txt")) + " is not a folder."},
      {"stat below a file", [&] { return errOf(fs_.Stat(ctx_, inFile)); }, "invalid_argument",
       Quoted(inFile) + " is not a folder."},
      {"stat a dangling link", [&] { return errOf(fs_.Stat(ctx_, at("dangling"))); }, "not_found",
       Quoted(at("dangling")) +
           " doesn't exist. It may have been moved or deleted; refresh and try again."},
      {"stat a link loop", [&] { return errOf(fs_.Stat(ctx_, at("loop"))); }, "internal",
       "We couldn't access " + Quoted(at("loop")) + ". Try again."},
      {"list a link loop", [&] { return errOf(fs_.ReadDir(ctx_, at("loop"))); }, "internal",
       "We couldn't access " + Quoted(at("loop")) + ". Try again."},
      {"open a folder", [&] { return errOf(fs_.Open(ctx_, at("sub"))); }, "invalid_argument",
       Quoted(at("sub")) + " is not a file."},
      {"open a FIFO without a writer", [&] { return errOf(fs_.Open(ctx_, at("fifo"))); },
       "invalid_argument", Quoted(at("fifo")) + " is not a file."},
      {"open a device", [&] { return errOf(fs_.Open(ctx_, "/dev/zero")); }, "invalid_argument",
       Quoted("/dev/zero") + " is not a file."},
      {"upload source is a link", [&] { return errOf(fs_.OpenNoFollow(ctx_, at("link-file"))); },
       "invalid_argument", Quoted(at("link-file")) + " is a link, so it was not uploaded."},
      {"upload source is a folder", [&] { return errOf(fs_.OpenNoFollow(ctx_, at("sub"))); },
       "invalid_argument", Quoted(at("sub")) + " is not a file, so it was not uploaded."},
      {"upload source is a FIFO", [&] { return errOf(fs_.OpenNoFollow(ctx_, at("fifo"))); },
       "invalid_argument", Quoted(at("fifo")) + " is not a file, so it was not uploaded."},
      {"write through a link", [&] { return errOf(fs_.OpenWrite(ctx_, at("link-file"), false)); },
       "invalid_argument", Quoted(at("link-file")) + " is a link, so it was left unchanged."},
      {"append through a dangling link",
       [&] { return errOf(fs_.OpenWrite(ctx_, at("dangling"), true)); }, "invalid_argument",
       Quoted(at("dangling")) + " is a link, so it was left unchanged."},
      {"write to a FIFO", [&] { return errOf(fs_.OpenWrite(ctx_, at("fifo"), false)); },
       "invalid_argument", Quoted(at("fifo")) + " is not a file, so it was left unchanged."},
      {"write in a missing folder", [&] { return errOf(fs_.OpenWrite(ctx_, missing + "/a", false)); },
       "not_found",
       Quoted(missing + "/a") + " doesn't exist. It may have been moved or deleted; refresh and try again."},
      {"make an existing folder", [&] { return errOfStatus(fs_.Mkdir(ctx_, at("sub"))); },
       "already_exists", Quoted(at("sub")) + " already exists. Choose a different name."},
      {"remove a missing file", [&] { return errOfStatus(fs_.Remove(ctx_, missing)); }, "not_found",
       Quoted(missing) + " doesn't exist. It may have been moved or deleted; refresh and try again."},
      {"remove a folder with content", [&] { return errOfStatus(fs_.Remove(ctx_, root_)); },
       "internal", "We couldn't access " + Quoted(root_) + ". Try again."},
      {"rename a missing file", [&] { return errOfStatus(fs_.Rename(ctx_, missing, at("x"))); },
       "not_found",
       Quoted(at("x")) + " doesn't exist. It may have been moved or deleted; refresh and try again."},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    apperr::Error err = c.run();
    // A plain open of a FIFO waits for a peer at the other end, so a call that takes two seconds
    // or longer counts as a failure even when its error is right.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.what;
    EXPECT_TRUE(err.IsRecord()) << c.what;
    EXPECT_EQ(err.code(), c.code) << c.what << ": " << err.Text();
    EXPECT_EQ(err.message(), c.message) << c.what;
  }
  // The refused writes left the link targets as they were.
  EXPECT_EQ(readFile(at("file.txt")), "hello");
  // Opening "dangling" with file creation and following the link would have created its target, so
  // the absence of "nowhere" shows that the link was not followed.
  EXPECT_FALSE(sfs::exists(at("nowhere")));
}

// The steps build on each other through new.txt: it is written as "abc", grows to "abchello", is
// cut to "z", gets a new time, moves into "made" and is then removed. Reordering them changes the
// contents that later checks expect.
TEST_F(LocalFS, ReadWriteAndTreeOperations) {
  auto w = fs_.OpenWrite(ctx_, at("new.txt"), false);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  ASSERT_TRUE((*w)->Write("abc").ok());
  ASSERT_TRUE((*w)->Close().ok());
  // The mask keeps the comparison to permission bits. A new file must be 0600, readable by its
  // owner alone, where the usual 0666 under a umask of 022 would give 0644.
  EXPECT_EQ(sfs::status(at("new.txt")).permissions() & sfs::perms::all,
            sfs::perms::owner_read | sfs::perms::owner_write);

  auto a = fs_.OpenWrite(ctx_, at("new.txt"), true);
  ASSERT_TRUE(a.ok());
  auto src = fs_.Open(ctx_, at("file.txt"));
  ASSERT_TRUE(src.ok()) << src.error().Text();
  // Appends the 5 bytes of "hello" after the 3 already there; the return value counts the bytes
  // copied by this call, not the resulting file size of 8.
  auto copied = (*a)->ReadFrom(ctx_, **src);
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(*copied, 5);
  ASSERT_TRUE((*a)->Close().ok());
  EXPECT_EQ(readFile(at("new.txt")), "abchello");

  // Rewriting truncates; reading through a link to a file follows it.
  auto t = fs_.OpenWrite(ctx_, at("new.txt"), false);
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE((*t)->Write("z").ok());
  ASSERT_TRUE((*t)->Close().ok());
  EXPECT_EQ(readFile(at("new.txt")), "z");
  auto viaLink = fs_.Open(ctx_, at("link-file"));
  ASSERT_TRUE(viaLink.ok());
  EXPECT_EQ(readAll(**viaLink), "hello");
  // The stream has just been read to its end, so this also shows that seeking back revives it:
  // offset 1 in "hello" leaves "ello".
  auto seek = (*viaLink)->Seek(1, SEEK_SET);
  ASSERT_TRUE(seek.ok());
  EXPECT_EQ(readAll(**viaLink), "ello");
  auto plain = fs_.OpenNoFollow(ctx_, at("file.txt"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(readAll(**plain), "hello");

  // Stat follows links and names the entry by the path's last element.
  auto st = fs_.Stat(ctx_, at("link-dir"));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->name, "link-dir");
  EXPECT_TRUE(st->isDir);
  EXPECT_FALSE(st->isLink);

  // The extra 250 ms make the equality below fail if the time is cut to whole seconds when set or
  // when read back.
  const auto when = base::SystemTime(std::chrono::seconds(1600000000) + std::chrono::milliseconds(250));
  ASSERT_TRUE(fs_.Chtimes(ctx_, at("new.txt"), when).ok());
  auto touched = fs_.Stat(ctx_, at("new.txt"));
  ASSERT_TRUE(touched.ok());
  EXPECT_EQ(touched->modTime, when);

  ASSERT_TRUE(fs_.Mkdir(ctx_, at("made")).ok());
  ASSERT_TRUE(fs_.Rename(ctx_, at("new.txt"), at("made/moved.txt")).ok());
  EXPECT_EQ(readFile(at("made/moved.txt")), "z");
  ASSERT_TRUE(fs_.Remove(ctx_, at("made/moved.txt")).ok());
  // Remove takes a folder here because the file in it is already gone; the failure table shows
  // that a folder with content is refused.
  ASSERT_TRUE(fs_.Remove(ctx_, at("made")).ok());
  EXPECT_FALSE(sfs::exists(at("made")));

  // RemoveAll takes links themselves, never what they point to.
  const std::string outside = root_ + "-outside";
  // Lies beside root_, not in it, so TearDown doesn't reach it and the test deletes it itself at
  // the end.
  sfs::create_directories(outside);
  writeFile(outside + "/keep", "k");
  sfs::create_directories(at("tree/a/b"));
  writeFile(at("tree/a/b/f"), "x");
  sfs::create_directory_symlink(outside, at("tree/a/out"));
  ASSERT_TRUE(fs_.RemoveAll(ctx_, at("tree")).ok());
  EXPECT_FALSE(sfs::exists(at("tree")));
  EXPECT_EQ(readFile(outside + "/keep"), "k");
  // Given a link as the path itself, RemoveAll must delete link-dir and leave "sub" in place.
  ASSERT_TRUE(fs_.RemoveAll(ctx_, at("link-dir")).ok());
  EXPECT_TRUE(sfs::exists(at("sub")));
  // A missing path counts as success for RemoveAll, while Remove reports not_found for it.
  EXPECT_TRUE(fs_.RemoveAll(ctx_, at("missing")).ok());
  sfs::remove_all(outside);
}

// The context is canceled before the call and root_ is otherwise listable, so the error can come
// from nothing but ReadDir checking its context.
TEST_F(LocalFS, CanceledReadDirStops) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();
  auto list = fs_.ReadDir(ctx, root_);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().code(), "canceled");
}

// Runs fn in a child process as the unprivileged user "nobody" and returns
// the error code it got ("" for success). Needed because the tests run as
// root, which no permission bit stops.
std::string codeAsNobody(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Sent back if dropping privileges fails, so that case can't pass for a success or for
    // permission_denied. The group has to change first, because after setuid the process no longer
    // has the right to change it.
    std::string code = "setuid failed";
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) code = fn();
    // The pipe is the way back, since memory changes and gtest failures in the child don't reach
    // the parent. Leaving through _exit skips the exit handlers and buffered output inherited from
    // the parent.
    ssize_t ignored = ::write(fds[1], code.data(), code.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  // With the parent's copy of the write end closed, read returns 0 once the child has exited. If
  // it stayed open, the loop below would never see the end.
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // Reaps the child so it doesn't linger as a zombie; the outcome is judged by the text from the
  // pipe, not by this status.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST_F(LocalFS, PermissionDenied) {
  sfs::create_directories(at("closed"));
  writeFile(at("closed/secret"), "s");
  writeFile(at("private.txt"), "p");
  ::chmod(at("closed").c_str(), 0700);
  ::chmod(at("private.txt").c_str(), 0600);
  // nobody must be able to reach the fixture folder itself.
  ::chmod(root_.c_str(), 0755);
  // Picks a way to be denied. As root, fn runs in a child as nobody, whom modes 0700 and 0600 shut
  // out. As an ordinary user, who owns these files, the modes drop to 0 and fn runs in this
  // process.
  auto inChild = [&](std::function<std::string()> fn) {
    if (::getuid() != 0) {
      ::chmod(at("closed").c_str(), 0);
      ::chmod(at("private.txt").c_str(), 0);
      return fn();
    }
    return codeAsNobody(fn);
  };
  auto code = [](auto r) { return r.ok() ? std::string() : r.error().code(); };
  Local fs;
  base::Context ctx;
  EXPECT_EQ(inChild([&] { return code(fs.ReadDir(ctx, at("closed"))); }), "permission_denied");
  EXPECT_EQ(inChild([&] { return code(fs.Open(ctx, at("private.txt"))); }), "permission_denied");
  // The file doesn't exist yet, so the denial has to come from the folder "closed" itself.
  EXPECT_EQ(inChild([&] { return code(fs.OpenWrite(ctx, at("closed/new"), false)); }),
            "permission_denied");
  EXPECT_EQ(inChild([&] {
              auto st = fs.Mkdir(ctx, at("closed/x"));
              return st.ok() ? std::string() : st.error().code();
            }),
            "permission_denied");
  // The same user can still read what it may.
  EXPECT_EQ(inChild([&] { return code(fs.ReadDir(ctx, at("sub"))); }), "");
}

// Covers two separate features: first the identity check of a private folder, then the origin
// attribute, which may end in a skip. Keep the attribute part last, since the skip leaves the test
// at once.
TEST_F(LocalFS, PrivateDirAndDownloadMark) {
  auto pd = fs_.MkdirPrivate(ctx_, root_);
  ASSERT_TRUE(pd.ok()) << pd.error().Text();
  EXPECT_TRUE(Base(pd->Path()).starts_with(".shellwick-part-"));
  EXPECT_EQ(Dir(pd->Path()), root_);
  EXPECT_EQ(sfs::status(pd->Path()).permissions() & sfs::perms::all, sfs::perms::owner_all);
  EXPECT_TRUE(pd->Intact());
  // A folder swapped in under the same name is not the one that was made.
  sfs::rename(pd->Path(), at("moved"));
  // The original was moved, not deleted, so it still holds its inode and this new folder can't
  // receive the same one. That makes the two distinguishable despite the equal path.
  sfs::create_directory(pd->Path());
  EXPECT_FALSE(pd->Intact());
  sfs::remove(pd->Path());
  // This link leads to the very folder that was made, yet Intact must still refuse it: the path
  // itself has to be the folder, not something that resolves to it.
  sfs::create_symlink(at("moved"), pd->Path());
  EXPECT_FALSE(pd->Intact());

  const std::string origin = "sftp://u@example.org/srv/file.txt";
  auto mark = fs_.MarkDownloaded(ctx_, at("file.txt"), origin);
  // Some file systems don't support user attributes, which says nothing about the code, so that
  // error skips the rest. Other errors still fail at the assertion below.
  if (!mark.ok() && mark.error().Text().find("Operation not supported") != std::string::npos)
    GTEST_SKIP() << "the temporary folder's file system has no user attributes";
  ASSERT_TRUE(mark.ok()) << mark.error().Text();
  char buf[256];
  ssize_t n = ::getxattr(at("file.txt").c_str(), "user.xdg.origin.url", buf, sizeof buf);
  ASSERT_GT(n, 0);
  // getxattr returns the value's length and adds no terminating zero, so the string is built from
  // n.
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), origin);
}

TEST(LocalHome, DesktopWhenItExistsElseHome) {
  const std::string root = (sfs::temp_directory_path() / ("fs-home-" + base::NewID())).string();
  sfs::create_directories(root + "/config");
  const char* oldHome = std::getenv("HOME");
  const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
  // Copies the values because setenv may invalidate the pointers from getenv. From here on the old
  // pointers serve just to tell an unset variable from an empty one.
  const std::string savedHome = oldHome ? oldHome : "", savedConfig = oldConfig ? oldConfig : "";
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  // Covers a comment line, a value with $HOME and a space, and an absolute path. "$HOME/Desk top"
  // must come out as root + "/Desk top", without the quotes.
  writeFile(root + "/config/user-dirs.dirs",
            "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desk top\"\n"
            "XDG_DOCUMENTS_DIR=\"/abs/docs\"\n");
  Local fs;
  base::Context ctx;
  EXPECT_EQ(XdgUserDir("DOCUMENTS"), "/abs/docs");
  EXPECT_EQ(XdgUserDir("MUSIC"), "");
  auto home = fs.Home(ctx);
  ASSERT_TRUE(home.ok());
  EXPECT_EQ(*home, root);  // the Desktop folder does not exist yet
  sfs::create_directories(root + "/Desk top");
  // Asks the same object again, so an answer remembered from the first call would fail here.
  home = fs.Home(ctx);
  ASSERT_TRUE(home.ok());
  EXPECT_EQ(*home, root + "/Desk top");
  // The environment is shared by the whole process, so later tests would otherwise see the deleted
  // folder as home. A variable that was unset before is unset again, not left as "".
  if (oldHome) setenv("HOME", savedHome.c_str(), 1); else unsetenv("HOME");
  if (oldConfig) setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
  sfs::remove_all(root);
}

}  // namespace
}  // namespace fs
