// SSH public keys: a type name and the wire blob, read from "type base64"
// text or from a blob a server or a private key gave; their fingerprints,
// sizes and authorized_keys lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "apperr/error.h"

namespace sshkey {

// Largest key blob accepted; RSA 16384 keys stay far below it.
inline constexpr std::size_t kMaxKeyBlobBytes = 16 * 1024;

class PublicKey {
 public:
  PublicKey() = default;

  // The blob as sent on the wire: an SSH string with the type name, then the
  // type's own fields. Checked for shape, not for mathematical validity.
  static apperr::Result<PublicKey> FromBlob(std::string_view blob);
  // "type base64" with an optional trailing comment, as in an
  // authorized_keys or .pub file.
  static apperr::Result<PublicKey> Parse(std::string_view text);
  // The type name and Base64 fields of a known_hosts line; the type must be
  // the one the blob names.
  static apperr::Result<PublicKey> FromFields(std::string_view type, std::string_view base64);

  const std::string& Type() const { return type_; }
  const std::string& Blob() const { return blob_; }
  bool Empty() const { return blob_.empty(); }

  std::string Base64() const;
  // "type base64", the key part of a known_hosts line.
  std::string Text() const { return type_ + " " + Base64(); }
  // "SHA256:" and the unpadded Base64 of the blob's SHA-256, as OpenSSH shows it.
  std::string Fingerprint() const;
  // Key size as the user sees it: the RSA modulus in bits, the ECDSA curve
  // size, 256 for Ed25519; 0 for other types.
  int Bits() const;

  // Keys are the same when their wire bytes are.
  bool operator==(const PublicKey& other) const { return blob_ == other.blob_; }

 private:
  std::string type_;
  std::string blob_;
};

// "type base64", then a space and the comment when there is one.
std::string AuthorizedKeyLine(const std::string& type, const std::string& base64,
                              const std::string& comment);

}  // namespace sshkey
