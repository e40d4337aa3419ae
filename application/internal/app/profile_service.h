// The hosts page's service: saved hosts, folders, vaults and the vault
// order, with the rules that tie them to the keychain (remembered host
// passwords follow their host; a host's identity or key is in its vault).
#pragma once

#include <string>
#include <vector>

#include "app/vaults.h"
#include "bridge/registry.h"
#include "profile/types.h"

namespace app {

inline constexpr const char* kKeyFileNotLocalMessage =
    "Choose a key file saved on this computer. Network shares and device paths can't be used as "
    "key files.";
inline constexpr const char* kIdentityOtherVaultMessage =
    "That identity is in another vault. Pick an identity from this host's vault.";
inline constexpr const char* kKeyOtherVaultMessage =
    "That key is in another vault. Pick a key from this host's vault.";

// The path form a key file on this computer must have: absolute, without
// NUL bytes (the rule the session applies before it reads a key file).
bool IsLocalKeyPath(const std::string& path);

class ProfileService {
 public:
  explicit ProfileService(const LocalData& data) : d_(data) {}

  apperr::Result<profile::Snapshot> List();
  // Saves the host; password (auth "password" only) replaces the remembered
  // one when not empty. Other sign-in methods forget it.
  apperr::Result<profile::Profile> Save(profile::Profile p, std::string password);
  apperr::Result<profile::Profile> Duplicate(std::string id);
  apperr::Status Delete(std::string id);
  apperr::Result<profile::Folder> SaveFolder(profile::Folder f);
  apperr::Status DeleteFolder(std::string id);
  apperr::Result<std::vector<std::string>> GetVaultOrder();
  apperr::Status SetVaultOrder(std::vector<std::string> ids);
  apperr::Result<profile::Vault> SaveVault(profile::Vault v);
  apperr::Status DeleteVault(std::string id);
  apperr::Result<profile::Profile> MoveToVault(std::string id, std::string vaultId);
  apperr::Status MoveFolderToVault(std::string id, std::string vaultId);

  bridge::Service Bind();

 private:
  void profilesChanged();
  void keychainChanged();
  // The stored folder's vault; "" when the folder does not exist.
  std::string folderVault(const std::string& id) const;

  const LocalData& d_;
};

}  // namespace app
