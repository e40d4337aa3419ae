// Feeds arbitrary bytes to the reader of the hosts file. Nothing may crash,
// hang or throw; a refusal must name the file; what loads must be
// consistent (the repairs hold), and must survive being written out and
// read again unchanged, with nothing left to repair.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "profile/file.h"
#include "profile/names.h"

namespace {

#define REQUIRE(ok)                                             \
  do {                                                          \
    if (!(ok)) {                                                \
      std::fprintf(stderr, "profiles fuzz: failed: %s\n", #ok); \
      __builtin_trap();                                         \
    }                                                           \
  } while (0)

const std::string kPath = "/data/profiles.json";

void CheckConsistent(const profile::Snapshot& s) {
  REQUIRE(!s.vaults.empty());
  // Ids are unique within each kind, so deleting by id removes one record.
  std::unordered_set<std::string> vaults;
  for (const auto& v : s.vaults) REQUIRE(vaults.insert(v.id).second);
  std::unordered_map<std::string, const profile::Folder*> folders;
  for (const auto& f : s.folders) REQUIRE(folders.try_emplace(f.id, &f).second);
  std::unordered_set<std::string> profiles;
  for (const auto& p : s.profiles) REQUIRE(profiles.insert(p.id).second);
  for (const auto& f : s.folders) {
    REQUIRE(vaults.count(f.vaultId));
    if (f.parentId.empty()) continue;
    REQUIRE(f.parentId != f.id);
    REQUIRE(folders.count(f.parentId) && folders[f.parentId]->vaultId == f.vaultId);
    // Every chain of parents ends within as many steps as there are folders.
    const profile::Folder* at = &f;
    std::size_t steps = 0;
    while (at && !at->parentId.empty()) {
      REQUIRE(++steps <= s.folders.size());
      auto it = folders.find(at->parentId);
      at = it == folders.end() ? nullptr : it->second;
    }
  }
  for (const auto& p : s.profiles) {
    REQUIRE(vaults.count(p.vaultId));
    REQUIRE(!p.auth.empty());
    REQUIRE(p.port >= 1 && p.port <= 65535);
    if (!p.folderId.empty())
      REQUIRE(folders.count(p.folderId) && folders[p.folderId]->vaultId == p.vaultId);
    int64_t entry = 0;
    if (s.lastConnected) {
      auto it = s.lastConnected->find(p.id);
      if (it != s.lastConnected->end()) entry = it->second;
    }
    REQUIRE(p.lastConnected == entry);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loaded = profile::ParseFile(text, kPath);
  if (!loaded.ok()) {
    REQUIRE(loaded.error().Text().rfind("profiles: " + kPath, 0) == 0);
    return 0;
  }
  CheckConsistent(loaded->data);

  std::string encoded = profile::EncodeFile(loaded->data);
  REQUIRE(!encoded.empty() && encoded.back() == '\n');
  auto again = profile::ParseFile(encoded, kPath);
  REQUIRE(again.ok());
  REQUIRE(!again->changed);
  REQUIRE(again->data == loaded->data);
  REQUIRE(profile::EncodeFile(again->data) == encoded);

  // Names from the file go through the case folding of the sorted views.
  for (std::size_t i = 0; i + 1 < loaded->data.profiles.size() && i < 8; ++i) {
    const auto& a = loaded->data.profiles[i].name;
    const auto& b = loaded->data.profiles[i + 1].name;
    int ab = profile::compareNames(a, b), ba = profile::compareNames(b, a);
    REQUIRE((ab < 0) == (ba > 0) && (ab == 0) == (a == b));
  }
  return 0;
}
