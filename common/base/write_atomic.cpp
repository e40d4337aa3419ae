/*
 * Replaces a file by writing a temporary file beside it and renaming that over the target, and
 * reads data files back whole. WriteAtomic makes the folder first, then writes, syncs, closes and
 * renames, and syncs the folder last; syncing and renaming go through FileOps.
 * RemoveInterruptedWrites recognises leftovers by the same prefix, random length and suffix that
 * WriteAtomic builds names from, so these must change together.
 */
#include "base/write_atomic.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/log.h"

namespace base {

namespace {

// Every file this writer replaces uses the same temporary name, so a
// leftover of an interrupted write is recognisable and never read: the
// prefix, the six characters mkstemp puts in place of XXXXXX, the suffix.
constexpr std::string_view kTempPrefix = ".profiles-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kTempRandom = 6;

// The length is compared first, 10 + 6 + 4 = 20 bytes, so the substr calls stay in range and
// prefix and suffix cannot overlap. “.profiles-a1B2c3.tmp” passes.
bool IsTemporaryName(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempRandom + kTempSuffix.size() ||
      name.substr(0, kTempPrefix.size()) != kTempPrefix ||
      name.substr(name.size() - kTempSuffix.size()) != kTempSuffix)
    return false;
  for (char c : name.substr(kTempPrefix.size(), kTempRandom))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// “hosts” gives “.”, “/a/b” gives “/a” and “/a” gives “/”: a slash at position 0 is kept, or the
// root would become an empty string.
std::string FolderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

apperr::Error FileError(const std::string& what, const std::string& path, int err) {
  return apperr::Error::New(apperr::kInternal,
                            "Shellwick could not save “" + path + "”. Check the disk and try again.")
      .WithDetail(what + ": " + std::strerror(err));
}

// Makes the folder's entries, the rename among them, durable. File systems
// that cannot sync a folder say EINVAL; there is nothing more to do there.
int SyncFolder(const std::string& dir, const FileOps& ops) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = ops.fsync(fd);
  // close may change errno, so the value from fsync is kept and put back for the caller, which
  // reports it.
  int err = errno;
  close(fd);
  if (rc != 0 && err == EINVAL) return 0;
  errno = err;
  return rc;
}

}  // namespace

const FileOps& SystemFileOps() {
  static const FileOps ops{[](int fd) { return ::fsync(fd); },
                           [](const char* from, const char* to) { return ::rename(from, to); }};
  return ops;
}

// Works from the nearest existing parent down: for “/a/b/c” with only “/a” present it makes
// “/a/b”, then “/a/b/c”. stat follows links, so a link to a folder counts as one.
apperr::Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return FileError("not a folder", dir, ENOTDIR);
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    auto parent = MakeDirs(dir.substr(0, slash));
    if (!parent) return parent;
  }
  // EEXIST is no failure: another process may have made the folder since the stat, and for “a/b/”
  // the recursion has already made “a/b”.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return FileError("mkdir", dir, errno);
  return {};
}

apperr::Status WriteAtomic(const std::string& path, std::string_view data, const FileOps& ops) {
  std::string dir = FolderOf(path);
  if (auto st = MakeDirs(dir); !st) return st;

  std::string tmpl = dir + "/" + std::string(kTempPrefix) + std::string(kTempRandom, 'X') +
                     std::string(kTempSuffix);
  // mkostemps writes the chosen characters over the Xs, so it needs a writable buffer ending in
  // NUL.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkostemps(name.data(), static_cast<int>(kTempSuffix.size()), O_CLOEXEC);  // created 0600
  if (fd < 0) return FileError("create temporary file", path, errno);
  std::string tmp(name.data());

  // For failures while fd is still open. errno is read first because close and unlink may
  // overwrite it.
  auto fail = [&](const char* what) {
    int err = errno;
    close(fd);
    unlink(tmp.c_str());
    return apperr::Status(FileError(what, path, err));
  };
  const char* p = data.data();
  size_t left = data.size();
  // write may take fewer bytes than asked: if 4 of 10 are taken, p moves on by 4 and 6 are left.
  // Empty data skips the loop and gives an empty file.
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The content reaches the disk before the rename: otherwise a crash can
  // leave the new name pointing at an empty or partial file.
  if (ops.fsync(fd) != 0) return fail("fsync");
  // fail is not used from here on, since it would close fd a second time.
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return FileError("close", path, err);
  }
  if (ops.rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return FileError("rename", path, err);
  }
  // No unlink here: after the rename the temporary name no longer exists.
  if (SyncFolder(dir, ops) != 0) return FileError("fsync folder", path, errno);
  return {};
}

std::size_t RemoveInterruptedWrites(const std::string& path, Logger& log) {
  std::string dir = FolderOf(path);
  DIR* d = opendir(dir.c_str());
  if (!d) {
    // A missing folder holds no leftovers, so it is not worth a warning.
    if (errno != ENOENT) log.Warn("could not look for leftover temporary files",
                                  {{"folder", dir}, {"err", std::strerror(errno)}});
    return 0;
  }
  std::size_t removed = 0;
  // Names are looked up relative to the open folder, so the check and the removal act on the
  // folder being listed even if its path changes meanwhile. closedir also closes this descriptor.
  int dfd = dirfd(d);
  while (const dirent* e = readdir(d)) {
    if (!IsTemporaryName(e->d_name)) continue;
    // Only our own regular files: never follow a link, never touch a file
    // someone else put there.
    struct stat st {};
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid())
      continue;
    if (unlinkat(dfd, e->d_name, 0) == 0)
      ++removed;
    else
      log.Warn("could not remove a leftover temporary file",
               {{"folder", dir}, {"name", e->d_name}, {"err", std::strerror(errno)}});
  }
  closedir(d);
  if (removed > 0)
    log.Info("removed leftover temporary files", {{"folder", dir}, {"count", removed}});
  return removed;
}

apperr::Result<bool> ReadWholeFile(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return apperr::Error::Plain("open " + path + ": " + std::strerror(errno));
  }
  // Cleared only once the file is open, so out keeps its old content when the file is missing. A
  // read error can leave part of the file in it.
  out.clear();
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return apperr::Error::Plain("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return true;
}

}  // namespace base
