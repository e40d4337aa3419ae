/*
 * Draws random bytes from the kernel, writes them as hex identifiers, and compares secrets without
 * an early exit.
 */
#include "base/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace base {

void RandomBytes(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // getrandom may return fewer bytes than asked, so the loop advances by what arrived; a call
    // interrupted by a signal is simply repeated.
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no secure randomness: nothing safe can continue
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::string HexEncode(const void* data, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    // The high four bits come first: byte 0x3f becomes "3f".
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

std::string NewID() {
  unsigned char b[12];
  RandomBytes(b, sizeof b);
  return HexEncode(b, sizeof b);
}

std::string NewLongID() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  return HexEncode(b, sizeof b);
}

}  // namespace base

namespace base {
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Lengths of our tokens are public; only the content must not leak.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  // volatile makes the compiler perform every update, so it can't end the loop once acc is
  // nonzero.
  volatile unsigned char acc = 0;
  for (std::size_t i = 0; i < n; ++i) acc = acc | static_cast<unsigned char>(a[i] ^ b[i]);
  return (diff | acc) == 0;
}
}  // namespace base
