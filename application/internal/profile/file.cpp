#include "profile/file.h"

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "base/ids.h"

namespace profile {

namespace {

apperr::Error fileError(const std::string& path, std::string cause) {
  return apperr::Error::Wrap("profiles: " + path, apperr::Error::Plain(std::move(cause)));
}

// Cuts every loop of parent links. Each folder has at most one parent, so
// each chain of links either ends or runs into exactly one loop; walking
// every chain once with a three-state mark finds each loop once.
bool breakParentLoops(std::vector<Folder>& folders) {
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(folders.size());
  for (std::size_t i = 0; i < folders.size(); ++i) index.try_emplace(folders[i].id, i);
  auto parentOf = [&](std::size_t i) -> std::ptrdiff_t {
    if (folders[i].parentId.empty()) return -1;
    auto it = index.find(folders[i].parentId);
    return it == index.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
  };

  enum : uint8_t { kUnseen, kOnPath, kDone };
  std::vector<uint8_t> mark(folders.size(), kUnseen);
  std::vector<std::size_t> path;
  bool changed = false;
  for (std::size_t start = 0; start < folders.size(); ++start) {
    if (mark[start] != kUnseen) continue;
    path.clear();
    std::ptrdiff_t cur = static_cast<std::ptrdiff_t>(start);
    while (cur >= 0 && mark[cur] == kUnseen) {
      mark[cur] = kOnPath;
      path.push_back(static_cast<std::size_t>(cur));
      cur = parentOf(static_cast<std::size_t>(cur));
    }
    if (cur >= 0 && mark[cur] == kOnPath) {
      // The loop is the tail of the path from cur on. Cutting it at the
      // smallest id makes every device that repairs the same data agree.
      auto first = std::find(path.begin(), path.end(), static_cast<std::size_t>(cur));
      std::size_t cut = *first;
      for (auto it = first; it != path.end(); ++it)
        if (folders[*it].id < folders[cut].id) cut = *it;
      folders[cut].parentId.clear();
      changed = true;
    }
    for (std::size_t i : path) mark[i] = kDone;
  }
  return changed;
}

// Gives each record whose id an earlier record of the same kind already has
// a fresh id; the first keeps it, so links by id keep pointing where every
// lookup already went. Returns how many were renewed.
template <typename T>
std::size_t renewDuplicateIds(std::vector<T>& items) {
  std::unordered_set<std::string> seen;
  seen.reserve(items.size());
  std::size_t renewed = 0;
  for (auto& item : items) {
    if (seen.insert(item.id).second) continue;
    do item.id = base::NewID();
    while (!seen.insert(item.id).second);
    ++renewed;
  }
  return renewed;
}

}  // namespace

std::string EncodeFile(const Snapshot& s) {
  base::Json j = base::Json::object();
  j["version"] = kFileVersion;
  base::Json body = s;
  auto& fields = j.get_ref<base::Json::object_t&>();
  for (auto& [key, value] : body.get_ref<base::Json::object_t&>())
    fields.emplace_back(key, std::move(value));
  return j.dump(2, ' ', false, base::Json::error_handler_t::replace) + "\n";
}

apperr::Result<LoadedFile> ParseFile(std::string_view text, const std::string& path) {
  LoadedFile out;
  // Read into the unordered JSON type: the order of keys does not matter
  // here, and the ordered type searches every object linearly for each key,
  // which is quadratic for the last-connected map of thousands of hosts.
  if (auto deep = base::CheckNesting(text); !deep)
    return fileError(path, "invalid JSON: " + deep.error().detail());
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fileError(path, std::string("invalid JSON: ") + e.what());
  }
  if (!j.is_object()) return fileError(path, "the file does not hold a JSON object");
  try {
    int64_t version = 0;
    if (auto v = j.find("version"); v != j.end() && !v->is_null()) {
      if (!v->is_number_integer()) return fileError(path, "\"version\" must be a whole number");
      version = v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)
                    ? INT64_MAX
                    : v->get<int64_t>();
    }
    if (version > kFileVersion)
      return apperr::Error::Plain("profiles: " + path + " was written by a newer version (" +
                                  std::to_string(version) + ")");
    out.data = j.get<Snapshot>();
  } catch (const std::exception& e) {
    return fileError(path, e.what());
  }
  for (auto& p : out.data.profiles) {
    if (p.port >= 1 && p.port <= 65535) continue;
    p.port = 22;
    ++out.portsReset;
  }
  // Before the times are merged, so a renewed host takes its own time along.
  out.idsRenewed = renewDuplicateIds(out.data.vaults) + renewDuplicateIds(out.data.folders) +
                   renewDuplicateIds(out.data.profiles);
  out.changed = out.portsReset > 0 || out.idsRenewed > 0;
  out.changed |= out.data.MergeLastConnected();
  out.changed |= repair(out.data);
  out.changed |= migrateAuth(out.data);
  return out;
}

Vault DefaultVault() { return Vault{base::NewID(), kDefaultVaultName, ""}; }

bool repair(Snapshot& s) {
  bool changed = false;
  if (s.vaults.empty()) {
    s.vaults.push_back(DefaultVault());
    changed = true;
  }
  std::unordered_set<std::string_view> vaults;
  for (const auto& v : s.vaults) vaults.insert(v.id);
  const std::string first = s.vaults.front().id;
  for (auto& f : s.folders) {
    if (!vaults.count(f.vaultId)) {
      f.vaultId = first;
      changed = true;
    }
  }
  for (auto& p : s.profiles) {
    if (!vaults.count(p.vaultId)) {
      p.vaultId = first;
      changed = true;
    }
  }

  // Folder ids map to the first folder that has them, here and in every
  // walk of parent links.
  std::unordered_map<std::string_view, std::size_t> folders;
  folders.reserve(s.folders.size());
  for (std::size_t i = 0; i < s.folders.size(); ++i) folders.try_emplace(s.folders[i].id, i);
  auto vaultOf = [&](const std::string& folderId) -> const std::string* {
    auto it = folders.find(folderId);
    return it == folders.end() ? nullptr : &s.folders[it->second].vaultId;
  };
  for (auto& f : s.folders) {
    if (f.parentId.empty()) continue;
    const std::string* parentVault = vaultOf(f.parentId);
    if (!parentVault || *parentVault != f.vaultId || f.parentId == f.id) {
      f.parentId.clear();
      changed = true;
    }
  }
  changed |= breakParentLoops(s.folders);
  for (auto& p : s.profiles) {
    if (p.folderId.empty()) continue;
    const std::string* folderVault = vaultOf(p.folderId);
    if (!folderVault || *folderVault != p.vaultId) {
      p.folderId.clear();
      changed = true;
    }
  }
  return changed;
}

bool migrateAuth(Snapshot& s) {
  bool changed = false;
  for (auto& p : s.profiles) {
    if (!p.auth.empty()) continue;
    p.auth = p.identityId.empty() ? "password" : "identity";
    changed = true;
  }
  return changed;
}

}  // namespace profile
