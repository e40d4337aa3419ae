// Names both ends of the sync protocol agree on: error codes, event types,
// sign-out reasons, roles, vault types and item kinds.
#pragma once

#include <string_view>

namespace wire {

// Error codes of the error body.
namespace code {
// The text crosses the wire, not the constant's name: a constant can be renamed freely, but
// changing its string breaks the match with the other end. The reader accepts any string as a
// code, so callers need a branch for values not listed here.
inline constexpr std::string_view kInvalidRequest = "invalid_request";
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kForbidden = "forbidden";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kRateLimited = "rate_limited";
inline constexpr std::string_view kInternal = "internal";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kItemLimit = "item_limit";
inline constexpr std::string_view kVaultFull = "vault_full";
inline constexpr std::string_view kVaultLimit = "vault_limit";
inline constexpr std::string_view kCodeExpired = "code_expired";
inline constexpr std::string_view kInviteLimit = "invite_limit";
inline constexpr std::string_view kMemberLimit = "member_limit";
inline constexpr std::string_view kSnippetsFull = "snippets_full";
inline constexpr std::string_view kLookupLimited = "lookup_limited";
inline constexpr std::string_view kStaleRotation = "stale_rotation";
inline constexpr std::string_view kAccountNotFound = "account_not_found";
inline constexpr std::string_view kTooManyAttempts = "too_many_attempts";
inline constexpr std::string_view kCredentialsConflict = "credentials_conflict";
inline constexpr std::string_view kEmailTaken = "email_taken";
inline constexpr std::string_view kNewAccount = "new_account";
inline constexpr std::string_view kInvalidCode = "invalid_code";
inline constexpr std::string_view kNoProofKey = "no_proof_key";
inline constexpr std::string_view kInvalidChange = "invalid_change";
inline constexpr std::string_view kInvalidTicket = "invalid_ticket";
inline constexpr std::string_view kChallengeExpired = "challenge_expired";
inline constexpr std::string_view kInvalidPassphrase = "invalid_passphrase";
// Same text as reason::kCredentialsChanged. This one arrives as the code inside an error body, the
// other as the reason of an event, so the text alone does not say which is meant.
inline constexpr std::string_view kCredentialsChanged = "credentials_changed";
// The error body's keyVersion is written whenever it is nonzero, whatever the code is; no code
// forces it to be present.
inline constexpr std::string_view kStaleKey = "stale_key";
inline constexpr std::string_view kConflict = "conflict";
}  // namespace code

// Event types of the event stream.
namespace event {
// Event leaves out an empty vaultId, reason and a zero revision, so a hello with nothing else set
// is just {"type":"hello"}.
inline constexpr std::string_view kHello = "hello";
inline constexpr std::string_view kItemsChanged = "items.changed";
// Ends with the whole text of kItemsChanged, so event types must be compared in full; a suffix or
// substring test would take one for the other.
inline constexpr std::string_view kAccountItemsChanged = "account.items.changed";
inline constexpr std::string_view kVaultChanged = "vault.changed";
inline constexpr std::string_view kVaultRevoked = "vault.revoked";
inline constexpr std::string_view kSessionRevoked = "session.revoked";
}  // namespace event

// Reasons carried by vault.revoked and session.revoked.
namespace reason {
// Both revoked events draw on this one list, so each text has to stay unique across it.
inline constexpr std::string_view kRemoved = "removed";
inline constexpr std::string_view kLeft = "left";
inline constexpr std::string_view kDeleted = "deleted";
inline constexpr std::string_view kCredentialsChanged = "credentials_changed";
inline constexpr std::string_view kEmailChanged = "email_changed";
inline constexpr std::string_view kSignedOut = "signed_out";
inline constexpr std::string_view kRevokedSession = "revoked";
inline constexpr std::string_view kAccountDeleted = "account_deleted";
}  // namespace reason

namespace role {
// Roles are plain text without rank. Comparing them with < sorts by letter, editor before owner
// before viewer, which says nothing about rights.
inline constexpr std::string_view kOwner = "owner";
inline constexpr std::string_view kEditor = "editor";
inline constexpr std::string_view kViewer = "viewer";
}  // namespace role

namespace vault_type {
inline constexpr std::string_view kPersonal = "personal";
inline constexpr std::string_view kShared = "shared";
}  // namespace vault_type

// Item kinds. Vault items of any vault; the personal vault also holds the
// device-wide kinds; account items are snippets.
namespace kind {
// Items and changes write their kind even when they are deleted, so a receiver can sort a deletion
// by kind without its data.
inline constexpr std::string_view kFolder = "folder";
inline constexpr std::string_view kHost = "host";
inline constexpr std::string_view kKey = "key";
inline constexpr std::string_view kIdentity = "identity";
inline constexpr std::string_view kKnownHost = "known_host";
inline constexpr std::string_view kSharingKeys = "sharing_keys";
inline constexpr std::string_view kLastConnected = "last_connected";
inline constexpr std::string_view kVaultOrder = "vault_order";
inline constexpr std::string_view kSnippet = "snippet";
}  // namespace kind

}  // namespace wire
