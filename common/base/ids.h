// Identifiers made from the secure random source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Fills buf with bytes from the kernel's secure random source.
void RandomBytes(void* buf, std::size_t n);
std::string HexEncode(const void* data, std::size_t n);

// 24 lower-case hex characters from 12 random bytes: sessions, terminals,
// prompts, hosts, vaults...
std::string NewID();
// 32 lower-case hex characters from 16 random bytes: devices, changes.
std::string NewLongID();

}  // namespace base

namespace base {
// Compares secrets without stopping at the first difference.
bool ConstantTimeEquals(std::string_view a, std::string_view b);
}  // namespace base
