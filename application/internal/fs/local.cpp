/*
 * Implements the file operations of the local machine on POSIX calls. Descriptors are owned by Fd
 * until a reader or writer stream takes them over, and a failed call's errno is turned into an
 * error through PathError and, nearly everywhere, Classify. The open functions check the
 * descriptor they obtained with fstat before handing out a stream, so streams exist for regular
 * files alone. Recursive removal works relative to open folders and doesn't follow links. The
 * private folder made here remembers its device and inode, which Intact compares later.
 */
#include "fs/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "base/ids.h"
#include "base/text.h"
#include "fs/errors.h"
#include "fs/path.h"

namespace fs {
namespace {

// Closes a descriptor when it goes out of scope unless released.
class Fd {
 public:
  // A negative value means that nothing is held, and the destructor then closes nothing.
  explicit Fd(int fd = -1) : fd_(fd) {}
  // Leaves the source at -1, so the descriptor is closed once and not twice.
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands ownership to the caller, who must now close the descriptor.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Converts to the clock's own tick, so digits finer than that tick are dropped.
base::SystemTime ModTime(const struct stat& st) {
  using namespace std::chrono;
  return base::SystemTime(duration_cast<base::SystemTime::duration>(
      seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

// Describes whatever st was filled from: after an lstat a link shows as isLink with isDir false,
// after a stat the target's data appear and isLink is false.
Entry FromStat(std::string name, const struct stat& st) {
  Entry e;
  e.name = std::move(name);
  e.size = st.st_size;
  e.mode = ModeFromPosix(st.st_mode);
  e.modTime = ModTime(st);
  e.isDir = S_ISDIR(st.st_mode);
  e.isLink = S_ISLNK(st.st_mode);
  return e;
}

// Gives nothing while the context is live, so callers can test and return in one if.
std::optional<apperr::Error> Ended(const base::Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  return std::nullopt;
}

// Drops O_NONBLOCK once the descriptor is known to be a regular file, so
// that reads and writes behave as usual.
bool ClearNonBlock(int fd) {
  // F_SETFL replaces the whole set of status flags, so the current ones are read first; otherwise
  // O_APPEND would be lost on a file opened for appending.
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// What both stream kinds hold: the open descriptor and the path for messages.
class FileStream {
 protected:
  FileStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  apperr::Status closeFd() {
    // Released before the close, so the destructor can't close the same number again after it may
    // have been reused. A second call finds -1 and reports success.
    int fd = fd_.release();
    if (fd >= 0 && ::close(fd) != 0) return Classify(PathError("close", path_, errno), path_);
    return {};
  }
  Fd fd_;
  std::string path_;
};

class FileReader final : public ReadStream, FileStream {
 public:
  FileReader(int fd, std::string path) : FileStream(fd, std::move(path)) {}
  // Returns 0 at the end of the file and may return fewer bytes than asked for. A read interrupted
  // by a signal is tried again.
  apperr::Result<std::size_t> Read(char* buf, std::size_t max) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, max);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Classify(PathError("read", path_, errno), path_);
    }
  }
  // whence goes straight to lseek, so it takes that call's SEEK_ values. The result is the new
  // offset from the start of the file.
  apperr::Result<int64_t> Seek(int64_t offset, int whence) override {
    off_t at = ::lseek(fd_.get(), offset, whence);
    if (at < 0) return Classify(PathError("seek", path_, errno), path_);
    return static_cast<int64_t>(at);
  }
  apperr::Status Close() override { return closeFd(); }
};

struct timespec ToTimespec(base::SystemTime t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, but tv_nsec must lie in 0 to 999,999,999. For -1.5 s the
  // division gives -1 and -500,000,000, which becomes -2 s plus 500,000,000 ns.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1'000'000'000;
    --ts.tv_sec;
  }
  return ts;
}

// Writes in file order, each write done before the next starts, so
// everything below the current offset is on the file.
class FileWriter final : public WriteCloser, FileStream {
 public:
  // offset is the place in the file where the first write lands; it is taken on trust from the
  // function that opened the file.
  FileWriter(int fd, std::string path, int64_t offset) : FileStream(fd, std::move(path)), offset_(offset) {}
  apperr::Status Write(std::string_view data) override {
    // write may accept just part of the data, so the rest goes round again. offset_ grows after
    // each accepted part, so Committed is right even when a later part fails.
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Classify(PathError("write", path_, errno), path_);
      data.remove_prefix(static_cast<std::size_t>(n));
      offset_ += n;
    }
    return {};
  }
  int64_t Committed() const override { return offset_; }
  // Copies until src reports its end and returns the bytes copied by this call, not the file
  // offset. After an error the total is not returned, but Committed still tells how far the file
  // got.
  apperr::Result<int64_t> ReadFrom(const base::Context& ctx, ReadStream& src) override {
    std::string buf(256 * 1024, '\0');
    int64_t total = 0;
    for (;;) {
      // Checked before each block, so a cancelled copy stops after at most one more read and write
      // of 256 KiB.
      if (auto err = Ended(ctx)) return Classify(*err, path_);
      auto n = src.Read(buf.data(), buf.size());
      if (!n.ok()) return n.error();
      if (*n == 0) return total;
      if (auto st = Write(std::string_view(buf.data(), *n)); !st.ok()) return st.error();
      total += static_cast<int64_t>(*n);
    }
  }
  // The time is just remembered here, since a later write would set the modification time anew.
  bool SetTimesOnClose(base::SystemTime t) override {
    times_ = t;
    return true;
  }
  apperr::Status Close() override {
    // Must come before closeFd, which gives the descriptor up. On a second Close there is no
    // descriptor left and nothing is set.
    if (times_ && fd_.get() >= 0) {
      const struct timespec ts = ToTimespec(*times_);
      // The two slots are access time and modification time; both get the same value.
      const struct timespec times[2] = {ts, ts};
      (void)::futimens(fd_.get(), times);  // best effort, as on the path
      times_.reset();
    }
    return closeFd();
  }

