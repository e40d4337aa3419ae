#include <sys/stat.h>

#include "fs/fs.h"

namespace fs {

bool PrivateDir::Intact() const {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && FileID{static_cast<uint64_t>(st.st_dev),
                                       static_cast<uint64_t>(st.st_ino)} == id_;
}

}  // namespace fs
