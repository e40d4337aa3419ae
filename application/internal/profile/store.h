// The host profile store: saved hosts, folders and vaults, the vault order
// and the last-connected times. Kept in memory behind one lock and written
// whole to profiles.json after every change, plain or sealed under the
// local cache key (secretstore::SealedFile). Callers get copies.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "profile/types.h"
#include "secretstore/sealed_file.h"

namespace profile {

// User messages of the store.
namespace msg {
inline constexpr const char* kHostMissing = "Please enter a host name or IP address.";
inline constexpr const char* kHostInvalid =
    "The host address is not valid. Please enter a host name or IP address.";
inline constexpr const char* kAuthInvalid =
    "Choose how to sign in: a password, a key file, an identity or a Keychain key.";
inline constexpr const char* kIdentityMissing = "Pick an identity from the Keychain.";
inline constexpr const char* kKeyMissing = "Pick an SSH key from the Keychain.";
inline constexpr const char* kKeyFileMissing = "Choose a key file.";
inline constexpr const char* kUserMissing = "Add a username.";
inline constexpr const char* kPortInvalid =
    "The port is not valid. Please enter a number between 1 and 65535.";
inline constexpr const char* kNameTooLong = "The name is too long. Please use a shorter name.";
inline constexpr const char* kHostNotFound =
    "This host could not be found. Refresh the host list and try again.";
inline constexpr const char* kVaultNotFound =
    "This vault could not be found. Refresh the vault list and try again.";
inline constexpr const char* kFolderNotFound =
    "This folder could not be found. Refresh the folder list and try again.";
inline constexpr const char* kFolderNameMissing = "Please enter a name for the folder.";
inline constexpr const char* kFolderNameTooLong =
    "The folder name is too long. Please use a shorter name.";
inline constexpr const char* kParentNotFound =
    "The parent folder could not be found. Choose another folder and try again.";
inline constexpr const char* kFolderIntoItself =
    "This folder cannot be moved into itself. Please choose another destination.";
inline constexpr const char* kVaultNameMissing = "Please enter a name for the vault.";
inline constexpr const char* kVaultNameTooLong =
    "The vault name is too long. Please use a shorter name.";
inline constexpr const char* kColourInvalid =
    "That vault colour isn't available. Please choose one of the colours shown.";
// Formed with the trimmed name in place of %s.
inline constexpr const char* kVaultExists =
    "A vault named %s already exists. Please choose a different name.";
inline constexpr const char* kLastVault =
    "The last vault cannot be deleted. Create another vault first.";
inline constexpr const char* kSaveFailed =
    "We couldn't save your hosts. Check that Shellwick's data folder is writable, then try again.";
inline constexpr const char* kUnlockFirst = "Unlock Shellwick before changing hosts.";
}  // namespace msg

// The label that binds a sealed profiles.json to its place.
inline constexpr const char* kSealLabel = "shellwick/profiles/v1";

// Before every save: trims name, host and user, cleans the key path, clears
// the fields the sign-in method does not use, port 0 becomes 22 and an
// empty name becomes the host.
void normalize(Profile& p);
// The first problem of a normalised profile as an invalid_argument record.
apperr::Status validate(const Profile& p);

class Store : public secretstore::Sealable {
 public:
  using Clock = std::function<int64_t()>;  // milliseconds since the Unix epoch
  // Edits a copy of the content for Update; an error drops the copy.
  using UpdateFn = std::function<apperr::Status(profile::Snapshot&)>;

  // Reads path: a missing file gives one default vault (written on the first
  // change), a sealed file a withheld store. A file that does not parse or
  // is too new is an error. A plain file that loading had to repair or
  // migrate is rewritten at once.
  static apperr::Result<std::unique_ptr<Store>> Open(const std::string& path,
                                                     std::shared_ptr<base::Logger> log = nullptr,
                                                     Clock now = base::NowMillis);

