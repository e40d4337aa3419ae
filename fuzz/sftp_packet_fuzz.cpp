// Feeds arbitrary bytes from an SFTP server to the packet splitter and the
// reply decoders. Nothing may crash or allocate beyond the input's size, and
// attributes that decode must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "sftp/packet.h"

namespace {

#define REQUIRE(ok)                                                 \
  do {                                                              \
    if (!(ok)) {                                                    \
      std::fprintf(stderr, "sftp packet fuzz: failed: %s\n", #ok);  \
      __builtin_trap();                                             \
    }                                                               \
  } while (0)

constexpr uint32_t kKnownAttrFlags =
    sftp::kAttrSize | sftp::kAttrUidGid | sftp::kAttrPermissions | sftp::kAttrAcModTime;

void CheckReply(std::string_view body) {
  auto r = sftp::DecodeResponse(body);
  if (!r.ok()) {
    REQUIRE(r.error().HasCode(sftp::kErrProtocol));
    return;
  }
  REQUIRE(r->data.size() <= body.size());
  REQUIRE(r->message.size() <= body.size());
  // Every name entry takes at least 12 bytes of the packet.
  REQUIRE(r->names.size() * 12 <= body.size());
  std::size_t text = 0;
  for (const auto& e : r->names) text += e.name.size() + e.longName.size();
  REQUIRE(text <= body.size());
  if (r->type == sftp::kAttrs && (r->attrs.flags & ~kKnownAttrFlags) == 0) {
    sftp::Encoder e;
    e.U8(sftp::kAttrs).U32(r->id).WriteAttrs(r->attrs);
    REQUIRE(body.substr(0, e.Body().size()) == e.Body());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // As a stream: split into packets and decode each, as the client does.
  std::string_view rest = input;
  for (;;) {
    std::size_t used = 0;
    auto next = sftp::SplitPacket(rest, &used);
    if (!next.ok() || !*next) break;
    REQUIRE(used == (*next)->size() + 4 && used <= rest.size());
    CheckReply(**next);
    rest.remove_prefix(used);
  }

  // As single bodies of every kind.
  CheckReply(input);
  auto v = sftp::DecodeVersion(input);
  if (v.ok()) {
    REQUIRE(v->extensions.size() <= sftp::kMaxExtensions);
    REQUIRE(v->extensions.size() * 8 <= size);
  }
  auto st = sftp::DecodeFsStats(input);
  REQUIRE(st.ok() == (size >= 88));
  auto lim = sftp::DecodeLimits(input);
  REQUIRE(lim.ok() == (size >= 32));
  return 0;
}
