/*
 * Answers questions that span the profile store, the keychain and the sync engine's view of
 * vaults, as free functions over the pointers in LocalData. A null d.vaults means there is no sync
 * engine: checkWrite then allows the write and sharedVault says no. The other functions work from
 * the stores, and the payload functions turn a fresh snapshot into JSON.
 */
#include "app/vaults.h"

#include <set>

#include "keychain/keychain.h"
#include "profile/store.h"

namespace app {

apperr::Status checkWrite(const LocalData& d, const std::string& vaultId) {
  if (!d.vaults || vaultId.empty()) return {};
  return d.vaults->CanWrite(vaultId);
}

bool profileUsesVault(const keychain::Store& keychain, const std::string& vaultId,
                      const profile::Profile& p) {
  if (p.vaultId == vaultId) return true;
  // The host's auth mode decides which link counts, so a leftover keyId on a host that signs in
  // another way is ignored. A key id the keychain cannot find counts as no use.
  if (p.auth == profile::kAuthKey && !p.keyId.empty()) {
    auto key = keychain.GetKey(p.keyId);
    return key.ok() && key->vaultId == vaultId;
  }
  if (p.auth == profile::kAuthIdentity && !p.identityId.empty()) {
    auto identity = keychain.Get(p.identityId);
    return identity.ok() && identity->vaultId == vaultId;
  }
  return false;
}

bool sharedVault(const LocalData& d, const std::string& vaultId) {
  return d.vaults && !vaultId.empty() && d.vaults->IsShared(vaultId);
}

std::string vaultOrFirst(const profile::Store& profiles, const std::string& vaultId) {
  if (!vaultId.empty()) return vaultId;
  auto snap = profiles.Snapshot();
  return snap.vaults.empty() ? "" : snap.vaults.front().id;
}

int pruneHostPasswords(const LocalData& d) {
  // A withheld store lists no hosts; pruning against that list would forget
  // every remembered password.
  if (d.profiles->Withheld()) return 0;
  // Ids are gathered once, so the callback below answers from one consistent snapshot.
  std::set<std::string> hosts;
  for (const auto& p : d.profiles->Snapshot().profiles) hosts.insert(p.id);
  return d.keychain->PruneHostPasswords(
      [&hosts](const std::string& id) { return hosts.count(id) > 0; });
}

void to_json(base::Json& j, const VaultRevoked& r) {
  j = base::Json{{"vaultId", r.vaultId},
                 {"name", r.name},
                 {"reason", r.reason},
                 {"sessions", r.sessions}};
  if (r.sessions.empty()) j["sessions"] = base::Json::array();
}

base::Json ProfilesPayload(const LocalData& d) { return d.profiles->Snapshot(); }
base::Json KeychainPayload(const LocalData& d) { return d.keychain->Snapshot(); }

}  // namespace app