  // A copy: vaults in stored order, folders and profiles sorted by name
  // (compareNames). Empty while withheld.
  profile::Snapshot Snapshot() const;
  apperr::Result<Profile> Get(const std::string& id) const;

  // Every change below checks its arguments first; while the store is
  // withheld it then ends with permission_denied "Unlock Shellwick before
  // changing hosts.", except where it would find nothing to change
  // (ForgetVault, SetLastConnected, SetOS, PruneLastConnected of missing
  // items succeed without writing). A failed write leaves the content as it
  // was and ends with internal "We couldn't save your hosts. …".

  // Creates (empty id) or updates a profile. An update keeps the stored
  // vault and last connection; an empty vault id means the first vault.
  apperr::Result<Profile> SaveProfile(Profile p);
  // A copy with a fresh id, no last connection and a free " copy" name.
  apperr::Result<Profile> DuplicateProfile(const std::string& id);
  apperr::Status DeleteProfile(const std::string& id);
  // Moves a profile to the top level of another vault.
  apperr::Result<Profile> MoveProfile(const std::string& id, const std::string& vaultId);

  // Creates or renames/re-parents a folder; an existing folder keeps its
  // vault.
  apperr::Result<Folder> SaveFolder(Folder f);
  // Removes the folder, its subfolders at every depth and their profiles.
  apperr::Status DeleteFolder(const std::string& id);
  // Moves the folder (made top level) with its subfolders and profiles.
  apperr::Status MoveFolder(const std::string& id, const std::string& vaultId);

  // Creates or renames/recolours a vault; a blank colour keeps the stored
  // one on update.
  apperr::Result<Vault> SaveVault(Vault v);
  // Removes a vault with its folders and profiles; never the last vault.
  apperr::Status DeleteVault(const std::string& id);
  // Like DeleteVault but also the last vault (then a default vault is made);
  // a missing vault is not an error.
  apperr::Status ForgetVault(const std::string& id);
  // Records a new vault order of the existing vaults in ids (first
  // occurrences), with a strictly later time than the previous order.
  apperr::Status SetVaultOrder(const std::vector<std::string>& ids);

  // Raises a profile's last connection to millis (missing profile: nothing).
  apperr::Status SetLastConnected(const std::string& id, int64_t millis);
  // Records the host's OS identifier, cleaned with SanitizeOS. Text that
  // keeps nothing after cleaning is not an identifier and changes nothing.
  apperr::Status SetOS(const std::string& id, std::string_view os);
  // Drops last-connected entries of profiles that no longer exist.
  apperr::Status PruneLastConnected();

  // Runs fn on a copy of the whole content (under the lock: fn must not
  // call back into the store), repairs the result and writes it, also when
  // nothing changed.
  apperr::Status Update(const UpdateFn& fn);

  // The local cache key (secretstore::Sealable). Release puts back a
  // default vault when the content was withheld and so empty.
  apperr::Status Protect(std::string_view key) override;
  apperr::Status Release() override;
  bool Withheld() const override;
  bool HasKey() const;

 private:
  Store(std::string path, std::shared_ptr<base::Logger> log, Clock now);

  // Takes plain file text as the content (SealedFile::AdoptFn).
  apperr::Status adoptLocked(std::string_view text) REQUIRES(mu_);

  // Writes data (after merging its last-connected times) and, only when the
  // write succeeds, makes it the store's content.
  apperr::Status persistLocked(profile::Snapshot data) REQUIRES(mu_);
  // The id of the vault a new item goes to: the first vault for an empty
  // id, else the named one (invalid_argument when it does not exist).
  apperr::Result<std::string> checkVaultLocked(const std::string& vaultId) const REQUIRES(mu_);

  // Guards data_ and file_; held across every write of the file.
  mutable base::Mutex mu_;
  secretstore::SealedFile file_ GUARDED_BY(mu_);
  Clock now_;
  profile::Snapshot data_ GUARDED_BY(mu_);
};

}  // namespace profile
