/*
 * Turns a passphrase and its stored settings into the account's subkeys, and reads, writes and
 * checks those settings. ParseKDFParams checks only JSON types, so parsed values go through
 * Validate, which DeriveKeys calls before spending any time or memory. DeriveKeys then runs
 * Argon2id once and expands the result with one HKDFSHA256 call per subkey. Quote makes outside
 * text fit for error messages. Library failures come back as kLibraryFailure, bad settings as
 * kInvalidInput.
 */
#include "e2ee/kdf.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdio>
#include <limits>

#include "e2ee/keys.h"

namespace e2ee {

namespace {

constexpr std::size_t kMasterSize = 32;

// The format must hold exactly two %u fields, for lo and then hi. snprintf cuts a longer text to
// 95 characters instead of overrunning the buffer.
std::string rangeMessage(const char* format, uint32_t lo, uint32_t hi) {
  char buf[96];
  std::snprintf(buf, sizeof buf, format, static_cast<unsigned>(lo), static_cast<unsigned>(hi));
  return buf;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8Length(std::string_view s, std::size_t i, uint32_t* rune) {
  // The cast matters where char is signed: a byte such as 0xE2 would otherwise turn negative and
  // miss the range tests.
  auto b = [&](std::size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  std::size_t n;
  uint32_t r, min;
  // The lead byte gives the length, its own payload bits and the smallest code point that needs
  // that length. 0xC0 and 0xC1 are left out because they could only start overlong forms.
  if (c >= 0xC2 && c <= 0xDF) n = 2, r = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, r = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, r = c & 0x07, min = 0x10000;
  else return 0;
  // A sequence cut off by the end of the text counts as invalid, and this test keeps the loop
  // below from reading past it.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 82 AC, r goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range. E0 80 80 decodes to 0,
  // below its minimum of 0x800, and so is not valid.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return n;
}

// Characters that show nothing or reorder text: escaped rather than shown.
bool invisible(uint32_t r) {
  // The first range begins at 0x80 because Quote handles ASCII itself and does not ask about it
  // here.
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || (r >= 0x200B && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF ||
         (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000;
}

Error parseError(const char* key) {
  return Invalid(std::string("e2ee: KDF parameter \"") + key + "\" is not valid");
}

// Unsigned integer field of at most max; null or absent leaves it alone.
template <typename T>
Status readUnsigned(const Json& j, const char* key, T* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // Parsed negative numbers and fractions are not unsigned in this JSON library, so they fail the
  // first test. The second stops a silent cut on the cast: 256 for the 8-bit threads field is an
  // error, not 0.
  if (!it->is_number_unsigned() || it->get<uint64_t>() > std::numeric_limits<T>::max())
    return parseError(key);
  *out = static_cast<T>(it->get<uint64_t>());
  return {};
}

}  // namespace

std::string Quote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // The remaining control bytes become two hex digits: 0x1B is written as \x1b.
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    std::size_t n = utf8Length(s, i, &rune);
    // An invalid byte is escaped alone and the scan moves on by one, so valid text right after it
    // is still read properly.
    if (n == 0) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    if (invisible(rune)) {
      char buf[16];
      if (rune < 0x10000)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(rune));
      else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(rune));
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

Result<KDFParams> DefaultKDF() {
  EnsureSodium();
  KDFParams p;
  p.Algorithm = "argon2id";
  p.Time = 3;
  p.MemoryKiB = 65536;
  p.Threads = 4;
  p.Salt.resize(16);
  randombytes_buf(p.Salt.data(), p.Salt.size());
  return p;
}

Status Validate(const KDFParams& p) {
  // The name may come straight from parsed JSON, so it is quoted before it enters a message.
  if (p.Algorithm != "argon2id") return Invalid("e2ee: unsupported KDF " + Quote(p.Algorithm));
  if (p.Time < kMinKDFTime || p.Time > kMaxKDFTime)
    return Invalid(rangeMessage("e2ee: KDF time must be %u to %u", kMinKDFTime, kMaxKDFTime));
  if (p.MemoryKiB < kMinKDFMemoryKiB || p.MemoryKiB > kMaxKDFMemoryKiB)
    return Invalid(
        rangeMessage("e2ee: KDF memory must be %u to %u KiB", kMinKDFMemoryKiB, kMaxKDFMemoryKiB));
  if (p.Threads < 1 || p.Threads > kMaxKDFThreads)
    return Invalid("e2ee: KDF threads must be 1 to " + std::to_string(kMaxKDFThreads));
  if (p.Salt.size() < kMinKDFSalt || p.Salt.size() > kMaxKDFSalt)
    return Invalid(rangeMessage("e2ee: KDF salt must be %u to %u bytes",
                                static_cast<uint32_t>(kMinKDFSalt),
                                static_cast<uint32_t>(kMaxKDFSalt)));
  return {};
}

Json ToJson(const KDFParams& p) {
  Json j;
  j["algorithm"] = p.Algorithm;
  j["time"] = p.Time;
  j["memoryKiB"] = p.MemoryKiB;
  j["threads"] = p.Threads;
  j["salt"] = Base64Encode(p.Salt);
  return j;
}

Result<KDFParams> ParseKDFParams(const Json& j) {
  if (!j.is_object()) return Invalid("e2ee: KDF parameters are not a JSON object");
  KDFParams p;
  if (auto it = j.find("algorithm"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return parseError("algorithm");
    p.Algorithm = it->get<std::string>();
  }
  if (auto st = readUnsigned(j, "time", &p.Time); !st) return st.error();
  if (auto st = readUnsigned(j, "memoryKiB", &p.MemoryKiB); !st) return st.error();
  if (auto st = readUnsigned(j, "threads", &p.Threads); !st) return st.error();
  if (auto it = j.find("salt"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return parseError("salt");
    // The salt's length is not looked at here; Validate does that.
    auto salt = Base64Decode(it->get_ref<const std::string&>());
    if (!salt) return parseError("salt");
    p.Salt = std::move(salt).value();
  }
  return p;
}

Result<SecretBytes> Argon2id(ByteView password, ByteView salt, uint32_t time, uint32_t memoryKiB,
                             uint32_t lanes, std::size_t outLen, ByteView secret,
                             ByteView associatedData) {
  // The context has 32-bit length fields. Without this check a longer size would be cut by the
  // casts below and a different input hashed.
  constexpr std::size_t kMax = std::numeric_limits<uint32_t>::max();
  if (password.size() > kMax || salt.size() > kMax || secret.size() > kMax ||
      associatedData.size() > kMax || outLen > kMax)
    return Invalid("e2ee: argon2id input too large");
  SecretBytes out(outLen);
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(outLen);
  // The library takes non-const pointers but only writes through them when
  // asked to clear inputs, which is not requested here.
  ctx.pwd = const_cast<uint8_t*>(password.data());
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = const_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.secret = const_cast<uint8_t*>(secret.data());
  ctx.secretlen = static_cast<uint32_t>(secret.size());
  ctx.ad = const_cast<uint8_t*>(associatedData.data());
  ctx.adlen = static_cast<uint32_t>(associatedData.size());
  ctx.t_cost = time;
  ctx.m_cost = memoryKiB;
  // The lane count is part of the algorithm and changes the result. The thread count only sets how
  // many lanes run at once, so it could be lowered without changing derived keys.
  ctx.lanes = lanes;
  ctx.threads = lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK)
    return Error(Errc::kLibraryFailure, std::string("e2ee: argon2id: ") + argon2_error_message(rc));
  return out;
}

Result<SecretBytes> HKDFSHA256(ByteView key, ByteView salt, ByteView info, std::size_t outLen) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  if (!kdf) return Error(Errc::kLibraryFailure, "e2ee: hkdf is not available");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the algorithm, so this one can go now and the later
  // exits have only the context to free.
  EVP_KDF_free(kdf);
  if (!ctx) return Error(Errc::kLibraryFailure, "e2ee: hkdf is not available");

  // A writable array, because the OpenSSL constructor takes a non-const pointer. The length 0
  // passed with it means the string is measured up to its NUL.
  char digest[] = "SHA256";
  // Room for digest, key, salt and info plus the end marker, which OpenSSL needs to find the end
  // of the list.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size());
  // Leaving the salt out gives the RFC's default of HashLen zero bytes,
  // which is what an empty salt means.
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();

  SecretBytes out(outLen);
  // No mode is set, so OpenSSL runs both extract and expand. HKDF with SHA-256 can give at most
  // 255 * 32 = 8160 bytes; asking for more fails here.
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);  // clears its copy of the key
  if (ok != 1) {
    // Empties OpenSSL's error queue for this thread, so a later call elsewhere does not report
    // this failure as its own.
    ERR_clear_error();
    return Error(Errc::kLibraryFailure, "e2ee: hkdf failed");
  }
  return out;
}

Result<SecretBytes> LocalHashKey(ByteView userKey) {
  // The separate info string keeps this key unrelated to other keys derived from the same user
  // key.
  return HKDFSHA256(userKey, {}, AsBytes(kLocalHashInfo), kKeySize);
}

Result<DerivedKeys> DeriveKeys(std::string_view passphrase, const KDFParams& p) {
  // Must come first: Argon2id below takes time and memory as given, and the settings may come from
  // the server.
  if (Status st = Validate(p); !st) return st.error();
  DerivedKeys keys;
  {
    auto master = Argon2id(AsBytes(passphrase), p.Salt, p.Time, p.MemoryKiB, p.Threads, kMasterSize);
    if (!master) return std::move(master).error();
    // One stretched secret feeds three subkeys that differ only in their info string. Changing a
    // string changes that subkey, and existing accounts would no longer match.
    struct {
      std::string_view info;
      SecretBytes* out;
    } subkeys[] = {{kAuthKeyInfo, &keys.AuthKey}, {kKEKInfo, &keys.KEK},
                   {kProofSeedInfo, &keys.ProofSeed}};
    for (auto& s : subkeys) {
      auto k = HKDFSHA256(*master, {}, AsBytes(s.info), kKeySize);
      if (!k) {
        // The early return skips the wipe after the loop, so the secret is cleared here too.
        Wipe(master->data(), master->size());
        return std::move(k).error();
      }
      *s.out = std::move(k).value();
    }
    // Gone as soon as the subkeys exist, not only when the buffer is freed.
    Wipe(master->data(), master->size());
  }
  return keys;
}

}  // namespace e2ee
