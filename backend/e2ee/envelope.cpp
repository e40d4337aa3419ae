/*
 * Seals byte strings into envelopes and opens them again, under either a shared 32-byte key or a
 * sender and recipient key pair. Each envelope is tied to a label, which the opener must supply
 * again because a mismatch fails like a wrong key. Sealing lays out header, random nonce and
 * sealed bytes in one buffer. Opening checks the header first, then lets libsodium verify the tag
 * before any plaintext is returned. The context builders at the end make label strings from ids
 * and key versions. No state is kept here between calls.
 */
#include "e2ee/envelope.h"

#include <sodium.h>

namespace e2ee {

namespace {

// The offset arithmetic below uses the header's own constants, so the build stops if they ever
// differ from libsodium's sizes.
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagSize);
static_assert(crypto_box_NONCEBYTES == kNonceSize);
static_assert(crypto_box_MACBYTES == kTagSize);

Status checkHeader(ByteView data, uint8_t kind) {
  // This must come first: it proves the input holds at least 42 bytes, which makes reading data[1]
  // valid.
  Status st = CheckEnvelope(data);
  if (!st) return st;
  if (data[1] != kind) return ErrMalformedEnvelope();
  return {};
}

// Associated data of a symmetric envelope: header bytes, then the label.
Bytes secretAAD(std::string_view label) {
  // The label is not stored in a symmetric envelope, so Seal and Open must build identical bytes
  // here. Label "ab" gives 01 01 61 62.
  Bytes aad;
  aad.reserve(kHeaderSize + label.size());
  aad.push_back(kFormatV1);
  aad.push_back(kKindSymmetric);
  aad.insert(aad.end(), label.begin(), label.end());
  return aad;
}

Error badKey() { return Invalid("e2ee: key must be 32 bytes"); }

}  // namespace

Error ErrMalformedEnvelope() { return Error(Errc::kMalformedEnvelope, "e2ee: malformed envelope"); }
Error ErrDecryptionFailed() { return Error(Errc::kDecryptionFailed, "e2ee: decryption failed"); }
bool IsMalformedEnvelope(const Error& err) { return err.code() == Errc::kMalformedEnvelope; }
bool IsDecryptionFailed(const Error& err) { return err.code() == Errc::kDecryptionFailed; }

Status CheckEnvelope(ByteView data) {
  // The size test short-circuits, so an empty or one-byte input is rejected before either header
  // byte is read.
  if (data.size() < kEnvelopeOverhead || data[0] != kFormatV1 ||
      (data[1] != kKindSymmetric && data[1] != kKindPublicKey))
    return ErrMalformedEnvelope();
  return {};
}

Result<Bytes> Seal(ByteView key, ByteView plaintext, std::string_view label) {
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) return badKey();
  // Leaves room for the 42 bytes of overhead, so the size sum below cannot wrap.
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX - kEnvelopeOverhead)
    return Invalid("e2ee: plaintext too large");
  EnsureSodium();
  Bytes out(kEnvelopeOverhead + plaintext.size());
  out[0] = kFormatV1;
  out[1] = kKindSymmetric;
  uint8_t* nonce = out.data() + kHeaderSize;
  // A nonce must not repeat under one key. At 24 bytes, random choice makes a repeat negligible,
  // so no counter is kept.
  randombytes_buf(nonce, kNonceSize);
  Bytes aad = secretAAD(label);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceSize, &written, plaintext.data(),
                                             plaintext.size(), aad.data(), aad.size(), nullptr,
                                             nonce, key.data());
  return out;
}

Result<SecretBytes> Open(ByteView key, ByteView envelope, std::string_view label) {
  // Checked before the key, so a blob of the other kind reports as malformed even when the key
  // length is wrong too.
  if (Status st = checkHeader(envelope, kKindSymmetric); !st) return st.error();
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) return badKey();
  EnsureSodium();
  // No length field to trust: the plaintext is the input less the overhead.
  const uint8_t* nonce = envelope.data() + kHeaderSize;
  const uint8_t* sealed = nonce + kNonceSize;
  // Cannot underflow after the header check: a 42-byte envelope leaves 16, just the tag, and so an
  // empty plaintext.
  std::size_t sealedLen = envelope.size() - kHeaderSize - kNonceSize;
  SecretBytes out(sealedLen - kTagSize);
  Bytes aad = secretAAD(label);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, sealed, sealedLen,
                                                 aad.data(), aad.size(), nonce, key.data()) != 0)
    return ErrDecryptionFailed();
  out.resize(written);
  return out;
}

