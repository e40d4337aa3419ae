// SFTP version 3 packets (draft-ietf-secsh-filexfer-02 plus the OpenSSH
// extensions): building requests and decoding what the server sends. Every
// length and count read from the peer is checked against the bytes that are
// actually there, and against the caps below, before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apperr/error.h"

namespace sftp {

// Packet types.
enum : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kReadlink = 19,
  kSymlink = 20,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

// Status codes.
enum : uint32_t {
  kOk = 0,
  kEof = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
  kNoConnection = 6,
  kConnectionLost = 7,
  kOpUnsupported = 8,
};

// Open flags.
enum : uint32_t {
  kOpenRead = 0x01,
  kOpenWrite = 0x02,
  kOpenAppend = 0x04,
  kOpenCreate = 0x08,
  kOpenTruncate = 0x10,
  kOpenExclusive = 0x20,
};

// Attribute flags.
enum : uint32_t {
  kAttrSize = 0x01,
  kAttrUidGid = 0x02,
  kAttrPermissions = 0x04,
  kAttrAcModTime = 0x08,
  kAttrExtended = 0x80000000,
};

// Caps on what the peer may send. OpenSSH's server sends packets of at most
// 256 KiB and its client refuses anything larger; a read answers with at
// most the length asked for.
inline constexpr uint32_t kMaxPacket = 256 * 1024 + 1024;
// A file name or link target. Linux allows 4096-byte paths; names from other
// systems may be longer, but nothing real comes near this.
inline constexpr uint32_t kMaxName = 64 * 1024;
// Entries in one name reply (OpenSSH sends 100) and extension pairs in the
// version packet or one attribute block.
inline constexpr uint32_t kMaxNames = 4096;
inline constexpr uint32_t kMaxExtensions = 256;

// Error codes (plain errors: FS layers turn them into the user's records).
inline const apperr::Code kErrNoSuchFile = "sftp.no_such_file";
inline const apperr::Code kErrPermissionDenied = "sftp.permission_denied";
inline const apperr::Code kErrFailure = "sftp.failure";
inline const apperr::Code kErrUnsupported = "sftp.unsupported";
inline const apperr::Code kErrBadMessage = "sftp.bad_message";
// The peer broke the protocol; the client has stopped.
inline const apperr::Code kErrProtocol = "sftp.protocol";
// The stream under the client ended or was closed.
inline const apperr::Code kErrConnection = "sftp.connection";
// A folder listed more names than a listing may hold (kMaxListing).
inline const apperr::Code kErrListingTooLong = "sftp.listing_too_long";

// The most names, and bytes of names, one folder's listing may hold: far
// beyond real folders, so that a server listing names without end cannot
// use up memory.
inline constexpr std::size_t kMaxListing = 1000000;
inline constexpr std::size_t kMaxListingBytes = 256u << 20;

// File attributes; a field counts only when its flag is set.
struct Attrs {
  uint32_t flags = 0;
  uint64_t size = 0;
  uint32_t uid = 0, gid = 0;
  uint32_t permissions = 0;  // POSIX mode, type bits included
  uint32_t atime = 0, mtime = 0;

  bool Has(uint32_t f) const { return (flags & f) != 0; }
  bool IsDir() const { return Has(kAttrPermissions) && (permissions & 0170000) == 0040000; }
  bool IsLink() const { return Has(kAttrPermissions) && (permissions & 0170000) == 0120000; }
  bool IsRegular() const { return Has(kAttrPermissions) && (permissions & 0170000) == 0100000; }
};

struct NameEntry {
  std::string name;
  std::string longName;
  Attrs attrs;
};

// statvfs@openssh.com
struct FsStats {
  uint64_t blockSize = 0, fragmentSize = 0, blocks = 0, freeBlocks = 0, availBlocks = 0;
  uint64_t files = 0, freeFiles = 0, availFiles = 0, fsid = 0, flags = 0, nameMax = 0;
};

// limits@openssh.com
struct Limits {
  uint64_t maxPacket = 0, maxRead = 0, maxWrite = 0, maxHandles = 0;
};

// One decoded reply. Which fields mean something depends on type.
struct Response {
  uint8_t type = 0;
  uint32_t id = 0;
  uint32_t status = 0;           // kStatus
  std::string message;           // kStatus: the server's text
  std::string data;              // kHandle, kData, kExtendedReply (raw)
  std::vector<NameEntry> names;  // kName
  Attrs attrs;                   // kAttrs
};

struct Version {
  uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;
};

// Reads big-endian fields from a packet; a read past the end sets failed().
class Decoder {
 public:
  explicit Decoder(std::string_view data) : d_(data) {}
  uint8_t U8();
  uint32_t U32();
  uint64_t U64();
  // A length-prefixed string of at most max bytes.
  std::string String(uint32_t max = kMaxPacket);
  Attrs ReadAttrs();
  bool failed() const { return failed_; }
  std::size_t left() const { return d_.size(); }

 private:
  bool Take(std::size_t n);
  std::string_view d_;
  bool failed_ = false;
};

// Builds a packet body; Finish prefixes the length.
class Encoder {
 public:
  Encoder& U8(uint8_t v);
  Encoder& U32(uint32_t v);
  Encoder& U64(uint64_t v);
  Encoder& String(std::string_view s);
  Encoder& WriteAttrs(const Attrs& a);
  // Bytes as they are (another encoder's body).
  Encoder& Raw(std::string_view bytes);
  std::string Finish() &&;
  const std::string& Body() const { return b_; }

 private:
  std::string b_;
};

// The first whole packet at the front of buf: its body (the bytes after
// the length) and *used set to the bytes it takes; nullopt when more bytes
// are needed. A length of 0 or above kMaxPacket is a kErrProtocol error,
// known from the first four bytes alone.
apperr::Result<std::optional<std::string_view>> SplitPacket(std::string_view buf, std::size_t* used);

// Decodes one reply body (the bytes after the length). A malformed body is
// a kErrProtocol error naming what was wrong.
apperr::Result<Response> DecodeResponse(std::string_view body);
apperr::Result<Version> DecodeVersion(std::string_view body);
apperr::Result<FsStats> DecodeFsStats(std::string_view data);
apperr::Result<Limits> DecodeLimits(std::string_view data);

// The error for a status reply (never for kOk).
apperr::Error StatusError(uint32_t status, const std::string& message);

}  // namespace sftp
