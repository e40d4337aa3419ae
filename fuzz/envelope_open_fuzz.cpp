// Opens arbitrary bytes as both envelope kinds under fixed keys: opening must
// never crash or over-read, must fail only with the two envelope errors, and
// anything that does open must have the size its layout implies.
#include <cstddef>
#include <cstdint>

#include "e2ee/envelope.h"

namespace {

// Keys the seed corpus was sealed with, so mutations also reach the paths
// after a successful authentication.
const e2ee::Bytes& SymmetricKey() {
  static const e2ee::Bytes key(32, 0x42);
  return key;
}
const e2ee::KeyPair& Sender() {
  static const e2ee::KeyPair kp = *e2ee::KeyPairFromPrivate(e2ee::Bytes(32, 0x11));
  return kp;
}
const e2ee::KeyPair& Recipient() {
  static const e2ee::KeyPair kp = *e2ee::KeyPairFromPrivate(e2ee::Bytes(32, 0x22));
  return kp;
}
constexpr std::string_view kLabel = "shellwick/item/v2|vault|1|item|host";

void ExpectEnvelopeError(const e2ee::Error& err) {
  if (!e2ee::IsMalformedEnvelope(err) && !e2ee::IsDecryptionFailed(err)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  e2ee::ByteView in(data, size);
  bool wellFormed = e2ee::CheckEnvelope(in).ok();

  auto sym = e2ee::Open(SymmetricKey(), in, kLabel);
  if (sym.ok()) {
    if (!wellFormed || in[1] != e2ee::kKindSymmetric || sym->size() != size - 42) __builtin_trap();
  } else {
    ExpectEnvelopeError(sym.error());
  }

  auto pub = e2ee::OpenFrom(Sender().Public, Recipient(), in, kLabel);
  if (pub.ok()) {
    if (!wellFormed || in[1] != e2ee::kKindPublicKey || pub->size() != size - 43 - kLabel.size())
      __builtin_trap();
  } else {
    ExpectEnvelopeError(pub.error());
  }
  return 0;
}
