// Reads arbitrary text as an OpenSSH private key. Reading must never crash
// or over-read; a key that reads must write back to a block that reads to
// the same key. The text is also unlocked with a passphrase under a short
// deadline: a hostile round count in the KDF options must be refused at once
// and an honest one stopped by the deadline, so no input runs for long.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "sshkey/openssh_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sshkey::openssh::IsOpenSSHBlock(text);
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(20));
    (void)sshkey::openssh::Decode(ctx, text, "fuzz");
    cancel();
  }
  auto key = sshkey::openssh::Decode(base::Context(), text, "");
  if (!key.ok()) return 0;
  auto block = sshkey::openssh::Encode(*key, "fuzz");
  auto again = sshkey::openssh::Decode(base::Context(), block.str(), "");
  if (!again.ok() || again->type != key->type || again->publicBlob != key->publicBlob ||
      again->privateFields.str() != key->privateFields.str())
    __builtin_trap();
  return 0;
}
