/*
 * Stores the sync state, the sync settings and the sealed device keys as files in the data
 * directory. State text goes through ParseState, which decodes it field by field into a SyncState
 * and then converts older fields; FormatState turns the struct back into JSON. Decode and ToJson
 * are overload sets, one per record type, and ReadMap and MapJson apply them to each map entry, so
 * a new field needs a line on both sides. Device keys are sealed with a device key and bound to a
 * user id, and loading needs the same pair.
 */
#include "cloud/sync_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/json.h"
#include "base/log.h"
#include "base/write_atomic.h"
#include "e2ee/envelope.h"
#include "e2ee/keys.h"
#include "secretstore/e2ee_errors.h"

namespace cloud {

namespace {

using base::Json;

std::string PathIn(const std::string& dir, const char* file) { return dir + "/" + file; }

// A file that is already gone counts as removed, so the call can be repeated.
apperr::Status RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return apperr::Error::Plain("remove " + path + ": " + std::strerror(errno));
}

// --- Decoding -------------------------------------------------------------------
// A field of the wrong type stops the whole decode; the message names the
// field by its path ("vaults.v1.items.i2.rev").

struct BadField {
  // Thrown by value from any depth of the decoders and turned into an error result in ParseState.
  std::string text;
};

// Makes a missing key and an explicit null look the same to every reader. The pointer is borrowed
// from obj.
const Json* Field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// The Read overloads leave out untouched when the field is absent, so the struct's default stands.
// The at argument is a prefix that already ends in a dot, or is empty at the top level:
// "vaults.v1." and "role" give "vaults.v1.role".
void Read(const Json& obj, const char* key, const std::string& at, std::string& out) {
  if (const Json* v = Field(obj, key)) {
    if (!v->is_string()) throw BadField{at + key + " is not text"};
    out = v->get<std::string>();
  }
}

void Read(const Json& obj, const char* key, const std::string& at, int64_t& out) {
  if (const Json* v = Field(obj, key)) {
    auto n = base::WholeNumber(*v);
    if (!n) throw BadField{at + key + " is not a whole number"};
    out = *n;
  }
}

void Read(const Json& obj, const char* key, const std::string& at, bool& out) {
  if (const Json* v = Field(obj, key)) {
    if (!v->is_boolean()) throw BadField{at + key + " is not true or false"};
    out = v->get<bool>();
  }
}

void ExpectObject(const Json& v, const std::string& at) {
  if (!v.is_object()) throw BadField{at + " is not an object"};
}

void Decode(const Json& j, const std::string& at, ItemState& s) {
  ExpectObject(j, at);
  Read(j, "kind", at + ".", s.Kind);
  Read(j, "rev", at + ".", s.Rev);
  Read(j, "hash", at + ".", s.Hash);
  Read(j, "deleted", at + ".", s.Deleted);
  Read(j, "bare", at + ".", s.Bare);
}

// Lets ReadMap fill a map of plain numbers, such as personalKindRetryAfter, with the same code as
// a map of records.
void Decode(const Json& j, const std::string& at, int64_t& n) {
  auto v = base::WholeNumber(j);
  if (!v) throw BadField{at + " is not a whole number"};
  n = *v;
}

template <typename T>
void ReadMap(const Json& obj, const char* key, const std::string& at,
             std::map<std::string, T>& out);

// Calls ReadMap for its items, which calls Decode again one level down; this mutual use is why
// ReadMap is declared above.
void Decode(const Json& j, const std::string& at, VaultState& s) {
  ExpectObject(j, at);
  Read(j, "revision", at + ".", s.Revision);
  Read(j, "type", at + ".", s.Type);
  Read(j, "role", at + ".", s.Role);
  Read(j, "dataHash", at + ".", s.DataHash);
  ReadMap(j, "items", at + ".", s.Items);
}

void Decode(const Json& j, const std::string& at, AccountState& s) {
  ExpectObject(j, at);
  Read(j, "revision", at + ".", s.Revision);
  ReadMap(j, "items", at + ".", s.Items);
  Read(j, "retryAfter", at + ".", s.RetryAfter);
}

void Decode(const Json& j, const std::string& at, TrustedKey& k) {
  ExpectObject(j, at);
  Read(j, "email", at + ".", k.Email);
  Read(j, "fingerprint", at + ".", k.Fingerprint);
  Read(j, "approvedAt", at + ".", k.ApprovedAt);
}

void Decode(const Json& j, const std::string& at, TrustedOwner& o) {
  ExpectObject(j, at);
  Read(j, "userId", at + ".", o.UserID);
  Read(j, "approvedAt", at + ".", o.ApprovedAt);
}

void Decode(const Json& j, const std::string& at, VaultMember& m) {
  ExpectObject(j, at);
  Read(j, "removed", at + ".", m.Removed);
  Read(j, "changedAt", at + ".", m.ChangedAt);
}

void Decode(const Json& j, const std::string& at, VaultTrust& t) {
  ExpectObject(j, at);
  Read(j, "keyEpoch", at + ".", t.KeyEpoch);
  Read(j, "rotateFrom", at + ".", t.RotateFrom);
  ReadMap(j, "members", at + ".", t.Members);
}

// The value type of each map picks the Decode overload: TrustedKey for keys, TrustedOwner for
// owners, VaultTrust for vaults.
void Decode(const Json& j, const std::string& at, SharingTrust& t) {
  ExpectObject(j, at);
  ReadMap(j, "keys", at + ".", t.Keys);
  ReadMap(j, "owners", at + ".", t.Owners);
  ReadMap(j, "vaults", at + ".", t.Vaults);
}

void Decode(const Json& j, const std::string& at, KnownHostData& k) {
  ExpectObject(j, at);
  Read(j, "line", at + ".", k.Line);
  Read(j, "removed", at + ".", k.Removed);
  Read(j, "changedAt", at + ".", k.ChangedAt);
}

// Read only: there is no matching ToJson, because Convert moves these pins into the sharing trust.
void Decode(const Json& j, const std::string& at, OwnerPin& p) {
  ExpectObject(j, at);
  Read(j, "userId", at + ".", p.UserID);
  Read(j, "fingerprint", at + ".", p.Fingerprint);
}

template <typename T>
void ReadMap(const Json& obj, const char* key, const std::string& at,
             std::map<std::string, T>& out) {
  // This definition has to stay below every Decode overload: an overload declared later would not
  // be found when the template calls it.
  const Json* v = Field(obj, key);
  if (!v) return;  // an older file without the map: it loads empty
  ExpectObject(*v, at + key);
  // out[k] creates the entry before it is decoded, so a throw leaves a half-filled map, which
  // ParseState discards with the rest. A null map counts as absent, but a null entry in a map of
  // records fails as not an object.
  for (const auto& [k, item] : v->items()) Decode(item, at + key + "." + k, out[k]);
}

// Brings an older file's contents into the current form.
void Convert(SyncState& st) {
  // A pin on vault v1 with user u7 and fingerprint F becomes Owners[v1] = {u7, 0} and Keys[u7] =
  // {"", F, 0}. A key already recorded for u7 is kept, and a pin without a user id is skipped.
  for (const auto& [vaultId, pin] : st.LegacyOwnerPins) {
    if (pin.UserID.empty()) continue;
    st.Trust.Owners[vaultId] = TrustedOwner{pin.UserID, 0};
    if (!pin.Fingerprint.empty() && !st.Trust.Keys.contains(pin.UserID))
      st.Trust.Keys[pin.UserID] = TrustedKey{"", pin.Fingerprint, 0};
  }
  st.LegacyOwnerPins.clear();

  if (st.VaultOrderRetryAfter > 0) {
    // The later time wins: an old value of 500 against a "vault_order" entry of 300 leaves 500,
    // and against 700 leaves 700.
    auto [it, added] = st.PersonalKindRetryAfter.try_emplace("vault_order", st.VaultOrderRetryAfter);
    if (!added) it->second = std::max(it->second, st.VaultOrderRetryAfter);
  }
  // Left set, it would be written out by FormatState and merged in again at the next load.
  st.VaultOrderRetryAfter = 0;

  // Snippets are account items; a vault record of one is left from before.
  for (auto& [id, vault] : st.Vaults)
    std::erase_if(vault.Items, [](const auto& e) { return e.second.Kind == "snippet"; });
}

// --- Encoding -------------------------------------------------------------------

template <typename T>
Json MapJson(const std::map<std::string, T>& m);

// Fields that go through SetIfNotEmpty may be missing from the file. Read accepts that by leaving
// the struct's default in place, so such a field must have its empty value as default.
Json ToJson(const ItemState& s) {
  Json j;
  j["kind"] = s.Kind;
  j["rev"] = s.Rev;
  j["hash"] = s.Hash;
  base::SetIfNotEmpty(j, "deleted", s.Deleted);
  base::SetIfNotEmpty(j, "bare", s.Bare);
  return j;
}

// Counterpart of the number Decode, so that MapJson also works for maps of plain numbers.
Json ToJson(int64_t n) { return n; }

Json ToJson(const VaultState& s) {
  Json j;
  j["revision"] = s.Revision;
  j["type"] = s.Type;
  j["role"] = s.Role;
  j["dataHash"] = s.DataHash;
  j["items"] = MapJson(s.Items);
  return j;
}

Json ToJson(const AccountState& s) {
  Json j;
  j["revision"] = s.Revision;
  j["items"] = MapJson(s.Items);
  base::SetIfNotEmpty(j, "retryAfter", s.RetryAfter);
  return j;
}

Json ToJson(const TrustedKey& k) {
  Json j = Json::object();
  base::SetIfNotEmpty(j, "email", k.Email);
  j["fingerprint"] = k.Fingerprint;
  j["approvedAt"] = k.ApprovedAt;
  return j;
}

Json ToJson(const TrustedOwner& o) {
  Json j;
  j["userId"] = o.UserID;
  j["approvedAt"] = o.ApprovedAt;
  return j;
}

Json ToJson(const VaultMember& m) {
  Json j = Json::object();
  base::SetIfNotEmpty(j, "removed", m.Removed);
  j["changedAt"] = m.ChangedAt;
  return j;
}

Json ToJson(const VaultTrust& t) {
  // Starts as an object rather than null: a trust record with nothing set must be written as {},
  // since a null map entry would be refused by ExpectObject on the next load.
  Json j = Json::object();
  base::SetIfNotEmpty(j, "keyEpoch", t.KeyEpoch);
  base::SetIfNotEmpty(j, "rotateFrom", t.RotateFrom);
  if (!t.Members.empty()) j["members"] = MapJson(t.Members);
  return j;
}

Json ToJson(const SharingTrust& t) {
  Json j = Json::object();
  if (!t.Keys.empty()) j["keys"] = MapJson(t.Keys);
  if (!t.Owners.empty()) j["owners"] = MapJson(t.Owners);
  if (!t.Vaults.empty()) j["vaults"] = MapJson(t.Vaults);
  return j;
}

Json ToJson(const KnownHostData& k) {
  Json j;
  j["line"] = k.Line;
  base::SetIfNotEmpty(j, "removed", k.Removed);
  base::SetIfNotEmpty(j, "changedAt", k.ChangedAt);
  return j;
}

// std::map iterates in key order, so the file's map keys come out sorted.
template <typename T>
Json MapJson(const std::map<std::string, T>& m) {
  // An empty map comes out as {} and not as null. As with ReadMap, the ToJson overloads have to be
  // declared above this template.
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = ToJson(v);
  return j;
}

}  // namespace

