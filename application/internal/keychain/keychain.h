// The keychain: identities (a user name with a password, a key, or both),
// SSH keys with their signers, and the passwords remembered for saved hosts.
// It lives in memory only; the sync engine fills it and reads it back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/secret_bytes.h"

namespace sshkey {
class Signer;
}

namespace keychain {

// Passwords and private keys are held as secrets that wipe themselves.
using base::Secret;

struct Identity {
  std::string id;
  std::string vaultId;
  std::string name;
  std::string username;
  bool hasPassword = false;
  std::string keyId;     // a key of the same vault, or empty
  int64_t lastUsed = 0;  // milliseconds since the Unix epoch; 0 = never

  bool operator==(const Identity&) const = default;
};
void to_json(base::Json& j, const Identity& identity);

struct Key {
  std::string id;
  std::string vaultId;
  std::string name;
  std::string type;  // "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256"…
  int bits = 0;      // RSA modulus, ECDSA curve size, 256 for Ed25519, else 0
  std::string fingerprint;  // "SHA256:…"
  std::string publicKey;    // authorized_keys line, with the comment
  std::string comment;
  bool generated = false;  // made here rather than imported
  int64_t added = 0;       // milliseconds since the Unix epoch

  bool operator==(const Key&) const = default;
};
void to_json(base::Json& j, const Key& key);

// Payload of "keychain:changed": sorted copies, and the hosts that have a
// remembered password (never the passwords).
struct Snapshot {
  std::vector<Identity> identities;
  std::vector<Key> keys;
  std::vector<std::string> hostPasswords;
};
void to_json(base::Json& j, const Snapshot& snapshot);

// Identity save request. keyAction: "" keeps the key link, "select" links
// keyId, "remove" drops the link.
struct Input {
  std::string id;
  std::string vaultId;
  std::string name;
  std::string username;
  Secret password;  // empty keeps the stored password unless clearPassword
  bool clearPassword = false;
  std::string keyAction;
  std::string keyId;
};
void from_json(const base::Json& j, Input& input);

// Key save request. action: "paste" (privateKey), "file" (keyPath) or
// "generate" (type: "ed25519" or empty, "rsa", "ecdsa"); an existing key
// (id set) only takes the name and comment.
struct KeyInput {
  std::string id;
  std::string vaultId;
  std::string name;
  std::string comment;
  std::string action;
  std::string type;
  Secret privateKey;
  std::string keyPath;
  Secret passphrase;
};
void from_json(const base::Json& j, KeyInput& input);

// What a connection signs in with; never serialised.
struct Credentials {
  std::string username;
  Secret password;
  std::shared_ptr<const sshkey::Signer> signer;  // null without a usable key
};

struct IdentityAndPassword {
  Identity identity;
  Secret password;
};

struct KeyAndMaterial {
  Key key;
  Secret pem;  // as imported, possibly passphrase-protected
  Secret raw;  // without passphrase protection
};

// Display label of a key type: "ED25519", "RSA", "ECDSA"…
std::string TypeLabel(std::string_view type);

class Store {
 public:
  using Clock = std::function<int64_t()>;  // milliseconds since the Unix epoch

  explicit Store(Clock now = base::NowMillis);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  keychain::Snapshot Snapshot() const;
  std::vector<Identity> List() const;
  std::vector<Key> Keys() const;

  apperr::Result<Identity> Get(const std::string& id) const;
  apperr::Result<Key> GetKey(const std::string& id) const;

  apperr::Result<Identity> Save(const Input& input);
  apperr::Result<Identity> Duplicate(const std::string& id);
  apperr::Status Delete(const std::string& id);

  // Imports, generates or renames a key. Reading and generating happen
  // before the lock is taken; unlocking a protected key stops once ctx is
  // done.
  apperr::Result<Key> SaveKey(const base::Context& ctx, const KeyInput& input);
  // Returns how many identities lost their link to the key.
  apperr::Result<int> DeleteKey(const std::string& id);

  // Sign-in material of an identity of the given vault.
  apperr::Result<keychain::Credentials> Credentials(const std::string& identityId,
                                                    const std::string& vaultId) const;
  // The shared signer of a key of the given vault; safe to use from several
  // sessions at once, outside the store's lock.
  apperr::Result<std::shared_ptr<const sshkey::Signer>> KeySigner(const std::string& keyId,
                                                                   const std::string& vaultId) const;
  // A copy of the private key text as imported.
  apperr::Result<Secret> PrivateKey(const std::string& keyId) const;
  // Stamps the identity's last use; false when it does not exist.
  bool Touch(const std::string& identityId);

  // Passwords remembered per saved host.
  Secret HostPassword(const std::string& hostId) const;  // empty when none
  void SetHostPassword(const std::string& hostId, const Secret& password);  // empty removes
  bool DeleteHostPassword(const std::string& hostId);
  bool CopyHostPassword(const std::string& fromHostId, const std::string& toHostId);
  // Removes every entry whose host keep() rejects; keep runs under the
  // store's lock and must not call back into the store.
  int PruneHostPasswords(const std::function<bool(const std::string& hostId)>& keep);

  int DeleteVault(const std::string& vaultId);
  int MoveVault(const std::string& fromVaultId, const std::string& toVaultId);

  // For the sync engine.
  apperr::Result<IdentityAndPassword> IdentitySecret(const std::string& id) const;
  apperr::Result<KeyAndMaterial> KeyMaterial(const std::string& id) const;
  apperr::Status PutIdentity(const Identity& identity, const Secret& password);
  apperr::Status PutKey(const Key& key, const Secret& pem, const Secret& raw);

 private:
  struct IdentityEntry {
    Identity identity;
    Secret password;
  };
  struct KeyEntry {
    Key key;
    std::shared_ptr<const sshkey::Signer> signer;
    Secret pem;
    Secret raw;
    std::string publicBase64;  // for rebuilding the public key line
  };

  IdentityEntry* FindIdentityLocked(const std::string& id) REQUIRES(mu_);
  const IdentityEntry* FindIdentityLocked(const std::string& id) const REQUIRES(mu_);
  KeyEntry* FindKeyLocked(const std::string& id) REQUIRES(mu_);
  const KeyEntry* FindKeyLocked(const std::string& id) const REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::vector<IdentityEntry> identities_ GUARDED_BY(mu_);  // in the order they were added
  std::vector<KeyEntry> keys_ GUARDED_BY(mu_);             // in the order they were added
  std::map<std::string, Secret> hostPasswords_ GUARDED_BY(mu_);
  Clock now_;
};

}  // namespace keychain
