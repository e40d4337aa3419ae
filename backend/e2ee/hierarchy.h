// The account's key hierarchy on top of the primitives: what a device seals
// before anything goes to the sync server, and how it opens it again.
//
//   passphrase --Argon2id--> master --HKDF--> auth key, KEK, proof seed
//   KEK wraps the user key; the user key wraps the private key, vault keys
//   and account items; a vault key seals the vault's data and items.
//
// The inputs and outputs are the byte fields of the server's records; the
// sync client copies them in and out of its wire types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "e2ee/bytes.h"
#include "e2ee/error.h"
#include "e2ee/kdf.h"
#include "e2ee/keys.h"

namespace e2ee {

// The wrapped account keys: "keys" of a registration, part of the account.
struct AccountKeys {
  Bytes EncryptedUserKey;
  Bytes PublicKey;  // 32 bytes, in clear
  Bytes EncryptedPrivateKey;
};

// A new vault as sent to the server.
struct SealedVault {
  std::string ID;
  Bytes EncryptedData;
  Bytes EncryptedKey;
};

// The key fields of a vault record as the server sends it to one member.
struct WrappedVaultKey {
  std::string VaultID;
  bool Pending = false;  // invitation not yet accepted: key is in SealedKey
  bool Rekey = false;    // member must take a new key from SealedKey
  Bytes EncryptedKey;    // under this member's user key
  Bytes SealedKey;       // sender envelope from the inviter or owner
  int64_t MemberKeyVersion = 0;
};

// A held vault key re-wrapped for a new user key.
struct VaultKeyWrap {
  std::string VaultID;
  Bytes PreviousKey;  // the wrapped key as read, so stale changes are refused
  Bytes EncryptedKey;
};

// One item re-encrypted during a key rotation. Never serialised.
struct RotationPlaintext {
  std::string ID;
  std::string Kind;
  SecretBytes Data;
};

// A member that receives the new vault key in a rotation.
struct RotationRecipient {
  std::string UserID;
  Bytes PublicKey;
};

struct RotationRequest {
  struct Member {
    std::string UserID;
    Bytes SealedKey;
  };
  struct Item {
    std::string ID;
    Bytes Data;
  };
  int64_t KeyVersion = 0;  // the version being replaced
  int64_t Revision = 0;
  Bytes EncryptedData;
  Bytes OwnerKey;
  std::vector<Member> Members;
  std::vector<Item> Items;
};

struct Rotation {
  RotationRequest Request;
  SecretBytes VaultKey;  // the new key, version = epoch + 1
};

struct NewVaultResult {
  SealedVault Vault;
  SecretBytes VaultKey;
};

struct PassphraseChange;

// The account's opened keys, held while the account is unlocked.
struct Unlocked {
  SecretBytes UserKey;
  KeyPair Pair;

  // A fresh vault key, the data sealed at version 1 and the key wrapped
  // under the user key at version 1.
  Result<NewVaultResult> NewVault(std::string_view vaultId, ByteView data) const;
  // The vault key under the user key with the vault-key label of version.
  Result<Bytes> WrapVaultKey(std::string_view vaultId, int64_t version, ByteView vaultKey) const;
  // The vault key this member holds: from SealedKey (pending or rekey) with
  // the sender's public key, else from EncryptedKey; label of
  // MemberKeyVersion.
  Result<SecretBytes> VaultKey(const WrappedVaultKey& vault, ByteView senderPublic) const;
  // The vault key sealed from this account's pair to a recipient.
  Result<Bytes> SealVaultKeyFor(ByteView recipientPublic, int64_t version, std::string_view vaultId,
                                ByteView vaultKey) const;

  Result<Bytes> SealAccountItem(std::string_view userId, std::string_view itemId,
                                std::string_view kind, ByteView plaintext) const;
  Result<SecretBytes> OpenAccountItem(std::string_view userId, std::string_view itemId,
                                      std::string_view kind, ByteView data) const;

  // A new vault key for version epoch + 1, with the data, the owner's copy,
  // each member's sealed copy and each item sealed under it.
  Result<Rotation> PrepareRotation(std::string_view vaultId, int64_t epoch, int64_t revision,
                                   ByteView data, const std::vector<RotationRecipient>& members,
                                   const std::vector<RotationPlaintext>& items) const;

  // A passphrase change: a new user key under the new passphrase's KEK; the
  // key pair stays.
  Result<PassphraseChange> Rewrap(std::string_view oldPassphrase, const KDFParams& oldKDF,
                                  std::string_view newPassphrase, const KDFParams& newKDF) const;
};

struct PassphraseChange {
  Bytes ChangeID;  // 32 random bytes naming this change
  SecretBytes AuthKey;     // of the old passphrase
  SecretBytes NewAuthKey;  // of the new one
  PublicKeyBytes AuthVerifier{};
  KDFParams KDF;
  Bytes EncryptedUserKey;
  Bytes EncryptedPrivateKey;
  Unlocked Next;  // the new user key and the same pair
};

struct Registration {
  SecretBytes AuthKey;
  PublicKeyBytes AuthVerifier{};  // Ed25519 public key of the proof seed
  KDFParams KDF;
  AccountKeys Keys;
  SealedVault PersonalVault;
  Unlocked Account;
};

// Fixed messages signed to publish the proof key.
inline constexpr std::string_view kRegisterMessage = "shellwick/register";
inline constexpr std::string_view kPassphraseChangeMessage = "shellwick/passphrase-change";

// Everything a new account sends, from the passphrase and the personal
// vault's plaintext data.
Result<Registration> PrepareRegistration(std::string_view passphrase, ByteView personalVaultData,
                                         const KDFParams& kdf);

// The 64-byte sign-in proof over the server's challenge nonce.
Result<Bytes> PassphraseProof(std::string_view passphrase, ByteView nonce, const KDFParams& kdf);

// Opens the account keys; a wrong passphrase shows as the decryption
// failure of the user key.
Result<Unlocked> Unlock(const KDFParams& kdf, const AccountKeys& keys, std::string_view passphrase);

// Re-wraps a held vault key for a new user key. The key may have been
// wrapped at an older version than the vault reports, so versions are tried
// downwards from MemberKeyVersion, at most 256 of them.
Result<VaultKeyWrap> RewrapHeldVaultKey(const Unlocked& oldKeys, const Unlocked& newKeys,
                                        const WrappedVaultKey& vault);
inline constexpr int kMaxRewrapVersions = 256;

Result<Bytes> SealVaultData(ByteView vaultKey, std::string_view vaultId, int64_t keyVersion,
                            ByteView plaintext);
// keyVersion is the vault's data version, not the member's key version.
Result<SecretBytes> OpenVaultData(ByteView vaultKey, std::string_view vaultId, int64_t keyVersion,
                                  ByteView encryptedData);

Result<Bytes> SealItem(ByteView vaultKey, std::string_view vaultId, int64_t keyVersion,
                       std::string_view itemId, std::string_view kind, ByteView plaintext);
// Uses the item's own key version, id and kind: an item moved to another
// vault, id, kind or version does not open.
Result<SecretBytes> OpenItem(ByteView vaultKey, std::string_view vaultId, int64_t keyVersion,
                             std::string_view itemId, std::string_view kind, ByteView data);

}  // namespace e2ee