 private:
  int64_t offset_;
  std::optional<base::SystemTime> times_;
};

apperr::Error NotAFile(const std::string& path) {
  return apperr::Error::New(apperr::kInvalidArgument, Quoted(path) + " is not a file.");
}

// Opens path read-only. With noFollow a link is refused (ELOOP); a FIFO or
// device never blocks the open, and anything but a regular file is refused
// once fstat has seen what was opened.
apperr::Result<std::unique_ptr<ReadStream>> OpenRegular(const std::string& path, bool noFollow) {
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer. O_NOCTTY keeps a
  // terminal device from becoming the controlling terminal. O_NOFOLLOW concerns the last part of
  // the path, not links among its parents.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (noFollow ? O_NOFOLLOW : 0);
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    if (noFollow && errno == ELOOP) return LinkNotUploaded(path);
    return Classify(PathError("open", path, errno), path);
  }
  struct stat st {};
  // Asks about the open descriptor, not the path, so the answer holds for the very file that will
  // be read.
  if (::fstat(fd.get(), &st) != 0) return Classify(PathError("stat", path, errno), path);
  if (!S_ISREG(st.st_mode)) return noFollow ? NotAFileNotUploaded(path) : NotAFile(path);
  if (!ClearNonBlock(fd.get())) return Classify(PathError("fcntl", path, errno), path);
  return std::unique_ptr<ReadStream>(std::make_unique<FileReader>(fd.release(), path));
}

// Removes everything inside the open folder dirFd, never following links.
apperr::Status RemoveContents(int dirFd, const std::string& path) {
  // This function takes dirFd over: closedir closes it at the end, and when fdopendir fails it is
  // closed by hand. The caller must not close it.
  DIR* d = ::fdopendir(dirFd);
  if (!d) {
    // Saved because close may overwrite errno.
    int err = errno;
    ::close(dirFd);
    return Classify(PathError("opendir", path, err), path);
  }
  // Names are collected before anything is deleted, as removing entries while readdir is still
  // walking the folder may affect what it returns.
  std::vector<std::string> names;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  apperr::Status result;
  for (const auto& name : names) {
    std::string child = Join({path, name});
    struct stat st {};
    // Looks at the entry itself, so a link to a folder counts as a link and is unlinked below,
    // leaving its target alone.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Already gone is the wanted result, so it is no error.
      if (errno == ENOENT) continue;
      result = Classify(PathError("stat", child, errno), child);
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes this fail if the folder was swapped for a link since the check above.
      int sub = ::openat(::dirfd(d), name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        result = Classify(PathError("open", child, errno), child);
        break;
      }
      // Contents go first because a folder can be removed only when empty. One descriptor stays
      // open for each level of depth.
      if (auto st2 = RemoveContents(sub, child); !st2.ok()) {
        result = st2;
        break;
      }
    }
    if (::unlinkat(::dirfd(d), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
        errno != ENOENT) {
      result = Classify(PathError("remove", child, errno), child);
      break;
    }
  }
  ::closedir(d);
  // The first failure ends the loop, and what was deleted before it stays deleted.
  return result;
}

}  // namespace

