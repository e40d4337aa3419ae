#include "sshkey/openssh_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sodium.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/ids.h"
#include "sshkey/base64.h"
#include "sshkey/bcrypt_pbkdf.h"
#include "sshkey/private_key.h"
#include "sshkey/wire.h"

namespace sshkey::openssh {

using apperr::Error;
using base::Secret;

namespace {

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::size_t kLineWidth = 70;  // what ssh-keygen writes

Error FormatError(std::string text) { return Error::Plain("openssh private key: " + text); }

// ---- OpenSSL values -------------------------------------------------------

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

BnPtr GetBn(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
  return BnPtr(bn);
}

// An mpint's content: big-endian, minimal, with a zero byte in front when the
// top bit is set (so the number stays positive); zero is empty.
std::string MpintBytes(const BIGNUM* bn) {
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  if (!out.empty() && (static_cast<unsigned char>(out[0]) & 0x80)) out.insert(out.begin(), '\0');
  return out;
}

void PutMpint(WireWriter& w, const BIGNUM* bn) {
  std::string bytes = MpintBytes(bn);
  w.String(bytes);
  base::Wipe(bytes);
}

apperr::Result<KeyParts> FromRsa(EVP_PKEY* key) {
  BnPtr n = GetBn(key, OSSL_PKEY_PARAM_RSA_N), e = GetBn(key, OSSL_PKEY_PARAM_RSA_E),
        d = GetBn(key, OSSL_PKEY_PARAM_RSA_D), p = GetBn(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
        q = GetBn(key, OSSL_PKEY_PARAM_RSA_FACTOR2),
        iqmp = GetBn(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  if (!n || !e || !d || !p || !q) return FormatError("incomplete RSA key");
  if (!iqmp) {
    // The format needs q^-1 mod p; keys without CRT values lack it.
    BN_CTX* ctx = BN_CTX_new();
    iqmp.reset(ctx ? BN_mod_inverse(nullptr, q.get(), p.get(), ctx) : nullptr);
    BN_CTX_free(ctx);
    if (!iqmp) return FormatError("incomplete RSA key");
  }
  KeyParts parts;
  parts.type = "ssh-rsa";
  WireWriter pub, priv;
  pub.String(parts.type);
  PutMpint(pub, e.get());
  PutMpint(pub, n.get());
  for (const BIGNUM* v : {n.get(), e.get(), d.get(), iqmp.get(), p.get(), q.get()}) PutMpint(priv, v);
  parts.publicBlob = pub.Bytes();
  parts.privateFields = priv.Bytes();
  return parts;
}

apperr::Result<KeyParts> FromEc(EVP_PKEY* key) {
  char group[64] = {0};
  size_t groupLen = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &groupLen) != 1)
    return FormatError("EC key without a curve");
  std::string_view name(group, groupLen);
  std::string curve;
  if (name == "prime256v1" || name == "P-256") curve = "nistp256";
  else if (name == "secp384r1" || name == "P-384") curve = "nistp384";
  else if (name == "secp521r1" || name == "P-521") curve = "nistp521";
  else return FormatError("unsupported EC curve " + std::string(name));
  // SSH carries the point uncompressed.
  EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                 OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED);
  unsigned char point[256];
  size_t pointLen = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point,
                                      &pointLen) != 1 ||
      pointLen == 0 || point[0] != 0x04)
    return FormatError("EC key without an uncompressed public point");
  BnPtr d = GetBn(key, OSSL_PKEY_PARAM_PRIV_KEY);
  if (!d) return FormatError("EC key without a private scalar");
  std::string_view q(reinterpret_cast<const char*>(point), pointLen);
  KeyParts parts;
  parts.type = "ecdsa-sha2-" + curve;
  WireWriter pub, priv;
  pub.String(parts.type);
  pub.String(curve);
  pub.String(q);
  priv.String(curve);
  priv.String(q);
  PutMpint(priv, d.get());
  parts.publicBlob = pub.Bytes();
  parts.privateFields = priv.Bytes();
  return parts;
}

apperr::Result<KeyParts> FromDsa(EVP_PKEY* key) {
  BnPtr p = GetBn(key, OSSL_PKEY_PARAM_FFC_P), q = GetBn(key, OSSL_PKEY_PARAM_FFC_Q),
        g = GetBn(key, OSSL_PKEY_PARAM_FFC_G), y = GetBn(key, OSSL_PKEY_PARAM_PUB_KEY),
        x = GetBn(key, OSSL_PKEY_PARAM_PRIV_KEY);
  if (!p || !q || !g || !y || !x) return FormatError("incomplete DSA key");
  KeyParts parts;
  parts.type = "ssh-dss";
  WireWriter pub, priv;
  pub.String(parts.type);
  for (const BIGNUM* v : {p.get(), q.get(), g.get(), y.get()}) {
    PutMpint(pub, v);
    PutMpint(priv, v);
  }
  PutMpint(priv, x.get());
  parts.publicBlob = pub.Bytes();
  parts.privateFields = priv.Bytes();
  return parts;
}

