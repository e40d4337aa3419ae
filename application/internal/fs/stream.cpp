#include <algorithm>
#include <string>

#include "fs/fs.h"

namespace fs {

apperr::Result<int64_t> ReadStream::WriteTo(const base::Context& ctx, WriteCloser& dst, int64_t limit) {
  // Large enough that a local copy is not bound by system calls.
  std::string buf(256 * 1024, '\0');
  int64_t copied = 0;
  while (copied < limit) {
    if (auto err = ctx.Err()) return *err;
    std::size_t want = static_cast<std::size_t>(std::min<int64_t>(limit - copied, static_cast<int64_t>(buf.size())));
    auto n = Read(buf.data(), want);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    if (auto st = dst.Write(std::string_view(buf.data(), *n)); !st.ok()) return st.error();
    copied += static_cast<int64_t>(*n);
  }
  return copied;
}

}  // namespace fs
