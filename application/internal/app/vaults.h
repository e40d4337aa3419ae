// What the host and keychain services share: the sync engine's say over
// vaults, and the rules that cross the profile store and the keychain.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "base/json.h"

namespace profile {
class Store;
struct Profile;
}  // namespace profile
namespace keychain {
class Store;
}

namespace app {

inline constexpr const char* kNoVaultPermissionMessage =
    "You do not have permission to change this vault.";
inline constexpr const char* kVaultNotFoundMessage =
    "This vault could not be found. Refresh the vault list and try again.";

// The sync engine's answers about vaults. Without a sync engine the
// application holds none and nothing is asked.
class VaultAccess {
 public:
  virtual ~VaultAccess() = default;
  // permission_denied (kNoVaultPermissionMessage) for a vault in which the
  // account may only view.
  virtual apperr::Status CanWrite(const std::string& vaultId) = 0;
  // Runs before a vault is deleted locally; an error stops the deletion.
  virtual apperr::Status BeforeDeleteVault(const std::string& vaultId) = 0;
  // True when the sync status lists the vault with a type other than
  // "personal".
  virtual bool IsShared(const std::string& vaultId) = 0;
};

// Sends an event to every window (emit, which also marks local data as
// changed for the three data events).
using EmitFn = std::function<void(const std::string& name, const base::Json& payload)>;

// The stores and hooks the data services work on; owned by the application.
struct LocalData {
  profile::Store* profiles = nullptr;
  keychain::Store* keychain = nullptr;
  VaultAccess* vaults = nullptr;  // null without a sync engine
  EmitFn emit;
};

// Write permission on a vault: asked only with a sync engine and a vault id.
apperr::Status checkWrite(const LocalData& d, const std::string& vaultId);

// The host is in the vault, or signs in with a keychain key or identity
// that exists and belongs to the vault.
bool profileUsesVault(const keychain::Store& keychain, const std::string& vaultId,
                      const profile::Profile& p);

// The vault is shared with other accounts (false without a sync engine).
bool sharedVault(const LocalData& d, const std::string& vaultId);

// vaultId, or when empty the first vault of the profile store ("" when none).
std::string vaultOrFirst(const profile::Store& profiles, const std::string& vaultId);

// Forgets remembered passwords of hosts that no longer exist; the count.
int pruneHostPasswords(const LocalData& d);

// Payload of "vault:revoked": the vault the account lost, why, and the
// sessions that were disconnected because they used it.
struct VaultRevoked {
  std::string vaultId;
  std::string name;  // "" when the vault was not known here
  std::string reason;
  std::vector<std::string> sessions;  // an empty list rather than null
};
void to_json(base::Json& j, const VaultRevoked& r);

// Event payloads: fresh snapshots of the stores.
base::Json ProfilesPayload(const LocalData& d);
base::Json KeychainPayload(const LocalData& d);

}  // namespace app
