// Where keys come from: pasted text, a key file, or generation. Each yields a
// parsed key (libssh signer, protected and unprotected private key text and
// the public key's facts) that the store can take as it is.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "keychain/secret.h"
#include "session/target.h"

namespace keychain {

struct ParsedKey {
  std::shared_ptr<const session::Signer> signer;  // a session::LibsshSigner
  Secret pem;  // the private key text as imported; may be passphrase-protected
  Secret raw;  // the same key without passphrase protection
  bool generated = false;
  std::string type;          // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256"…
  int bits = 0;              // RSA modulus, ECDSA curve size, 256 for Ed25519, else 0
  std::string fingerprint;   // "SHA256:…"
  std::string publicBase64;  // the public key's wire blob in Base64
};

// Reads pasted private key text; an encrypted key needs the passphrase.
apperr::Result<ParsedKey> ParseKey(std::string_view text, const Secret& passphrase);
// Reads a private key file (the path trimmed) of at most 65,536 bytes, then
// parses it.
apperr::Result<ParsedKey> ReadKeyFile(const std::string& path, const Secret& passphrase);
// Makes a new key: type "ed25519" (or empty), "rsa" or "ecdsa"; the comment is
// written into the private key.
apperr::Result<ParsedKey> GenerateKey(std::string_view type, std::string_view comment);

// "type base64", then a space and the comment when there is one.
std::string AuthorizedKeyLine(const std::string& type, const std::string& base64,
                              const std::string& comment);

}  // namespace keychain
