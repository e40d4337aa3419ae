// Keeping the device's vaults in line with the server: Reconcile compares
// the vaults the device holds with the server's list and wipes those the
// account lost; Watch follows the event stream, reconciles on every hello,
// vault change and every few minutes, wipes on "vault.revoked" and wipes
// everything when the session ends.
//
// Only an authoritative answer wipes: a vault list that fails to arrive or
// decode wipes nothing, and the personal vault is never wiped here (a
// server glitch must not take the user's own hosts and keys away). A
// sign-out is the exception: it wipes every vault, the personal one too.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "client/client.h"
#include "client/error.h"
#include "wire/records.h"

namespace client {

// What the watch loop needs from the engine's local cache. Calls come from
// the watch task and its reconcile timer, never two at once.
class Cache {
 public:
  virtual ~Cache() = default;
  // The vaults this device holds.
  virtual std::vector<std::string> VaultIDs() = 0;
  // Removes a vault from the device. The sync state that no longer lists the
  // vault's items must be saved before its local data is forgotten; when
  // that save fails, return the error and keep the data: the vault is still
  // held, so the next reconcile wipes it again, and no later push can turn
  // the forgotten items into deletions on the server.
  virtual apperr::Status Wipe(const std::string& vaultId, const std::string& reason) = 0;
  // The personal vault's id; empty when not known.
  virtual std::string PersonalVaultID() { return ""; }
  // The server's list after each reconcile.
  virtual void Reconciled(const std::vector<wire::Vault>& vaults) {}
  // Before a sign-out wipes everything.
  virtual void BeforeSignOut() {}
  // True to end the watch without wiping (the engine handles the sign-out).
  virtual bool DeferSignOut(const Error& err) { return false; }
};

// The ids, in their order, for which the list holds no vault with that id
// that is not pending (a vault listed only as a pending invitation counts as
// revoked). The personal vault is never among them: neither the id given
// nor an id the list marks as personal, pending or not.
std::vector<std::string> Revoked(const std::vector<std::string>& held,
                                 const std::vector<wire::Vault>& listed,
                                 const std::string& personalVaultId = "");

// Fetches the vault list and wipes the revoked vaults (reason "revoked"),
// all of them even when one fails; the first wipe error is returned. When
// the list cannot be fetched nothing is wiped. The list is handed to
// cache.Reconciled and, when `listed` is given, stored there.
Status Reconcile(const base::Context& ctx, Client& c, Cache& cache,
                 std::vector<wire::Vault>* listed = nullptr);

struct WatchOptions {
  std::chrono::steady_clock::duration firstDelay = std::chrono::seconds(1);
  std::chrono::steady_clock::duration maxDelay = std::chrono::seconds(30);
  std::chrono::steady_clock::duration reconcileEvery = std::chrono::minutes(5);
  // Called with each delay before the loop waits to reconnect.
  std::function<void(std::chrono::steady_clock::duration)> onRetry;
};

// Runs until ctx ends (its error comes back) or the session ends (a
// SignedOut error with the reason). Reconnects after a delay that starts at
// firstDelay, doubles up to maxDelay while no event arrives, and starts over
// once one has. Every event that does not end the stream is passed on to
// the observer when there is one.
Error Watch(const base::Context& ctx, Client& c, Cache& cache,
            const std::function<void(const wire::Event&)>& observer = nullptr,
            const WatchOptions& options = {});

}  // namespace client
