// Private keys for signing in: reading key files safely and parsing them
// with libssh.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "apperr/error.h"
#include "session/target.h"

struct ssh_key_struct;

namespace session {

struct KeyDeleter {
  void operator()(ssh_key_struct* k) const;
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;

// Largest private key file read.
inline constexpr std::size_t kMaxKeyFileBytes = 65536;

// Reads a private key file named by the user or a profile. The path must be
// absolute; a FIFO, device or folder is refused without blocking on it.
apperr::Result<std::string> ReadKeyFile(const std::string& path);

// The text of a ReadKeyFile failure for a file above kMaxKeyFileBytes.
inline constexpr const char* kKeyFileTooLarge = "the key file is too large to be a private key";
bool KeyFileTooLarge(const apperr::Error& err);

// The text of a failed parse that needs a passphrase.
inline constexpr const char* kPassphraseNeeded = "the key is encrypted and needs a passphrase";

// Parses a private key (OpenSSH or PEM). Without a passphrase an encrypted
// key fails with kPassphraseNeeded; with a wrong one, with a message saying so.
apperr::Result<KeyPtr> ImportPrivateKey(const std::string& bytes,
                                        const std::optional<std::string>& passphrase);
bool NeedsPassphrase(const apperr::Error& err);

// "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256"…
std::string KeyTypeName(ssh_key_struct* key);
// "SHA256:…" of the public half.
std::string KeyFingerprint(ssh_key_struct* key);
// The public key's wire blob.
std::string PublicBlob(ssh_key_struct* key);

// An in-memory private key offered during sign-in.
class LibsshSigner : public Signer {
 public:
  explicit LibsshSigner(KeyPtr key) : key_(std::move(key)) {}
  ssh_key_struct* Key() const { return key_.get(); }
  std::string KeyType() const override { return KeyTypeName(key_.get()); }
  std::string Fingerprint() const override { return KeyFingerprint(key_.get()); }

 private:
  KeyPtr key_;
};

// Overwrites a secret held in a string before it is dropped.
void Wipe(std::string& secret);

}  // namespace session
