// Replacing a file so that readers see either the old or the new content,
// and so that the new content survives a crash once the call returns.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "apperr/error.h"

namespace base {

class Logger;

// The calls that make WriteAtomic durable, in the order it makes them:
// fsync of the temporary file, rename over the target, fsync of the folder.
// Tests replace them to watch the order or to fail one; each returns 0, or
// -1 with errno set, like the system call.
struct FileOps {
  std::function<int(int fd)> fsync;
  std::function<int(const char* from, const char* to)> rename;
};
// The system calls themselves.
const FileOps& SystemFileOps();

// Writes data to a new temporary file in path's folder (mode 0600 from the
// moment it exists), syncs it to disk, renames it over path and syncs the
// folder so the rename itself is on disk. The folder is created with mode
// 0700 when missing. On failure before the rename path is left as it was;
// a failed folder sync after it is reported, with path already replaced.
apperr::Status WriteAtomic(const std::string& path, std::string_view data,
                           const FileOps& ops = SystemFileOps());

// Removes what interrupted WriteAtomic calls left in path's folder: regular
// files of this user named exactly like its temporary files, which are never
// read. Call it when opening a data file, before anything in the process
// writes into that folder; it logs how many it removed.
std::size_t RemoveInterruptedWrites(const std::string& path, Logger& log);

// Reads a whole data file into out; false (and no error) when it does not
// exist, so callers tell a first start from a file that cannot be read.
apperr::Result<bool> ReadWholeFile(const std::string& path, std::string& out);

// Creates dir and its missing parents with mode 0700.
apperr::Status MakeDirs(const std::string& dir);

}  // namespace base
