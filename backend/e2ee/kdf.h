// Keys from the account passphrase: Argon2id stretching, then HKDF-SHA-256
// subkeys for signing in, unwrapping the user key and the passphrase proof.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "e2ee/bytes.h"
#include "e2ee/error.h"

namespace e2ee {

// Ordered, so records keep their keys in the order they are written.
using Json = nlohmann::ordered_json;

// The passphrase-stretching settings of an account. The server keeps them
// and hands them out with the sign-in ticket and the account record.
struct KDFParams {
  std::string Algorithm;  // always "argon2id"
  uint32_t Time = 0;       // passes
  uint32_t MemoryKiB = 0;
  uint8_t Threads = 0;  // lanes
  Bytes Salt;
};

// Bounds that parameters from the server must stay in, so a hostile server
// cannot make a device spend minutes or gigabytes on one derivation.
inline constexpr uint32_t kMinKDFTime = 2, kMaxKDFTime = 10;
inline constexpr uint32_t kMinKDFMemoryKiB = 19456, kMaxKDFMemoryKiB = 1048576;
inline constexpr uint32_t kMaxKDFThreads = 16;
inline constexpr std::size_t kMinKDFSalt = 16, kMaxKDFSalt = 64;

// argon2id, 3 passes, 64 MiB, 4 lanes and a fresh 16-byte salt: new accounts
// and passphrase changes.
Result<KDFParams> DefaultKDF();

// The first parameter out of range, as a plain error naming the bounds.
Status Validate(const KDFParams& p);

// JSON with the keys algorithm, time, memoryKiB, threads and salt (standard
// base64 with padding).
Json ToJson(const KDFParams& p);
// Reads that JSON; absent keys stay zero (Validate catches them), values
// that do not fit their type or a salt that is not base64 are errors.
Result<KDFParams> ParseKDFParams(const Json& j);

// The three subkeys of a passphrase, 32 bytes each.
struct DerivedKeys {
  SecretBytes AuthKey;    // proves the passphrase to the server
  SecretBytes KEK;        // wraps the user key; never leaves the device
  SecretBytes ProofSeed;  // Ed25519 seed of the sign-in proofs
};

// Validates the parameters (that error comes back unchanged), stretches the
// passphrase bytes exactly as given and expands the result with HKDF. The
// stretched secret is wiped before returning.
Result<DerivedKeys> DeriveKeys(std::string_view passphrase, const KDFParams& p);

// Raw Argon2id (version 0x13) with optional secret and associated data; no
// range checks beyond the algorithm's own.
Result<SecretBytes> Argon2id(ByteView password, ByteView salt, uint32_t time, uint32_t memoryKiB,
                             uint32_t lanes, std::size_t outLen, ByteView secret = {},
                             ByteView associatedData = {});

// HKDF-SHA-256 (extract and expand); an empty salt means the RFC's zero salt.
Result<SecretBytes> HKDFSHA256(ByteView key, ByteView salt, ByteView info, std::size_t outLen);

// HKDF info strings of the key hierarchy.
inline constexpr std::string_view kAuthKeyInfo = "shellwick/auth-key/v1";
inline constexpr std::string_view kKEKInfo = "shellwick/kek/v1";
inline constexpr std::string_view kProofSeedInfo = "shellwick/passphrase-proof/v1";
inline constexpr std::string_view kLocalHashInfo = "shellwick/local-sync-hash/v1";

// The key of the local change hashes, made from the user key.
Result<SecretBytes> LocalHashKey(ByteView userKey);

// A value quoted for a message: double quotes, with backslash escapes for
// quotes, backslashes, control characters and bytes that are not UTF-8.
std::string Quote(std::string_view s);

}  // namespace e2ee