// An empty HOME counts as unset, and then the user's password database entry is asked. The result
// is empty when neither gives a folder.
std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw {};
  struct passwd* out = nullptr;
  // Holds the strings that pw points to, so pw_dir must be copied into the result before this
  // buffer goes away, as the return does.
  std::string buf(16384, '\0');
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir)
    return out->pw_dir;
  return "";
}

// With key "DESKTOP" and HOME=/home/u, the line XDG_DESKTOP_DIR="$HOME/Desktop" gives
// /home/u/Desktop. If several lines fit, the last one wins; a missing file or no usable line gives
// an empty string.
std::string XdgUserDir(const std::string& key) {
  std::string config;
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c) {
    config = c;
  } else {
    std::string home = HomeDir();
    if (home.empty()) return "";
    config = home + "/.config";
  }
  // Lines look like XDG_DESKTOP_DIR="$HOME/Desktop"; the value is either
  // absolute or starts with $HOME.
  std::ifstream in(config + "/user-dirs.dirs");
  const std::string prefix = "XDG_" + key + "_DIR=";
  std::string line, found;
  while (std::getline(in, line)) {
    std::string_view l = base::text::Trim(line, base::text::kAsciiSpace);
    if (!l.starts_with(prefix)) continue;
    std::string_view v = l.substr(prefix.size());
    // The length test matters for a value that is a single quote mark, which would pass as both
    // the front and the back.
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
    v = v.substr(1, v.size() - 2);
    if (v.starts_with("$HOME")) {
      std::string home = HomeDir();
      if (home.empty()) continue;
      // 5 is the length of "$HOME"; the remainder keeps its leading slash.
      found = home + std::string(v.substr(5));
    } else if (IsAbs(v)) {
      found = std::string(v);
    }
  }
  return found.empty() ? "" : Clean(found);
}

