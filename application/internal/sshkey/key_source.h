// Where keys come from: pasted text, a key file, or generation. Each yields a
// parsed key (its signer, protected and unprotected private key text and the
// public key's facts) that the keychain can take as it is. Failures are
// records with the message the user sees.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "base/context.h"
#include "base/secret_bytes.h"
#include "sshkey/private_key.h"

namespace sshkey {

struct ParsedKey {
  std::shared_ptr<const Signer> signer;
  base::Secret pem;  // the private key text as imported; may be passphrase-protected
  base::Secret raw;  // the same key without passphrase protection
  bool generated = false;
  std::string type;          // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256"…
  int bits = 0;              // RSA modulus, ECDSA curve size, 256 for Ed25519, else 0
  std::string fingerprint;   // "SHA256:…"
  std::string publicBase64;  // the public key's wire blob in Base64
};

// Reads pasted private key text; an encrypted key needs the passphrase. The
// key derivation stops with ctx's error once ctx is done.
apperr::Result<ParsedKey> ParseKey(const base::Context& ctx, std::string_view text,
                                   const base::Secret& passphrase);
// Reads a private key file (the path trimmed) of at most kMaxKeyFileBytes,
// then parses it.
apperr::Result<ParsedKey> ParseKeyFile(const base::Context& ctx, const std::string& path,
                                       const base::Secret& passphrase);
// Makes a new key: type "ed25519" (or empty), "rsa" or "ecdsa"; the comment is
// written into the private key.
apperr::Result<ParsedKey> GenerateKey(std::string_view type, std::string_view comment);

}  // namespace sshkey
