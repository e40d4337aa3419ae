/*
 * Translates between SFTP version 3 bytes and the structs callers use, in both directions.
 * Incoming stream bytes go through SplitPacket, which cuts off one length-prefixed body, and that
 * body goes to DecodeResponse or DecodeVersion, which read it field by field through a Decoder.
 * The Decoder's failure flag is sticky and failed reads return zero, so a run of fields can be
 * read first and checked once, before the result is handed out. Outgoing bodies are built by
 * chaining Encoder calls, and Finish puts the length in front.
 */
#include "sftp/packet.h"

namespace sftp {

using apperr::Error;

namespace {

Error Protocol(const std::string& what) { return Error::Plain("sftp: protocol error: " + what, kErrProtocol); }

}  // namespace

// Only checks that n bytes are left; the caller removes them itself. Once a read has failed, later
// ones fail too, even if enough bytes remain for them.
bool Decoder::Take(std::size_t n) {
  if (failed_ || d_.size() < n) {
    failed_ = true;
    return false;
  }
  return true;
}

uint8_t Decoder::U8() {
  if (!Take(1)) return 0;
  uint8_t v = static_cast<uint8_t>(d_[0]);
  d_.remove_prefix(1);
  return v;
}

uint32_t Decoder::U32() {
  if (!Take(4)) return 0;
  uint32_t v = 0;
  // Big-endian, so 00 00 01 02 gives 258. The cast matters where char is signed: a byte such as
  // 0xff would otherwise widen to a negative number and set the upper bits.
  for (int i = 0; i < 4; i++) v = (v << 8) | static_cast<uint8_t>(d_[i]);
  d_.remove_prefix(4);
  return v;
}

uint64_t Decoder::U64() {
  // The high half is read in its own statement because C++ does not fix the order in which the two
  // operands of | are evaluated.
  uint64_t hi = U32();
  return (hi << 32) | U32();
}

std::string Decoder::String(uint32_t max) {
  uint32_t n = U32();
  // Checked against the bytes present before the copy: a lying length
  // allocates nothing.
  if (failed_ || n > max || !Take(n)) {
    failed_ = true;
    return {};
  }
  std::string s(d_.substr(0, n));
  d_.remove_prefix(n);
  return s;
}

// The fields carry no tags, so they must be read in exactly this order; a wrong step would shift
// everything after it, including the next entry of a name reply.
Attrs Decoder::ReadAttrs() {
  Attrs a;
  a.flags = U32();
  if (a.Has(kAttrSize)) a.size = U64();
  if (a.Has(kAttrUidGid)) {
    a.uid = U32();
    a.gid = U32();
  }
  if (a.Has(kAttrPermissions)) a.permissions = U32();
  if (a.Has(kAttrAcModTime)) {
    a.atime = U32();
    a.mtime = U32();
  }
  if (a.Has(kAttrExtended)) {
    uint32_t count = U32();
    if (count > kMaxExtensions) failed_ = true;
    // Extended attributes are skipped: nothing here uses them.
    for (uint32_t i = 0; i < count && !failed_; i++) {
      // The results are dropped; the calls are there to move past the pair.
      String(kMaxName);
      String(kMaxPacket);
    }
  }
  return a;
}

Encoder& Encoder::U8(uint8_t v) {
  b_.push_back(static_cast<char>(v));
  return *this;
}

Encoder& Encoder::U32(uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b_.push_back(static_cast<char>((v >> shift) & 0xff));
  return *this;
}

Encoder& Encoder::U64(uint64_t v) {
  U32(static_cast<uint32_t>(v >> 32));
  return U32(static_cast<uint32_t>(v));
}

Encoder& Encoder::String(std::string_view s) {
  U32(static_cast<uint32_t>(s.size()));
  b_.append(s);
  return *this;
}

Encoder& Encoder::Raw(std::string_view bytes) {
  b_.append(bytes);
  return *this;
}

Encoder& Encoder::WriteAttrs(const Attrs& a) {
  // The extended bit is masked out since no pairs are written; a receiver that saw it would take
  // the following bytes for a pair count.
  uint32_t flags = a.flags & (kAttrSize | kAttrUidGid | kAttrPermissions | kAttrAcModTime);
  U32(flags);
  if (flags & kAttrSize) U64(a.size);
  if (flags & kAttrUidGid) U32(a.uid).U32(a.gid);
  if (flags & kAttrPermissions) U32(a.permissions);
  if (flags & kAttrAcModTime) U32(a.atime).U32(a.mtime);
  return *this;
}

// The length does not count its own four bytes: a 5-byte body gives 00 00 00 05 and 9 bytes in
// all.
std::string Encoder::Finish() && {
  std::string out;
  out.reserve(4 + b_.size());
  uint32_t n = static_cast<uint32_t>(b_.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out += b_;
  return out;
}

apperr::Result<std::optional<std::string_view>> SplitPacket(std::string_view buf, std::size_t* used) {
  *used = 0;
  if (buf.size() < 4) return std::optional<std::string_view>();
  uint32_t len = 0;
  for (int i = 0; i < 4; i++) len = (len << 8) | static_cast<uint8_t>(buf[i]);
  // Refused before the bytes are waited for, so a lying length neither
  // grows a buffer nor stalls the reader.
  if (len == 0 || len > kMaxPacket) return Protocol("a packet of " + std::to_string(len) + " bytes");
  // The subtraction cannot wrap, as fewer than 4 bytes returned above. With len 5 and 9 bytes
  // present, *used becomes 9 and the result views bytes 4 to 8 of buf, so it is valid only while
  // buf's storage is.
  if (buf.size() - 4 < len) return std::optional<std::string_view>();
  *used = 4 + len;
  return std::optional<std::string_view>(buf.substr(4, len));
}

apperr::Result<Response> DecodeResponse(std::string_view body) {
  Decoder d(body);
  Response r;
  r.type = d.U8();
  r.id = d.U32();
  if (d.failed()) return Protocol("a reply shorter than its header");
  switch (r.type) {
    case kStatus:
      r.status = d.U32();
      if (d.failed()) return Protocol("a status reply without its code");
      // The message and language tag were added after version 3; some
      // servers leave them out.
      if (d.left() > 0) {
        r.message = d.String(kMaxName);
        if (d.left() > 0) d.String(kMaxName);
      }
      break;
    case kHandle:
      r.data = d.String(256);  // handles are at most 256 bytes
      break;
    case kData:
      r.data = d.String(kMaxPacket);
      break;
    case kName: {
      uint32_t count = d.U32();
      // Each entry takes at least 12 bytes (two empty strings and the
      // flags), so a count larger than that allows is a lie.
      if (d.failed() || count > kMaxNames || count > d.left() / 12)
        return Protocol("a name reply with an impossible count (" + std::to_string(count) + ")");
      // Reserving is bounded by now: with 24 bytes left, for example, a count above 2 has been
      // refused.
      r.names.reserve(count);
      for (uint32_t i = 0; i < count && !d.failed(); i++) {
        NameEntry e;
        e.name = d.String(kMaxName);
        e.longName = d.String(kMaxName);
        e.attrs = d.ReadAttrs();
        r.names.push_back(std::move(e));
      }
      break;
    }
    case kAttrs:
      r.attrs = d.ReadAttrs();
      break;
    case kExtendedReply:
      // Skips the type byte and the 4-byte id. The header check above guarantees those 5 bytes,
      // without which substr would throw.
      r.data = std::string(body.substr(5));
      break;
    default:
      return Protocol("an unexpected packet of type " + std::to_string(r.type));
  }
  // Catches a failed read in the cases above that did not check for themselves, so no half-filled
  // reply gets out.
  if (d.failed()) return Protocol("a truncated or oversized reply of type " + std::to_string(r.type));
  return r;
}

apperr::Result<Version> DecodeVersion(std::string_view body) {
  Decoder d(body);
  if (d.U8() != kVersion) return Protocol("the server did not answer with its version");
  Version v;
  v.version = d.U32();
  while (!d.failed() && d.left() > 0) {
    if (v.extensions.size() >= kMaxExtensions) return Protocol("too many extensions");
    std::string name = d.String(kMaxName);
    std::string data = d.String(kMaxName);
    if (!d.failed()) v.extensions.emplace_back(std::move(name), std::move(data));
  }
  if (d.failed()) return Protocol("a truncated version packet");
  return v;
}

apperr::Result<FsStats> DecodeFsStats(std::string_view data) {
  Decoder d(data);
  FsStats s;
  // The list order is the wire order: 11 fields of 8 bytes, so fewer than 88 bytes is an error,
  // while bytes after them are ignored.
  for (uint64_t* f : {&s.blockSize, &s.fragmentSize, &s.blocks, &s.freeBlocks, &s.availBlocks, &s.files,
                      &s.freeFiles, &s.availFiles, &s.fsid, &s.flags, &s.nameMax})
    *f = d.U64();
  if (d.failed()) return Protocol("a truncated statvfs reply");
  return s;
}

apperr::Result<Limits> DecodeLimits(std::string_view data) {
  Decoder d(data);
  Limits l;
  l.maxPacket = d.U64();
  l.maxRead = d.U64();
  l.maxWrite = d.U64();
  l.maxHandles = d.U64();
  if (d.failed()) return Protocol("a truncated limits reply");
  return l;
}

// A status without its own case, kFailure among them, keeps its number in the text, since the code
// alone no longer tells it apart.
Error StatusError(uint32_t status, const std::string& message) {
  std::string text = "sftp: ";
  apperr::Code code;
  switch (status) {
    case kEof:
      text += "end of file";
      code = kErrFailure;
      break;
    case kNoSuchFile:
      text += "no such file";
      code = kErrNoSuchFile;
      break;
    case kPermissionDenied:
      text += "permission denied";
      code = kErrPermissionDenied;
      break;
    case kOpUnsupported:
      text += "operation unsupported";
      code = kErrUnsupported;
      break;
    case kBadMessage:
      text += "bad message";
      code = kErrBadMessage;
      break;
    case kNoConnection:
    case kConnectionLost:
      text += "connection lost";
      code = kErrConnection;
      break;
    default:
      text += "failure (status " + std::to_string(status) + ")";
      code = kErrFailure;
  }
  if (!message.empty()) text += ": " + message;
  return Error::Plain(text, code);
}

}  // namespace sftp