// Prefers the user's desktop folder and falls back to the home folder when the desktop isn't
// configured or isn't an existing folder. stat follows links, so a desktop that is a link to a
// folder is accepted.
apperr::Result<std::string> Local::Home(const base::Context&) {
  std::string desktop = XdgUserDir("DESKTOP");
  struct stat st {};
  if (!desktop.empty() && ::stat(desktop.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return desktop;
  std::string home = HomeDir();
  if (home.empty())
    return Classify(apperr::Error::Plain("no home folder: HOME is unset and the user has no "
                                         "password database entry"),
                    "~");
  return home;
}

apperr::Result<std::vector<Entry>> Local::ReadDir(const base::Context& ctx,
                                                  const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Classify(PathError("open", dir, errno), dir);
  DIR* d = ::fdopendir(fd.get());
  if (!d) return Classify(PathError("opendir", dir, errno), dir);
  // From here the DIR owns the descriptor, so Fd gives it up. Had fdopendir failed, Fd would still
  // close it.
  fd.release();
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  const int dfd = ::dirfd(d);

  std::vector<Entry> entries;
  std::size_t seen = 0;
  for (;;) {
    // seen starts at 0, so a context that has already ended is noticed before the first entry, and
    // after that on every 256th pass.
    if (seen++ % 256 == 0) {
      if (auto err = Ended(ctx)) return Classify(*err, dir);
    }
    // readdir returns null both at the end and on failure; a cleared errno is the one way to tell
    // them apart.
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      if (errno != 0) return Classify(PathError("readdir", dir, errno), dir);
      break;
    }
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that vanished or cannot be looked at is left out.
    if (::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Entry e = FromStat(std::string(name), st);
    if (e.isLink) {
      // readlinkat adds no terminating zero, so the string is cut to the returned length. If the
      // link can't be read, linkTarget is left unset and the entry is still listed.
      std::string target(PATH_MAX, '\0');
      ssize_t n = ::readlinkat(dfd, de->d_name, target.data(), target.size());
      if (n > 0) {
        target.resize(static_cast<std::size_t>(n));
        e.linkTarget = std::move(target);
      }
      struct stat to {};
      // Flags 0 follow the link, so a link to a folder sorts and opens as a folder while size,
      // mode and time remain the link's own. A link with no target keeps isDir false.
      if (::fstatat(dfd, de->d_name, &to, 0) == 0) e.isDir = S_ISDIR(to.st_mode);
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// Follows links, so the entry carries the name from path but the target's data.
apperr::Result<Entry> Local::Stat(const base::Context&, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Classify(PathError("stat", path, errno), path);
  return FromStat(Base(path), st);
}

apperr::Result<std::unique_ptr<ReadStream>> Local::Open(const base::Context&,
                                                        const std::string& path) {
  return OpenRegular(path, false);
}

// The lstat refuses links and special files before anything is opened. OpenRegular then checks
// again, in case the path changed between the two calls.
apperr::Result<std::unique_ptr<ReadStream>> Local::OpenNoFollow(const base::Context&,
                                                                const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Classify(PathError("lstat", path, errno), path);
  if (S_ISLNK(st.st_mode)) return LinkNotUploaded(path);
  if (!S_ISREG(st.st_mode)) return NotAFileNotUploaded(path);
  return OpenRegular(path, true);
}

apperr::Result<std::unique_ptr<WriteCloser>> Local::OpenWrite(const base::Context&,
                                                              const std::string& path,
                                                              bool append) {
  // Held folder descriptor: the checks and the open below look at the same
  // folder even if a parent is renamed in between.
  const std::string dir = Dir(path);
  const std::string name = Base(path);
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return Classify(PathError("open", path, errno), path);

  // Filled twice: here for what the name refers to before the open, and again by fstat for the
  // file opened, which is where the append offset comes from.
  struct stat st {};
  bool existed = true;
  if (::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Classify(PathError("open", path, errno), path);
    existed = false;
  } else if (S_ISLNK(st.st_mode)) {
    return LinkLeftUnchanged(path);
  } else if (!S_ISREG(st.st_mode)) {
    return NotAFileLeftUnchanged(path);
  }

  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (append) flags |= O_APPEND;
  if (!existed) flags |= O_EXCL;  // a file that appeared meanwhile is not ours
  // Opened relative to the held folder. A new file starts out readable and writable by its owner
  // alone; an existing file keeps its permissions.
  Fd fd(::openat(dfd.get(), name.c_str(), flags, 0600));
  if (fd.get() < 0) {
    if (errno == ELOOP) return LinkLeftUnchanged(path);
    return Classify(PathError("open", path, errno), path);
  }
  if (::fstat(fd.get(), &st) != 0) return Classify(PathError("open", path, errno), path);
  if (!S_ISREG(st.st_mode)) return NotAFileLeftUnchanged(path);
  // Truncate only now that the descriptor is known to be a regular file.
  if (!append && existed && ::ftruncate(fd.get(), 0) != 0)
    return Classify(PathError("open", path, errno), path);
  if (!ClearNonBlock(fd.get())) return Classify(PathError("open", path, errno), path);
  // Appending to a file of 100 bytes makes Committed start at 100; otherwise the file is empty by
  // now and it starts at 0.
  const int64_t start = append ? static_cast<int64_t>(st.st_size) : 0;
  return std::unique_ptr<WriteCloser>(std::make_unique<FileWriter>(fd.release(), path, start));
}

// Describes a link itself, where Stat describes its target.
apperr::Result<Entry> Local::Lstat(const base::Context&, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Classify(PathError("lstat", path, errno), path);
  return FromStat(Base(path), st);
}

// Reopens a file to go on writing at offset. Without O_CREAT the file must exist already.
apperr::Result<std::unique_ptr<WriteCloser>> Local::OpenAt(const base::Context&, const std::string& path,
                                                           int64_t offset) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) return LinkLeftUnchanged(path);
    return Classify(PathError("open", path, errno), path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Classify(PathError("open", path, errno), path);
  if (!S_ISREG(st.st_mode)) return NotAFileLeftUnchanged(path);
  // The file is cut to offset before writing goes on there: 1000 bytes with offset 600 keep the
  // first 600. A shorter file is extended with zero bytes. ftruncate doesn't move the write
  // position, hence the lseek.
  if (::ftruncate(fd.get(), offset) != 0 || ::lseek(fd.get(), offset, SEEK_SET) != offset)
    return Classify(PathError("open", path, errno), path);
  if (!ClearNonBlock(fd.get())) return Classify(PathError("open", path, errno), path);
  return std::unique_ptr<WriteCloser>(std::make_unique<FileWriter>(fd.release(), path, offset));
}

// Bits outside mode::kPerm are masked off and ignored without an error.
apperr::Status Local::Chmod(const base::Context&, const std::string& path, uint32_t perm) {
  // AT_SYMLINK_NOFOLLOW: glibc changes the file itself and refuses a link
  // (EOPNOTSUPP) without needing read access to open it.
  if (::fchmodat(AT_FDCWD, path.c_str(), perm & mode::kPerm, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == EOPNOTSUPP) return LinkLeftUnchanged(path);
    return Classify(PathError("chmod", path, errno), path);
  }
  return {};
}

// Makes one level: the parent must exist, and a path that already exists is an error. The umask
// may take bits away from 0755.
apperr::Status Local::Mkdir(const base::Context&, const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return Classify(PathError("mkdir", path, errno), path);
  return {};
}

// An existing file at newPath is replaced in one step. Errors name newPath, not oldPath, and a
// move to another file system fails instead of copying.
apperr::Status Local::Rename(const base::Context&, const std::string& oldPath,
                             const std::string& newPath) {
  if (::rename(oldPath.c_str(), newPath.c_str()) != 0)
    return Classify(PathError("rename", newPath, errno), newPath);
  return {};
}

// Removes a file, a link or an empty folder without being told which. On a folder with contents,
// unlink fails because it is a folder and rmdir because it isn't empty; the second reason is
// reported.
apperr::Status Local::Remove(const base::Context&, const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // A file's own failure explains more than rmdir's "not a folder".
  int err = errno == ENOTDIR ? unlinkErr : errno;
  return Classify(PathError("remove", path, err), path);
}

// A path that doesn't exist counts as success, so the call can be repeated. A link is unlinked and
// its target left alone.
apperr::Status Local::RemoveAll(const base::Context&, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Classify(PathError("lstat", path, errno), path);
  }
  if (S_ISDIR(st.st_mode)) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Classify(PathError("open", path, errno), path);
    // RemoveContents closes fd in either outcome. It empties the folder but leaves the folder
    // itself, which the rmdir below removes.
    if (auto s = RemoveContents(fd, path); !s.ok()) return s;
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT)
      return Classify(PathError("remove", path, errno), path);
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Classify(PathError("remove", path, errno), path);
  return {};
}

// Follows links and sets both access and modification time.
apperr::Status Local::Chtimes(const base::Context&, const std::string& path, base::SystemTime t) {
  const struct timespec ts = ToTimespec(t);
  const struct timespec times[2] = {ts, ts};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
    return Classify(PathError("chtimes", path, errno), path);
  return {};
}

// Makes a folder under a new id that its owner alone can enter. mkdir fails if the name exists, so
// an existing folder is never taken over. Its errors are classified under parent, the path the
// caller knows.
apperr::Result<PrivateDir> Local::MkdirPrivate(const base::Context&, const std::string& parent) {
  const std::string path = Join({parent, ".shellwick-part-" + base::NewID()});
  if (::mkdir(path.c_str(), 0700) != 0) return Classify(PathError("mkdir", path, errno), parent);
  struct stat st {};
  // Records the new folder's identity for Intact. Without it the folder is of no use, so on
  // failure it is removed again, with errno saved before rmdir can change it.
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    ::rmdir(path.c_str());
    return Classify(PathError("lstat", path, err), path);
  }
  return PrivateDir(path, FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
}

// Stores origin as an extended attribute, replacing an earlier value. It acts on a link itself
// rather than the target, and its error is returned without going through Classify.
apperr::Status Local::MarkDownloaded(const base::Context&, const std::string& path,
                                     const std::string& origin) {
  if (::lsetxattr(path.c_str(), "user.xdg.origin.url", origin.data(), origin.size(), 0) != 0)
    return PathError("setxattr", path, errno);
  return {};
}

// True while the path still leads to the same folder that was created. A missing path, a link put
// in its place, or another folder of that name with a different device or inode gives false.
bool PrivateDir::Intact() const {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && FileID{static_cast<uint64_t>(st.st_dev),
                                       static_cast<uint64_t>(st.st_ino)} == id_;
}

}  // namespace fs
