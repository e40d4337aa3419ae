#include "term/frames.h"

#include <cstring>

#include "base/ids.h"

namespace term {
namespace {

void PutU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void PutU32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

std::uint16_t GetU16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                    static_cast<unsigned char>(p[1]) << 8);
}

std::uint32_t GetU32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EncodeFrame(Op op, const RawID& id, std::uint32_t seq, std::string_view payload) {
  std::string out;
  out.reserve(Frame::kHeaderSize + payload.size());
  out.push_back(static_cast<char>(op));
  out.append(reinterpret_cast<const char*>(id.data()), id.size());
  PutU32(out, seq);
  out.append(payload);
  return out;
}

std::optional<Frame> DecodeFrame(std::string_view message) {
  if (message.size() < Frame::kHeaderSize) return std::nullopt;
  Frame f;
  f.op = static_cast<Op>(static_cast<unsigned char>(message[0]));
  std::memcpy(f.id.data(), message.data() + 1, f.id.size());
  f.seq = GetU32(message.data() + 13);
  f.payload = message.substr(Frame::kHeaderSize);
  return f;
}

std::string EncodeResize(TermSize size) {
  std::string out;
  PutU16(out, size.columns);
  PutU16(out, size.rows);
  return out;
}

std::optional<TermSize> DecodeResize(std::string_view payload) {
  if (payload.size() < 4) return std::nullopt;
  return TermSize{GetU16(payload.data()), GetU16(payload.data() + 2)};
}

std::optional<RawID> ParseRawID(std::string_view id) {
  RawID raw;
  if (id.size() != raw.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    int hi = HexValue(id[2 * i]), lo = HexValue(id[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    raw[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return raw;
}

std::string FormatRawID(const RawID& raw) { return base::HexEncode(raw.data(), raw.size()); }

}  // namespace term
