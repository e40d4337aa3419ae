/*
 * Serves the hosts page's changes to hosts, folders, vaults and the vault order, and keeps the
 * keychain in step with them. A typical change finds the vault concerned, asks checkWrite, changes
 * the profile store, and only then touches remembered passwords, so a refused or failed store call
 * leaves the keychain as it was. Events follow the change: profiles:changed after a successful
 * store change, and keychain:changed only when a password or keychain item really changed.
 */
#include "app/profile_service.h"

#include "keychain/keychain.h"
#include "profile/keypath.h"
#include "profile/store.h"

namespace app {

using apperr::Error;

bool IsLocalKeyPath(const std::string& path) {
  // A std::string can hold NUL bytes, but C file calls stop at the first one: "/keys/a", NUL, "b"
  // would open /keys/a.
  return !path.empty() && path[0] == '/' && path.find('\0') == std::string::npos;
}

void ProfileService::profilesChanged() { d_.emit("profiles:changed", ProfilesPayload(d_)); }
void ProfileService::keychainChanged() { d_.emit("keychain:changed", KeychainPayload(d_)); }

std::string ProfileService::folderVault(const std::string& id) const {
  if (id.empty()) return "";
  for (const auto& f : d_.profiles->Snapshot().folders)
    if (f.id == id) return f.vaultId;
  return "";
}

apperr::Result<profile::Snapshot> ProfileService::List() { return d_.profiles->Snapshot(); }

apperr::Result<profile::Profile> ProfileService::Save(profile::Profile p, std::string password) {
  keychain::Secret newPassword(std::move(password));  // wipes the argument

  std::string vault = p.vaultId;
  // A stored host is checked against the vault it is in now, not the one named in the request.
  if (!p.id.empty())
    if (auto stored = d_.profiles->Get(p.id); stored.ok()) vault = stored->vaultId;
  // Resolved before the identity and key checks below, because they compare with this value.
  vault = vaultOrFirst(*d_.profiles, vault);
  if (auto st = checkWrite(d_, vault); !st) return st.error();

  if (p.auth == profile::kAuthKeyFile) {
    // Cleaning comes before the path check, so "~/.ssh/id" is judged in its expanded, absolute
    // form.
    p.keyPath = profile::CleanKeyPath(p.keyPath);
    // An empty path is the store's to refuse ("Choose a key file.").
    if (!p.keyPath.empty() && !IsLocalKeyPath(p.keyPath))
      return Error::New(apperr::kInvalidArgument, kKeyFileNotLocalMessage);
  } else if (p.auth == profile::kAuthIdentity && !p.identityId.empty()) {
    // An identity that can't be found passes here; only one known to be in a different vault is
    // refused. Keys follow the same rule below.
    if (auto identity = d_.keychain->Get(p.identityId); identity.ok() && identity->vaultId != vault)
      return Error::New(apperr::kInvalidArgument, kIdentityOtherVaultMessage);
  } else if (p.auth == profile::kAuthKey && !p.keyId.empty()) {
    if (auto key = d_.keychain->GetKey(p.keyId); key.ok() && key->vaultId != vault)
      return Error::New(apperr::kInvalidArgument, kKeyOtherVaultMessage);
  }

  auto saved = d_.profiles->SaveProfile(std::move(p));
  if (!saved.ok()) return saved;

  // The remembered password changes only once the host itself is saved.
  bool passwordChanged = false;
  // Uses saved->id, because a new host arrives with an empty id.
  if (saved->auth != profile::kAuthPassword) {
    passwordChanged = d_.keychain->DeleteHostPassword(saved->id);
  } else if (!newPassword.empty()) {
    // Compared before it is overwritten, so saving the same password again sends no keychain
    // event. An empty password skips this branch and keeps the remembered one.
    passwordChanged = !(d_.keychain->HostPassword(saved->id) == newPassword);
    d_.keychain->SetHostPassword(saved->id, newPassword);
  }
  if (passwordChanged) keychainChanged();
  profilesChanged();
  return saved;
}

apperr::Result<profile::Profile> ProfileService::Duplicate(std::string id) {
  if (auto stored = d_.profiles->Get(id); stored.ok())
    if (auto st = checkWrite(d_, stored->vaultId); !st) return st.error();
  auto copy = d_.profiles->DuplicateProfile(id);
  if (!copy.ok()) return copy;
  // The result tells whether a password was copied; a host without one causes only the profiles
  // event.
  if (d_.keychain->CopyHostPassword(id, copy->id)) keychainChanged();
  profilesChanged();
  return copy;
}

apperr::Status ProfileService::Delete(std::string id) {
  if (auto stored = d_.profiles->Get(id); stored.ok())
    if (auto st = checkWrite(d_, stored->vaultId); !st) return st;
  if (auto st = d_.profiles->DeleteProfile(id); !st) return st;
  // Has to follow the delete, since until then the host still exists and its password is still in
  // use.
  if (pruneHostPasswords(d_) > 0) keychainChanged();
  profilesChanged();
  return {};
}

apperr::Result<profile::Folder> ProfileService::SaveFolder(profile::Folder f) {
  std::string vault = folderVault(f.id);
  // The stored folder's vault wins; the request's counts only for a new or unknown folder.
  if (vault.empty()) vault = f.vaultId;
  vault = vaultOrFirst(*d_.profiles, vault);
  if (auto st = checkWrite(d_, vault); !st) return st.error();
  auto saved = d_.profiles->SaveFolder(std::move(f));
  if (saved.ok()) profilesChanged();
  return saved;
}

apperr::Status ProfileService::DeleteFolder(std::string id) {
  if (auto st = checkWrite(d_, folderVault(id)); !st) return st;
  if (auto st = d_.profiles->DeleteFolder(id); !st) return st;
  if (pruneHostPasswords(d_) > 0) keychainChanged();
  profilesChanged();
  return {};
}

apperr::Result<std::vector<std::string>> ProfileService::GetVaultOrder() {
  auto snap = d_.profiles->Snapshot();
  // No stored order and a stored order without ids both reach the caller as an empty list.
  if (!snap.vaultOrder) return std::vector<std::string>{};
  return snap.vaultOrder->ids;
}

apperr::Status ProfileService::SetVaultOrder(std::vector<std::string> ids) {
  if (auto st = d_.profiles->SetVaultOrder(ids); !st) return st;
  profilesChanged();
  return {};
}

apperr::Result<profile::Vault> ProfileService::SaveVault(profile::Vault v) {
  if (auto st = checkWrite(d_, v.id); !st) return st.error();
  auto saved = d_.profiles->SaveVault(std::move(v));
  if (saved.ok()) profilesChanged();
  return saved;
}

apperr::Status ProfileService::DeleteVault(std::string id) {
  // Runs first so that it can stop the deletion before either store has changed.
  if (d_.vaults)
    if (auto st = d_.vaults->BeforeDeleteVault(id); !st) return st;
  if (auto st = d_.profiles->DeleteVault(id); !st) return st;
  profilesChanged();
  // Keychain items go only after the profile store has deleted the vault. The counts are added so
  // that one event covers both: 2 items and 1 password give removed = 3 and a single
  // keychain:changed.
  int removed = d_.keychain->DeleteVault(id);
  removed += pruneHostPasswords(d_);
  if (removed > 0) keychainChanged();
  return {};
}

apperr::Result<profile::Profile> ProfileService::MoveToVault(std::string id, std::string vaultId) {
  // A move takes from one vault and adds to another, so both must allow writing.
  if (auto stored = d_.profiles->Get(id); stored.ok())
    if (auto st = checkWrite(d_, stored->vaultId); !st) return st.error();
  if (auto st = checkWrite(d_, vaultId); !st) return st.error();
  auto moved = d_.profiles->MoveProfile(id, vaultId);
  if (moved.ok()) profilesChanged();
  return moved;
}

apperr::Status ProfileService::MoveFolderToVault(std::string id, std::string vaultId) {
  // A folder that doesn't exist gives an empty vault id here.
  if (auto st = checkWrite(d_, folderVault(id)); !st) return st;
  if (auto st = checkWrite(d_, vaultId); !st) return st;
  if (auto st = d_.profiles->MoveFolder(id, vaultId); !st) return st;
  profilesChanged();
  return {};
}

bridge::Service ProfileService::Bind() {
  return {"ProfileService",
          {bridge::Bind("List", this, &ProfileService::List),
           bridge::Bind("Save", this, &ProfileService::Save),
           bridge::Bind("Duplicate", this, &ProfileService::Duplicate),
           bridge::Bind("Delete", this, &ProfileService::Delete),
           bridge::Bind("SaveFolder", this, &ProfileService::SaveFolder),
           bridge::Bind("DeleteFolder", this, &ProfileService::DeleteFolder),
           bridge::Bind("SaveVault", this, &ProfileService::SaveVault),
           bridge::Bind("DeleteVault", this, &ProfileService::DeleteVault),
           bridge::Bind("GetVaultOrder", this, &ProfileService::GetVaultOrder),
           bridge::Bind("SetVaultOrder", this, &ProfileService::SetVaultOrder),
           bridge::Bind("MoveToVault", this, &ProfileService::MoveToVault),
           bridge::Bind("MoveFolderToVault", this, &ProfileService::MoveFolderToVault)}};
}

}  // namespace app
