// SSH wire data (RFC 4251): uint32 big-endian and length-prefixed strings,
// the building blocks of public key blobs and OpenSSH private keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret_bytes.h"

namespace sshkey {

// Reads wire data front to back; nullopt when a value is cut short.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : rest_(data) {}
  std::optional<uint32_t> U32() {
    if (rest_.size() < 4) return std::nullopt;
    auto b = reinterpret_cast<const unsigned char*>(rest_.data());
    rest_.remove_prefix(4);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  }
  std::optional<std::string_view> String() {
    if (rest_.size() < 4) return std::nullopt;
    WireReader ahead(rest_);
    uint32_t n = *ahead.U32();
    if (n > ahead.rest_.size()) return std::nullopt;
    std::string_view s = ahead.rest_.substr(0, n);
    rest_ = ahead.rest_.substr(n);
    return s;
  }
  std::string_view Rest() const { return rest_; }
  bool Done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Builds wire data. Wipes its buffer when dropped: private fields pass
// through it.
class WireWriter {
 public:
  WireWriter() = default;
  WireWriter(const WireWriter&) = delete;
  WireWriter& operator=(const WireWriter&) = delete;
  ~WireWriter() { base::Wipe(buf_); }
  void U32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) buf_.push_back(static_cast<char>(v >> shift));
  }
  void String(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    buf_.append(s);
  }
  void Raw(std::string_view s) { buf_.append(s); }
  const std::string& Bytes() const { return buf_; }

 private:
  std::string buf_;
};

}  // namespace sshkey