KeyParts Ed25519Parts(std::string_view publicKey, std::string_view secretKey64) {
  KeyParts parts;
  parts.type = "ssh-ed25519";
  WireWriter pub, priv;
  pub.String(parts.type);
  pub.String(publicKey);
  priv.String(publicKey);
  priv.String(secretKey64);
  parts.publicBlob = pub.Bytes();
  parts.privateFields = priv.Bytes();
  return parts;
}

apperr::Result<KeyParts> FromEd25519(EVP_PKEY* key) {
  unsigned char seedAndPublic[64];
  size_t seedLen = 32, pubLen = 32;
  if (EVP_PKEY_get_raw_private_key(key, seedAndPublic, &seedLen) != 1 || seedLen != 32 ||
      EVP_PKEY_get_raw_public_key(key, seedAndPublic + 32, &pubLen) != 1 || pubLen != 32) {
    OPENSSL_cleanse(seedAndPublic, sizeof seedAndPublic);
    return FormatError("incomplete Ed25519 key");
  }
  auto parts = Ed25519Parts(std::string_view(reinterpret_cast<char*>(seedAndPublic) + 32, 32),
                            std::string_view(reinterpret_cast<char*>(seedAndPublic), 64));
  OPENSSL_cleanse(seedAndPublic, sizeof seedAndPublic);
  return parts;
}

apperr::Result<KeyParts> FromEvp(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "RSA")) return FromRsa(key);
  if (EVP_PKEY_is_a(key, "EC")) return FromEc(key);
  if (EVP_PKEY_is_a(key, "DSA")) return FromDsa(key);
  if (EVP_PKEY_is_a(key, "ED25519")) return FromEd25519(key);
  return FormatError("unsupported key type");
}

// ---- reading the format ---------------------------------------------------

struct CipherInfo {
  const char* name;
  const EVP_CIPHER* (*cipher)();
  std::size_t keyLen;
  std::size_t blockLen;  // also the IV length
};

const CipherInfo kCiphers[] = {
    {"aes128-ctr", EVP_aes_128_ctr, 16, 16}, {"aes192-ctr", EVP_aes_192_ctr, 24, 16},
    {"aes256-ctr", EVP_aes_256_ctr, 32, 16}, {"aes128-cbc", EVP_aes_128_cbc, 16, 16},
    {"aes192-cbc", EVP_aes_192_cbc, 24, 16}, {"aes256-cbc", EVP_aes_256_cbc, 32, 16},
    {"3des-cbc", EVP_des_ede3_cbc, 24, 8},
};

apperr::Result<Secret> Decrypt(const base::Context& ctx, std::string_view cipherName,
                               std::string_view kdfOptions, std::string_view data,
                               std::string_view passphrase) {
  WireReader opts(kdfOptions);
  auto salt = opts.String();
  auto rounds = opts.U32();
  if (!salt || !rounds) return FormatError("malformed KDF options");
  // Before anything else: a key that can never be opened in reasonable time
  // is refused even when no passphrase was given yet.
  if (*rounds > kMaxKdfRounds)
    return Error::Plain("openssh private key: the KDF asks for " + std::to_string(*rounds) +
                            " rounds, more than the " + std::to_string(kMaxKdfRounds) + " allowed",
                        kTooManyKdfRounds);
  const CipherInfo* info = nullptr;
  for (const auto& c : kCiphers)
    if (cipherName == c.name) info = &c;
  if (!info) return FormatError("unsupported cipher " + std::string(cipherName));
  if (passphrase.empty())
    return Error::Plain("openssh private key: the key is protected by a passphrase", kPassphraseNeeded);
  if (data.size() % info->blockLen != 0) return FormatError("encrypted data of a wrong length");

  unsigned char material[64];
  std::size_t materialLen = info->keyLen + info->blockLen;
  // A stopped derivation keeps the context's error in the chain.
  if (auto st = BcryptPbkdf(ctx, passphrase, *salt, *rounds, material, materialLen); !st.ok())
    return Error::Wrap("openssh private key: key derivation failed", st.error());
  std::string buf(data.size(), '\0');
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  int outLen = 0, finalLen = 0;
  auto* out = reinterpret_cast<unsigned char*>(buf.data());
  bool ok = cipher &&
            EVP_DecryptInit_ex(cipher, info->cipher(), nullptr, material, material + info->keyLen) == 1 &&
            EVP_CIPHER_CTX_set_padding(cipher, 0) == 1 &&
            EVP_DecryptUpdate(cipher, out, &outLen, reinterpret_cast<const unsigned char*>(data.data()),
                              static_cast<int>(data.size())) == 1 &&
            EVP_DecryptFinal_ex(cipher, out + outLen, &finalLen) == 1 &&
            static_cast<std::size_t>(outLen + finalLen) == data.size();
  EVP_CIPHER_CTX_free(cipher);
  OPENSSL_cleanse(material, sizeof material);
  Secret plain(std::move(buf));
  if (!ok) return FormatError("decryption failed");
  return plain;
}

