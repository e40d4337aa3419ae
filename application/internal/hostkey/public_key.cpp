/*
 * Converts SSH public keys between their binary blob, their Base64 text and a printable
 * fingerprint. Text input narrows step by step: Parse picks out two words, FromFields decodes the
 * second, and FromBlob checks the structure and fills in the key. Since these three meet in
 * FromBlob, its size and layout checks hold for keys from text and from raw bytes alike. Failures
 * come back as errors prefixed "public key: ".
 */
#include "hostkey/public_key.h"

#include <openssl/evp.h>

#include <cstdint>
#include <optional>

namespace hostkey {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

apperr::Error KeyError(std::string text) { return apperr::Error::Plain("public key: " + text); }

// Reads the SSH strings of a blob (uint32 length, then bytes) one by one.
class BlobReader {
 public:
  explicit BlobReader(std::string_view blob) : rest_(blob) {}

  // Returns a view into the blob, not a copy, and nullopt when the length or the bytes are cut
  // short. The bytes 00 00 00 0b followed by "ssh-ed25519" give those 11 characters and move the
  // reader on by 15.
  std::optional<std::string_view> String() {
    if (rest_.size() < 4) return std::nullopt;
    auto b = reinterpret_cast<const unsigned char*>(rest_.data());
    uint32_t n = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    // Subtracting from the size, already known to be at least 4, cannot wrap, whereas 4 + n is
    // 32-bit arithmetic and would for a length near 2^32.
    if (n > rest_.size() - 4) return std::nullopt;
    std::string_view s = rest_.substr(4, n);
    rest_.remove_prefix(4 + n);
    return s;
  }
  bool Done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Accepts 1 to 64 printable ASCII characters without a space, so a type stays a single word when a
// line is written.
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

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, read out as four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22,
    // 5, 46 and so "TWFu".
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t left = bytes.size() - i;
  // One byte left over fills two characters ("M" gives "TQ=="), two bytes fill three ("Ma" gives
  // "TWE=").
  if (left == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (left == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string Base64EncodeUnpadded(std::string_view bytes) {
  std::string out = Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Strict decoding: whitespace, missing padding or a foreign character fails. On failure out may
// hold the groups decoded so far, so use it only after true. Empty text succeeds with empty
// output.
bool Base64Decode(std::string_view text, std::string* out) {
  if (text.size() % 4 != 0) return false;
  out->clear();
  out->reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding counts only in the last two places of the final group; elsewhere "=" falls through
      // to Base64Value and is rejected.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;  // data after padding
      v[k] = Base64Value(c);
      if (v[k] < 0) return false;
    }
    uint32_t word = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) |
                    uint32_t(v[3]);
    out->push_back(static_cast<char>(word >> 16));
    if (pad < 2) out->push_back(static_cast<char>((word >> 8) & 0xff));
    if (pad < 1) out->push_back(static_cast<char>(word & 0xff));
  }
  return true;
}

apperr::Result<PublicKey> PublicKey::FromBlob(std::string_view blob) {
  if (blob.size() > kMaxKeyBlobBytes) return KeyError("key blob too long");
  BlobReader r(blob);
  auto type = r.String();
  if (!type || !ValidTypeName(*type)) return KeyError("malformed key blob");
  // Certificates carry integers between their strings; only plain keys are
  // made of strings alone, which is what known_hosts lines hold.
  if (!EndsWith(*type, "-cert-v01@openssh.com")) {
    // Counts the strings after the type name; each must end inside the blob, so trailing bytes
    // that form no full string are refused.
    size_t fields = 0;
    std::optional<std::string_view> first;
    while (!r.Done()) {
      auto field = r.String();
      if (!field) return KeyError("malformed key blob");
      if (fields++ == 0) first = field;
    }
    if (fields == 0) return KeyError("key blob without key data");
    // The count is not zero here, so first is set before it is dereferenced.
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
  // Bounds the text before any decoding is done; the extra 4 leaves room for a padded last group,
  // and FromBlob applies the exact limit.
  if (base64.size() > kMaxKeyBlobBytes / 3 * 4 + 4) return KeyError("key too long");
  std::string blob;
  if (!Base64Decode(base64, &blob)) return KeyError("invalid Base64 key data");
  auto key = FromBlob(blob);
  if (!key.ok()) return key;
  // The type appears both beside the data and inside it. Without this check a line could announce
  // one type and hold a key of another.
  if (key->Type() != type) return KeyError("key type does not match the key data");
  return key;
}

// Whatever follows the second word is ignored, so a trailing comment is allowed: "ssh-rsa AAAA me"
// passes on only "ssh-rsa" and "AAAA".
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

// Hashes the binary blob, not its Base64 text. The 32-byte digest encodes to 44 characters, 43
// once the padding is gone. A failed digest yields an empty string.
std::string PublicKey::Fingerprint() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(blob_.data(), blob_.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
  return "SHA256:" + Base64EncodeUnpadded(std::string_view(reinterpret_cast<char*>(digest), len));
}

}  // namespace hostkey
