// Key pairs, random keys and identifiers, fingerprints, the passphrase
// proof signature and the hashes used by sync.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "e2ee/bytes.h"
#include "e2ee/error.h"

namespace e2ee {

inline constexpr std::size_t kKeySize = 32;

using PublicKeyBytes = std::array<uint8_t, 32>;

// An X25519 key pair. The public half is an account's sharing key; the
// private half only ever travels sealed.
struct KeyPair {
  PublicKeyBytes Public{};
  SecretBytes Private;
};

// 32 random bytes: user keys, vault keys, change ids.
SecretBytes NewKey();

// 16 random bytes as 32 lower-case hex characters: names new vaults and
// items.
std::string NewID();

// A fresh X25519 key pair.
KeyPair NewKeyPair();
// The pair of a 32-byte private key (public = X25519 with the base point).
Result<KeyPair> KeyPairFromPrivate(ByteView privateKey);
// A public key received from elsewhere; it must be exactly 32 bytes.
Result<PublicKeyBytes> PublicKey(ByteView bytes);

// "SHA256:" and the unpadded standard base64 of the SHA-256 of data.
std::string Fingerprint(ByteView data);

// A signature over message with the Ed25519 key made from a 32-byte seed,
// and that key's public half.
struct ChallengeSignature {
  std::array<uint8_t, 64> Signature{};
  PublicKeyBytes Public{};
};
Result<ChallengeSignature> SignChallenge(ByteView proofSeed, ByteView message);

std::array<uint8_t, 32> SHA256(ByteView data);
std::array<uint8_t, 32> HMACSHA256(ByteView key, ByteView message);

// Standard base64 with padding, as byte fields travel in JSON.
std::string Base64Encode(ByteView data);
// Strict: padding required, nothing but the alphabet.
Result<Bytes> Base64Decode(std::string_view text);

// Starts libsodium once; every entry point of this module calls it.
void EnsureSodium();

}  // namespace e2ee