// Gives either a complete state or an error, never a partly decoded one. Bad JSON returns the
// parser's error; a field of the wrong type returns kInvalidArgument with the field's path in the
// detail. Keys not read here are ignored, and so are gone after the next save.
apperr::Result<SyncState> ParseState(std::string_view text) {
  auto parsed = base::Parse(text);
  if (!parsed) return parsed.error();
  const Json& j = *parsed;
  SyncState st;
  try {
    ExpectObject(j, "cloud.json");
    Read(j, "server", "", st.Server);
    Read(j, "email", "", st.Email);
    Read(j, "userId", "", st.UserID);
    Read(j, "token", "", st.Token);
    Read(j, "personalVaultId", "", st.PersonalVaultID);
    Read(j, "vaultOrderRetryAfter", "", st.VaultOrderRetryAfter);
    ReadMap(j, "personalKindRetryAfter", "", st.PersonalKindRetryAfter);
    ReadMap(j, "vaults", "", st.Vaults);
    if (const Json* t = Field(j, "sharingTrust")) Decode(*t, "sharingTrust", st.Trust);
    ReadMap(j, "knownHosts", "", st.KnownHosts);
    ReadMap(j, "ownerPins", "", st.LegacyOwnerPins);
    // The account is created only when the file has one, so "no account section" survives a load
    // and save as an empty optional.
    if (const Json* a = Field(j, "account")) Decode(*a, "account", st.Account.emplace());
  } catch (const BadField& bad) {
    return apperr::Error::New(apperr::kInvalidArgument, "The sync state file is damaged.")
        .WithDetail(kStateFile + std::string(": ") + bad.text);
  }
  // Runs after all fields are read, because it merges old fields into new ones and must not depend
  // on which was decoded first.
  Convert(st);
  return st;
}

