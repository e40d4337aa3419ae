/*
 * Replaces a file by writing a temporary one beside it and renaming that over the target.
 * WriteAtomic first calls MakeDirs for the folder; each later failure removes the temporary file
 * and returns a FileError with the system's reason.
 */
#include "base/write_atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace base {

namespace {
apperr::Error FileError(const std::string& what, const std::string& path, int err) {
  return apperr::Error::New(apperr::kInternal,
                            "Shellwick could not save “" + path + "”. Check the disk and try again.")
      .WithDetail(what + ": " + std::strerror(err));
}
}  // namespace

apperr::Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return FileError("not a folder", dir, ENOTDIR);
  }
  // Parents come first: "/a/b" makes "/a", then "/a/b". A slash at position 0 ends the recursion
  // at the root.
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    auto parent = MakeDirs(dir.substr(0, slash));
    if (!parent) return parent;
  }
  // EEXIST is accepted because another process may create the folder after the stat above.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return FileError("mkdir", dir, errno);
  return {};
}

apperr::Status WriteAtomic(const std::string& path, std::string_view data) {
  auto slash = path.find_last_of('/');
  // "x" gives ".", "/x" gives "/" and "/a/x" gives "/a". Sharing the folder keeps the rename
  // within one file system.
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  if (auto st = MakeDirs(dir); !st) return st;

  // Every file this writer replaces uses the same temporary name pattern, so
  // a leftover from an interrupted write is recognisable and never read.
  std::string tmpl = dir + "/.profiles-XXXXXX.tmp";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // The 4 is the length of ".tmp", which follows the six characters that get replaced.
  int fd = mkostemps(name.data(), 4, O_CLOEXEC);  // created 0600
  if (fd < 0) return FileError("create temporary file", path, errno);
  std::string tmp(name.data());

  auto fail = [&](const char* what) {
    // Saved first, since close and unlink may overwrite errno.
    int err = errno;
    close(fd);
    unlink(tmp.c_str());
    return apperr::Status(FileError(what, path, err));
  };
  const char* p = data.data();
  size_t left = data.size();
  // write may take only part of the data, so the loop goes on from where it stopped.
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename makes it visible under the real name.
  if (fsync(fd) != 0) return fail("fsync");
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return FileError("close", path, err);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return FileError("rename", path, err);
  }
  return {};
}

}  // namespace base
