// The sync engine's files in the data folder:
//
//   cloud.json           the link to the account and the per-vault and
//                        per-item sync records (what the next pass pulls
//                        and pushes); no item contents
//   cloud-settings.json  the one sync setting, requirePassphrase
//   device-keys          the account's user and private keys, sealed under
//                        a device key that lives in the OS secret store
//
// All three are replaced through base::WriteAtomic. cloud.json is written as
// indented JSON with map keys sorted, so a diff of two versions reads well;
// records keep their fields in the order below.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "e2ee/bytes.h"

namespace base {
class Logger;
}

namespace cloud {

inline constexpr const char* kStateFile = "cloud.json";
inline constexpr const char* kSettingsFile = "cloud-settings.json";
inline constexpr const char* kDeviceKeysFile = "device-keys";

// Per item: kind, the server revision last seen, the change hash of its
// content when last synced (64 hex characters, or empty when unknown).
struct ItemState {
  std::string Kind;
  int64_t Rev = 0;
  std::string Hash;
  bool Deleted = false;  // deleted on the server
  std::string Bare;      // hosts: the change hash without the password
};

struct VaultState {
  int64_t Revision = 0;  // highest item revision pulled
  std::string Type;      // "personal" or "shared"
  std::string Role;      // "owner", "editor" or "viewer"
  std::string DataHash;  // change hash of the vault's name and colour
  std::map<std::string, ItemState> Items;
};

// The account items (snippets).
struct AccountState {
  int64_t Revision = 0;
  std::map<std::string, ItemState> Items;
  int64_t RetryAfter = 0;  // Unix ms; the server had no account items until then
};

// Sharing trust: approved keys of other accounts, pinned vault owners and
// per-vault floors and members.
struct TrustedKey {
  std::string Email;
  std::string Fingerprint;
  int64_t ApprovedAt = 0;  // Unix ms
};
struct TrustedOwner {
  std::string UserID;
  int64_t ApprovedAt = 0;
};
struct VaultMember {
  bool Removed = false;
  int64_t ChangedAt = 0;
};
struct VaultTrust {
  int64_t KeyEpoch = 0;    // lowest member key version still accepted
  int64_t RotateFrom = 0;  // a rotation is owed until the key version passes it
  std::map<std::string, VaultMember> Members;
};
struct SharingTrust {
  std::map<std::string, TrustedKey> Keys;      // user id →
  std::map<std::string, TrustedOwner> Owners;  // vault id →
  std::map<std::string, VaultTrust> Vaults;    // vault id →
};

struct KnownHostData {
  std::string Line;
  bool Removed = false;
  int64_t ChangedAt = 0;
};

// The older per-vault owner pin, read from old files only.
struct OwnerPin {
  std::string UserID;
  std::string Fingerprint;
};

struct SyncState {
  std::string Server;
  std::string Email;
  std::string UserID;
  std::string Token;  // empty when the token is in the OS secret store
  std::string PersonalVaultID;
  int64_t VaultOrderRetryAfter = 0;  // older form; moved into PersonalKindRetryAfter on load
  std::map<std::string, int64_t> PersonalKindRetryAfter;  // kind → Unix ms
  std::map<std::string, VaultState> Vaults;
  SharingTrust Trust;
  std::map<std::string, KnownHostData> KnownHosts;
  std::map<std::string, OwnerPin> LegacyOwnerPins;  // converted on load, never written
  std::optional<AccountState> Account;
};

// Decodes the file's text and brings older contents up to date: owner pins
// become trust entries, the older vault-order retry time moves into the
// per-kind map (the later time wins), and snippet records leave the vaults
// (snippets are account items). Maps that are absent or null load empty.
// A key of the wrong type is an error naming it.
apperr::Result<SyncState> ParseState(std::string_view text);
// Two-space indented JSON with a final newline.
std::string FormatState(const SyncState& st);

// No file: signed out (nothing, no error). A file that does not read or
// decode is an error; it is left as it is.
apperr::Result<std::optional<SyncState>> LoadState(const std::string& dataDir);
apperr::Status SaveState(const std::string& dataDir, const SyncState& st);
// A missing file is not an error.
apperr::Status RemoveState(const std::string& dataDir);

struct SyncSettings {
  bool RequirePassphrase = false;
};
// A missing file means the defaults; one that does not read is logged
// ("reading sync settings") and means the defaults too.
SyncSettings LoadSettings(const std::string& dataDir, base::Logger& log);
apperr::Status SaveSettings(const std::string& dataDir, const SyncSettings& s);

// The remembered account keys, sealed with the device-keys label of the
// user id under a 32-byte device key.
struct DeviceKeys {
  e2ee::SecretBytes UserKey;
  e2ee::SecretBytes PrivateKey;
};
apperr::Status SaveDeviceKeys(const std::string& dataDir, std::string_view userId,
                              e2ee::ByteView deviceKey, const DeviceKeys& keys);
// Nothing when there is no file. A file that does not open under this key
// and user, or does not decode, is an error.
apperr::Result<std::optional<DeviceKeys>> LoadDeviceKeys(const std::string& dataDir,
                                                         std::string_view userId,
                                                         e2ee::ByteView deviceKey);
// A missing file is not an error.
apperr::Status RemoveDeviceKeys(const std::string& dataDir);

}  // namespace cloud