std::string FormatState(const SyncState& st) {
  Json j;
  j["server"] = st.Server;
  j["email"] = st.Email;
  j["userId"] = st.UserID;
  j["token"] = st.Token;
  j["personalVaultId"] = st.PersonalVaultID;
  base::SetIfNotEmpty(j, "vaultOrderRetryAfter", st.VaultOrderRetryAfter);
  if (!st.PersonalKindRetryAfter.empty())
    j["personalKindRetryAfter"] = MapJson(st.PersonalKindRetryAfter);
  j["vaults"] = MapJson(st.Vaults);
  j["sharingTrust"] = ToJson(st.Trust);
  if (!st.KnownHosts.empty()) j["knownHosts"] = MapJson(st.KnownHosts);
  if (st.Account) j["account"] = ToJson(*st.Account);
  // The replace handler writes a substitute character for invalid UTF-8. With the default handler
  // dump would throw, and one bad string would stop the whole save.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Three outcomes: an error when the file cannot be read or decoded, an empty optional when there
// is no file, else the state. Callers can thus tell a first start from a damaged file.
apperr::Result<std::optional<SyncState>> LoadState(const std::string& dataDir) {
  std::string text;
  auto found = base::ReadWholeFile(PathIn(dataDir, kStateFile), text);
  if (!found) return found.error();
  if (!*found) return std::optional<SyncState>();
  auto st = ParseState(text);
  if (!st) return st.error();
  return std::optional<SyncState>(std::move(*st));
}

apperr::Status SaveState(const std::string& dataDir, const SyncState& st) {
  return base::WriteAtomic(PathIn(dataDir, kStateFile), FormatState(st));
}

apperr::Status RemoveState(const std::string& dataDir) {
  return RemoveFile(PathIn(dataDir, kStateFile));
}

// Returns no error to the caller. A missing file gives the defaults silently; an unreadable or
// malformed one gives them with a warning.
SyncSettings LoadSettings(const std::string& dataDir, base::Logger& log) {
  SyncSettings s;
  std::string text;
  auto found = base::ReadWholeFile(PathIn(dataDir, kSettingsFile), text);
  if (found && !*found) return s;
  // A read error is put into the same result type as a parse error, so both reach the one warning
  // below.
  auto parsed = found ? base::Parse(text) : apperr::Result<Json>(found.error());
  if (parsed && parsed->is_object()) {
    const Json* v = Field(*parsed, "requirePassphrase");
    if (!v || v->is_boolean()) {
      // A missing or null field reads as false.
      s.RequirePassphrase = v && v->get<bool>();
      return s;
    }
  }
  log.Warn("reading sync settings",
           {{"error", parsed ? std::string("requirePassphrase is not true or false")
                             : parsed.error().Text()}});
  return SyncSettings{};
}

apperr::Status SaveSettings(const std::string& dataDir, const SyncSettings& s) {
  Json j;
  j["requirePassphrase"] = s.RequirePassphrase;
  return base::WriteAtomic(PathIn(dataDir, kSettingsFile), j.dump(2) + "\n");
}

apperr::Status SaveDeviceKeys(const std::string& dataDir, std::string_view userId,
                              e2ee::ByteView deviceKey, const DeviceKeys& keys) {
  // The plaintext is built by hand in wiping buffers, so no copy of the keys
  // is left in freed memory.
  std::string userKey = e2ee::Base64Encode(keys.UserKey);
  std::string privateKey = e2ee::Base64Encode(keys.PrivateKey);
  e2ee::SecretBytes plain;
  // The fixed text around the two values is 12 + 16 + 2 = 30 characters, so 32 spare bytes hold it
  // and the buffer does not grow while the keys are copied in. Longer field names need a larger
  // reserve.
  plain.reserve(userKey.size() + privateKey.size() + 32);
  auto put = [&](std::string_view s) { plain.insert(plain.end(), s.begin(), s.end()); };
  // Base64 text has no character that JSON must escape, so the values can go between the quotes as
  // they are.
  put("{\"userKey\":\"");
  put(userKey);
  put("\",\"privateKey\":\"");
  put(privateKey);
  put("\"}");
  // Wiped before sealing, so the early return on a failed Seal cannot skip it.
  e2ee::Wipe(userKey.data(), userKey.size());
  e2ee::Wipe(privateKey.data(), privateKey.size());
  auto sealed = e2ee::Seal(deviceKey, plain, e2ee::DeviceContext(userId));
  if (!sealed) return secretstore::FromE2ee(sealed.error());
  return base::WriteAtomic(PathIn(dataDir, kDeviceKeysFile), e2ee::AsText(*sealed));
}

// Needs the deviceKey and userId that were given to SaveDeviceKeys. No file gives an empty
// optional, while a file that does not open or lacks either key gives an error.
apperr::Result<std::optional<DeviceKeys>> LoadDeviceKeys(const std::string& dataDir,
                                                         std::string_view userId,
                                                         e2ee::ByteView deviceKey) {
  std::string sealed;
  auto found = base::ReadWholeFile(PathIn(dataDir, kDeviceKeysFile), sealed);
  if (!found) return found.error();
  if (!*found) return std::optional<DeviceKeys>();
  auto plain = e2ee::Open(deviceKey, e2ee::AsBytes(sealed), e2ee::DeviceContext(userId));
  if (!plain) return secretstore::FromE2ee(plain.error());
  auto parsed = base::Parse(e2ee::AsText(*plain));
  if (!parsed) return parsed.error();
  // Decodes one key field. A top level that is not an object is reported like a missing field,
  // under the field's name.
  auto bytes = [&](const char* key) -> apperr::Result<e2ee::SecretBytes> {
    const Json* v = parsed->is_object() ? Field(*parsed, key) : nullptr;
    if (!v || !v->is_string())
      return apperr::Error::Plain(std::string("device keys: ") + key + " is missing");
    auto b = e2ee::Base64Decode(v->get_ref<const std::string&>());
    if (!b) return secretstore::FromE2ee(b.error());
    // The decoded bytes are copied into a secret buffer first, and then the ordinary buffer is
    // wiped.
    e2ee::SecretBytes out = e2ee::ToSecret(*b);
    e2ee::Wipe(b->data(), b->size());
    return out;
  };
  auto userKey = bytes("userKey");
  if (!userKey) return userKey.error();
  auto privateKey = bytes("privateKey");
  if (!privateKey) return privateKey.error();
  return std::optional<DeviceKeys>(DeviceKeys{std::move(*userKey), std::move(*privateKey)});
}

apperr::Status RemoveDeviceKeys(const std::string& dataDir) {
  return RemoveFile(PathIn(dataDir, kDeviceKeysFile));
}

}  // namespace cloud
