// Private keys in OpenSSH's own format ("openssh-key-v1" in PEM armour):
// our writer and reader, and key generation. libssh 0.10 can read this format
// but writes it only for Ed25519 keys and without a comment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "base/context.h"
#include "base/secret_bytes.h"

namespace sshkey::openssh {

// The most bcrypt rounds a protected key may ask for. ssh-keygen writes 16
// unless told otherwise (-a), and guides suggest up to a few hundred. A
// round for an AES-256 key took 7.6 ms on one idle core, so the bound keeps
// an honest key under ten seconds there, and refuses a crafted one (up to
// 2^32 - 1 rounds, about a year) before any work.
inline constexpr uint32_t kMaxKdfRounds = 1024;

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
// plain text for the caller to wrap. A KDF asking for more than
// kMaxKdfRounds fails as kTooManyKdfRounds before anything else is checked,
// a missing passphrase as kPassphraseNeeded, a wrong one as
// kWrongPassphrase; the derivation stops with ctx's error once ctx is done.
apperr::Result<KeyParts> Decode(const base::Context& ctx, std::string_view text,
                                std::string_view passphrase);

// The same key, unencrypted and with an empty comment: what libssh reads
// without running a KDF of its own.
apperr::Result<base::Secret> Unlock(const base::Context& ctx, std::string_view text,
                                    std::string_view passphrase);

// Reads an unencrypted PEM private key (PKCS#1, SEC1, PKCS#8 or DSA) through
// OpenSSL.
apperr::Result<KeyParts> FromPem(std::string_view pem);

// A fresh key from the system's secure random source: "ed25519", "rsa"
// (4096-bit modulus) or "ecdsa" (NIST P-256).
apperr::Result<KeyParts> Generate(std::string_view kind);

}  // namespace sshkey::openssh
