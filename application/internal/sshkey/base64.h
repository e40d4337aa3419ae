// Standard Base64 (RFC 4648 alphabet) as SSH uses it: keys in known_hosts,
// authorized_keys and .pub lines, the body of PEM-armoured private keys, and
// fingerprints.
#pragma once

#include <string>
#include <string_view>

namespace sshkey {

// With padding.
std::string Base64Encode(std::string_view bytes);
// Without the trailing "=" (the form of fingerprints).
std::string Base64EncodeUnpadded(std::string_view bytes);
// Strict decoding of padded standard Base64; false on anything else.
bool Base64Decode(std::string_view text, std::string* out);

}  // namespace sshkey