Result<Bytes> SealFor(const PublicKeyBytes& recipient, const KeyPair& sender, ByteView plaintext,
                      std::string_view label) {
  if (sender.Private.size() != crypto_box_SECRETKEYBYTES)
    return Invalid("e2ee: private key must be 32 bytes");
  // The first test keeps the subtraction in the second from wrapping when the label is huge.
  if (label.size() >= crypto_box_MESSAGEBYTES_MAX - kEnvelopeOverhead ||
      plaintext.size() > crypto_box_MESSAGEBYTES_MAX - kEnvelopeOverhead - label.size() - 1)
    return Invalid("e2ee: plaintext too large");
  EnsureSodium();
  // The label goes inside the box, ended by a zero byte, since NaCl box has
  // no associated data to bind it.
  SecretBytes inner;
  // Reserving the full size lets the buffer fill without reallocating, which would copy the
  // plaintext to a new block.
  inner.reserve(label.size() + 1 + plaintext.size());
  inner.insert(inner.end(), label.begin(), label.end());
  inner.push_back(0);
  inner.insert(inner.end(), plaintext.begin(), plaintext.end());

  // With a 5-byte label and 10-byte plaintext, inner is 16 bytes and the envelope 58.
  Bytes out(kEnvelopeOverhead + inner.size());
  out[0] = kFormatV1;
  out[1] = kKindPublicKey;
  uint8_t* nonce = out.data() + kHeaderSize;
  randombytes_buf(nonce, kNonceSize);
  // crypto_box_easy writes the tag first, then the ciphertext: the layout
  // from offset 26 on.
  if (crypto_box_easy(nonce + kNonceSize, inner.data(), inner.size(), nonce, recipient.data(),
                      sender.Private.data()) != 0)
    return Invalid("e2ee: the recipient's public key is not usable");
  return out;
}

Result<SecretBytes> OpenFrom(const PublicKeyBytes& sender, const KeyPair& own, ByteView envelope,
                             std::string_view label) {
  if (Status st = checkHeader(envelope, kKindPublicKey); !st) return st.error();
  if (own.Private.size() != crypto_box_SECRETKEYBYTES)
    return Invalid("e2ee: private key must be 32 bytes");
  EnsureSodium();
  const uint8_t* nonce = envelope.data() + kHeaderSize;
  const uint8_t* sealed = nonce + kNonceSize;
  std::size_t sealedLen = envelope.size() - kHeaderSize - kNonceSize;
  SecretBytes inner(sealedLen - kTagSize);
  // The box key comes from own private key and the sender's public key, so a different pair on
  // either side fails here.
  if (crypto_box_open_easy(inner.data(), sealed, sealedLen, nonce, sender.data(),
                           own.Private.data()) != 0)
    return ErrDecryptionFailed();
  // The box opened; it must also have been sealed for this label.
  if (inner.size() < label.size() + 1 ||
      !ConstantTimeEqual(ByteView(inner.data(), label.size()), AsBytes(label)) ||
      inner[label.size()] != 0)
    return ErrDecryptionFailed();
  // Skips the label and its zero byte; the size check above keeps the start within inner, and
  // equality yields an empty plaintext. For a 5-byte label the copy starts at offset 6.
  return SecretBytes(inner.begin() + static_cast<std::ptrdiff_t>(label.size()) + 1, inner.end());
}

// The version is part of the label, so an envelope sealed for version 3 does not open under the
// label for version 4. Changing this text in any builder makes envelopes already sealed under it
// unopenable.
std::string VaultKeyContext(std::string_view vaultId, int64_t version) {
  return "shellwick/vault-key/v2|" + std::string(vaultId) + "|" + std::to_string(version);
}

std::string VaultDataContext(std::string_view vaultId, int64_t keyVersion) {
  return "shellwick/vault-data/v2|" + std::string(vaultId) + "|" + std::to_string(keyVersion);
}

// Field order matters: vault "a", version 3, item "b" and kind "c" end the label with |a|3|b|c.
std::string ItemContext(std::string_view vaultId, int64_t keyVersion, std::string_view itemId,
                        std::string_view kind) {
  return "shellwick/item/v2|" + std::string(vaultId) + "|" + std::to_string(keyVersion) + "|" +
         std::string(itemId) + "|" + std::string(kind);
}

// Bound to a user instead of a vault, and carries no key version, so the label stays the same if
// the key changes.
std::string AccountItemContext(std::string_view userId, std::string_view itemId,
                               std::string_view kind) {
  return "shellwick/account-item/v1|" + std::string(userId) + "|" + std::string(itemId) + "|" +
         std::string(kind);
}

std::string DeviceContext(std::string_view userId) {
  return "shellwick/device/v1|" + std::string(userId);
}

}  // namespace e2ee
