// The records that travel between the sync server and the program's sync
// client: request bodies, answers, the error body and server-sent events.
// Both sides build on this one library, so a key renamed here is renamed on
// both ends at once.
//
// JSON rules: keys in the order listed; byte strings as standard base64 with
// padding; times as RFC 3339 text in UTC with fractional seconds; integers
// are 64-bit. Fields marked "omitted when empty" are left out when empty,
// zero or false; every other field is always written. On reading, unknown
// keys are ignored and null reads as absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2ee/bytes.h"
#include "e2ee/error.h"
#include "e2ee/kdf.h"

namespace wire {

using Json = nlohmann::ordered_json;
using Bytes = e2ee::Bytes;
// A wire record that does not decode is an invalid-input failure of the
// same small error type as the encryption code below it.
using e2ee::Result;
using e2ee::Status;

// The zero value (the Unix epoch) stands for "no time": it is what an
// omitted or zero time reads as, and it is written as Go's zero time
// "0001-01-01T00:00:00Z" where a key cannot be left out.
using Time = std::chrono::system_clock::time_point;
inline bool IsZero(Time t) { return t == Time{}; }

// RFC 3339 in UTC with up to nine fraction digits (trailing zeros dropped).
std::string FormatTime(Time t);
// Accepts "Z" or a numeric offset and any number of fraction digits (beyond
// nanoseconds they are cut). Years 1 to 9999.
Result<Time> ParseTime(std::string_view text);

struct Session {
  std::string Token;
  Time ExpiresAt;
};

struct Account {
  std::string ID;
  std::string Email;
  e2ee::KDFParams KDF;
  Bytes EncryptedUserKey;
  Bytes PublicKey;
  std::string Fingerprint;
  Bytes EncryptedPrivateKey;
  int64_t CredentialsVersion = 0;
  std::string PersonalVaultID;
  Time CreatedAt;
  Time PassphraseChangedAt;
  int64_t ItemsRevision = 0;
};

struct AuthResult {
  wire::Session Session;
  wire::Account Account;
};

struct Ticket {
  std::string Ticket;
  Time ExpiresAt;
  bool NewAccount = false;
  e2ee::KDFParams KDF;
  std::string ChallengeID;
  Bytes Nonce;
  Time ChallengeExpiresAt;
};

struct PassphraseChallenge {
  std::string ChallengeID;
  Bytes Nonce;
  Time ExpiresAt;
};

struct SignInRequest {
  std::string Ticket;
  std::string ChallengeID;
  Bytes Proof;  // 64-byte Ed25519 signature of the challenge nonce
  std::string Device;
};

struct Keys {
  Bytes EncryptedUserKey;
  Bytes PublicKey;  // 32 bytes
  Bytes EncryptedPrivateKey;
};

struct NewVault {
  std::string ID;
  Bytes EncryptedData;
  Bytes EncryptedKey;
};

struct RegisterRequest {
  std::string Ticket;
  Bytes AuthKey;
  Bytes AuthVerifier;  // 32-byte Ed25519 public key
  e2ee::KDFParams KDF;
  wire::Keys Keys;
  wire::NewVault PersonalVault;
  std::string Device;
};

struct VaultKeyWrap {
  std::string VaultID;
  Bytes PreviousKey;
  Bytes EncryptedKey;
};

struct AccountItemSeal {
  std::string ID;
  int64_t Revision = 0;
  Bytes Data;
};

struct ChangePassphraseRequest {
  Bytes ChangeID;  // 32 bytes
  Bytes AuthKey;
  Bytes NewAuthKey;
  Bytes AuthVerifier;
  e2ee::KDFParams KDF;
  Bytes EncryptedUserKey;
  Bytes EncryptedPrivateKey;
  std::vector<VaultKeyWrap> VaultKeys;
  std::vector<AccountItemSeal> AccountItems;
};

// Answer of a passphrase change or recovery: keys `session`, `account`.
struct SessionAndAccount {
  wire::Session Session;
  wire::Account Account;
};

struct SessionInfo {
  std::string ID;
  std::string Device;
  bool Current = false;
  Time CreatedAt;
  Time LastSeenAt;
  std::string IP;       // omitted when empty
  std::string City;     // omitted when empty
  std::string Country;  // omitted when empty
};

struct User {
  std::string ID;
  std::string Email;
  Bytes PublicKey;
  std::string Fingerprint;
};

struct Network {
  std::string Provider;     // omitted when empty
  std::string CountryCode;  // omitted when empty
  std::string Country;      // omitted when empty
};

struct Vault {
  std::string ID;
  std::string Type;  // "personal" or "shared"
  std::string Role;  // "owner", "editor" or "viewer"
  bool Pending = false;
  bool Rekey = false;
  bool RotateNeeded = false;
  Bytes EncryptedData;
  Bytes EncryptedKey;  // omitted when empty
  Bytes SealedKey;     // omitted when empty
  std::optional<User> Inviter;
  int64_t Revision = 0;
  int64_t KeyVersion = 0;
  int64_t MemberKeyVersion = 0;
  Time CreatedAt;
  Time UpdatedAt;
};

struct Member {
  std::string UserID;
  std::string Email;
  std::string Role;
  bool Pending = false;
  bool Rekey = false;
  Bytes PublicKey;
  std::string Fingerprint;
  std::string InvitedBy;  // omitted when empty
  Time CreatedAt;
};

struct Item {
  std::string ID;
  std::string Kind;
  std::string Name;  // omitted when empty
  Bytes Data;        // omitted when empty
  bool Deleted = false;
  int64_t KeyVersion = 0;  // omitted when zero
  int64_t Revision = 0;
  Time UpdatedAt;
  std::string UpdatedBy;  // omitted when empty
};

struct ItemPage {
  std::vector<Item> Items;
  int64_t Revision = 0;
  bool More = false;
};

struct Change {
  std::string ID;
  std::string Kind;
  std::string Name;      // omitted when empty
  Bytes Data;            // omitted when empty
  bool Deleted = false;  // omitted when false
  int64_t BaseRevision = 0;
};

struct PushResult {
  int64_t Revision = 0;
  std::vector<Item> Items;
};

struct AccountItem {
  std::string ID;
  std::string Kind;
  std::string Name;  // omitted when empty
  Bytes Data;        // omitted when empty
  bool Deleted = false;
  int64_t Revision = 0;
  Time UpdatedAt;
  Time ModifiedAt;  // omitted when zero
};

struct AccountItemPage {
  std::vector<AccountItem> Items;
  int64_t Revision = 0;
  bool More = false;
};

struct AccountChange {
  std::string ID;
  std::string Kind;
  std::string Name;      // omitted when empty
  Bytes Data;            // omitted when empty
  bool Deleted = false;  // omitted when false
  int64_t BaseRevision = 0;
  Time ModifiedAt;  // omitted when zero
};

struct AccountPushResult {
  int64_t Revision = 0;
  std::vector<AccountItem> Items;
};

struct RotationMember {
  std::string UserID;
  Bytes SealedKey;
};

struct RotationItem {
  std::string ID;
  Bytes Data;
};

struct RotateRequest {
  int64_t KeyVersion = 0;  // the version being replaced
  int64_t Revision = 0;
  Bytes EncryptedData;
  Bytes OwnerKey;
  std::vector<RotationMember> Members;
  std::vector<RotationItem> Items;
};

struct RotateResult {
  wire::Vault Vault;
  int64_t Revision = 0;
  std::vector<Item> Items;
};

// One server-sent event.
struct Event {
  std::string Type;
  std::string VaultID;   // omitted when empty
  int64_t Revision = 0;  // omitted when zero
  std::string Reason;    // omitted when empty
};

// --- Small request bodies and list answers ---------------------------------

struct EmailRequest {  // code requests, e-mail change request and resend
  std::string Email;
};
struct EmailCodeRequest {  // code verification, reset, e-mail change steps
  std::string Email;
  std::string Code;
};
struct TicketRequest {
  std::string Ticket;
};
struct RecoverPassphraseRequest {
  std::string UserID;
  Bytes ChangeID;
  Bytes NewAuthKey;
  std::string Device;
};
// Account deletion proves itself with either the auth key or a code; the
// other is left out.
struct DeleteAccountRequest {
  Bytes AuthKey;     // omitted when empty
  std::string Code;  // omitted when empty
};
struct NetworksRequest {
  std::vector<std::string> Addresses;
};
struct NetworksResult {
  std::map<std::string, Network> Networks;  // omitted when empty
};
struct SessionList {
  std::vector<SessionInfo> Sessions;
};
struct VaultList {
  std::vector<Vault> Vaults;
};
struct MemberList {
  std::vector<Member> Members;
};
struct UpdateVaultRequest {
  int64_t KeyVersion = 0;
  Bytes EncryptedData;
};
// Accepting an invitation and taking a new key after a rotation.
struct VaultKeyRequest {
  int64_t KeyVersion = 0;
  Bytes EncryptedKey;
};
struct AddMemberRequest {
  std::string UserID;
  std::string Role;
  int64_t KeyVersion = 0;
  Bytes SealedKey;
};
struct RoleRequest {
  std::string Role;
};
struct PushRequest {
  int64_t KeyVersion = 0;
  std::vector<Change> Changes;
};
struct AccountPushRequest {
  std::vector<AccountChange> Changes;
};

// The body of every failed request:
//   {"error":{"code","message"},"conflicts"?,"keyVersion"?}
// `conflicts` holds vault items or account items, depending on the
// endpoint, so it is kept as raw JSON; it and keyVersion are omitted when
// empty.
struct ErrorBody {
  std::string Code;
  std::string Message;
  Json Conflicts;  // null, or an array of Item or AccountItem
  int64_t KeyVersion = 0;
};

// --- Encoding and decoding ---------------------------------------------------
// Defined for every record above.

template <typename T>
Json ToJson(const T& record);
// Reads an object into record; the first field of the wrong type is an
// error that names its key.
template <typename T>
Status FromJson(const Json& j, T& record);

// Compact JSON text; bad UTF-8 in a name is replaced rather than thrown.
std::string Dump(const Json& j);

template <typename T>
std::string Encode(const T& record) {
  return Dump(ToJson(record));
}

// How deeply JSON from the other side may nest; no record nests beyond a
// handful of levels, and the JSON library recurses once per level.
inline constexpr int kMaxNesting = 64;

// Parses text (refusing deeper nesting than kMaxNesting without recursion)
// and decodes it into T.
Result<Json> ParseJson(std::string_view text);
template <typename T>
Result<T> Decode(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return j.error();
  T record{};
  if (auto st = FromJson(*j, record); !st) return st.error();
  return record;
}

// Reads an error body the way a client must: anything that does not decode
// is left empty, never an error. Conflicts are offered both ways; the list
// that does not match the endpoint stays empty.
struct DecodedError {
  ErrorBody Body;
  std::vector<Item> Conflicts;
  std::vector<AccountItem> AccountConflicts;
};
DecodedError DecodeErrorBody(std::string_view text);

template <>
Json ToJson<ErrorBody>(const ErrorBody& e);
template <>
Status FromJson<ErrorBody>(const Json& j, ErrorBody& e);

}  // namespace wire
