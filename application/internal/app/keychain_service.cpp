/*
 * Serves the keychain operations that the page calls, working on the shared store reached through
 * d_. Operations that change an item first find its vault and pass it to checkWrite, so a refusal
 * returns before the store is touched; after a successful change they emit one keychain:changed
 * event carrying a payload built from the current data. Copying and exporting only read the
 * private key text, then hand it to the clipboard callback or write it to a file picked in the
 * shell's save dialog.
 */
#include "app/keychain_service.h"

#include <sys/stat.h>

#include "base/write_atomic.h"
#include "profile/store.h"
#include "shell/shell.h"

namespace app {

using apperr::Error;

void KeychainService::changed() { d_.emit("keychain:changed", KeychainPayload(d_)); }

apperr::Result<keychain::Snapshot> KeychainService::List() { return d_.keychain->Snapshot(); }

// A stored item yields its own vault whatever the request says, and an id that wasn't found yields
// the request's vault as given. Only new items are matched against the vault list: with vaults a
// and b, an empty request gives a, "b" gives b, and "c" gives kVaultNotFoundMessage.
apperr::Result<std::string> KeychainService::saveVault(const std::string& storedVault, bool exists,
                                                       const std::string& inputVault, bool isNew) {
  if (!isNew) return exists ? storedVault : inputVault;
  auto snap = d_.profiles->Snapshot();
  if (inputVault.empty()) {
    if (snap.vaults.empty()) return Error::New(apperr::kInvalidArgument, kVaultNotFoundMessage);
    return snap.vaults.front().id;
  }
  for (const auto& v : snap.vaults)
    if (v.id == inputVault) return inputVault;
  return Error::New(apperr::kInvalidArgument, kVaultNotFoundMessage);
}

apperr::Result<keychain::Identity> KeychainService::Save(keychain::Input input) {
  std::string stored;
  bool exists = false;
  if (!input.id.empty())
    if (auto got = d_.keychain->Get(input.id); got.ok()) stored = got->vaultId, exists = true;
  auto vault = saveVault(stored, exists, input.vaultId, input.id.empty());
  if (!vault.ok()) return vault.error();
  // Only a new item gets the resolved vault written back; an existing one goes to the store with
  // the vaultId the request carried.
  if (input.id.empty()) input.vaultId = *vault;
  if (auto st = checkWrite(d_, *vault); !st) return st.error();
  auto saved = d_.keychain->Save(input);
  if (saved.ok()) changed();
  return saved;
}

apperr::Result<keychain::Key> KeychainService::SaveKey(const base::Context& ctx,
                                                       keychain::KeyInput input) {
  std::string stored;
  bool exists = false;
  if (!input.id.empty())
    if (auto got = d_.keychain->GetKey(input.id); got.ok()) stored = got->vaultId, exists = true;
  auto vault = saveVault(stored, exists, input.vaultId, input.id.empty());
  if (!vault.ok()) return vault.error();
  if (input.id.empty()) input.vaultId = *vault;
  if (auto st = checkWrite(d_, *vault); !st) return st.error();
  auto saved = d_.keychain->SaveKey(ctx, input);
  if (saved.ok()) changed();
  return saved;
}

apperr::Result<keychain::Identity> KeychainService::Duplicate(std::string id) {
  // An id that can't be read skips the vault check and goes on to the store, whose own error is
  // then returned.
  if (auto got = d_.keychain->Get(id); got.ok())
    if (auto st = checkWrite(d_, got->vaultId); !st) return st.error();
  auto copy = d_.keychain->Duplicate(id);
  if (copy.ok()) changed();
  return copy;
}

apperr::Status KeychainService::Delete(std::string id) {
  if (auto got = d_.keychain->Get(id); got.ok())
    if (auto st = checkWrite(d_, got->vaultId); !st) return st;
  if (auto st = d_.keychain->Delete(id); !st) return st;
  changed();
  return {};
}

apperr::Status KeychainService::DeleteKey(std::string id) {
  if (auto got = d_.keychain->GetKey(id); got.ok())
    if (auto st = checkWrite(d_, got->vaultId); !st) return st;
  auto unlinked = d_.keychain->DeleteKey(id);
  if (!unlinked.ok()) return unlinked.error();
  changed();
  return {};
}

apperr::Status KeychainService::CopyKey(std::string id) {
  auto pem = d_.keychain->PrivateKey(id);
  if (!pem.ok()) return pem.error();
  // An unset callback and one that returns false end in the same error.
  if (!clipboard_ || !clipboard_(pem->str()))
    return Error::New(apperr::kInternal, kCopyKeyFailedMessage);
  return {};
}

apperr::Result<std::string> KeychainService::ExportKey(std::string id) {
  auto key = d_.keychain->GetKey(id);
  if (!key.ok()) return key.error();
  // Read before the dialog opens, so a key that can't be read fails before the user is asked for a
  // place.
  auto pem = d_.keychain->PrivateKey(id);
  if (!pem.ok()) return pem.error();

  // Asked for on each call rather than kept, because the shell can be attached after this service
  // is built.
  shell::Application* sh = shell_ ? shell_() : nullptr;
  if (!sh) return Error::New(apperr::kInternal, kSaveDialogFailedMessage);
  shell::SaveDialogOptions o;
  o.message = "Save the private key " + key->name;
  std::string type = key->type;
  // "ssh-ed25519" suggests id_ed25519; a type without the prefix is used whole.
  if (type.rfind("ssh-", 0) == 0) type.erase(0, 4);
  o.defaultFilename = "id_" + type;
  o.canCreateDirectories = true;
  auto chosen = sh->SaveFileDialog(o);
  if (!chosen.ok())
    return Error::New(apperr::kInternal, kSaveDialogFailedMessage).WithCause(chosen.error());
  // The cancelled test must come first, as path is dereferenced after it. The empty result means
  // nothing was written.
  if (chosen->cancelled() || chosen->path->empty()) return std::string();
  const std::string path = *chosen->path;

  // A new file, private from the moment it exists, renamed over whatever was
  // there: an existing file's looser mode (or a link) is never written through.
  if (auto st = base::WriteAtomic(path, pem->str()); !st)
    return Error::New(apperr::kPermissionDenied,
                      "We couldn't save the key to " + path + ". Choose a folder you can write to.")
        .WithCause(st.error());
  // lstat looks at the path itself instead of following a link, and the 07777 mask includes the
  // setuid, setgid and sticky bits, so only a regular file with exactly mode 600 passes. On
  // failure the file stays in place, which is why the message tells the user how to restrict it.
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 07777) != 0600)
    return Error::New(apperr::kPermissionDenied,
                      "The key was saved to " + path +
                          ", but its access could not be restricted to your user account. Set its "
                          "permissions to 600 before using it.");
  return path;
}

