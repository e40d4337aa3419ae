#include "profile/store.h"

#include <algorithm>
#include <unordered_set>

#include "base/ids.h"
#include "base/text.h"
#include "base/write_atomic.h"
#include "profile/colours.h"
#include "profile/file.h"
#include "profile/keypath.h"
#include "profile/names.h"

namespace profile {

namespace {

apperr::Error invalid(const char* message) {
  return apperr::Error::New(apperr::kInvalidArgument, message);
}
apperr::Error notFound(const char* message) {
  return apperr::Error::New(apperr::kNotFound, message);
}

std::string trimmed(std::string_view s) { return std::string(base::text::Trim(s)); }

// Characters no host name or address can hold. Besides the blank, tab, "@"
// and "/", control characters (C0, DEL and C1, line feeds among them) are
// refused: the host ends up in the session log, in messages and in lines of
// the known-hosts file.
bool badHostText(std::string_view host) {
  for (std::size_t i = 0; i < host.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (c == ' ' || c == '\t' || c == '@' || c == '/') return true;
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < host.size()) {
      unsigned char next = static_cast<unsigned char>(host[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

template <typename T>
T* findById(std::vector<T>& items, const std::string& id) {
  for (auto& item : items)
    if (item.id == id) return &item;
  return nullptr;
}
template <typename T>
const T* findById(const std::vector<T>& items, const std::string& id) {
  for (const auto& item : items)
    if (item.id == id) return &item;
  return nullptr;
}

// The folder and every folder below it, found by passes over all folders
// until a pass adds nothing (finite whatever the parent links look like).
std::unordered_set<std::string> subtree(const std::vector<Folder>& folders, const std::string& id) {
  std::unordered_set<std::string> set{id};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& f : folders) {
      if (!f.parentId.empty() && set.count(f.parentId) && set.insert(f.id).second) grew = true;
    }
  }
  return set;
}

// Removes a vault with its folders and profiles.
void removeVault(profile::Snapshot& s, const std::string& id) {
  std::erase_if(s.vaults, [&](const Vault& v) { return v.id == id; });
  std::erase_if(s.folders, [&](const Folder& f) { return f.vaultId == id; });
  std::erase_if(s.profiles, [&](const Profile& p) { return p.vaultId == id; });
}

// "<name> copy", or "<name> copy N" with the smallest N from 2 that no
// profile of the vault has (ignoring case). One trailing " copy" of the
// original is dropped first, so copies of copies do not grow.
std::string freeName(const profile::Snapshot& s, const std::string& vaultId,
                     std::string_view name) {
  constexpr std::string_view kCopy = " copy";
  if (name.size() >= kCopy.size() && name.substr(name.size() - kCopy.size()) == kCopy)
    name.remove_suffix(kCopy.size());
  std::string base = std::string(name) + std::string(kCopy);
  std::unordered_set<std::string> taken;
  for (const auto& p : s.profiles)
    if (p.vaultId == vaultId) taken.insert(FoldCase(p.name));
  if (!taken.count(FoldCase(base))) return base;
  // At most one candidate per profile can be taken, so this ends.
  for (std::size_t n = 2;; ++n) {
    std::string candidate = base + " " + std::to_string(n);
    if (!taken.count(FoldCase(candidate))) return candidate;
  }
}

// Sorts by name with the folded forms computed once.
template <typename T>
void sortByName(std::vector<T>& items) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(FoldCase(items[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (int c = a.first.compare(b.first); c != 0) return c < 0;
    return items[a.second].name < items[b.second].name;
  });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const auto& k : keys) sorted.push_back(std::move(items[k.second]));
  items = std::move(sorted);
}

}  // namespace

void normalize(Profile& p) {
  p.name = trimmed(p.name);
  p.host = trimmed(p.host);
  p.user = trimmed(p.user);
  p.keyPath = CleanKeyPath(p.keyPath);
  if (p.auth == kAuthPassword) {
    p.identityId.clear();
    p.keyId.clear();
    p.keyPath.clear();
    p.keyPathFor.clear();
  } else if (p.auth == kAuthKeyFile) {
    p.identityId.clear();
    p.keyId.clear();
  } else if (p.auth == kAuthIdentity) {
    p.keyId.clear();
    p.keyPath.clear();
    p.keyPathFor.clear();
  } else if (p.auth == kAuthKey) {
    p.identityId.clear();
    p.keyPath.clear();
    p.keyPathFor.clear();
  }
  if (p.port == 0) p.port = 22;
  if (p.name.empty()) p.name = p.host;
}

apperr::Status validate(const Profile& p) {
  if (p.host.empty()) return invalid(msg::kHostMissing);
  if (badHostText(p.host)) return invalid(msg::kHostInvalid);
  if (p.auth != kAuthPassword && p.auth != kAuthKeyFile && p.auth != kAuthIdentity &&
      p.auth != kAuthKey)
    return invalid(msg::kAuthInvalid);
  if (p.auth == kAuthIdentity && p.identityId.empty()) return invalid(msg::kIdentityMissing);
  if (p.auth == kAuthKey && p.keyId.empty()) return invalid(msg::kKeyMissing);
  if (p.auth == kAuthKeyFile && p.keyPath.empty()) return invalid(msg::kKeyFileMissing);
  if (p.auth != kAuthIdentity && p.user.empty()) return invalid(msg::kUserMissing);
  if (p.port < 1 || p.port > 65535) return invalid(msg::kPortInvalid);
  if (base::text::CountChars(p.name) > kMaxProfileNameChars) return invalid(msg::kNameTooLong);
  return {};
}

Store::Store(std::string path, std::shared_ptr<base::Logger> log, Clock now)
    : file_(std::move(path),
            secretstore::SealedFileSpec{kSealLabel, "profiles", msg::kSaveFailed, msg::kUnlockFirst},
            std::move(log)),
      now_(now ? std::move(now) : Clock(base::NowMillis)) {}

apperr::Result<std::unique_ptr<Store>> Store::Open(const std::string& path,
                                                   std::shared_ptr<base::Logger> log, Clock now) {
  std::unique_ptr<Store> store(new Store(path, std::move(log), std::move(now)));
  base::MutexLock lock(store->mu_);
  base::RemoveInterruptedWrites(path, store->file_.Log());
  auto found = store->file_.Load(
      // Runs inside Load, under the lock taken above; the analysis cannot see that.
      [s = store.get()](std::string_view text) NO_THREAD_SAFETY_ANALYSIS {
    return s->adoptLocked(text);
  });
  if (!found) return found.error();
  // A new installation starts with one vault; it is written on the first
  // change, not now.
  if (!*found) store->data_.vaults.push_back(DefaultVault());
  return store;
}

apperr::Status Store::adoptLocked(std::string_view text) {
  auto loaded = ParseFile(text, file_.Path());
  if (!loaded) return loaded.error();
  if (loaded->portsReset > 0 || loaded->idsRenewed > 0)
    file_.Log().Warn("repaired damaged hosts in the hosts file",
                     {{"path", file_.Path()},
                      {"portsReset", loaded->portsReset},
                      {"idsRenewed", loaded->idsRenewed}});
  data_ = std::move(loaded->data);
  // Repairs and migrations of a plain file go to disk at once. A sealed file
  // being opened is rewritten by Protect right after this anyway.
  if (loaded->changed && !file_.HasKey() && !file_.Withheld()) {
    if (auto st = file_.Write(EncodeFile(data_)); !st)
      file_.Log().Warn("rewriting the repaired hosts file",
                       {{"path", file_.Path()}, {"err", st.error().Text()}});
  }
  return {};
}

apperr::Status Store::Protect(std::string_view key) {
  base::MutexLock lock(mu_);
  // Runs inside TakeKey, under this lock; the analysis cannot see that.
  auto adopt = [this](std::string_view text) NO_THREAD_SAFETY_ANALYSIS { return adoptLocked(text); };
  if (auto st = file_.TakeKey(key, adopt); !st) return st;
  return file_.Write(EncodeFile(data_));
}

apperr::Status Store::Release() {
  base::MutexLock lock(mu_);
  if (auto st = file_.DropKey(); !st) return st;
  if (data_.vaults.empty()) data_.vaults.push_back(DefaultVault());
  return file_.Write(EncodeFile(data_));
}

bool Store::Withheld() const {
  base::MutexLock lock(mu_);
  return file_.Withheld();
}

bool Store::HasKey() const {
  base::MutexLock lock(mu_);
  return file_.HasKey();
}

apperr::Status Store::persistLocked(profile::Snapshot data) {
  data.MergeLastConnected();
  if (auto st = file_.Write(EncodeFile(data)); !st) return st;
  data_ = std::move(data);
  return {};
}

apperr::Result<std::string> Store::checkVaultLocked(const std::string& vaultId) const {
  if (vaultId.empty()) {
    if (data_.vaults.empty()) return file_.WithheldError();  // only while withheld
    return data_.vaults.front().id;
  }
  if (!findById(data_.vaults, vaultId)) return invalid(msg::kVaultNotFound);
  return vaultId;
}

profile::Snapshot Store::Snapshot() const {
  profile::Snapshot s;
  {
    base::MutexLock lock(mu_);
    s = data_;
  }
  // Sorting works on the copy, outside the lock.
  sortByName(s.folders);
  sortByName(s.profiles);
  return s;
}

apperr::Result<Profile> Store::Get(const std::string& id) const {
  base::MutexLock lock(mu_);
  if (const Profile* p = findById(data_.profiles, id)) return *p;
  return notFound(msg::kHostNotFound);
}

apperr::Result<Profile> Store::SaveProfile(Profile p) {
  normalize(p);
  if (auto st = validate(p); !st) return st.error();
  if (p.auth == kAuthKeyFile && !p.keyPath.empty())
    p.keyPathFor = p.user + "@" + p.host + ":" + std::to_string(p.port);
  else
    p.keyPathFor.clear();

  base::MutexLock lock(mu_);
  if (file_.Withheld()) return file_.WithheldError();
  if (!p.id.empty()) {
    const Profile* stored = findById(data_.profiles, p.id);
    if (!stored) return notFound(msg::kHostNotFound);
    // Moving between vaults is MoveProfile's job; connection times only rise
    // through SetLastConnected and sync.
    p.vaultId = stored->vaultId;
    p.lastConnected = stored->lastConnected;
  } else {
    p.lastConnected = 0;
  }
  auto vault = checkVaultLocked(p.vaultId);
  if (!vault) return vault.error();
  p.vaultId = *vault;
  if (!p.folderId.empty()) {
    const Folder* f = findById(data_.folders, p.folderId);
    if (!f || f->vaultId != p.vaultId) return invalid(msg::kFolderNotFound);
  }

  profile::Snapshot next = data_;
  std::string id = p.id;
  if (id.empty()) {
    id = p.id = base::NewID();
    next.profiles.push_back(std::move(p));
  } else {
    *findById(next.profiles, id) = std::move(p);
  }
  if (auto st = persistLocked(std::move(next)); !st) return st.error();
  return *findById(data_.profiles, id);
}

apperr::Result<Profile> Store::DuplicateProfile(const std::string& id) {
  base::MutexLock lock(mu_);
  if (file_.Withheld()) return file_.WithheldError();
  const Profile* original = findById(data_.profiles, id);
  if (!original) return notFound(msg::kHostNotFound);
  Profile copy = *original;
  copy.id = base::NewID();
  copy.lastConnected = 0;
  copy.name = freeName(data_, copy.vaultId, original->name);

  profile::Snapshot next = data_;
  next.profiles.push_back(copy);
  if (auto st = persistLocked(std::move(next)); !st) return st.error();
  return copy;
}

apperr::Status Store::DeleteProfile(const std::string& id) {
  base::MutexLock lock(mu_);
  if (file_.Withheld()) return file_.WithheldError();
  if (!findById(data_.profiles, id)) return notFound(msg::kHostNotFound);
  profile::Snapshot next = data_;
  // The last-connected entry stays until PruneLastConnected.
  std::erase_if(next.profiles, [&](const Profile& p) { return p.id == id; });
  return persistLocked(std::move(next));
}

apperr::Result<Profile> Store::MoveProfile(const std::string& id, const std::string& vaultId) {
  base::MutexLock lock(mu_);
  if (file_.Withheld()) return file_.WithheldError();
  const Profile* stored = findById(data_.profiles, id);
  if (!stored) return notFound(msg::kHostNotFound);
  if (!findById(data_.vaults, vaultId)) return notFound(msg::kVaultNotFound);
  if (stored->vaultId == vaultId) return *stored;

  profile::Snapshot next = data_;
  Profile* p = findById(next.profiles, id);
  p->vaultId = vaultId;
  p->folderId.clear();
  Profile moved = *p;
  if (auto st = persistLocked(std::move(next)); !st) return st.error();
  return moved;
}

apperr::Result<Folder> Store::SaveFolder(Folder f) {
  f.name = trimmed(f.name);
  if (f.name.empty()) return invalid(msg::kFolderNameMissing);
  if (base::text::CountChars(f.name) > kMaxFolderNameChars) return invalid(msg::kFolderNameTooLong);

  base::MutexLock lock(mu_);
  if (file_.Withheld()) return file_.WithheldError();
  if (!f.id.empty()) {
    const Folder* stored = findById(data_.folders, f.id);
    if (!stored) return notFound(msg::kFolderNotFound);
    f.vaultId = stored->vaultId;
  }
  auto vault = checkVaultLocked(f.vaultId);
  if (!vault) return vault.error();
  f.vaultId = *vault;

  if (!f.parentId.empty()) {
    const Folder* parent = findById(data_.folders, f.parentId);
    if (!parent || parent->vaultId != f.vaultId) return invalid(msg::kParentNotFound);
  }
  if (!f.id.empty() && !f.parentId.empty()) {
    // Walk up from the new parent. The stored links never form a loop
    // (repair cuts loops, and this check keeps new ones out), but the walk
    // is bounded by the number of folders all the same: a walk that runs
    // longer is in a loop, and putting the folder below a loop would hide
    // it too, so that counts as moving it into itself.
    std::string at = f.parentId;
    std::size_t steps = 0;
    while (!at.empty()) {
      if (at == f.id || ++steps > data_.folders.size()) return invalid(msg::kFolderIntoItself);
      const Folder* up = findById(data_.folders, at);
      if (!up) break;
      at = up->parentId;
    }
  }

  profile::Snapshot next = data_;
  if (f.id.empty()) {
    f.id = base::NewID();
    next.folders.push_back(f);
  } else {
    *findById(next.folders, f.id) = f;
  }
  if (auto st = persistLocked(std::move(next)); !st) return st.error();
  return f;
}

apperr::Status Store::DeleteFolder(const std::string& id) {
  base::MutexLock lock(mu_);
  if (file_.Withheld()) return file_.WithheldError();
  if (!findById(data_.folders, id)) return notFound(msg::kFolderNotFound);
  auto set = subtree(data_.folders, id);
  profile::Snapshot next = data_;
  std::erase_if(next.folders, [&](const Folder& f) { return set.count(f.id) > 0; });
  std::erase_if(next.profiles, [&](const Profile& p) { return set.count(p.folderId) > 0; });
  return persistLocked(std::move(next));
}

apperr::Status Store::MoveFolder(const std::string& id, const std::string& vaultId) {
  base::MutexLock lock(mu_);
  if (file_.Withheld()) return file_.WithheldError();
  const Folder* stored = findById(data_.folders, id);
  if (!stored) return notFound(msg::kFolderNotFound);
  if (!findById(data_.vaults, vaultId)) return notFound(msg::kVaultNotFound);
  if (stored->vaultId == vaultId) return {};

  auto set = subtree(data_.folders, id);
  profile::Snapshot next = data_;
  // The moved folder becomes top level in the target vault; the folder links
  // inside the subtree stay.
  findById(next.folders, id)->parentId.clear();
  for (auto& f : next.folders)
    if (set.count(f.id)) f.vaultId = vaultId;
  for (auto& p : next.profiles)
    if (!p.folderId.empty() && set.count(p.folderId)) p.vaultId = vaultId;
  return persistLocked(std::move(next));
}

apperr::Result<Vault> Store::SaveVault(Vault v) {
  v.name = trimmed(v.name);
  if (v.name.empty()) return invalid(msg::kVaultNameMissing);
  if (base::text::CountChars(v.name) > kMaxVaultNameChars) return invalid(msg::kVaultNameTooLong);
  v.colour = trimmed(v.colour);
  if (!v.colour.empty()) {
    v.colour = NormalizeColour(v.colour);
    if (v.colour.empty()) return invalid(msg::kColourInvalid);
  }

  base::MutexLock lock(mu_);
  if (file_.Withheld()) return file_.WithheldError();
  std::string folded = FoldCase(v.name);
  for (const auto& other : data_.vaults) {
    if (other.id != v.id && FoldCase(other.name) == folded) {
      std::string text = msg::kVaultExists;
      text.replace(text.find("%s"), 2, v.name);
      return apperr::Error::New(apperr::kAlreadyExists, std::move(text));
    }
  }

  profile::Snapshot next = data_;
  if (!v.id.empty()) {
    Vault* stored = findById(next.vaults, v.id);
    if (!stored) return notFound(msg::kVaultNotFound);
    if (v.colour.empty()) v.colour = stored->colour;
    stored->name = v.name;
    stored->colour = v.colour;
  } else {
    v.id = base::NewID();
    next.vaults.push_back(v);
  }
  if (auto st = persistLocked(std::move(next)); !st) return st.error();
  return v;
}

apperr::Status Store::DeleteVault(const std::string& id) {
  base::MutexLock lock(mu_);
  if (file_.Withheld()) return file_.WithheldError();
  if (!findById(data_.vaults, id)) return notFound(msg::kVaultNotFound);
  if (data_.vaults.size() == 1) return invalid(msg::kLastVault);
  profile::Snapshot next = data_;
  // The vault order and last-connected entries stay as they are.
  removeVault(next, id);
  return persistLocked(std::move(next));
}

apperr::Status Store::ForgetVault(const std::string& id) {
  base::MutexLock lock(mu_);
  if (!findById(data_.vaults, id)) return {};  // also what a withheld store finds
  profile::Snapshot next = data_;
  removeVault(next, id);
  if (next.vaults.empty()) next.vaults.push_back(DefaultVault());
  return persistLocked(std::move(next));
}

apperr::Status Store::SetVaultOrder(const std::vector<std::string>& ids) {
  int64_t now = now_();
  return Update([&](profile::Snapshot& s) -> apperr::Status {
    VaultOrder order;
    order.updatedAt = now;
    // Strictly later than the order it replaces, so that it wins on every
    // device even within one millisecond or after the clock went back.
    if (s.vaultOrder && s.vaultOrder->updatedAt >= order.updatedAt)
      order.updatedAt = s.vaultOrder->updatedAt + 1;
    order.token = base::NewID();
    std::unordered_set<std::string_view> existing, seen;
    for (const auto& v : s.vaults) existing.insert(v.id);
    for (const auto& id : ids)
      if (existing.count(id) && seen.insert(id).second) order.ids.push_back(id);
    s.vaultOrder = std::move(order);
    return {};
  });
}

apperr::Status Store::SetLastConnected(const std::string& id, int64_t millis) {
  base::MutexLock lock(mu_);
  const Profile* stored = findById(data_.profiles, id);
  if (!stored) return {};
  profile::Snapshot next = data_;
  Profile* p = findById(next.profiles, id);
  p->lastConnected = std::max(p->lastConnected, millis);
  return persistLocked(std::move(next));
}

apperr::Status Store::SetOS(const std::string& id, std::string_view os) {
  std::string clean = SanitizeOS(os);
  base::MutexLock lock(mu_);
  const Profile* stored = findById(data_.profiles, id);
  if (!stored || stored->os == clean) return {};
  if (clean.empty() && !os.empty()) return {};  // nothing usable learned
  profile::Snapshot next = data_;
  findById(next.profiles, id)->os = clean;
  return persistLocked(std::move(next));
}

apperr::Status Store::PruneLastConnected() {
  base::MutexLock lock(mu_);
  if (!data_.lastConnected) return {};
  std::unordered_set<std::string_view> ids;
  for (const auto& p : data_.profiles) ids.insert(p.id);
  bool stale = std::any_of(data_.lastConnected->begin(), data_.lastConnected->end(),
                           [&](const auto& e) { return !ids.count(e.first); });
  if (!stale) return {};
  profile::Snapshot next = data_;
  std::erase_if(*next.lastConnected, [&](const auto& e) { return !ids.count(e.first); });
  return persistLocked(std::move(next));
}

apperr::Status Store::Update(const UpdateFn& fn) {
  base::MutexLock lock(mu_);
  profile::Snapshot next = data_;
  if (auto st = fn(next); !st) return st;
  if (file_.Withheld()) return file_.WithheldError();
  repair(next);
  return persistLocked(std::move(next));
}

}  // namespace profile
