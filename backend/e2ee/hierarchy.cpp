/*
 * Builds and opens the layers of envelopes that lie between a passphrase and the contents of a
 * vault. PrepareRegistration creates the layers, Unlock walks them back to an Unlocked value, and
 * that value then wraps vault keys, seals account items and prepares rotations and passphrase
 * changes. Vault data and items go through free functions that take the vault key itself. Sealing
 * and opening must build the same label from the same ids and versions, or the envelope does not
 * open. Apart from the version search in RewrapHeldVaultKey, the first failing step ends a method
 * and its error is returned unchanged.
 */
#include "e2ee/hierarchy.h"

#include <algorithm>
#include <limits>

#include "e2ee/envelope.h"

namespace e2ee {

namespace {

// Unwraps a Result into a local or returns its error from the caller.
#define E2EE_TRY(var, expr)                          \
  auto var##_r = (expr);                             \
  if (!var##_r) return std::move(var##_r).error();  \
  auto var = std::move(var##_r).value()

Bytes toBytes(const PublicKeyBytes& k) { return Bytes(k.begin(), k.end()); }

}  // namespace

Result<Bytes> SealVaultData(ByteView vaultKey, std::string_view vaultId, int64_t keyVersion,
                            ByteView plaintext) {
  // The label carries the vault id and the key version, so data sealed at version 4 does not open
  // as version 5, even with the right key.
  return Seal(vaultKey, plaintext, VaultDataContext(vaultId, keyVersion));
}

Result<SecretBytes> OpenVaultData(ByteView vaultKey, std::string_view vaultId, int64_t keyVersion,
                                  ByteView encryptedData) {
  return Open(vaultKey, encryptedData, VaultDataContext(vaultId, keyVersion));
}

Result<Bytes> SealItem(ByteView vaultKey, std::string_view vaultId, int64_t keyVersion,
                       std::string_view itemId, std::string_view kind, ByteView plaintext) {
  return Seal(vaultKey, plaintext, ItemContext(vaultId, keyVersion, itemId, kind));
}

Result<SecretBytes> OpenItem(ByteView vaultKey, std::string_view vaultId, int64_t keyVersion,
                             std::string_view itemId, std::string_view kind, ByteView data) {
  return Open(vaultKey, data, ItemContext(vaultId, keyVersion, itemId, kind));
}

// The result opens only with the version given here. VaultKey takes that version from
// MemberKeyVersion, while RewrapHeldVaultKey may have to search for it.
Result<Bytes> Unlocked::WrapVaultKey(std::string_view vaultId, int64_t version,
                                     ByteView vaultKey) const {
  return Seal(UserKey, vaultKey, VaultKeyContext(vaultId, version));
}

Result<NewVaultResult> Unlocked::NewVault(std::string_view vaultId, ByteView data) const {
  NewVaultResult r;
  r.VaultKey = NewKey();
  r.Vault.ID = std::string(vaultId);
  // Versions start at 1, which is also the lowest one RewrapHeldVaultKey tries.
  E2EE_TRY(encData, SealVaultData(r.VaultKey, vaultId, 1, data));
  E2EE_TRY(encKey, WrapVaultKey(vaultId, 1, r.VaultKey));
  r.Vault.EncryptedData = std::move(encData);
  r.Vault.EncryptedKey = std::move(encKey);
  return r;
}

Result<SecretBytes> Unlocked::VaultKey(const WrappedVaultKey& vault, ByteView senderPublic) const {
  // One label serves both forms of the key, because WrapVaultKey and SealVaultKeyFor build it from
  // the same id and version.
  std::string label = VaultKeyContext(vault.VaultID, vault.MemberKeyVersion);
  // SealedKey wins here even if EncryptedKey is filled too. senderPublic is checked only on this
  // path, so for an ordinary record it may be empty.
  if (vault.Pending || vault.Rekey) {
    E2EE_TRY(sender, PublicKey(senderPublic));
    return OpenFrom(sender, Pair, vault.SealedKey, label);
  }
  return Open(UserKey, vault.EncryptedKey, label);
}

Result<Bytes> Unlocked::SealVaultKeyFor(ByteView recipientPublic, int64_t version,
                                        std::string_view vaultId, ByteView vaultKey) const {
  E2EE_TRY(recipient, PublicKey(recipientPublic));
  return SealFor(recipient, Pair, vaultKey, VaultKeyContext(vaultId, version));
}

Result<Bytes> Unlocked::SealAccountItem(std::string_view userId, std::string_view itemId,
                                        std::string_view kind, ByteView plaintext) const {
  // Account items hang directly off the user key and their label has no key version. A new user
  // key from Rewrap therefore cannot open them until they are sealed again.
  return Seal(UserKey, plaintext, AccountItemContext(userId, itemId, kind));
}

Result<SecretBytes> Unlocked::OpenAccountItem(std::string_view userId, std::string_view itemId,
                                              std::string_view kind, ByteView data) const {
  return Open(UserKey, data, AccountItemContext(userId, itemId, kind));
}

Result<Rotation> Unlocked::PrepareRotation(std::string_view vaultId, int64_t epoch,
                                           int64_t revision, ByteView data,
                                           const std::vector<RotationRecipient>& members,
                                           const std::vector<RotationPlaintext>& items) const {
  // The largest epoch is refused because epoch + 1 would overflow a signed integer, which is
  // undefined. Revision 0 is accepted.
  if (epoch <= 0 || epoch == std::numeric_limits<int64_t>::max() || revision < 0)
    return Invalid("client: invalid rotation epoch or revision");
  Rotation r;
  r.VaultKey = NewKey();
  // For epoch 4 the labels below say version 5, while KeyVersion in the request stays 4.
  const int64_t next = epoch + 1;
  RotationRequest& req = r.Request;
  req.KeyVersion = epoch;
  req.Revision = revision;
  E2EE_TRY(encData, SealVaultData(r.VaultKey, vaultId, next, data));
  E2EE_TRY(ownerKey, WrapVaultKey(vaultId, next, r.VaultKey));
  req.EncryptedData = std::move(encData);
  req.OwnerKey = std::move(ownerKey);
  for (const auto& m : members) {
    // A single member key of the wrong length fails the whole rotation, so a request that leaves a
    // member out is not returned.
    E2EE_TRY(sealed, SealVaultKeyFor(m.PublicKey, next, vaultId, r.VaultKey));
    req.Members.push_back({m.UserID, std::move(sealed)});
  }
  for (const auto& it : items) {
    // The kind enters the label but not the request, so it must be the same kind a reader later
    // passes to OpenItem.
    E2EE_TRY(sealed, SealItem(r.VaultKey, vaultId, next, it.ID, it.Kind, it.Data));
    req.Items.push_back({it.ID, std::move(sealed)});
  }
  return r;
}

Result<Registration> PrepareRegistration(std::string_view passphrase, ByteView personalVaultData,
                                         const KDFParams& kdf) {
  E2EE_TRY(derived, DeriveKeys(passphrase, kdf));
  Registration reg;
  reg.Account.UserKey = NewKey();
  reg.Account.Pair = NewKeyPair();
  E2EE_TRY(encUserKey, Seal(derived.KEK, reg.Account.UserKey, kUserKeyLabel));
  E2EE_TRY(encPrivate, Seal(reg.Account.UserKey, reg.Account.Pair.Private, kPrivateKeyLabel));
  E2EE_TRY(vault, reg.Account.NewVault(NewID(), personalVaultData));
  // Signing a fixed message is the way to get the public key of the proof seed; the signature
  // itself is dropped. PassphraseProof derives the same seed later, so its signatures verify
  // against this key.
  E2EE_TRY(proof, SignChallenge(derived.ProofSeed, AsBytes(kRegisterMessage)));
  reg.AuthKey = std::move(derived.AuthKey);
  reg.AuthVerifier = proof.Public;
  reg.KDF = kdf;
  reg.Keys.EncryptedUserKey = std::move(encUserKey);
  reg.Keys.PublicKey = toBytes(reg.Account.Pair.Public);
  reg.Keys.EncryptedPrivateKey = std::move(encPrivate);
  reg.PersonalVault = std::move(vault.Vault);
  return reg;
}

Result<Bytes> PassphraseProof(std::string_view passphrase, ByteView nonce, const KDFParams& kdf) {
  E2EE_TRY(derived, DeriveKeys(passphrase, kdf));
  // An empty nonce is refused here, after the full cost of the derivation has been paid.
  E2EE_TRY(sig, SignChallenge(derived.ProofSeed, nonce));
  return Bytes(sig.Signature.begin(), sig.Signature.end());
}

Result<Unlocked> Unlock(const KDFParams& kdf, const AccountKeys& keys,
                        std::string_view passphrase) {
  E2EE_TRY(derived, DeriveKeys(passphrase, kdf));
  E2EE_TRY(userKey, Open(derived.KEK, keys.EncryptedUserKey, kUserKeyLabel));
  E2EE_TRY(privateKey, Open(userKey, keys.EncryptedPrivateKey, kPrivateKeyLabel));
  E2EE_TRY(pair, KeyPairFromPrivate(privateKey));
  // The public key is stored in clear, so it is compared with the one recomputed from the opened
  // private key. A stored key of the wrong length fails here as well.
  if (!ConstantTimeEqual(pair.Public, keys.PublicKey))
    return Invalid("client: the account's public key doesn't match its private key");
  Unlocked u;
  u.UserKey = std::move(userKey);
  u.Pair = std::move(pair);
  return u;
}

Result<PassphraseChange> Unlocked::Rewrap(std::string_view oldPassphrase, const KDFParams& oldKDF,
                                          std::string_view newPassphrase,
                                          const KDFParams& newKDF) const {
  // The old passphrase contributes only its auth key; no stored envelope is opened with it here.
  E2EE_TRY(oldKeys, DeriveKeys(oldPassphrase, oldKDF));
  E2EE_TRY(newKeys, DeriveKeys(newPassphrase, newKDF));
  PassphraseChange c;
  // Vault keys wrapped under the old user key do not open with this one. Each needs
  // RewrapHeldVaultKey, with this object as oldKeys and Next as newKeys.
  c.Next.UserKey = NewKey();
  // Keeping the pair means that vault keys already sealed to this account's public key still open
  // after the change.
  c.Next.Pair = Pair;
  E2EE_TRY(encUserKey, Seal(newKeys.KEK, c.Next.UserKey, kUserKeyLabel));
  E2EE_TRY(encPrivate, Seal(c.Next.UserKey, Pair.Private, kPrivateKeyLabel));
  SecretBytes changeId = NewKey();
  E2EE_TRY(proof, SignChallenge(newKeys.ProofSeed, AsBytes(kPassphraseChangeMessage)));
  c.ChangeID = ToBytes(changeId);
  c.AuthKey = std::move(oldKeys.AuthKey);
  c.NewAuthKey = std::move(newKeys.AuthKey);
  c.AuthVerifier = proof.Public;
  c.KDF = newKDF;
  c.EncryptedUserKey = std::move(encUserKey);
  c.EncryptedPrivateKey = std::move(encPrivate);
  return c;
}

Result<VaultKeyWrap> RewrapHeldVaultKey(const Unlocked& oldKeys, const Unlocked& newKeys,
                                        const WrappedVaultKey& vault) {
  if (vault.EncryptedKey.empty()) return Invalid("client: this vault has no wrapped key");
  // A reported version below 1 is raised to 1, so the loop runs at least once and last holds a
  // real error if it fails.
  int64_t version = std::max<int64_t>(vault.MemberKeyVersion, 1);
  Error last;
  // From version 3 the tries are 3, 2, 1; from 300 they run down to 45, which makes 256.
  for (int tries = 0; tries < kMaxRewrapVersions && version >= 1; ++tries, --version) {
    auto key = Open(oldKeys.UserKey, vault.EncryptedKey, VaultKeyContext(vault.VaultID, version));
    if (!key) {
      last = std::move(key).error();
      continue;
    }
    // The new wrap uses the version that opened, not the reported one, so the label's version does
    // not change.
    E2EE_TRY(wrapped, newKeys.WrapVaultKey(vault.VaultID, version, *key));
    return VaultKeyWrap{vault.VaultID, vault.EncryptedKey, std::move(wrapped)};
  }
  return last;
}

}  // namespace e2ee
