#include "client/watch.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "base/mutex.h"
#include "wire/codes.h"

namespace client {

namespace {
// The wipe reason of a vault the server no longer lists for the account.
constexpr std::string_view kRevokedReason = "revoked";
}  // namespace

std::vector<std::string> Revoked(const std::vector<std::string>& held,
                                 const std::vector<wire::Vault>& listed,
                                 const std::string& personalVaultId) {
  std::vector<std::string> out;
  for (const auto& id : held) {
    if (!personalVaultId.empty() && id == personalVaultId) continue;
    bool kept = std::any_of(listed.begin(), listed.end(), [&](const wire::Vault& v) {
      return v.ID == id && (!v.Pending || v.Type == wire::vault_type::kPersonal);
    });
    if (!kept) out.push_back(id);
  }
  return out;
}

Status Reconcile(const base::Context& ctx, Client& c, Cache& cache,
                 std::vector<wire::Vault>* listed) {
  auto held = cache.VaultIDs();
  auto vaults = c.Vaults(ctx);
  if (!vaults) return vaults.error();
  Status first;
  for (const auto& id : Revoked(held, *vaults, cache.PersonalVaultID())) {
    auto st = cache.Wipe(id, std::string(kRevokedReason));
    if (!st && first.ok()) first = Error(st.error());
  }
  cache.Reconciled(*vaults);
  if (listed) *listed = std::move(*vaults);
  return first;
}

namespace {

// The watch's shared pieces. `gate` makes reconciles and wipes run one at a
// time; it is held across the vault-list request, which is the point: two
// reconciles must not interleave their wipes. It guards no table.
struct Watcher {
  Watcher(Client& client, Cache& held) : c(client), cache(held) {}
  Client& c;
  Cache& cache;
  base::Mutex gate;
  base::Mutex slotMu;
  std::optional<Error> slot GUARDED_BY(slotMu);  // a sign-out seen by the timer

  Status ReconcileNow(const base::Context& at) {
    base::MutexLock lk(gate);
    return Reconcile(at, c, cache);
  }

  Status WipeOne(const std::string& id, const std::string& reason) {
    base::MutexLock lk(gate);
    if (id == cache.PersonalVaultID()) return {};
    if (auto st = cache.Wipe(id, reason); !st) return Error(st.error());
    return {};
  }

  std::optional<Error> TakeSlot() {
    base::MutexLock lk(slotMu);
    auto e = std::move(slot);
    slot.reset();
    return e;
  }

  void PutSlot(Error e) {
    base::MutexLock lk(slotMu);
    if (!slot) slot = std::move(e);
  }

  Error SignOut(const Error& err) {
    auto reason = SignOutReason(err).first;
    base::MutexLock lk(gate);  // the timer may still be reconciling
    if (cache.DeferSignOut(err)) return Error::SignedOut(reason);
    cache.BeforeSignOut();
    // Each vault is attempted; a failed wipe is the cache's to report (its
    // Wipe logs it), and the caller learns of the sign-out either way.
    const std::string why(wire::reason::kSignedOut);
    for (const auto& id : cache.VaultIDs()) (void)cache.Wipe(id, why);
    return Error::SignedOut(reason);
  }
};

bool IsSignOut(const Error& e) { return SignOutReason(e).second; }

}  // namespace

Error Watch(const base::Context& ctx, Client& c, Cache& cache,
            const std::function<void(const wire::Event&)>& observer,
            const WatchOptions& options) {
  Watcher w(c, cache);
  // Plain variables, not a structured binding: lambdas below capture them.
  auto [childCtx, cancelChild] = base::WithCancel(ctx);
  base::Context child = childCtx;
  base::CancelFunc cancel = cancelChild;

  std::thread timer([&w, child = child, cancel = cancel, every = options.reconcileEvery] {
    while (!child.WaitFor(every)) {
      auto st = w.ReconcileNow(child);
      if (!st && IsSignOut(st.error())) {
        w.PutSlot(st.error());
        cancel();
        return;
      }
    }
  });
  struct Stop {
    base::CancelFunc& cancel;
    std::thread& timer;
    ~Stop() {
      cancel();
      timer.join();
    }
  } stop{cancel, timer};

  auto delay = options.firstDelay;
  for (;;) {
    std::atomic<bool> delivered = false;
    Status listened = c.Listen(child, [&](const wire::Event& e) -> Status {
      delivered = true;
      if (e.Type == wire::event::kHello || e.Type == wire::event::kVaultChanged) {
        if (auto st = w.ReconcileNow(child); !st) return st;
      } else if (e.Type == wire::event::kVaultRevoked) {
        if (auto st = w.WipeOne(e.VaultID, e.Reason); !st) return st;
      } else if (e.Type == wire::event::kSessionRevoked) {
        return Error::SignedOut(e.Reason);
      }
      if (observer) observer(e);
      return {};
    });
    Error err = listened.ok() ? Error(apperr::Error::Plain("client: event stream ended"))
                              : listened.error();
    if (auto queued = w.TakeSlot()) err = std::move(*queued);
    if (IsSignOut(err)) return w.SignOut(err);
    if (child.Done()) return Error(*child.Err());

    auto st = w.ReconcileNow(child);
    if (delivered) delay = options.firstDelay;
    if (!st && IsSignOut(st.error())) return w.SignOut(st.error());

    if (options.onRetry) options.onRetry(delay);
    if (child.WaitFor(delay)) {
      if (auto queued = w.TakeSlot()) return w.SignOut(*queued);
      return Error(*child.Err());
    }
    delay = std::min(delay * 2, options.maxDelay);
  }
}

}  // namespace client
