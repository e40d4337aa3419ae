// Private keys read by libssh: reading key files safely, parsing (OpenSSH or
// PEM), and the parsed key that signs in.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "apperr/error.h"
#include "base/context.h"

struct ssh_key_struct;

namespace sshkey {

struct KeyDeleter {
  void operator()(ssh_key_struct* k) const;
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;

// Largest private key file read.
inline constexpr std::size_t kMaxKeyFileBytes = 65536;

// Kinds of failure the callers tell apart (codes of plain errors).
// A key file above kMaxKeyFileBytes.
inline const apperr::Code kKeyFileTooLarge = "sshkey.file_too_large";
// An encrypted key read without a passphrase.
inline const apperr::Code kPassphraseNeeded = "sshkey.passphrase_needed";
// An encrypted key the passphrase does not open.
inline const apperr::Code kWrongPassphrase = "sshkey.wrong_passphrase";
// An OpenSSH key whose KDF asks for more rounds than openssh::kMaxKdfRounds.
inline const apperr::Code kTooManyKdfRounds = "sshkey.too_many_kdf_rounds";

// Reads a private key file named by the user or a profile. The path must be
// absolute; a FIFO, device or folder is refused without blocking on it.
apperr::Result<std::string> ReadKeyFile(const std::string& path);

// Parses a private key (OpenSSH or PEM). Without a passphrase an encrypted
// key fails as kPassphraseNeeded; with a wrong one as kWrongPassphrase. An
// OpenSSH key asking for too many KDF rounds fails as kTooManyKdfRounds at
// once, passphrase or not; the derivation stops with ctx's error once ctx
// is done.
apperr::Result<KeyPtr> ImportPrivateKey(const base::Context& ctx, const std::string& bytes,
                                        const std::optional<std::string>& passphrase);

// "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256"…
std::string KeyTypeName(ssh_key_struct* key);
// "SHA256:…" of the public half.
std::string KeyFingerprint(ssh_key_struct* key);
// The public key's wire blob.
std::string PublicBlob(ssh_key_struct* key);

// A parsed private key held in memory and offered during sign-in. Shared
// between the keychain and the sessions using it; never changed.
class Signer {
 public:
  explicit Signer(KeyPtr key) : key_(std::move(key)) {}
  ssh_key_struct* Key() const { return key_.get(); }
  std::string KeyType() const { return KeyTypeName(key_.get()); }
  std::string Fingerprint() const { return KeyFingerprint(key_.get()); }

 private:
  KeyPtr key_;
};

}  // namespace sshkey
