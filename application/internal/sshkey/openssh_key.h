// Private keys in OpenSSH's own format ("openssh-key-v1" in PEM armour):
// our writer and reader, and key generation. libssh 0.10 can read this format
// but writes it only for Ed25519 keys and without a comment.
#pragma once

#include <string>
#include <string_view>

#include "apperr/error.h"
#include "base/secret_bytes.h"

namespace sshkey::openssh {

// What the format stores of one key: its type name, the public key's wire
// blob, and the type's private fields exactly as they are written (for RSA:
// n, e, d, iqmp, p, q as mpints; Ed25519: public and 64-byte private key;
// ECDSA: curve, point, scalar; DSA: p, q, g, y, x).
struct KeyParts {
  std::string type;
  std::string publicBlob;
  base::Secret privateFields;
};

// True when the text is (starts with) an OpenSSH private key block.
bool IsOpenSSHBlock(std::string_view text);

// The unencrypted private key with the comment, PEM-armoured, ending with a
// line feed.
base::Secret Encode(const KeyParts& key, std::string_view comment);

// Reads an OpenSSH private key block; a protected one is decrypted with the
// passphrase (bcrypt KDF, AES in CTR or CBC mode, or 3DES-CBC). Errors are
// plain text for the caller to wrap; a missing passphrase fails as
// kPassphraseNeeded, a wrong one as kWrongPassphrase.
apperr::Result<KeyParts> Decode(std::string_view text, std::string_view passphrase);

// Reads an unencrypted PEM private key (PKCS#1, SEC1, PKCS#8 or DSA) through
// OpenSSL.
apperr::Result<KeyParts> FromPem(std::string_view pem);

// A fresh key from the system's secure random source: "ed25519", "rsa"
// (4096-bit modulus) or "ecdsa" (NIST P-256).
apperr::Result<KeyParts> Generate(std::string_view kind);

}  // namespace sshkey::openssh
