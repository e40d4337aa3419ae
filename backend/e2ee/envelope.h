// The two sealed-envelope formats and the labels that bind each envelope to
// its place. Byte layouts are fixed: the server stores them and every device
// must read them.
//
// Symmetric (Seal/Open), n + 42 bytes:
//   0x01 | 0x01 | nonce[24] | XChaCha20-Poly1305 ciphertext[n] | tag[16]
//   associated data: the two header bytes, then the label.
// Sender (SealFor/OpenFrom), n + L + 43 bytes:
//   0x01 | 0x02 | nonce[24] | tag[16] | box ciphertext of (label, 0x00, plaintext)
//   NaCl box carries no associated data, so the label rides inside.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "e2ee/bytes.h"
#include "e2ee/error.h"
#include "e2ee/keys.h"

namespace e2ee {

inline constexpr uint8_t kFormatV1 = 0x01;
inline constexpr uint8_t kKindSymmetric = 0x01;
inline constexpr uint8_t kKindPublicKey = 0x02;
inline constexpr std::size_t kHeaderSize = 2;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;
// Header, nonce and tag: the shortest envelope of either kind.
inline constexpr std::size_t kEnvelopeOverhead = kHeaderSize + kNonceSize + kTagSize;

// The two failures callers tell apart: a blob that is not an envelope of the
// expected kind, and one that does not open with this key and label (wrong
// key, wrong label, or altered bytes).
Error ErrMalformedEnvelope();
Error ErrDecryptionFailed();
// True for that failure, told by its code, never by its text.
bool IsMalformedEnvelope(const Error& err);
bool IsDecryptionFailed(const Error& err);

// Symmetric envelope under a 32-byte key.
Result<Bytes> Seal(ByteView key, ByteView plaintext, std::string_view label);
Result<SecretBytes> Open(ByteView key, ByteView envelope, std::string_view label);

// Sender envelope from the sender's pair to the recipient's public key.
Result<Bytes> SealFor(const PublicKeyBytes& recipient, const KeyPair& sender, ByteView plaintext,
                      std::string_view label);
Result<SecretBytes> OpenFrom(const PublicKeyBytes& sender, const KeyPair& own, ByteView envelope,
                             std::string_view label);

// Header check shared by both kinds: at least 42 bytes, format 0x01, kind
// 0x01 or 0x02. Lets sealed files be recognised before anything is opened.
Status CheckEnvelope(ByteView data);

// Labels.
inline constexpr std::string_view kUserKeyLabel = "shellwick/user-key/v1";
inline constexpr std::string_view kPrivateKeyLabel = "shellwick/private-key/v1";
std::string VaultKeyContext(std::string_view vaultId, int64_t version);
std::string VaultDataContext(std::string_view vaultId, int64_t keyVersion);
std::string ItemContext(std::string_view vaultId, int64_t keyVersion, std::string_view itemId,
                        std::string_view kind);
std::string AccountItemContext(std::string_view userId, std::string_view itemId,
                               std::string_view kind);
// Remembered device keys of one user.
std::string DeviceContext(std::string_view userId);

}  // namespace e2ee
