// The keys of every wire record, once each and in wire order. The JSON
// writer and reader in records.cpp walk the same list, so the two directions
// cannot drift apart. Private to the wire library.
#pragma once

#include "wire/records.h"

namespace wire {

// Whether a key is written when its value is empty (0, false, "", []).
enum Omit { kAlways, kOmitEmpty };

// Each record lists its keys once, in wire order; the writer and the reader
// below walk the same list, so the two directions cannot drift apart.
template <typename F> void Visit(F& f, Session& r) {
  // f is a Writer or a Reader, and the field's type picks the overload that handles the key.
  // Leaving out the third argument means kAlways. Records are taken by non-const reference because
  // the Reader assigns through it.
  f("token", r.Token);
  f("expiresAt", r.ExpiresAt);
}
template <typename F> void Visit(F& f, Account& r) {
  f("id", r.ID);
  f("email", r.Email);
  f("kdf", r.KDF);
  f("encryptedUserKey", r.EncryptedUserKey);
  f("publicKey", r.PublicKey);
  f("fingerprint", r.Fingerprint);
  f("encryptedPrivateKey", r.EncryptedPrivateKey);
  f("credentialsVersion", r.CredentialsVersion);
  f("personalVaultId", r.PersonalVaultID);
  f("createdAt", r.CreatedAt);
  f("passphraseChangedAt", r.PassphraseChangedAt);
  f("itemsRevision", r.ItemsRevision);
}
// Nested records go back through ToJson and FromJson, so each side is an object of its own. A
// fault inside one is reported under the outer key.
template <typename F> void Visit(F& f, AuthResult& r) {
  f("session", r.Session);
  f("account", r.Account);
}
// Uses the same two keys as AuthResult, so the JSON does not show which of the two it is; the
// caller must ask for the right type.
template <typename F> void Visit(F& f, SessionAndAccount& r) {
  f("session", r.Session);
  f("account", r.Account);
}
// Nothing here may be omitted, so a ticket without a challenge still carries the challenge keys,
// with empty values.
template <typename F> void Visit(F& f, Ticket& r) {
  f("ticket", r.Ticket);
  f("expiresAt", r.ExpiresAt);
  f("newAccount", r.NewAccount);
  f("kdf", r.KDF);
  f("challengeId", r.ChallengeID);
  f("nonce", r.Nonce);
  f("challengeExpiresAt", r.ChallengeExpiresAt);
}
template <typename F> void Visit(F& f, PassphraseChallenge& r) {
  f("challengeId", r.ChallengeID);
  f("nonce", r.Nonce);
  f("expiresAt", r.ExpiresAt);
}
// kAlways binds the writer only. The reader accepts a missing key and leaves the field as it was,
// so a body without proof decodes without error and the code using the request has to check for
// it.
template <typename F> void Visit(F& f, SignInRequest& r) {
  f("ticket", r.Ticket);
  f("challengeId", r.ChallengeID);
  f("proof", r.Proof);
  f("device", r.Device);
}
template <typename F> void Visit(F& f, Keys& r) {
  f("encryptedUserKey", r.EncryptedUserKey);
  f("publicKey", r.PublicKey);
  f("encryptedPrivateKey", r.EncryptedPrivateKey);
}
template <typename F> void Visit(F& f, NewVault& r) {
  f("id", r.ID);
  f("encryptedData", r.EncryptedData);
  f("encryptedKey", r.EncryptedKey);
}
template <typename F> void Visit(F& f, RegisterRequest& r) {
  f("ticket", r.Ticket);
  f("authKey", r.AuthKey);
  f("authVerifier", r.AuthVerifier);
  f("kdf", r.KDF);
  f("keys", r.Keys);
  f("personalVault", r.PersonalVault);
  f("device", r.Device);
}
template <typename F> void Visit(F& f, VaultKeyWrap& r) {
  f("vaultId", r.VaultID);
  f("previousKey", r.PreviousKey);
  f("encryptedKey", r.EncryptedKey);
}
template <typename F> void Visit(F& f, AccountItemSeal& r) {
  f("id", r.ID);
  f("revision", r.Revision);
  f("data", r.Data);
}
// Empty lists go out as [] and not as a missing key, so "no vault keys" is stated outright. On
// reading, a missing list and an empty one look the same in a fresh record.
template <typename F> void Visit(F& f, ChangePassphraseRequest& r) {
  f("changeId", r.ChangeID);
  f("authKey", r.AuthKey);
  f("newAuthKey", r.NewAuthKey);
  f("authVerifier", r.AuthVerifier);
  f("kdf", r.KDF);
  f("encryptedUserKey", r.EncryptedUserKey);
  f("encryptedPrivateKey", r.EncryptedPrivateKey);
  f("vaultKeys", r.VaultKeys);
  f("accountItems", r.AccountItems);
}
// The last three keys are dropped when empty. A reader then keeps the field's default, so unknown
// and empty cannot be told apart.
template <typename F> void Visit(F& f, SessionInfo& r) {
  f("id", r.ID);
  f("device", r.Device);
  f("current", r.Current);
  f("createdAt", r.CreatedAt);
  f("lastSeenAt", r.LastSeenAt);
  f("ip", r.IP, kOmitEmpty);
  f("city", r.City, kOmitEmpty);
  f("country", r.Country, kOmitEmpty);
}
template <typename F> void Visit(F& f, User& r) {
  f("id", r.ID);
  f("email", r.Email);
  f("publicKey", r.PublicKey);
  f("fingerprint", r.Fingerprint);
}
template <typename F> void Visit(F& f, Network& r) {
  f("provider", r.Provider, kOmitEmpty);
  f("countryCode", r.CountryCode, kOmitEmpty);
  f("country", r.Country, kOmitEmpty);
}
// Only the two key fields carry kOmitEmpty. The inviter needs no flag, since the writer skips an
// absent optional user by itself; false flags and zero versions are still written.
template <typename F> void Visit(F& f, Vault& r) {
  f("id", r.ID);
  f("type", r.Type);
  f("role", r.Role);
  f("pending", r.Pending);
  f("rekey", r.Rekey);
  f("rotateNeeded", r.RotateNeeded);
  f("encryptedData", r.EncryptedData);
  f("encryptedKey", r.EncryptedKey, kOmitEmpty);
  f("sealedKey", r.SealedKey, kOmitEmpty);
  f("inviter", r.Inviter);
  f("revision", r.Revision);
  f("keyVersion", r.KeyVersion);
  f("memberKeyVersion", r.MemberKeyVersion);
  f("createdAt", r.CreatedAt);
  f("updatedAt", r.UpdatedAt);
}
template <typename F> void Visit(F& f, Member& r) {
  f("userId", r.UserID);
  f("email", r.Email);
  f("role", r.Role);
  f("pending", r.Pending);
  f("rekey", r.Rekey);
  f("publicKey", r.PublicKey);
  f("fingerprint", r.Fingerprint);
  f("invitedBy", r.InvitedBy, kOmitEmpty);
  f("createdAt", r.CreatedAt);
}
// deleted is written even when false, while name, data, keyVersion and updatedBy vanish when
// empty. A deleted item without them is id, kind, deleted, revision and updatedAt.
template <typename F> void Visit(F& f, Item& r) {
  f("id", r.ID);
  f("kind", r.Kind);
  f("name", r.Name, kOmitEmpty);
  f("data", r.Data, kOmitEmpty);
  f("deleted", r.Deleted);
  f("keyVersion", r.KeyVersion, kOmitEmpty);
  f("revision", r.Revision);
  f("updatedAt", r.UpdatedAt);
  f("updatedBy", r.UpdatedBy, kOmitEmpty);
}
template <typename F> void Visit(F& f, ItemPage& r) {
  f("items", r.Items);
  f("revision", r.Revision);
  f("more", r.More);
}
// Unlike Item, a change drops deleted when it is false, so a missing key means an ordinary edit.
// baseRevision is kept even at 0, so a change made against no earlier revision says so.
template <typename F> void Visit(F& f, Change& r) {
  f("id", r.ID);
  f("kind", r.Kind);
  f("name", r.Name, kOmitEmpty);
  f("data", r.Data, kOmitEmpty);
  f("deleted", r.Deleted, kOmitEmpty);
  f("baseRevision", r.BaseRevision);
}
template <typename F> void Visit(F& f, PushResult& r) {
  f("revision", r.Revision);
  f("items", r.Items);
}
// Differs from Item in having no keyVersion or updatedBy and in adding modifiedAt, which is left
// out when unset. Reading one as the other raises no error for the extra or missing keys.
template <typename F> void Visit(F& f, AccountItem& r) {
  f("id", r.ID);
  f("kind", r.Kind);
  f("name", r.Name, kOmitEmpty);
  f("data", r.Data, kOmitEmpty);
  f("deleted", r.Deleted);
  f("revision", r.Revision);
  f("updatedAt", r.UpdatedAt);
  f("modifiedAt", r.ModifiedAt, kOmitEmpty);
}
template <typename F> void Visit(F& f, AccountItemPage& r) {
  f("items", r.Items);
  f("revision", r.Revision);
  f("more", r.More);
}
template <typename F> void Visit(F& f, AccountChange& r) {
  f("id", r.ID);
  f("kind", r.Kind);
  f("name", r.Name, kOmitEmpty);
  f("data", r.Data, kOmitEmpty);
  f("deleted", r.Deleted, kOmitEmpty);
  f("baseRevision", r.BaseRevision);
  f("modifiedAt", r.ModifiedAt, kOmitEmpty);
}
template <typename F> void Visit(F& f, AccountPushResult& r) {
  f("revision", r.Revision);
  f("items", r.Items);
}
template <typename F> void Visit(F& f, RotationMember& r) {
  f("userId", r.UserID);
  f("sealedKey", r.SealedKey);
}
template <typename F> void Visit(F& f, RotationItem& r) {
  f("id", r.ID);
  f("data", r.Data);
}
// keyVersion and revision are written even at 0, so the receiver can always compare them with its
// own state.
template <typename F> void Visit(F& f, RotateRequest& r) {
  f("keyVersion", r.KeyVersion);
  f("revision", r.Revision);
  f("encryptedData", r.EncryptedData);
  f("ownerKey", r.OwnerKey);
  f("members", r.Members);
  f("items", r.Items);
}
template <typename F> void Visit(F& f, RotateResult& r) {
  f("vault", r.Vault);
  f("revision", r.Revision);
  f("items", r.Items);
}
// A revision of 0 is omitted and reads back as 0 in a fresh record, so 0 cannot serve as a real
// revision here distinct from "none".
template <typename F> void Visit(F& f, Event& r) {
  f("type", r.Type);
  f("vaultId", r.VaultID, kOmitEmpty);
  f("revision", r.Revision, kOmitEmpty);
  f("reason", r.Reason, kOmitEmpty);
}
template <typename F> void Visit(F& f, EmailRequest& r) { f("email", r.Email); }
template <typename F> void Visit(F& f, EmailCodeRequest& r) {
  f("email", r.Email);
  f("code", r.Code);
}
template <typename F> void Visit(F& f, TicketRequest& r) { f("ticket", r.Ticket); }
template <typename F> void Visit(F& f, RecoverPassphraseRequest& r) {
  f("userId", r.UserID);
  f("changeId", r.ChangeID);
  f("newAuthKey", r.NewAuthKey);
  f("device", r.Device);
}
// Either key may be missing. With both empty the body is {}, which still decodes without error, so
// whoever handles the request must check that one of them is there.
template <typename F> void Visit(F& f, DeleteAccountRequest& r) {
  f("authKey", r.AuthKey, kOmitEmpty);
  f("code", r.Code, kOmitEmpty);
}
template <typename F> void Visit(F& f, NetworksRequest& r) { f("addresses", r.Addresses); }
// The map is keyed by address and dropped when empty, so an answer with no networks is {}.
template <typename F> void Visit(F& f, NetworksResult& r) {
  f("networks", r.Networks, kOmitEmpty);
}
template <typename F> void Visit(F& f, SessionList& r) { f("sessions", r.Sessions); }
template <typename F> void Visit(F& f, VaultList& r) { f("vaults", r.Vaults); }
template <typename F> void Visit(F& f, MemberList& r) { f("members", r.Members); }
template <typename F> void Visit(F& f, UpdateVaultRequest& r) {
  f("keyVersion", r.KeyVersion);
  f("encryptedData", r.EncryptedData);
}
template <typename F> void Visit(F& f, VaultKeyRequest& r) {
  f("keyVersion", r.KeyVersion);
  f("encryptedKey", r.EncryptedKey);
}
template <typename F> void Visit(F& f, AddMemberRequest& r) {
  f("userId", r.UserID);
  f("role", r.Role);
  f("keyVersion", r.KeyVersion);
  f("sealedKey", r.SealedKey);
}
// The role is read as any string; comparing it with the names in wire::role is left to the caller.
template <typename F> void Visit(F& f, RoleRequest& r) { f("role", r.Role); }
template <typename F> void Visit(F& f, PushRequest& r) {
  f("keyVersion", r.KeyVersion);
  f("changes", r.Changes);
}
// Even a single list is wrapped in an object, as FromJson refuses anything else: {"changes":[]}
// decodes, a bare [] does not.
template <typename F> void Visit(F& f, AccountPushRequest& r) { f("changes", r.Changes); }

}  // namespace wire
