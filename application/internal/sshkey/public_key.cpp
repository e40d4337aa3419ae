#include "sshkey/public_key.h"

#include <openssl/evp.h>

#include <cstdint>
#include <optional>

#include "sshkey/base64.h"
#include "sshkey/wire.h"

namespace sshkey {

namespace {

apperr::Error KeyError(std::string text) { return apperr::Error::Plain("public key: " + text); }

bool ValidTypeName(std::string_view type) {
  if (type.empty() || type.size() > 64) return false;
  for (char c : type)
    if (c <= ' ' || c > '~') return false;
  return true;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

apperr::Result<PublicKey> PublicKey::FromBlob(std::string_view blob) {
  if (blob.size() > kMaxKeyBlobBytes) return KeyError("key blob too long");
  WireReader r(blob);
  auto type = r.String();
  if (!type || !ValidTypeName(*type)) return KeyError("malformed key blob");
  // Certificates carry integers between their strings; only plain keys are
  // made of strings alone, which is what known_hosts lines hold.
  if (!EndsWith(*type, "-cert-v01@openssh.com")) {
    size_t fields = 0;
    std::optional<std::string_view> first;
    while (!r.Done()) {
      auto field = r.String();
      if (!field) return KeyError("malformed key blob");
      if (fields++ == 0) first = field;
    }
    if (fields == 0) return KeyError("key blob without key data");
    if (*type == "ssh-ed25519" && (fields != 1 || first->size() != 32))
      return KeyError("malformed ed25519 key");
  }
  PublicKey k;
  k.type_ = std::string(*type);
  k.blob_ = std::string(blob);
  return k;
}

apperr::Result<PublicKey> PublicKey::FromFields(std::string_view type, std::string_view base64) {
  if (!ValidTypeName(type)) return KeyError("invalid key type");
  if (base64.size() > kMaxKeyBlobBytes / 3 * 4 + 4) return KeyError("key too long");
  std::string blob;
  if (!Base64Decode(base64, &blob)) return KeyError("invalid Base64 key data");
  auto key = FromBlob(blob);
  if (!key.ok()) return key;
  if (key->Type() != type) return KeyError("key type does not match the key data");
  return key;
}

apperr::Result<PublicKey> PublicKey::Parse(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto skip = [&](size_t i) {
    while (i < text.size() && isSpace(text[i])) ++i;
    return i;
  };
  auto word = [&](size_t i) {
    while (i < text.size() && !isSpace(text[i])) ++i;
    return i;
  };
  size_t a = skip(0), b = word(a);
  size_t c = skip(b), d = word(c);
  if (a == b || c == d) return KeyError("expected key type and key data");
  return FromFields(text.substr(a, b - a), text.substr(c, d - c));
}

std::string PublicKey::Base64() const { return Base64Encode(blob_); }

std::string PublicKey::Fingerprint() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(blob_.data(), blob_.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
  return "SHA256:" + Base64EncodeUnpadded(std::string_view(reinterpret_cast<char*>(digest), len));
}

int PublicKey::Bits() const {
  WireReader r(blob_);
  auto type = r.String();
  if (!type) return 0;
  if (*type == "ssh-ed25519") return 256;
  if (*type == "ecdsa-sha2-nistp256") return 256;
  if (*type == "ecdsa-sha2-nistp384") return 384;
  if (*type == "ecdsa-sha2-nistp521") return 521;
  if (*type != "ssh-rsa") return 0;
  auto e = r.String();
  auto n = e ? r.String() : std::nullopt;
  if (!n) return 0;
  std::string_view modulus = *n;
  while (!modulus.empty() && modulus.front() == '\0') modulus.remove_prefix(1);
  if (modulus.empty()) return 0;
  int bits = static_cast<int>(modulus.size() - 1) * 8;
  for (unsigned top = static_cast<unsigned char>(modulus.front()); top; top >>= 1) ++bits;
  return bits;
}

std::string AuthorizedKeyLine(const std::string& type, const std::string& base64,
                              const std::string& comment) {
  std::string line = type + " " + base64;
  if (!comment.empty()) line += " " + comment;
  return line;
}

}  // namespace sshkey
