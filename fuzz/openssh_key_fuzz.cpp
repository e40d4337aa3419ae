// Reads arbitrary text as an OpenSSH private key. Reading must never crash
// or over-read; a key that reads must write back to a block that reads to
// the same key. No passphrase is given, so a hostile round count in the KDF
// options can never make one input run for minutes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sshkey/openssh_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sshkey::openssh::IsOpenSSHBlock(text);
  auto key = sshkey::openssh::Decode(text, "");
  if (!key.ok()) return 0;
  auto block = sshkey::openssh::Encode(*key, "fuzz");
  auto again = sshkey::openssh::Decode(block.str(), "");
  if (!again.ok() || again->type != key->type || again->publicBlob != key->publicBlob ||
      again->privateFields.str() != key->privateFields.str())
    __builtin_trap();
  return 0;
}
