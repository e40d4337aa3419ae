// Saved hosts (profiles), the folders and vaults that group them, the
// user's vault order and the last-connected map: the records of the profile
// store, of profiles.json and of the "profiles:changed" event.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace profile {

// Sign-in methods ("auth").
inline constexpr const char* kAuthPassword = "password";
inline constexpr const char* kAuthKeyFile = "keyfile";
inline constexpr const char* kAuthIdentity = "identity";
inline constexpr const char* kAuthKey = "key";

// Name limits, in Unicode code points (an invalid UTF-8 byte counts as one).
inline constexpr std::size_t kMaxProfileNameChars = 100;
inline constexpr std::size_t kMaxFolderNameChars = 100;
inline constexpr std::size_t kMaxVaultNameChars = 50;

inline constexpr const char* kDefaultVaultName = "Personal";

// One saved host. JSON keys in declaration order; the commented ones are
// left out when empty (or 0).
struct Profile {
  std::string id;
  std::string vaultId;
  std::string name;
  std::string host;
  int port = 0;
  std::string user;
  std::string auth;           // one of the kAuth* values
  std::string identityId;     // omitted when empty; auth "identity"
  std::string keyId;          // omitted when empty; auth "key"
  std::string keyPath;        // omitted when empty; auth "keyfile"
  std::string keyPathFor;     // omitted when empty; "user@host:port" the key path was chosen for
  std::string folderId;       // omitted when empty; empty = top level of the vault
  std::string os;             // omitted when empty; learned from the host
  int64_t lastConnected = 0;  // omitted when 0; milliseconds since the Unix epoch

  bool operator==(const Profile&) const = default;
};

struct Folder {
  std::string id;
  std::string vaultId;
  std::string name;
  std::string parentId;  // omitted when empty; empty = top level of the vault

  bool operator==(const Folder&) const = default;
};

struct Vault {
  std::string id;
  std::string name;
  std::string colour;  // omitted when empty; a colour identifier (colours.h)

  bool operator==(const Vault&) const = default;
};

// The user's order of vaults, compared across devices by time and token.
struct VaultOrder {
  std::vector<std::string> ids;
  int64_t updatedAt = 0;  // milliseconds since the Unix epoch
  std::string token;      // fresh for every change; breaks ties of equal times

  bool operator==(const VaultOrder&) const = default;
};

// True when a is the newer order: an absent order is older than any present
// one; otherwise the later time wins, and on equal times the greater token
// in byte order.
bool NewerThan(const std::optional<VaultOrder>& a, const std::optional<VaultOrder>& b);
// A deep copy; absent stays absent.
std::optional<VaultOrder> Clone(const std::optional<VaultOrder>& order);

// Profile id → last connection in milliseconds. Absent (null in JSON) until
// something needs an entry.
using LastConnectedMap = std::map<std::string, int64_t>;

// The whole content of the store.
struct Snapshot {
  std::optional<LastConnectedMap> lastConnected;
  std::optional<VaultOrder> vaultOrder;
  std::vector<Vault> vaults;
  std::vector<Folder> folders;
  std::vector<Profile> profiles;

  // Brings the map and the profiles' lastConnected fields together, only
  // ever raising: creates the map when m is given and it is absent, raises
  // every entry to m's value where that is larger, raises every profile's
  // entry to its field, then sets every field to its entry. Returns whether
  // anything changed.
  bool MergeLastConnected(const LastConnectedMap* m = nullptr);

  bool operator==(const Snapshot&) const = default;
};

// JSON in the stored key order with the omissions above. from_json ignores
// unknown keys, takes null or a missing key as empty, and throws
// (std::exception) on a value of the wrong type. It reads both JSON types:
// the unordered one is the faster to parse large objects into.
void to_json(base::Json& j, const Profile& p);
void from_json(const base::Json& j, Profile& p);
void from_json(const nlohmann::json& j, Profile& p);
void to_json(base::Json& j, const Folder& f);
void from_json(const base::Json& j, Folder& f);
void from_json(const nlohmann::json& j, Folder& f);
void to_json(base::Json& j, const Vault& v);
void from_json(const base::Json& j, Vault& v);
void from_json(const nlohmann::json& j, Vault& v);
void to_json(base::Json& j, const VaultOrder& o);
void from_json(const base::Json& j, VaultOrder& o);
void from_json(const nlohmann::json& j, VaultOrder& o);
// {"lastConnected": map or null, "vaultOrder" (left out when absent),
//  "vaults", "folders", "profiles"}; the lists are never null.
void to_json(base::Json& j, const Snapshot& s);
void from_json(const base::Json& j, Snapshot& s);
void from_json(const nlohmann::json& j, Snapshot& s);

}  // namespace profile