// Reads the private fields of one key type and rebuilds the public blob from
// them, so it can be checked against the blob the file declares.
apperr::Result<std::string> ReadPrivateFields(std::string_view type, WireReader& r) {
  auto take = [&](int n) -> std::optional<std::vector<std::string_view>> {
    std::vector<std::string_view> fields;
    for (int i = 0; i < n; ++i) {
      auto f = r.String();
      if (!f) return std::nullopt;
      fields.push_back(*f);
    }
    return fields;
  };
  WireWriter pub;
  pub.String(type);
  if (type == "ssh-ed25519") {
    auto f = take(2);
    if (!f || (*f)[0].size() != 32 || (*f)[1].size() != 64 || (*f)[1].substr(32) != (*f)[0])
      return FormatError("malformed Ed25519 key");
    pub.String((*f)[0]);
  } else if (type == "ssh-rsa") {
    auto f = take(6);  // n, e, d, iqmp, p, q
    if (!f) return FormatError("malformed RSA key");
    pub.String((*f)[1]);
    pub.String((*f)[0]);
  } else if (type == "ssh-dss") {
    auto f = take(5);  // p, q, g, y, x
    if (!f) return FormatError("malformed DSA key");
    for (int i = 0; i < 4; ++i) pub.String((*f)[i]);
  } else if (type.substr(0, 11) == "ecdsa-sha2-") {
    auto f = take(3);  // curve, point, scalar
    if (!f || (*f)[0] != type.substr(11)) return FormatError("malformed ECDSA key");
    pub.String((*f)[0]);
    pub.String((*f)[1]);
  } else {
    return FormatError("unsupported key type " + std::string(type));
  }
  return pub.Bytes();
}

}  // namespace

bool IsOpenSSHBlock(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
    ++i;
  return text.substr(i, kBegin.size()) == kBegin;
}

Secret Encode(const KeyParts& key, std::string_view comment) {
  uint32_t check = 0;
  base::RandomBytes(&check, sizeof check);
  WireWriter priv;
  priv.U32(check);
  priv.U32(check);
  priv.String(key.type);
  priv.Raw(key.privateFields.str());
  priv.String(comment);
  // Unencrypted keys are padded to the cipher block size of "none", 8.
  for (char pad = 1; priv.Bytes().size() % 8 != 0; ++pad) priv.Raw(std::string_view(&pad, 1));

  WireWriter all;
  all.Raw(kMagic);
  all.String("none");  // cipher
  all.String("none");  // KDF
  all.String("");      // KDF options
  all.U32(1);          // number of keys
  all.String(key.publicBlob);
  all.String(priv.Bytes());

  std::string b64 = Base64Encode(all.Bytes());
  std::string out;
  out.reserve(b64.size() + b64.size() / kLineWidth + kBegin.size() + kEnd.size() + 4);
  out.append(kBegin).push_back('\n');
  for (std::size_t i = 0; i < b64.size(); i += kLineWidth)
    out.append(b64, i, kLineWidth).push_back('\n');
  out.append(kEnd).push_back('\n');
  base::Wipe(b64);
  Secret result(std::string_view{out});
  base::Wipe(out);
  return result;
}

