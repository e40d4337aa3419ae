// Byte strings for the encryption code: plain bytes for what may be seen
// (envelopes, public keys), and secret bytes that are wiped when dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace e2ee {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Overwrites memory with zeros in a way the compiler cannot drop.
void Wipe(void* data, std::size_t size);

// Zeroes every buffer before giving it back, including the old buffer when
// a vector grows, so no copy of a secret is left behind in freed memory.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}  // NOLINT
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) {
    Wipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const { return true; }
};

// Keys, seeds and opened plaintexts.
using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

inline SecretBytes ToSecret(ByteView b) { return SecretBytes(b.begin(), b.end()); }
inline Bytes ToBytes(ByteView b) { return Bytes(b.begin(), b.end()); }

// Compares without stopping at the first difference; lengths are public.
bool ConstantTimeEqual(ByteView a, ByteView b);

}  // namespace e2ee
