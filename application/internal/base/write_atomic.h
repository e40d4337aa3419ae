// Replacing a file so that readers see either the old or the new content.
#pragma once

#include <string>
#include <string_view>

#include "apperr/error.h"

namespace base {

// Writes data to a new temporary file in path's folder (mode 0600 from the
// moment it exists), flushes it to disk and renames it over path. The folder
// is created with mode 0700 when missing. On failure path is left as it was.
apperr::Status WriteAtomic(const std::string& path, std::string_view data);

// Creates dir and its missing parents with mode 0700.
apperr::Status MakeDirs(const std::string& dir);

}  // namespace base