apperr::Result<std::string> KeychainService::ChooseKeyFile() {
  shell::Application* sh = shell_ ? shell_() : nullptr;
  if (!sh) return Error::New(apperr::kInternal, kFilePickerFailedMessage);
  shell::OpenDialogOptions o;
  o.title = "Choose a private key";
  o.canChooseFiles = true;
  o.canChooseDirectories = false;
  // Private keys usually sit in a hidden folder such as ~/.ssh.
  o.showHiddenFiles = true;
  o.canCreateDirectories = true;
  o.resolvesAliases = false;
  auto chosen = sh->OpenFileDialog(o);
  if (!chosen.ok())
    return Error::New(apperr::kInternal, kFilePickerFailedMessage).WithCause(chosen.error());
  return chosen->path.value_or(std::string());
}

bridge::Service KeychainService::Bind() {
  // The strings are the names callers use, so they must change together with the page. The
  // bindings are made with this, so the service has to outlive them.
  return {"KeychainService",
          {bridge::Bind("List", this, &KeychainService::List),
           bridge::Bind("Save", this, &KeychainService::Save),
           bridge::Bind("Duplicate", this, &KeychainService::Duplicate),
           bridge::Bind("Delete", this, &KeychainService::Delete),
           bridge::Bind("SaveKey", this, &KeychainService::SaveKey),
           bridge::Bind("DeleteKey", this, &KeychainService::DeleteKey),
           bridge::Bind("CopyKey", this, &KeychainService::CopyKey),
           bridge::Bind("ExportKey", this, &KeychainService::ExportKey),
           bridge::Bind("ChooseKeyFile", this, &KeychainService::ChooseKeyFile)}};
}

}  // namespace app