apperr::Result<KeyParts> Decode(const base::Context& ctx, std::string_view text,
                                std::string_view passphrase) {
  std::size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return FormatError("no OpenSSH private key block");
  std::size_t bodyStart = begin + kBegin.size();
  std::size_t end = text.find(kEnd, bodyStart);
  if (end == std::string_view::npos) return FormatError("unterminated private key block");
  std::string b64;
  for (char c : text.substr(bodyStart, end - bodyStart))
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64.push_back(c);
  std::string blobText;
  bool decoded = Base64Decode(b64, &blobText);
  base::Wipe(b64);
  Secret blob(std::move(blobText));
  if (!decoded) return FormatError("invalid Base64 data");

  WireReader r(blob.str());
  if (r.Rest().substr(0, kMagic.size()) != kMagic) return FormatError("not an openssh-key-v1 key");
  r = WireReader(r.Rest().substr(kMagic.size()));
  auto cipher = r.String(), kdf = r.String(), kdfOptions = r.String();
  auto count = r.U32();
  auto publicBlob = r.String();
  auto privateData = r.String();
  if (!cipher || !kdf || !kdfOptions || !count || !publicBlob || !privateData)
    return FormatError("truncated key");
  if (*count != 1) return FormatError("more than one key in the block");

  Secret plain;
  std::size_t blockLen = 8;
  if (*cipher == "none") {
    if (*kdf != "none") return FormatError("KDF without a cipher");
    plain = Secret(*privateData);
  } else {
    if (*kdf != "bcrypt") return FormatError("unsupported KDF " + std::string(*kdf));
    auto decrypted = Decrypt(ctx, *cipher, *kdfOptions, *privateData, passphrase);
    if (!decrypted.ok()) return decrypted.error();
    plain = std::move(*decrypted);
    for (const auto& c : kCiphers)
      if (*cipher == c.name) blockLen = c.blockLen;
  }
  if (plain.size() % blockLen != 0) return FormatError("private data of a wrong length");

  WireReader p(plain.str());
  auto check1 = p.U32(), check2 = p.U32();
  // Equal check words are how a wrong passphrase shows.
  if (!check1 || !check2 || *check1 != *check2)
    return Error::Plain("openssh private key: the passphrase is wrong, or the key is damaged",
                        *cipher == "none" ? apperr::Code() : kWrongPassphrase);
  auto type = p.String();
  if (!type) return FormatError("truncated private key");
  std::string_view fieldsStart = p.Rest();
  auto rebuilt = ReadPrivateFields(*type, p);
  if (!rebuilt.ok()) return rebuilt.error();
  if (*rebuilt != *publicBlob) return FormatError("private and public key do not match");
  std::string_view fields = fieldsStart.substr(0, fieldsStart.size() - p.Rest().size());
  auto comment = p.String();
  if (!comment) return FormatError("truncated private key");
  std::string_view padding = p.Rest();
  for (std::size_t i = 0; i < padding.size(); ++i)
    if (static_cast<unsigned char>(padding[i]) != ((i + 1) & 0xff))
      return FormatError("invalid padding");

  KeyParts parts;
  parts.type = std::string(*type);
  parts.publicBlob = std::string(*publicBlob);
  parts.privateFields = Secret(fields);
  return parts;
}

apperr::Result<Secret> Unlock(const base::Context& ctx, std::string_view text,
                              std::string_view passphrase) {
  auto parts = Decode(ctx, text, passphrase);
  if (!parts.ok()) return parts.error();
  return Encode(*parts, "");
}

apperr::Result<KeyParts> FromPem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return FormatError("out of memory");
  // A passphrase callback that refuses keeps OpenSSL from prompting on the
  // terminal if the text turns out to be encrypted.
  auto refuse = [](char*, int, int, void*) -> int { return -1; };
  PkeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, refuse, nullptr));
  BIO_free(bio);
  if (!key) return FormatError("OpenSSL could not read the PEM key");
  return FromEvp(key.get());
}

apperr::Result<KeyParts> Generate(std::string_view kind) {
  if (kind == "ed25519") {
    if (sodium_init() < 0) return FormatError("libsodium could not start");
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    static_assert(sizeof pk == 32 && sizeof sk == 64, "OpenSSH stores seed and public key");
    crypto_sign_keypair(pk, sk);
    auto parts = Ed25519Parts(std::string_view(reinterpret_cast<char*>(pk), sizeof pk),
                              std::string_view(reinterpret_cast<char*>(sk), sizeof sk));
    sodium_memzero(sk, sizeof sk);
    return parts;
  }
  PkeyPtr key;
  if (kind == "rsa") key.reset(EVP_RSA_gen(4096));
  else if (kind == "ecdsa") key.reset(EVP_EC_gen("P-256"));
  else return FormatError("unsupported key kind " + std::string(kind));
  if (!key) return FormatError("OpenSSL could not generate the key");
  return FromEvp(key.get());
}

}  // namespace sshkey::openssh
