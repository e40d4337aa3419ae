/*
 * Turns hosts, folders, vaults, the vault order and whole snapshots into JSON and back, and
 * reconciles the last-connected times that a snapshot holds both in its map and on its profiles.
 * Reading goes from a from_json overload to a shared template, which resets its target and then
 * fills it field by field through small typed helpers. Missing and null fields keep their
 * defaults. A value of the wrong type throws std::invalid_argument, which can leave the target
 * half filled.
 */
#include "profile/types.h"

#include <limits>
#include <stdexcept>

namespace profile {

namespace {

// A value of the wrong type in a stored or received record.
[[noreturn]] void wrongType(const char* key, const char* want) {
  throw std::invalid_argument(std::string("\"") + key + "\" must be " + want);
}

// An absent key and a null value both give nullptr, so the readers treat them alike. The pointer
// leads into j and must not outlive it.
template <typename J>
const J* field(const J& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

template <typename J>
void readString(const J& j, const char* key, std::string& out) {
  const J* v = field(j, key);
  if (!v) return;
  if (!v->is_string()) wrongType(key, "text");
  out = v->template get_ref<const std::string&>();
}

template <typename J>
int64_t asInt64(const J& v, const char* key) {
  if (auto n = base::WholeNumber(v)) return *n;
  wrongType(key, "a whole number of 64 bits");
}

template <typename J>
void readInt64(const J& j, const char* key, int64_t& out) {
  if (const J* v = field(j, key)) out = asInt64(*v, key);
}

template <typename J>
void readInt(const J& j, const char* key, int& out) {
  const J* v = field(j, key);
  if (!v) return;
  int64_t n = asInt64(*v, key);
  // The range is checked before the cast: 3000000000 fits the 64-bit n but not a 32-bit int, so it
  // is refused instead of becoming a different number.
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
    wrongType(key, "a whole number of 32 bits");
  out = static_cast<int>(n);
}

// null stands for an empty record; anything else but an object is an error.
template <typename J>
bool expectObject(const J& j, const char* what) {
  // On false the caller returns at once and keeps the default record it assigned just before the
  // call.
  if (j.is_null()) return false;
  if (!j.is_object()) throw std::invalid_argument(std::string(what) + " must be an object");
  return true;
}

template <typename J, typename T>
void readList(const J& j, const char* key, std::vector<T>& out) {
  const J* v = field(j, key);
  if (!v) return;
  if (!v->is_array()) wrongType(key, "a list");
  out.clear();
  out.reserve(v->size());
  // get<T> leads back to the from_json of the item's type, so a null item becomes a default record
  // in the list and is not skipped.
  for (const auto& item : *v) out.push_back(item.template get<T>());
}

}  // namespace

// A strict order: a present order beats a missing one, then the later updatedAt wins, then the
// greater token. With equal times, token "b" is newer than "a". Two missing or two equal orders
// give false both ways round.
bool NewerThan(const std::optional<VaultOrder>& a, const std::optional<VaultOrder>& b) {
  if (!a || !b) return a.has_value() && !b.has_value();
  if (a->updatedAt != b->updatedAt) return a->updatedAt > b->updatedAt;
  return a->token > b->token;  // std::string compares bytes as unsigned char
}

std::optional<VaultOrder> Clone(const std::optional<VaultOrder>& order) { return order; }

// Brings the map, the optional incoming map m and the profiles to the latest time known for each
// id, and tells whether anything changed. With 100 in the map, 70 in m and 120 on the profile, the
// map ignores 70, rises to 120 and the profile stays as it is; with 150 in m, both end at 150. Map
// entries without a profile are kept.
bool Snapshot::MergeLastConnected(const LastConnectedMap* m) {
  bool changed = false;
  // Even an empty m creates the map and counts as a change, because a missing map and an empty one
  // are written differently.
  if (m && !lastConnected) {
    lastConnected.emplace();
    changed = true;
  }
  if (m) {
    for (const auto& [id, t] : *m) {
      auto [it, added] = lastConnected->try_emplace(id, t);
      if (added) {
        changed = true;
      } else if (t > it->second) {
        it->second = t;
        changed = true;
      }
    }
  }
  for (const auto& p : profiles) {
    // A missing entry counts as 0, so only real times create one.
    int64_t have = 0;
    if (lastConnected) {
      if (auto it = lastConnected->find(p.id); it != lastConnected->end()) have = it->second;
    }
    if (p.lastConnected > have) {
      if (!lastConnected) lastConnected.emplace();
      (*lastConnected)[p.id] = p.lastConnected;
      changed = true;
    }
  }
  // This needs its own loop after the map is final: if two profiles share an id with times 5 and
  // 9, the map reaches 9 first and both then get 9. A profile without an entry is set to 0, which
  // also clears a negative time.
  for (auto& p : profiles) {
    int64_t want = 0;
    if (lastConnected) {
      if (auto it = lastConnected->find(p.id); it != lastConnected->end()) want = it->second;
    }
    if (p.lastConnected != want) {
      p.lastConnected = want;
      changed = true;
    }
  }
  return changed;
}

// Fields that are left out here come back as defaults, since readProfile starts from a fresh
// record.
void to_json(base::Json& j, const Profile& p) {
  j = base::Json::object();
  j["id"] = p.id;
  j["vaultId"] = p.vaultId;
  j["name"] = p.name;
  j["host"] = p.host;
  j["port"] = p.port;
  j["user"] = p.user;
  j["auth"] = p.auth;
  base::SetIfNotEmpty(j, "identityId", p.identityId);
  base::SetIfNotEmpty(j, "keyId", p.keyId);
  base::SetIfNotEmpty(j, "keyPath", p.keyPath);
  base::SetIfNotEmpty(j, "keyPathFor", p.keyPathFor);
  base::SetIfNotEmpty(j, "folderId", p.folderId);
  base::SetIfNotEmpty(j, "os", p.os);
  base::SetIfNotEmpty(j, "lastConnected", p.lastConnected);
}

void to_json(base::Json& j, const Folder& f) {
  j = base::Json::object();
  j["id"] = f.id;
  j["vaultId"] = f.vaultId;
  j["name"] = f.name;
  base::SetIfNotEmpty(j, "parentId", f.parentId);
}

void to_json(base::Json& j, const Vault& v) {
  j = base::Json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  base::SetIfNotEmpty(j, "colour", v.colour);
}

void to_json(base::Json& j, const VaultOrder& o) {
  j = base::Json::object();
  j["ids"] = o.ids;
  j["updatedAt"] = o.updatedAt;
  j["token"] = o.token;
}

void to_json(base::Json& j, const Snapshot& s) {
  j = base::Json::object();
  if (s.lastConnected) {
    // The map's keys are unique and sorted already; appending them directly
    // spares the ordered object its search for each key (quadratic at
    // thousands of hosts).
    base::Json m = base::Json::object();
    auto& entries = m.get_ref<base::Json::object_t&>();
    entries.reserve(s.lastConnected->size());
    for (const auto& [id, t] : *s.lastConnected) entries.emplace_back(id, t);
    j["lastConnected"] = std::move(m);
  } else {
    // Null keeps a missing map apart from an empty one: readSnapshot turns null back into no map,
    // but {} into an empty map.
    j["lastConnected"] = nullptr;
  }
  if (s.vaultOrder) j["vaultOrder"] = *s.vaultOrder;
  j["vaults"] = s.vaults;
  j["folders"] = s.folders;
  j["profiles"] = s.profiles;
}

// Readers shared by both JSON types.
namespace {

template <typename J>
void readProfile(const J& j, Profile& p) {
  // The reset comes first so that a reused object keeps no old values for fields the JSON does not
  // have.
  p = Profile{};
  if (!expectObject(j, "a host")) return;
  readString(j, "id", p.id);
  readString(j, "vaultId", p.vaultId);
  readString(j, "name", p.name);
  readString(j, "host", p.host);
  readInt(j, "port", p.port);
  readString(j, "user", p.user);
  readString(j, "auth", p.auth);
  readString(j, "identityId", p.identityId);
  readString(j, "keyId", p.keyId);
  readString(j, "keyPath", p.keyPath);
  readString(j, "keyPathFor", p.keyPathFor);
  readString(j, "folderId", p.folderId);
  readString(j, "os", p.os);
  readInt64(j, "lastConnected", p.lastConnected);
}

template <typename J>
void readFolder(const J& j, Folder& f) {
  f = Folder{};
  if (!expectObject(j, "a folder")) return;
  readString(j, "id", f.id);
  readString(j, "vaultId", f.vaultId);
  readString(j, "name", f.name);
  readString(j, "parentId", f.parentId);
}

template <typename J>
void readVault(const J& j, Vault& v) {
  v = Vault{};
  if (!expectObject(j, "a vault")) return;
  readString(j, "id", v.id);
  readString(j, "name", v.name);
  readString(j, "colour", v.colour);
}

template <typename J>
void readVaultOrder(const J& j, VaultOrder& o) {
  o = VaultOrder{};
  if (!expectObject(j, "the vault order")) return;
  if (const J* ids = field(j, "ids")) {
    if (!ids->is_array()) wrongType("ids", "a list");
    for (const auto& id : *ids) {
      // A null id inside the list is refused here, although a null in place of the whole list
      // counts as an empty one.
      if (!id.is_string()) wrongType("ids", "a list of text");
      o.ids.push_back(id.template get<std::string>());
    }
  }
  readInt64(j, "updatedAt", o.updatedAt);
  readString(j, "token", o.token);
}

template <typename J>
void readSnapshot(const J& j, Snapshot& s) {
  s = Snapshot{};
  if (!expectObject(j, "the host list")) return;
  if (const J* m = field(j, "lastConnected")) {
    if (!m->is_object()) wrongType("lastConnected", "an object");
    // Created before the loop, so an object without entries still yields a present, empty map.
    s.lastConnected.emplace();
    for (const auto& [id, t] : m->items())
      (*s.lastConnected)[id] = t.is_null() ? 0 : asInt64(t, "lastConnected");
  }
  if (const J* o = field(j, "vaultOrder")) {
    // An empty object therefore gives a present order without ids, which NewerThan ranks above a
    // missing one.
    s.vaultOrder.emplace();
    readVaultOrder(*o, *s.vaultOrder);
  }
  readList(j, "vaults", s.vaults);
  readList(j, "folders", s.folders);
  readList(j, "profiles", s.profiles);
}

}  // namespace

// The two JSON types are distinct, so each record needs an overload for both. Nested items in
// readList are looked up through these same overloads.
void from_json(const base::Json& j, Profile& p) { readProfile(j, p); }
void from_json(const nlohmann::json& j, Profile& p) { readProfile(j, p); }
void from_json(const base::Json& j, Folder& f) { readFolder(j, f); }
void from_json(const nlohmann::json& j, Folder& f) { readFolder(j, f); }
void from_json(const base::Json& j, Vault& v) { readVault(j, v); }
void from_json(const nlohmann::json& j, Vault& v) { readVault(j, v); }
void from_json(const base::Json& j, VaultOrder& o) { readVaultOrder(j, o); }
void from_json(const nlohmann::json& j, VaultOrder& o) { readVaultOrder(j, o); }
void from_json(const base::Json& j, Snapshot& s) { readSnapshot(j, s); }
void from_json(const nlohmann::json& j, Snapshot& s) { readSnapshot(j, s); }

}  // namespace profile
