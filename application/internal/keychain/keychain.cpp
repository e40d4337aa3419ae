/*
 * Keeps login identities, private keys and host passwords in memory and turns an identity into the
 * credentials a connection uses. Input arrives as JSON through the from_json functions, is checked
 * and saved by Save and SaveKey, and goes back out through Snapshot and the to_json functions as
 * records without secrets. Identities point to keys by id, and both carry a vault id that has to
 * match before a key is linked or handed out. One mutex, mu_, covers the three collections; the
 * Locked finders expect the caller to hold it. Slow key parsing and generation run before the lock
 * is taken. PutIdentity and PutKey bring in synced records under the ids they already have.
 */
#include "keychain/keychain.h"

#include <algorithm>

#include "base/ids.h"
#include "base/text.h"
#include "keychain/messages.h"
#include "sshkey/key_source.h"
#include "sshkey/public_key.h"

namespace keychain {

using apperr::Error;

namespace {

// Applies to the trimmed name as typed, counted with CountChars rather than in bytes.
constexpr std::size_t kMaxNameChars = 100;

Error Invalid(const char* message) { return Error::New(apperr::kInvalidArgument, message); }
Error IdentityNotFound() { return Error::New(apperr::kNotFound, msg::kIdentityNotFound); }
Error KeyNotFound() { return Error::New(apperr::kNotFound, msg::kKeyNotFound); }

// Reads an optional string field; null or missing leaves the target as is.
void ReadString(const base::Json& j, const char* key, std::string& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
}
void ReadSecret(const base::Json& j, const char* key, Secret& out) {
  // Taken straight from the JSON's own string, without a temporary copy.
  if (auto it = j.find(key); it != j.end() && !it->is_null())
    out = Secret(std::string_view{it->get_ref<const std::string&>()});
}

// Sorting for display: names in lower case, then identifiers byte by byte.
template <typename T>
void SortByName(std::vector<T>& items) {
  std::sort(items.begin(), items.end(), [](const T& a, const T& b) {
    // Names that differ only in case compare equal here, so "Web" and "web" are ordered by id.
    // Without that tie-break their order could change between calls, since std::sort is not
    // stable.
    std::string la = base::text::Lower(a.name), lb = base::text::Lower(b.name);
    if (la != lb) return la < lb;
    return a.id < b.id;
  });
}

// The last element of a path ("." when empty, "/" when only separators).
std::string PathBase(std::string_view path) {
  // "/home/u/keys/" loses its trailing slash, then everything up to the last remaining one, and
  // gives "keys". A path of slashes alone is stripped to nothing and gives "/". SaveKey tests for
  // "." and "/" to tell that there is no usable file name.
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path.empty() ? "/" : std::string(path);
}

// Only generation uses the comment, because it is written into the new key. For pasted and file
// keys SaveKey keeps the comment in the record and leaves the key text as it was. An unknown or
// empty action is an invalid argument.
apperr::Result<sshkey::ParsedKey> LoadSource(const base::Context& ctx, const KeyInput& in,
                                             const std::string& comment) {
  if (in.action == "paste") return sshkey::ParseKey(ctx, in.privateKey.str(), in.passphrase);
  if (in.action == "file") return sshkey::ParseKeyFile(ctx, in.keyPath, in.passphrase);
  if (in.action == "generate") return sshkey::GenerateKey(in.type, comment);
  return Invalid(msg::kChooseKeyAction);
}

}  // namespace

// ---- records ---------------------------------------------------------------

void to_json(base::Json& j, const Identity& identity) {
  // The password itself is never put in the JSON; the page learns only through hasPassword that
  // there is one.
  j = base::Json::object();
  j["id"] = identity.id;
  j["vaultId"] = identity.vaultId;
  j["name"] = identity.name;
  j["username"] = identity.username;
  j["hasPassword"] = identity.hasPassword;
  base::SetIfNotEmpty(j, "keyId", identity.keyId);
  base::SetIfNotEmpty(j, "lastUsed", identity.lastUsed);
}

void to_json(base::Json& j, const Key& key) {
  // Holds the public facts only. The private texts and the signer live in KeyEntry, outside this
  // record, so they cannot slip into the output here.
  j = base::Json::object();
  j["id"] = key.id;
  j["vaultId"] = key.vaultId;
  j["name"] = key.name;
  j["type"] = key.type;
  j["bits"] = key.bits;
  j["fingerprint"] = key.fingerprint;
  j["publicKey"] = key.publicKey;
  base::SetIfNotEmpty(j, "comment", key.comment);
  j["generated"] = key.generated;
  j["added"] = key.added;
}

void to_json(base::Json& j, const Snapshot& snapshot) {
  j = base::Json::object();
  // Each list is created as an array first, because a field that no element is pushed to would
  // otherwise be null instead of [].
  j["identities"] = base::Json::array();
  for (const auto& i : snapshot.identities) j["identities"].push_back(i);
  j["keys"] = base::Json::array();
  for (const auto& k : snapshot.keys) j["keys"].push_back(k);
  j["hostPasswords"] = base::Json::array();
  for (const auto& h : snapshot.hostPasswords) j["hostPasswords"].push_back(h);
}

void from_json(const base::Json& j, Input& input) {
  if (!j.is_object()) throw std::invalid_argument("an identity must be an object");
  // The reset matters because the Read helpers skip missing and null fields; without it a reused
  // object would keep values, even a password, from an earlier parse.
  input = Input();
  ReadString(j, "id", input.id);
  ReadString(j, "vaultId", input.vaultId);
  ReadString(j, "name", input.name);
  ReadString(j, "username", input.username);
  ReadSecret(j, "password", input.password);
  if (auto it = j.find("clearPassword"); it != j.end() && !it->is_null())
    input.clearPassword = it->get<bool>();
  ReadString(j, "keyAction", input.keyAction);
  ReadString(j, "keyId", input.keyId);
}

void from_json(const base::Json& j, KeyInput& input) {
  if (!j.is_object()) throw std::invalid_argument("a key must be an object");
  input = KeyInput();
  ReadString(j, "id", input.id);
  ReadString(j, "vaultId", input.vaultId);
  ReadString(j, "name", input.name);
  ReadString(j, "comment", input.comment);
  ReadString(j, "action", input.action);
  ReadString(j, "type", input.type);
  ReadSecret(j, "privateKey", input.privateKey);
  ReadString(j, "keyPath", input.keyPath);
  ReadSecret(j, "passphrase", input.passphrase);
}

// Any other "ssh-" type loses its prefix, so "ssh-dss" becomes "DSS". SaveKey also uses the label
// in lower case as the default name, which makes an unnamed "ecdsa-sha2-nistp256" key "ecdsa".
std::string TypeLabel(std::string_view type) {
  if (type == "ssh-ed25519") return "ED25519";
  if (type == "ssh-rsa") return "RSA";
  if (type.substr(0, 6) == "ecdsa-") return "ECDSA";
  if (type.substr(0, 4) == "ssh-") type.remove_prefix(4);
  return base::text::Upper(type);
}

// ---- store -----------------------------------------------------------------

Store::Store(Clock now) : now_(std::move(now)) {}

// The caller must hold mu_. The pointer leads into the collection itself, so use it only under the
// same lock and not after an entry has been added or removed. Returns null when the id is unknown.
Store::IdentityEntry* Store::FindIdentityLocked(const std::string& id) {
  for (auto& e : identities_)
    if (e.identity.id == id) return &e;
  return nullptr;
}
const Store::IdentityEntry* Store::FindIdentityLocked(const std::string& id) const {
  // The search changes nothing, so dropping const here only lets both overloads share one loop;
  // the result is const again for the caller.
  return const_cast<Store*>(this)->FindIdentityLocked(id);
}
Store::KeyEntry* Store::FindKeyLocked(const std::string& id) {
  for (auto& e : keys_)
    if (e.key.id == id) return &e;
  return nullptr;
}
const Store::KeyEntry* Store::FindKeyLocked(const std::string& id) const {
  return const_cast<Store*>(this)->FindKeyLocked(id);
}

// Copies the records under the lock and sorts the copies after releasing it. For host passwords
// only the host ids are copied. List and Keys come through here, so none of the three may be
// called with mu_ held.
keychain::Snapshot Store::Snapshot() const {
  keychain::Snapshot s;
  {
    base::MutexLock lk(mu_);
    for (const auto& e : identities_) s.identities.push_back(e.identity);
    for (const auto& e : keys_) s.keys.push_back(e.key);
    for (const auto& [host, password] : hostPasswords_) s.hostPasswords.push_back(host);
  }
  SortByName(s.identities);
  SortByName(s.keys);
  return s;  // the map already keeps host identifiers in byte order
}

std::vector<Identity> Store::List() const { return Snapshot().identities; }
std::vector<Key> Store::Keys() const { return Snapshot().keys; }

apperr::Result<Identity> Store::Get(const std::string& id) const {
  base::MutexLock lk(mu_);
  const auto* e = FindIdentityLocked(id);
  if (!e) return IdentityNotFound();
  return e->identity;
}

apperr::Result<Key> Store::GetKey(const std::string& id) const {
  base::MutexLock lk(mu_);
  const auto* e = FindKeyLocked(id);
  if (!e) return KeyNotFound();
  return e->key;
}

// An empty id creates an identity, any other id edits an existing one. The changes are made on a
// copy that replaces the stored entry only after the last check, so a refused save leaves the
// store as it was.
apperr::Result<Identity> Store::Save(const Input& in) {
  std::string name(base::text::Trim(in.name));
  std::string username(base::text::Trim(in.username));
  if (username.empty()) return Invalid(msg::kEnterUsername);
  if (username.find_first_of(" \t\r\n") != std::string::npos) return Invalid(msg::kUsernameSpaces);
  if (base::text::CountChars(name) > kMaxNameChars) return Invalid(msg::kNameTooLong);
  if (name.empty()) name = username;
  if (!in.keyAction.empty() && in.keyAction != "select" && in.keyAction != "remove")
    return Invalid(msg::kChooseKeyAction);

  base::MutexLock lk(mu_);
  IdentityEntry* existing = nullptr;
  IdentityEntry result;
  if (!in.id.empty()) {
    existing = FindIdentityLocked(in.id);
    if (!existing) return IdentityNotFound();
    // Starting from the stored entry keeps whatever the input does not set: the password, the key
    // link and the time of last use. The vault id in the input is ignored for an edit; MoveVault
    // changes vaults.
    result = *existing;  // keeps its vault
  } else {
    result.identity.vaultId = in.vaultId;
  }
  if (in.keyAction == "select") {
    const auto* key = FindKeyLocked(in.keyId);
    if (!key || in.keyId.empty()) return KeyNotFound();
    // Compared with the vault of the result, not of the input, so an edit is held to the vault the
    // identity is really in. Credentials checks the same rule again at connection time.
    if (key->key.vaultId != result.identity.vaultId) return Invalid(msg::kKeyInOtherVault);
    result.identity.keyId = in.keyId;
  }
  result.identity.name = name;
  result.identity.username = username;
  // An empty password means "unchanged", so the page can save an edit without ever having been
  // given the old one. Removing it takes clearPassword, and a new password wins when both are
  // sent.
  if (!in.password.empty()) result.password = in.password;
  else if (in.clearPassword) result.password = Secret();
  result.identity.hasPassword = !result.password.empty();
  if (in.keyAction == "remove") result.identity.keyId.clear();
  // Judged on the final state, after both password and key changes. Removing the key from an
  // identity that has a password passes; doing it together with clearPassword leaves no way to log
  // in and is refused.
  if (result.identity.keyId.empty() && result.password.empty()) return Invalid(msg::kPasswordOrKey);

  if (existing) {
    *existing = result;
  } else {
    result.identity.id = base::NewID();
    result.identity.lastUsed = 0;
    identities_.push_back(result);
  }
  return result.identity;
}

// The copy stays in the same vault with the same password and key link, but gets its own id and
// counts as never used.
apperr::Result<Identity> Store::Duplicate(const std::string& id) {
  base::MutexLock lk(mu_);
  const auto* source = FindIdentityLocked(id);
  if (!source) return IdentityNotFound();
  IdentityEntry copy = *source;

  std::string base = copy.identity.name;
  constexpr std::string_view kSuffix = " copy";
  // Dropping an existing suffix first avoids "web copy copy". Duplicating "web copy" goes back to
  // "web", then to "web copy"; the source already has that name, so the result is "web copy 2".
  if (base.size() >= kSuffix.size() && base.compare(base.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    base.resize(base.size() - kSuffix.size());
  base += kSuffix;
  // Called only below, under the lock; the analysis cannot see into lambdas.
  auto taken = [&](const std::string& name) NO_THREAD_SAFETY_ANALYSIS {
    // Names are compared exactly, case included, and only within the vault; other vaults may hold
    // the same name.
    for (const auto& e : identities_)
      if (e.identity.vaultId == copy.identity.vaultId && e.identity.name == name) return true;
    return false;
  };
  std::string name = base;
  for (int n = 2; taken(name); ++n) name = base + " " + std::to_string(n);

  copy.identity.id = base::NewID();
  copy.identity.name = name;
  copy.identity.lastUsed = 0;
  identities_.push_back(copy);
  return copy.identity;
}

apperr::Status Store::Delete(const std::string& id) {
  base::MutexLock lk(mu_);
  auto it = std::find_if(identities_.begin(), identities_.end(),
                         [&](const IdentityEntry& e) { return e.identity.id == id; });
  if (it == identities_.end()) return IdentityNotFound();
  identities_.erase(it);
  return apperr::Status::Ok();
}

apperr::Result<Key> Store::SaveKey(const base::Context& ctx, const KeyInput& in) {
  std::string name(base::text::Trim(in.name));
  std::string comment = base::text::CollapseSpaces(in.comment);
  if (base::text::CountChars(name) > kMaxNameChars) return Invalid(msg::kNameTooLong);

  // With an id this only renames: name, comment and the public key line change, while any key
  // text, action or vault in the input is ignored. An empty name is an error here, whereas a new
  // key gets a default one.
  if (!in.id.empty()) {
    if (name.empty()) return Invalid(msg::kEnterName);
    base::MutexLock lk(mu_);
    auto* e = FindKeyLocked(in.id);
    if (!e) return KeyNotFound();
    e->key.name = name;
    e->key.comment = comment;
    // The line ends with the comment, so it is rebuilt from the stored Base64 whenever the comment
    // changes.
    e->key.publicKey = sshkey::AuthorizedKeyLine(e->key.type, e->publicBase64, comment);
    return e->key;
  }

  // Parsing and generating (seconds for RSA) stay outside the lock.
  auto parsed = LoadSource(ctx, in, comment);
  if (!parsed.ok()) return parsed.error();
  // A key read from "/home/u/.ssh/id_rsa" is called "id_rsa". Pasted and generated keys, and paths
  // without a usable last element, take the lower-case type label instead.
  if (name.empty()) {
    if (in.action == "file") {
      std::string base = PathBase(base::text::Trim(in.keyPath));
      if (base != "." && base != "/") name = base;
    }
    if (name.empty()) name = base::text::Lower(TypeLabel(parsed->type));
  }

  KeyEntry e;
  e.key.id = base::NewID();
  e.key.vaultId = in.vaultId;
  e.key.name = name;
  e.key.type = parsed->type;
  e.key.bits = parsed->bits;
  e.key.fingerprint = parsed->fingerprint;
  e.key.publicKey = sshkey::AuthorizedKeyLine(parsed->type, parsed->publicBase64, comment);
  e.key.comment = comment;
  e.key.generated = parsed->generated;
  e.signer = parsed->signer;
  e.pem = parsed->pem;
  e.raw = parsed->raw;
  e.publicBase64 = parsed->publicBase64;

  base::MutexLock lk(mu_);
  e.key.added = now_();
  keys_.push_back(e);
  return e.key;
}

// Removes the key and the links to it under one lock, so no reader sees an identity pointing at
// the deleted key. Returns how many identities were unlinked; they stay in the store, even those
// that had no password besides.
apperr::Result<int> Store::DeleteKey(const std::string& id) {
  base::MutexLock lk(mu_);
  auto it = std::find_if(keys_.begin(), keys_.end(), [&](const KeyEntry& e) { return e.key.id == id; });
  if (it == keys_.end()) return KeyNotFound();
  keys_.erase(it);
  int unlinked = 0;
  for (auto& e : identities_)
    if (e.identity.keyId == id) {
      e.identity.keyId.clear();
      ++unlinked;
    }
  return unlinked;
}

// The caller names the vault it expects, and an identity from another vault is refused even though
// its id exists. The same goes for a linked key in a different vault, which fails the whole call
// rather than falling back to the password.
apperr::Result<keychain::Credentials> Store::Credentials(const std::string& identityId,
                                                         const std::string& vaultId) const {
  base::MutexLock lk(mu_);
  const auto* e = FindIdentityLocked(identityId);
  if (!e) return IdentityNotFound();
  if (e->identity.vaultId != vaultId) return Error::Plain(msg::kIdentityOtherVault);
  keychain::Credentials creds;
  creds.username = e->identity.username;
  creds.password = e->password;
  if (!e->identity.keyId.empty()) {
    // A link to a key that is gone gives no signer and no error.
    if (const auto* k = FindKeyLocked(e->identity.keyId)) {
      if (k->key.vaultId != e->identity.vaultId) return Error::Plain(msg::kKeyOtherVault);
      creds.signer = k->signer;
    }
  }
  return creds;
}

// Unlike Credentials, which skips a missing key, this reports it as not found, because here the
// key is what was asked for. The signer is shared, so a caller can go on using it after the key is
// deleted.
apperr::Result<std::shared_ptr<const sshkey::Signer>> Store::KeySigner(
    const std::string& keyId, const std::string& vaultId) const {
  if (keyId.empty()) return KeyNotFound();
  base::MutexLock lk(mu_);
  const auto* k = FindKeyLocked(keyId);
  if (!k) return KeyNotFound();
  if (k->key.vaultId != vaultId) return Error::Plain(msg::kKeyOtherVault);
  return k->signer;
}

apperr::Result<Secret> Store::PrivateKey(const std::string& keyId) const {
  base::MutexLock lk(mu_);
  const auto* k = FindKeyLocked(keyId);
  if (!k) return KeyNotFound();
  // Hands out the text as it was imported, not the raw form, so a passphrase on the original is
  // still on it.
  return k->pem;
}

bool Store::Touch(const std::string& identityId) {
  base::MutexLock lk(mu_);
  auto* e = FindIdentityLocked(identityId);
  if (!e) return false;
  e->identity.lastUsed = now_();
  return true;
}

// ---- host passwords ----------------------------------------------------------

Secret Store::HostPassword(const std::string& hostId) const {
  base::MutexLock lk(mu_);
  auto it = hostPasswords_.find(hostId);
  return it == hostPasswords_.end() ? Secret() : it->second;
}

// An empty password deletes the entry, so the map never holds an empty one, and an empty result
// from HostPassword means that none is stored.
void Store::SetHostPassword(const std::string& hostId, const Secret& password) {
  base::MutexLock lk(mu_);
  if (password.empty()) hostPasswords_.erase(hostId);
  else hostPasswords_[hostId] = password;
}

bool Store::DeleteHostPassword(const std::string& hostId) {
  base::MutexLock lk(mu_);
  return hostPasswords_.erase(hostId) > 0;
}

bool Store::CopyHostPassword(const std::string& fromHostId, const std::string& toHostId) {
  base::MutexLock lk(mu_);
  auto it = hostPasswords_.find(fromHostId);
  if (it == hostPasswords_.end()) return false;
  Secret password = it->second;  // the assignment below may rebalance the map
  hostPasswords_[toHostId] = password;
  return true;
}

// The callback runs with mu_ held, so it must not call back into the store. Returns the number of
// passwords removed.
int Store::PruneHostPasswords(const std::function<bool(const std::string&)>& keep) {
  base::MutexLock lk(mu_);
  int removed = 0;
  for (auto it = hostPasswords_.begin(); it != hostPasswords_.end();) {
    if (keep(it->first)) {
      ++it;
    } else {
      // erase returns the next element, which is why the loop header does not advance the
      // iterator; advancing there would skip an entry after each removal.
      it = hostPasswords_.erase(it);
      ++removed;
    }
  }
  return removed;
}

// ---- vaults ------------------------------------------------------------------

int Store::DeleteVault(const std::string& vaultId) {
  base::MutexLock lk(mu_);
  // The count is the difference in sizes: with 3 identities and 2 keys, losing 1 identity and both
  // keys gives 5 - 2 - 0 = 3. Host passwords carry no vault id and are left alone.
  auto before = identities_.size() + keys_.size();
  std::erase_if(identities_, [&](const IdentityEntry& e) { return e.identity.vaultId == vaultId; });
  std::erase_if(keys_, [&](const KeyEntry& e) { return e.key.vaultId == vaultId; });
  return static_cast<int>(before - identities_.size() - keys_.size());
}

// Identities and keys move under one lock, so a linked pair never appears split between two
// vaults, which Credentials would refuse. Returns identities and keys counted together.
int Store::MoveVault(const std::string& fromVaultId, const std::string& toVaultId) {
  base::MutexLock lk(mu_);
  int moved = 0;
  for (auto& e : identities_)
    if (e.identity.vaultId == fromVaultId) {
      e.identity.vaultId = toVaultId;
      ++moved;
    }
  for (auto& e : keys_)
    if (e.key.vaultId == fromVaultId) {
      e.key.vaultId = toVaultId;
      ++moved;
    }
  return moved;
}

// ---- sync ----------------------------------------------------------------------

apperr::Result<IdentityAndPassword> Store::IdentitySecret(const std::string& id) const {
  base::MutexLock lk(mu_);
  const auto* e = FindIdentityLocked(id);
  if (!e) return IdentityNotFound();
  return IdentityAndPassword{e->identity, e->password};
}

apperr::Result<KeyAndMaterial> Store::KeyMaterial(const std::string& id) const {
  base::MutexLock lk(mu_);
  const auto* k = FindKeyLocked(id);
  if (!k) return KeyNotFound();
  // Gives both private texts, the same pair that PutKey takes in.
  return KeyAndMaterial{k->key, k->pem, k->raw};
}

// Stores a synced identity under its own id, without the checks Save makes. The key link is taken
// as it comes, so the identity may arrive before its key; until then Credentials returns no
// signer.
apperr::Status Store::PutIdentity(const Identity& identity, const Secret& password) {
  base::MutexLock lk(mu_);
  if (auto* e = FindIdentityLocked(identity.id)) {
    // An id already present in another vault is refused, so a sync of one vault cannot overwrite
    // an identity of another.
    if (e->identity.vaultId != identity.vaultId) return Error::Plain(msg::kSyncedOtherVault);
    e->identity.name = identity.name;
    e->identity.username = identity.username;
    e->identity.keyId = identity.keyId;
    e->password = password;
    // Worked out from the password given, not from the flag in the incoming record. The time of
    // last use is not taken over either: an update keeps the local one and a new entry starts at
    // 0.
    e->identity.hasPassword = !password.empty();
    return apperr::Status::Ok();
  }
  IdentityEntry e{identity, password};
  e.identity.hasPassword = !password.empty();
  e.identity.lastUsed = 0;
  identities_.push_back(e);
  return apperr::Status::Ok();
}

// Parses the key before taking the lock, and stores nothing when the text cannot be read.
apperr::Status Store::PutKey(const Key& key, const Secret& pem, const Secret& raw) {
  // No passphrase: nothing to derive.
  auto parsed = sshkey::ParseKey(base::Context(), raw.str(), Secret());
  if (!parsed.ok()) return Invalid(msg::kSyncedKeyUnreadable).WithCause(parsed.error());
  KeyEntry incoming;
  incoming.key = key;
  // Type, size, fingerprint and public line come from the parsed private key, so they match the
  // material whatever the synced record says. Name, comment, vault and the other fields are kept
  // from the record.
  incoming.key.type = parsed->type;
  incoming.key.bits = parsed->bits;
  incoming.key.fingerprint = parsed->fingerprint;
  incoming.key.publicKey = sshkey::AuthorizedKeyLine(parsed->type, parsed->publicBase64, key.comment);
  incoming.signer = parsed->signer;
  // Without a separately imported text the raw one stands in, so PrivateKey has something to
  // return.
  incoming.pem = pem.empty() ? raw : pem;
  incoming.raw = raw;
  incoming.publicBase64 = parsed->publicBase64;

  base::MutexLock lk(mu_);
  auto* e = FindKeyLocked(key.id);
  if (!e) {
    keys_.push_back(incoming);
    return apperr::Status::Ok();
  }
  if (e->key.vaultId != key.vaultId) return Error::Plain(msg::kSyncedOtherVault);
  // Unchanged content keeps the entry, and with it the signer sessions share.
  if (e->key == incoming.key && e->pem == incoming.pem && e->raw == incoming.raw)
    return apperr::Status::Ok();
  *e = incoming;
  return apperr::Status::Ok();
}

}  // namespace keychain
