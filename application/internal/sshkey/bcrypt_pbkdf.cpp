#include "sshkey/bcrypt_pbkdf.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>

namespace sshkey {

namespace {

// What BN_div_word returns on failure.
constexpr BN_ULONG kBnError = static_cast<BN_ULONG>(-1);

// Blowfish as bcrypt uses it: the usual cipher with the "expensive" key
// schedule that mixes a salt into the state.
struct Blowfish {
  uint32_t p[18];
  uint32_t s[4][256];
};

// Blowfish starts from the hexadecimal digits of pi after the point: 18 words
// for P, then 4 x 256 for the S-boxes. Computing them once (Machin's formula
// in fixed point, a few milliseconds) spares a 1042-word table in the source.
bool ComputeInitialState(Blowfish* out) {
  constexpr int kWords = 18 + 4 * 256;
  constexpr int kBits = kWords * 32;
  constexpr int kGuard = 64;  // absorbs the rounding of the series' divisions
  constexpr int kScale = kBits + kGuard;

  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* pi = BN_new();
  BIGNUM* sum = BN_new();
  BIGNUM* term = BN_new();
  BIGNUM* part = BN_new();
  bool ok = ctx && pi && sum && term && part;

  // atan(1/x) * 2^kScale = sum over k of (-1)^k / ((2k+1) x^(2k+1)).
  auto arctanInverse = [&](BN_ULONG x, BIGNUM* result) {
    BIGNUM* negative = BN_new();
    if (!negative) return false;
    BN_zero(result);
    BN_zero(negative);
    bool good =
        BN_one(term) && BN_lshift(term, term, kScale) && BN_div_word(term, x) != kBnError;
    for (BN_ULONG k = 0; good && !BN_is_zero(term); ++k) {
      good = BN_copy(part, term) && BN_div_word(part, 2 * k + 1) != kBnError &&
             (k % 2 == 0 ? BN_add(result, result, part) : BN_add(negative, negative, part)) &&
             BN_div_word(term, x * x) != kBnError;
    }
    good = good && BN_sub(result, result, negative);
    BN_free(negative);
    return good;
  };

  std::array<unsigned char, kBits / 8> digits{};
  if (ok) {
    // pi = 16 atan(1/5) - 4 atan(1/239)
    ok = arctanInverse(5, sum) && BN_lshift(pi, sum, 4) && arctanInverse(239, sum) &&
         BN_lshift(sum, sum, 2) && BN_sub(pi, pi, sum);
    // Drop the integer part 3 and the guard bits.
    ok = ok && BN_set_word(part, 3) && BN_lshift(part, part, kScale) && BN_sub(pi, pi, part) &&
         BN_rshift(pi, pi, kGuard) &&
         BN_bn2binpad(pi, digits.data(), static_cast<int>(digits.size())) ==
             static_cast<int>(digits.size());
  }
  BN_free(pi);
  BN_free(sum);
  BN_free(term);
  BN_free(part);
  BN_CTX_free(ctx);
  if (!ok) return false;

  auto word = [&](int i) {
    const unsigned char* b = digits.data() + 4 * i;
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  };
  for (int i = 0; i < 18; ++i) out->p[i] = word(i);
  for (int box = 0; box < 4; ++box)
    for (int i = 0; i < 256; ++i) out->s[box][i] = word(18 + 256 * box + i);
  // Well-known first and last P words and the first S word guard the computation.
  return out->p[0] == 0x243F6A88 && out->p[17] == 0x8979FB1B && out->s[0][0] == 0xD1310BA6;
}

const Blowfish* InitialState() {
  static Blowfish state;
  static bool ok = false;
  static std::once_flag once;
  std::call_once(once, [] { ok = ComputeInitialState(&state); });
  return ok ? &state : nullptr;
}

uint32_t F(const Blowfish& c, uint32_t x) {
  return ((c.s[0][x >> 24] + c.s[1][(x >> 16) & 0xff]) ^ c.s[2][(x >> 8) & 0xff]) +
         c.s[3][x & 0xff];
}

void Encipher(const Blowfish& c, uint32_t& xl, uint32_t& xr) {
  uint32_t l = xl ^ c.p[0], r = xr;
  for (int i = 1; i <= 16; i += 2) {
    r ^= F(c, l) ^ c.p[i];
    l ^= F(c, r) ^ c.p[i + 1];
  }
  xl = r ^ c.p[17];
  xr = l;
}

// The next 4 bytes of data as a big-endian word, wrapping around at the end.
uint32_t StreamWord(const uint8_t* data, std::size_t len, std::size_t& j) {
  uint32_t w = 0;
  for (int i = 0; i < 4; ++i, ++j) {
    if (j >= len) j = 0;
    w = (w << 8) | data[j];
  }
  return w;
}

// Key schedule step with a salt (data); without one when data is null.
void Expand(Blowfish& c, const uint8_t* data, std::size_t dataLen, const uint8_t* key,
            std::size_t keyLen) {
  std::size_t j = 0;
  for (uint32_t& w : c.p) w ^= StreamWord(key, keyLen, j);
  j = 0;
  uint32_t l = 0, r = 0;
  auto next = [&](uint32_t& a, uint32_t& b) {
    if (data) {
      l ^= StreamWord(data, dataLen, j);
      r ^= StreamWord(data, dataLen, j);
    }
    Encipher(c, l, r);
    a = l;
    b = r;
  };
  for (int i = 0; i < 18; i += 2) next(c.p[i], c.p[i + 1]);
  for (auto& box : c.s)
    for (int k = 0; k < 256; k += 2) next(box[k], box[k + 1]);
}

constexpr std::size_t kHashSize = 32;

void BcryptHash(const Blowfish& initial, const uint8_t pass[64], const uint8_t salt[64],
                uint8_t out[kHashSize]) {
  Blowfish state = initial;
  Expand(state, salt, 64, pass, 64);
  for (int i = 0; i < 64; ++i) {
    Expand(state, nullptr, 0, salt, 64);
    Expand(state, nullptr, 0, pass, 64);
  }
  static const char kText[] = "OxychromaticBlowfishSwatDynamite";
  uint32_t data[8];
  std::size_t j = 0;
  for (uint32_t& w : data) w = StreamWord(reinterpret_cast<const uint8_t*>(kText), 32, j);
  for (int i = 0; i < 64; ++i)
    for (int k = 0; k < 8; k += 2) Encipher(state, data[k], data[k + 1]);
  // The words leave in little-endian order.
  for (int i = 0; i < 8; ++i) {
    out[4 * i + 3] = static_cast<uint8_t>(data[i] >> 24);
    out[4 * i + 2] = static_cast<uint8_t>(data[i] >> 16);
    out[4 * i + 1] = static_cast<uint8_t>(data[i] >> 8);
    out[4 * i] = static_cast<uint8_t>(data[i]);
  }
  OPENSSL_cleanse(&state, sizeof state);
  OPENSSL_cleanse(data, sizeof data);
}

bool Sha512(const uint8_t* data, std::size_t len, uint8_t out[64]) {
  unsigned int n = 0;
  return EVP_Digest(data, len, out, &n, EVP_sha512(), nullptr) == 1 && n == 64;
}

}  // namespace

apperr::Status BcryptPbkdf(const base::Context& ctx, std::string_view passphrase,
                           std::string_view salt, uint32_t rounds, uint8_t* key, std::size_t keyLen) {
  if (rounds < 1 || passphrase.empty() || salt.empty() || keyLen == 0 ||
      keyLen > kHashSize * kHashSize || salt.size() > (1u << 20))
    return apperr::Error::Plain("bcrypt_pbkdf: invalid arguments");
  const Blowfish* initial = InitialState();
  if (!initial) return apperr::Error::Plain("bcrypt_pbkdf: the Blowfish tables could not be computed");
  std::optional<apperr::Error> stopped;

  const std::size_t stride = (keyLen + kHashSize - 1) / kHashSize;
  std::size_t amount = (keyLen + stride - 1) / stride;
  uint8_t sha2pass[64], sha2salt[64], out[kHashSize], tmp[kHashSize];
  std::string countSalt(salt);
  countSalt.resize(salt.size() + 4);
  bool ok = Sha512(reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size(), sha2pass);

  std::size_t left = keyLen;
  for (uint32_t count = 1; ok && left > 0; ++count) {
    if ((stopped = ctx.Err())) break;
    for (int i = 0; i < 4; ++i)
      countSalt[salt.size() + i] = static_cast<char>(count >> (24 - 8 * i));
    ok = Sha512(reinterpret_cast<const uint8_t*>(countSalt.data()), countSalt.size(), sha2salt);
    if (!ok) break;
    BcryptHash(*initial, sha2pass, sha2salt, tmp);
    std::memcpy(out, tmp, kHashSize);
    for (uint32_t round = 1; ok && round < rounds; ++round) {
      if ((stopped = ctx.Err())) break;
      ok = Sha512(tmp, kHashSize, sha2salt);
      BcryptHash(*initial, sha2pass, sha2salt, tmp);
      for (std::size_t j = 0; j < kHashSize; ++j) out[j] ^= tmp[j];
    }
    // Unlike PBKDF2 the output bytes are spread over the key with a stride.
    amount = std::min(amount, left);
    std::size_t i = 0;
    for (; i < amount; ++i) {
      std::size_t dest = i * stride + (count - 1);
      if (dest >= keyLen) break;
      key[dest] = out[i];
    }
    left -= i;
  }
  OPENSSL_cleanse(sha2pass, sizeof sha2pass);
  OPENSSL_cleanse(sha2salt, sizeof sha2salt);
  OPENSSL_cleanse(out, sizeof out);
  OPENSSL_cleanse(tmp, sizeof tmp);
  if (stopped) {
    OPENSSL_cleanse(key, keyLen);
    return *stopped;
  }
  if (!ok) return apperr::Error::Plain("bcrypt_pbkdf: SHA-512 failed");
  return {};
}

}  // namespace sshkey
