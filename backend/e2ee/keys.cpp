/*
 * Wraps libsodium for the rest of the module: random keys and ids, key pairs, hashes, base64 and
 * Ed25519 proofs. Functions that need the library's random source or chosen code paths call
 * EnsureSodium first, so callers have no setup step to remember. Lengths are checked before a raw
 * pointer goes to a call that assumes a fixed size.
 */
#include "e2ee/keys.h"

#include <sodium.h>

#include <cstdlib>

namespace e2ee {

void EnsureSodium() {
  // sodium_init picks the fastest code paths and opens the random source;
  // without it nothing here is safe to run.
  static const bool ready = [] {
    // The static initialiser runs once, even when several threads arrive together. A failure ends
    // the process, so callers get no error to handle.
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

void Wipe(void* data, std::size_t size) {
  // sodium_memzero is used because a compiler may drop a plain memset on memory that is not read
  // again.
  if (data && size) sodium_memzero(data, size);
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  // Only the contents are compared in constant time; a difference in length shows at once. Two
  // empty views are equal.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBytes NewKey() {
  EnsureSodium();
  SecretBytes key(kKeySize);
  randombytes_buf(key.data(), key.size());
  return key;
}

std::string NewID() {
  EnsureSodium();
  uint8_t b[16];
  randombytes_buf(b, sizeof b);
  char hex[2 * sizeof b + 1];  // sodium_bin2hex writes lower case and a final NUL
  sodium_bin2hex(hex, sizeof hex, b, sizeof b);
  // 16 random bytes give 32 hex digits; the NUL is left out of the string.
  return std::string(hex, 2 * sizeof b);
}

KeyPair NewKeyPair() {
  EnsureSodium();
  KeyPair kp;
  // crypto_box_keypair writes through the raw pointer, so the buffer must have its full size
  // first.
  kp.Private.resize(crypto_box_SECRETKEYBYTES);
  crypto_box_keypair(kp.Public.data(), kp.Private.data());
  return kp;
}

Result<KeyPair> KeyPairFromPrivate(ByteView privateKey) {
  if (privateKey.size() != crypto_box_SECRETKEYBYTES)
    return Invalid("e2ee: private key must be 32 bytes");
  EnsureSodium();
  KeyPair kp;
  kp.Private = ToSecret(privateKey);
  // The public key follows from the private one, so this gives the same pair NewKeyPair made.
  // Unlock relies on that for its comparison.
  crypto_scalarmult_base(kp.Public.data(), kp.Private.data());
  return kp;
}

Result<PublicKeyBytes> PublicKey(ByteView bytes) {
  if (bytes.size() != crypto_box_PUBLICKEYBYTES)
    return Invalid("e2ee: public key must be 32 bytes");
  PublicKeyBytes out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::array<uint8_t, 32> SHA256(ByteView data) {
  EnsureSodium();
  std::array<uint8_t, 32> out;
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

std::array<uint8_t, 32> HMACSHA256(ByteView key, ByteView message) {
  EnsureSodium();
  // The streaming form takes keys of any length, as HMAC itself does.
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, message.data(), message.size());
  std::array<uint8_t, 32> out;
  crypto_auth_hmacsha256_final(&st, out.data());
  // The state is derived from the key, so it is cleared before the stack is reused.
  sodium_memzero(&st, sizeof st);
  return out;
}

std::string Base64Encode(ByteView data) {
  EnsureSodium();
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_ENCODED_LEN(data.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
  // The library's length counts the NUL: a 16-byte salt needs 25 bytes and leaves 24 characters.
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  EnsureSodium();
  // Rounded up so the output always fits: 24 characters get 21 bytes, and len then cuts the result
  // to the real size.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at a foreign character without failing, so the
  // comparison with the end of the text is what refuses trailing junk. Missing padding is an error
  // too.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return Invalid("e2ee: invalid base64");
  out.resize(len);
  return out;
}

std::string Fingerprint(ByteView data) {
  EnsureSodium();
  auto sum = SHA256(data);
  const int variant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  std::string b64(sodium_base64_ENCODED_LEN(sum.size(), variant), '\0');
  sodium_bin2base64(b64.data(), b64.size(), sum.data(), sum.size(), variant);
  b64.resize(b64.size() - 1);
  // The 32-byte hash gives 43 characters without padding, in the form OpenSSH prints for keys.
  return "SHA256:" + b64;
}

Result<ChallengeSignature> SignChallenge(ByteView proofSeed, ByteView message) {
  // libsodium reads 32 seed bytes without knowing the real length, so a shorter seed would be read
  // past its end.
  if (proofSeed.size() != crypto_sign_SEEDBYTES || message.empty())
    return Invalid("e2ee: passphrase proof is incomplete");
  EnsureSodium();
  ChallengeSignature out;
  SecretBytes secret(crypto_sign_SECRETKEYBYTES);
  // The same seed gives the same public key each time, which lets a verifier published once check
  // later signatures.
  crypto_sign_seed_keypair(out.Public.data(), secret.data(), proofSeed.data());
  crypto_sign_detached(out.Signature.data(), nullptr, message.data(), message.size(),
                       secret.data());
  return out;
}

}  // namespace e2ee
