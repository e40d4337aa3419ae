// Vaults, their members and items. Who may do what:
//
//   action                         owner   editor  viewer  pending  none
//   list, read the vault           yes     yes     yes     yes      404
//   items, members                 yes     yes     yes     403      404
//   push, edit the vault data      yes     yes     403     403      404
//   accept (pending) / rekey       409/yes 409/yes 409/yes yes/403  404
//   invite, role, rotate, delete   yes*    403     403     403      404
//   remove a member                others  self    self    self     404
//   (* not on the personal vault)
#include <algorithm>
#include <set>

#include "e2ee/keys.h"
#include "server/handlers.h"

namespace server {
namespace {

// Answers the requests on vaults, their members and their items, all within the transaction of the
// Call. Most handlers load the caller's Membership first, then check role, body and key version,
// then write, queue events and reply with the state read back. Two counters tie them together: the
// key version, raised only by RotateVault, rejects data prepared under an old key, and the
// revision, raised once per item written, orders items for ListItems and detects conflicts in
// PushItems. Several checks come after writes have begun, so the transaction must not be committed
// when a handler returns an error.
struct Membership {
  std::string vaultType, ownerId, role;
  bool pending = false;
  // keyVersion is the vault's current key; memberKeyVersion is the version of the key copy stored
  // for this member, which AcceptVault and RekeyVault compare against.
  int64_t keyVersion = 0, revision = 0, memberKeyVersion = 0;
  bool isOwner() const { return role == wire::role::kOwner && !pending; }
};

ApiError notFound() { return Fail(404, wire::code::kNotFound, "This vault does not exist."); }
ApiError forbidden(std::string message = "You do not have permission to change this vault.") {
  return Fail(403, wire::code::kForbidden, std::move(message));
}
// The reply carries the version the server expects, so the client can tell which key it has to
// fetch.
ApiError staleKey(int64_t keyVersion) {
  ApiError e = Fail(412, wire::code::kStaleKey, "The vault's key has changed. Try again.");
  e.keyVersion = keyVersion;
  return e;
}

// The caller's membership of the vault in the path; 404 for anyone else,
// so a stranger cannot even learn that the vault exists.
Result<Membership> membership(Call& c, const std::string& accountId) {
  // The join gives no row both for an unknown vault and for a caller who is not a member, which
  // makes the two cases look the same. The column order must match the indexes read below.
  auto rows = c.tx.Query(
      "SELECT v.type, v.owner_id, m.role, m.pending, v.key_version, v.revision, m.member_key_version "
      "FROM vaults v JOIN members m ON m.vault_id = v.id WHERE v.id = $1 AND m.account_id = $2",
      {c.params[0], accountId});
  if (!rows) return std::move(rows).error();
  if (rows->empty()) return notFound();
  const Row& r = rows->front();
  return Membership{r.Text(0), r.Text(1), r.Text(2), r.Int(3) != 0, r.Int(4), r.Int(5), r.Int(6)};
}

// Events to every member of a vault, or only to those who hold it.
Status tellMembers(Call& c, const std::string& vaultId, std::string_view type, int64_t revision,
                   bool includePending) {
  // Callers pass includePending for vault changes but not for item changes, because an invited
  // account may see the vault but not its items.
  auto rows = c.tx.Query("SELECT account_id, pending FROM members WHERE vault_id = $1", {vaultId});
  if (!rows) return std::move(rows).error();
  for (const Row& r : *rows)
    if (includePending || r.Int(1) == 0) c.Event(r.Text(0), type, vaultId, revision);
  return {};
}

// Reads the columns by position, in the order of kItemCols.
wire::Item item(const Row& r) {
  wire::Item it;
  it.ID = r.Text(0);
  it.Kind = r.Text(1);
  it.Name = r.Text(2);
  it.Data = r.Blob(3);
  it.Deleted = r.Int(4) != 0;
  it.KeyVersion = r.Int(5);
  it.Revision = r.Int(6);
  it.UpdatedAt = FromNs(r.Int(7));
  it.UpdatedBy = r.Text(8);
  return it;
}
// Changing the order here means changing item() too, and PushItems, which reads the revision
// directly as column 6.
constexpr const char* kItemCols =
    "id, kind, name, data, deleted, key_version, revision, updated_at, updated_by";

// Owner is left out on purpose of both callers, AddMember and SetMemberRole: neither can make a
// second owner.
bool validRole(const std::string& r) { return r == wire::role::kEditor || r == wire::role::kViewer; }

// Four kinds are allowed in any vault; the other four only in a personal one, so a push of them to
// a shared vault is refused.
bool knownKind(const std::string& kind, bool personal) {
  using namespace wire::kind;
  if (kind == kFolder || kind == kHost || kind == kKey || kind == kIdentity) return true;
  return personal && (kind == kKnownHost || kind == kSharingKeys || kind == kLastConnected ||
                      kind == kVaultOrder);
}

// Called after the writes in the same transaction, so the reply already shows them.
Reply vaultReply(Call& c, const std::string& vaultId) {
  auto v = VaultView(c.tx, vaultId, c.accountId);
  if (!v) return std::move(v).error();
  return wire::ToJson(*v);
}

}  // namespace

Reply ListVaults(Call& c) {
  // Ordered by when the account was added to each vault, with the identifier to settle ties.
  // Pending rows are not filtered out, so open invitations are listed too.
  auto rows = c.tx.Query("SELECT vault_id FROM members WHERE account_id = $1 ORDER BY created_at, vault_id",
                         {c.accountId});
  if (!rows) return std::move(rows).error();
  wire::VaultList out;
  for (const Row& r : *rows) {
    auto v = VaultView(c.tx, r.Text(0), c.accountId);
    if (!v) return std::move(v).error();  // a partial list would wipe vaults: fail whole
    out.Vaults.push_back(std::move(v).value());
  }
  return wire::ToJson(out);
}

// Makes no membership() call of its own; an error from VaultView, which is given the caller's
// account, becomes the reply.
Reply GetVault(Call& c) { return vaultReply(c, c.params[0]); }

Reply CreateVault(Call& c) {
  auto body = Body<wire::NewVault>(c);
  if (!body) return std::move(body).error();
  if (!ValidID(body->ID)) return BadRequest("The vault identifier is not valid.");
  if (body->EncryptedData.empty() || body->EncryptedKey.empty() ||
      int64_t(body->EncryptedData.size()) > c.limits.itemBytes || body->EncryptedKey.size() > 4096)
    return BadRequest("The vault is not complete.");
  // Looks across all accounts, since the client picks the identifier. Without this check a
  // duplicate would surface as a storage error instead of a 409.
  auto taken = c.tx.Query("SELECT 1 FROM vaults WHERE id = $1", {body->ID});
  if (!taken) return std::move(taken).error();
  if (!taken->empty()) return Fail(409, wire::code::kConflict, "This vault identifier is taken.");
  auto owned = c.tx.Query("SELECT COUNT(*) FROM vaults WHERE owner_id = $1", {c.accountId});
  if (!owned) return std::move(owned).error();
  // Compared before the insert, hence >=: with a limit of 10, the tenth vault is accepted at a
  // count of 9 and the eleventh refused at 10.
  if (owned->front().Int(0) >= c.limits.ownedVaults)
    return Fail(422, wire::code::kVaultLimit, "You have reached the limit for vaults.");
  // A new vault starts at key version 1 and revision 0, so its first item gets revision 1 and a
  // base revision of 0 can mean "no stored item".
  auto v = c.tx.Exec(
      "INSERT INTO vaults (id, type, owner_id, enc_data, key_version, revision, rotate_needed, "
      "created_at, updated_at) VALUES ($1, 'shared', $2, $3, 1, 0, 0, $4, $4)",
      {body->ID, c.accountId, body->EncryptedData, c.nowNs()});
  if (!v) return std::move(v).error();
  // The owner's row must exist as well as owner_id, because membership() finds callers through
  // members alone. It starts with enc_key set and no sealed_key: there is nothing to accept.
  auto m = c.tx.Exec(
      "INSERT INTO members (vault_id, account_id, role, pending, rekey, enc_key, sealed_key, "
      "member_key_version, invited_by, created_at) VALUES ($1, $2, 'owner', 0, 0, $3, NULL, 1, '', $4)",
      {body->ID, c.accountId, body->EncryptedKey, c.nowNs()});
  if (!m) return std::move(m).error();
  c.Event(c.accountId, wire::event::kVaultChanged, body->ID);
  return vaultReply(c, body->ID);
}

Reply UpdateVault(Call& c) {
  auto m = membership(c, c.accountId);
  if (!m) return std::move(m).error();
  if (m->pending || m->role == wire::role::kViewer) return forbidden();
  auto body = Body<wire::UpdateVaultRequest>(c);
  if (!body) return std::move(body).error();
  // Data encrypted under a replaced key would be unreadable to members who hold the new one, so it
  // is refused before anything is written.
  if (body->KeyVersion != m->keyVersion) return staleKey(m->keyVersion);
  if (body->EncryptedData.empty() || int64_t(body->EncryptedData.size()) > c.limits.itemBytes)
    return BadRequest("The vault data is missing or too large.");
  // The revision stays as it is: it counts item writes only, and raising it here would make a
  // running rotation fail for no item change.
  auto u = c.tx.Exec("UPDATE vaults SET enc_data = $1, updated_at = $2 WHERE id = $3",
                     {body->EncryptedData, c.nowNs(), c.params[0]});
  if (!u) return std::move(u).error();
  if (auto st = tellMembers(c, c.params[0], wire::event::kVaultChanged, 0, true); !st) return st.error();
  return vaultReply(c, c.params[0]);
}

Reply DeleteVault(Call& c) {
  auto m = membership(c, c.accountId);
  if (!m) return std::move(m).error();
  if (!m->isOwner() || m->vaultType == wire::vault_type::kPersonal)
    return forbidden("Only the owner can delete this vault.");
  const std::string& vid = c.params[0];
  // The members are read and their events queued before the deletes, since afterwards nobody would
  // be left to tell.
  auto rows = c.tx.Query("SELECT account_id, pending FROM members WHERE vault_id = $1", {vid});
  if (!rows) return std::move(rows).error();
  for (const Row& r : *rows) {
    // An invited account never held the vault, so it is told to refresh its list and not that
    // access was revoked.
    if (r.Int(1)) c.Event(r.Text(0), wire::event::kVaultChanged, vid);
    else c.Event(r.Text(0), wire::event::kVaultRevoked, vid, 0, wire::reason::kDeleted);
  }
  // Dependent rows go before the vault itself. They are deleted by hand because the SQLite
  // connection does not enforce foreign keys or cascade.
  for (const char* sql : {"DELETE FROM items WHERE vault_id = $1", "DELETE FROM members WHERE vault_id = $1",
                          "DELETE FROM vaults WHERE id = $1"})
    if (auto d = c.tx.Exec(sql, {vid}); !d) return std::move(d).error();
  return wire::Json();
}

Reply AcceptVault(Call& c) {
  auto m = membership(c, c.accountId);
  if (!m) return std::move(m).error();
  if (!m->pending) return Fail(409, wire::code::kConflict, "This invitation was already accepted.");
  auto body = Body<wire::VaultKeyRequest>(c);
  if (!body) return std::move(body).error();
  // Guards against a rotation between reading the invitation and accepting it. If the invitation
  // was sealed for version 3 and the owner has since moved to 4, a request with 3 gets a 412
  // carrying 4.
  if (body->KeyVersion != m->memberKeyVersion) return staleKey(m->memberKeyVersion);
  if (body->EncryptedKey.empty() || body->EncryptedKey.size() > 4096)
    return BadRequest("The vault key is missing.");
  // Acceptance swaps the key copies: the client's enc_key replaces the sealed_key it was invited
  // with, and the member is no longer pending.
  auto u = c.tx.Exec(
      "UPDATE members SET pending = 0, rekey = 0, enc_key = $1, sealed_key = NULL "
      "WHERE vault_id = $2 AND account_id = $3",
      {body->EncryptedKey, c.params[0], c.accountId});
  if (!u) return std::move(u).error();
  c.Event(m->ownerId, wire::event::kVaultChanged, c.params[0]);
  c.Event(c.accountId, wire::event::kVaultChanged, c.params[0]);
  return vaultReply(c, c.params[0]);
}

Reply RekeyVault(Call& c) {
  auto m = membership(c, c.accountId);
  if (!m) return std::move(m).error();
  if (m->pending) return forbidden("Accept the invitation first.");
  auto body = Body<wire::VaultKeyRequest>(c);
  if (!body) return std::move(body).error();
  // The rekey flag itself is not tested, so repeating the request with the current version just
  // stores the key again.
  if (body->KeyVersion != m->memberKeyVersion) return staleKey(m->memberKeyVersion);
  if (body->EncryptedKey.empty() || body->EncryptedKey.size() > 4096)
    return BadRequest("The vault key is missing.");
  auto u = c.tx.Exec(
      "UPDATE members SET rekey = 0, enc_key = $1, sealed_key = NULL WHERE vault_id = $2 AND account_id = $3",
      {body->EncryptedKey, c.params[0], c.accountId});
  if (!u) return std::move(u).error();
  // Only the caller's own account is told, as nothing changed for the other members.
  c.Event(c.accountId, wire::event::kVaultChanged, c.params[0]);
  return vaultReply(c, c.params[0]);
}

// A new vault key: all members, invitations and live items must match what
// the owner prepared against, else 409 "conflict" and the owner starts over.
Reply RotateVault(Call& c) {
  auto m = membership(c, c.accountId);
  if (!m) return std::move(m).error();
  if (!m->isOwner() || m->vaultType == wire::vault_type::kPersonal)
    return forbidden("Only the owner can change this vault's key.");
  auto body = Body<wire::RotateRequest>(c);
  if (!body) return std::move(body).error();
  const auto& r = *body;
  if (r.KeyVersion != m->keyVersion) return staleKey(m->keyVersion);
  if (r.EncryptedData.empty() || r.OwnerKey.empty() ||
      int64_t(r.EncryptedData.size()) > c.limits.itemBytes)
    return BadRequest("The new vault key is not complete.");
  const std::string& vid = c.params[0];
  auto conflict = [] {
    return Fail(409, wire::code::kConflict, "The vault changed while its key was being replaced. Try again.");
  };
  // Each pushed item raises the revision, so this catches edits to items that the set comparison
  // below, which sees identifiers only, would miss.
  if (r.Revision != m->revision) return conflict();

  // The owner is left out because the new key for the owner comes separately, in OwnerKey.
  auto members = c.tx.Query("SELECT account_id FROM members WHERE vault_id = $1 AND account_id <> $2",
                            {vid, c.accountId});
  if (!members) return std::move(members).error();
  std::set<std::string> want, got;
  for (const Row& row : *members) want.insert(row.Text(0));
  for (const auto& rm : r.Members)
    if (rm.SealedKey.empty() || !got.insert(rm.UserID).second) return conflict();
  // The sets must be equal in both directions. With members a and b, a request for a alone would
  // lock b out, and one for a, b and c names someone who is not there; both are conflicts.
  // Duplicates were refused above.
  if (want != got) return conflict();

  // Tombstones hold no data to encrypt again, so they are not expected in the request and keep
  // their old key version.
  auto live = c.tx.Query("SELECT id FROM items WHERE vault_id = $1 AND deleted = 0", {vid});
  if (!live) return std::move(live).error();
  std::set<std::string> liveIds, sent;
  for (const Row& row : *live) liveIds.insert(row.Text(0));
  for (const auto& ri : r.Items) {
    if (ri.Data.empty() || int64_t(ri.Data.size()) > c.limits.itemBytes || !sent.insert(ri.ID).second)
      return conflict();
  }
  if (liveIds != sent) return conflict();

  // The key version rises by one, the revision by one per item. From key version 3 and revision 40
  // with two items, the items get 41 and 42 and the vault ends at version 4, revision 42.
  int64_t newVersion = m->keyVersion + 1, revision = m->revision;
  auto u = c.tx.Exec(
      "UPDATE vaults SET key_version = $1, enc_data = $2, rotate_needed = 0, updated_at = $3 WHERE id = $4",
      {newVersion, r.EncryptedData, c.nowNs(), vid});
  if (!u) return std::move(u).error();
  // The owner supplied the new key, so this row takes it directly and needs no sealed copy or
  // rekey.
  auto o = c.tx.Exec(
      "UPDATE members SET enc_key = $1, member_key_version = $2, sealed_key = NULL, rekey = 0 "
      "WHERE vault_id = $3 AND account_id = $4",
      {r.OwnerKey, newVersion, vid, c.accountId});
  if (!o) return std::move(o).error();
  // Members take the new key from the sealed copy; invitations stay
  // invitations, now for the new key.
  for (const auto& rm : r.Members) {
    // An accepted member is flagged to rekey and keeps the old enc_key until RekeyVault replaces
    // it. A pending one is not flagged, since AcceptVault will take the new sealed key anyway.
    auto mu = c.tx.Exec(
        "UPDATE members SET sealed_key = $1, member_key_version = $2, "
        "rekey = CASE WHEN pending = 0 THEN 1 ELSE 0 END WHERE vault_id = $3 AND account_id = $4",
        {rm.SealedKey, newVersion, vid, rm.UserID});
    if (!mu) return std::move(mu).error();
  }
  wire::RotateResult out;
  for (const auto& ri : r.Items) {
    auto iu = c.tx.Exec(
        "UPDATE items SET data = $1, key_version = $2, revision = $3, updated_at = $4, updated_by = $5 "
        "WHERE vault_id = $6 AND id = $7",
        {ri.Data, newVersion, ++revision, c.nowNs(), c.accountId, vid, ri.ID});
    if (!iu) return std::move(iu).error();
    // Read back because the request holds only the identifier and data, while the reply needs the
    // whole item. The row must exist: its identifier matched the live set in this same
    // transaction.
    auto row = c.tx.Query(std::string("SELECT ") + kItemCols + " FROM items WHERE vault_id = $1 AND id = $2",
                          {vid, ri.ID});
    if (!row) return std::move(row).error();
    out.Items.push_back(item(row->front()));
  }
  // Stored once, after the loop, so that the vault's revision equals that of the last item
  // written.
  auto rv = c.tx.Exec("UPDATE vaults SET revision = $1 WHERE id = $2", {revision, vid});
  if (!rv) return std::move(rv).error();
  auto view = VaultView(c.tx, vid, c.accountId);
  if (!view) return std::move(view).error();
  out.Vault = std::move(view).value();
  out.Revision = revision;
  if (auto st = tellMembers(c, vid, wire::event::kVaultChanged, 0, true); !st) return st.error();
  // A vault without items needs no item event; the vault event above already announces the new
  // key.
  if (!r.Items.empty())
    if (auto st = tellMembers(c, vid, wire::event::kItemsChanged, revision, false); !st) return st.error();
  return wire::ToJson(out);
}

Reply ListMembers(Call& c) {
  auto m = membership(c, c.accountId);
  if (!m) return std::move(m).error();
  if (m->pending) return forbidden("Accept the invitation first.");
  // Invited accounts are listed as well, marked by pending. The join leaves out a member without
  // an account row.
  auto rows = c.tx.Query(
      "SELECT m.account_id, a.email, m.role, m.pending, m.rekey, a.public_key, m.invited_by, m.created_at "
      "FROM members m JOIN accounts a ON a.id = m.account_id WHERE m.vault_id = $1 "
      "ORDER BY m.created_at, m.account_id",
      {c.params[0]});
  if (!rows) return std::move(rows).error();
  wire::MemberList out;
  for (const Row& r : *rows) {
    wire::Member mb;
    mb.UserID = r.Text(0);
    mb.Email = r.Text(1);
    mb.Role = r.Text(2);
    mb.Pending = r.Int(3) != 0;
    mb.Rekey = r.Int(4) != 0;
    mb.PublicKey = r.Blob(5);
    // Computed from the stored key for each reply, so it cannot disagree with the public key
    // beside it.
    mb.Fingerprint = e2ee::Fingerprint(mb.PublicKey);
    mb.InvitedBy = r.Text(6);
    mb.CreatedAt = FromNs(r.Int(7));
    out.Members.push_back(std::move(mb));
  }
  return wire::ToJson(out);
}

Reply AddMember(Call& c) {
  auto m = membership(c, c.accountId);
  if (!m) return std::move(m).error();
  if (!m->isOwner() || m->vaultType == wire::vault_type::kPersonal)
    return forbidden("Only the owner can share this vault.");
  auto body = Body<wire::AddMemberRequest>(c);
  if (!body) return std::move(body).error();
  if (!validRole(body->Role)) return BadRequest("A member is an editor or a viewer.");
  if (body->SealedKey.empty() || body->SealedKey.size() > 4096)
    return BadRequest("The vault key for the new member is missing.");
  const std::string& vid = c.params[0];
  auto exists = c.tx.Query("SELECT 1 FROM accounts WHERE id = $1", {body->UserID});
  if (!exists) return std::move(exists).error();
  if (exists->empty()) return Fail(404, wire::code::kAccountNotFound, "This account does not exist.");
  auto already = c.tx.Query("SELECT 1 FROM members WHERE vault_id = $1 AND account_id = $2",
                            {vid, body->UserID});
  if (!already) return std::move(already).error();
  if (!already->empty()) return Fail(409, wire::code::kConflict, "This account is already a member.");
  // The sealed key must hold the current vault key, or the new member could not read what the
  // others write.
  if (body->KeyVersion != m->keyVersion) return staleKey(m->keyVersion);
  // Open invitations count towards the limit, the owner does not. With a limit of 5, a vault can
  // have the owner and five others.
  auto count = c.tx.Query("SELECT COUNT(*) FROM members WHERE vault_id = $1 AND role <> 'owner'", {vid});
  if (!count) return std::move(count).error();
  if (count->front().Int(0) >= c.limits.membersPerVault)
    return Fail(422, wire::code::kMemberLimit, "This vault has reached its member limit.");
  // Counted over all vaults, so that different owners together cannot flood one account with
  // invitations.
  auto invites = c.tx.Query("SELECT COUNT(*) FROM members WHERE account_id = $1 AND pending = 1",
                            {body->UserID});
  if (!invites) return std::move(invites).error();
  if (invites->front().Int(0) >= c.limits.invitesPerAccount)
    return Fail(422, wire::code::kInviteLimit, "This account has too many open invitations.");
  // The mirror image of the owner's row in CreateVault: pending, with only a sealed_key.
  // AcceptVault later fills enc_key.
  auto ins = c.tx.Exec(
      "INSERT INTO members (vault_id, account_id, role, pending, rekey, enc_key, sealed_key, "
      "member_key_version, invited_by, created_at) VALUES ($1, $2, $3, 1, 0, NULL, $4, $5, $6, $7)",
      {vid, body->UserID, body->Role, body->SealedKey, body->KeyVersion, c.accountId, c.nowNs()});
  if (!ins) return std::move(ins).error();
  c.Event(body->UserID, wire::event::kVaultChanged, vid);
  c.Event(c.accountId, wire::event::kVaultChanged, vid);
  return wire::Json();
}

Reply SetMemberRole(Call& c) {
  auto m = membership(c, c.accountId);
  if (!m) return std::move(m).error();
  if (!m->isOwner() || m->vaultType == wire::vault_type::kPersonal)
    return forbidden("Only the owner can change roles.");
  auto body = Body<wire::RoleRequest>(c);
  if (!body) return std::move(body).error();
  if (!validRole(body->Role)) return BadRequest("A member is an editor or a viewer.");
  const std::string& target = c.params[1];
  // Together with validRole this keeps the owner's row an owner for good.
  if (target == c.accountId) return BadRequest("The owner's role cannot change.");
  auto u = c.tx.Exec("UPDATE members SET role = $1 WHERE vault_id = $2 AND account_id = $3",
                     {body->Role, c.params[0], target});
  if (!u) return std::move(u).error();
  // The update doubles as the membership check. Setting the role a member already has still
  // matches the row, so it is not mistaken for a missing member.
  if (*u == 0) return Fail(404, wire::code::kNotFound, "This account is not a member of the vault.");
  c.Event(target, wire::event::kVaultChanged, c.params[0]);
  c.Event(c.accountId, wire::event::kVaultChanged, c.params[0]);
  return wire::Json();
}

// The owner removes a member or withdraws an invitation; anyone else may
// only leave (or decline). Either way the key the member held must be
// replaced, so the owner is asked to rotate.
Reply RemoveMember(Call& c) {
  auto m = membership(c, c.accountId);
  if (!m) return std::move(m).error();
  const std::string& vid = c.params[0];
  const std::string& target = c.params[1];
  bool self = target == c.accountId;
  // The owner leaving would strand the vault with nobody allowed to rotate, invite or delete.
  if (self && m->isOwner()) return forbidden("The owner cannot leave the vault; delete it instead.");
  if (!self && !m->isOwner()) return forbidden("Only the owner can remove members.");
  // Read before the delete, because the choice of event below depends on whether the invitation
  // had been accepted.
  auto t = c.tx.Query("SELECT pending FROM members WHERE vault_id = $1 AND account_id = $2", {vid, target});
  if (!t) return std::move(t).error();
  if (t->empty()) return Fail(404, wire::code::kNotFound, "This account is not a member of the vault.");
  bool wasPending = t->front().Int(0) != 0;
  auto d = c.tx.Exec("DELETE FROM members WHERE vault_id = $1 AND account_id = $2", {vid, target});
  if (!d) return std::move(d).error();
  // The flag stays set until RotateVault clears it.
  auto u = c.tx.Exec("UPDATE vaults SET rotate_needed = 1 WHERE id = $1", {vid});
  if (!u) return std::move(u).error();
  if (wasPending) c.Event(target, wire::event::kVaultChanged, vid);
  else c.Event(target, wire::event::kVaultRevoked, vid, 0, self ? wire::reason::kLeft : wire::reason::kRemoved);
  // The owner is told in both cases, even when a member leaves, as only the owner can carry out
  // the rotation.
  c.Event(m->ownerId, wire::event::kVaultChanged, vid);
  return wire::Json();
}

Reply ListItems(Call& c) {
  auto m = membership(c, c.accountId);
  if (!m) return std::move(m).error();
  if (m->pending) return forbidden("Accept the invitation first.");
  // since is the last revision the client has seen, and 0 reads from the start, because item
  // revisions begin at 1.
  int64_t since = 0, limit = c.limits.pageDefault;
  try {
    if (auto it = c.query.find("since"); it != c.query.end()) since = std::stoll(it->second);
    if (auto it = c.query.find("limit"); it != c.query.end()) limit = std::stoll(it->second);
  } catch (...) {
    return BadRequest("The page request could not be read.");
  }
  // Zero or a negative limit means the default; anything above pageMax is cut down to it and not
  // refused.
  limit = std::clamp<int64_t>(limit <= 0 ? c.limits.pageDefault : limit, 1, c.limits.pageMax);
  // Asks for one row more than the page to learn whether more follow: with a limit of 100, a 101st
  // row sets More and is not sent. Revisions are unique within a vault, so paging by them skips
  // nothing. Tombstones are included, which is how devices learn of deletions.
  auto rows = c.tx.Query(std::string("SELECT ") + kItemCols +
                             " FROM items WHERE vault_id = $1 AND revision > $2 ORDER BY revision LIMIT $3",
                         {c.params[0], since, limit + 1});
  if (!rows) return std::move(rows).error();
  wire::ItemPage page;
  page.More = int64_t(rows->size()) > limit;
  for (std::size_t i = 0; i < rows->size() && int64_t(i) < limit; ++i) page.Items.push_back(item((*rows)[i]));
  // This is the vault's revision, not that of the last item sent; while More is set it can be
  // ahead of the page.
  page.Revision = m->revision;
  return wire::ToJson(page);
}

Reply PushItems(Call& c) {
  auto m = membership(c, c.accountId);
  if (!m) return std::move(m).error();
  if (m->pending || m->role == wire::role::kViewer) return forbidden();
  auto body = Body<wire::PushRequest>(c);
  if (!body) return std::move(body).error();
  const auto& changes = body->Changes;
  const std::string& vid = c.params[0];
  if (body->KeyVersion != m->keyVersion) return staleKey(m->keyVersion);
  if (int64_t(changes.size()) > c.limits.changesPerPush) return BadRequest("Too many changes in one request.");
  bool personal = m->vaultType == wire::vault_type::kPersonal;
  std::set<std::string> ids;
  for (const auto& ch : changes) {
    // An item may appear once only: the conflict check compares each change with the stored row,
    // so a second change to the same item would not be checked against the first.
    if (!ValidID(ch.ID) || !ids.insert(ch.ID).second)
      return BadRequest("An item identifier is not valid or appears twice.");
    if (!knownKind(ch.Kind, personal)) return BadRequest("unknown item kind " + ch.Kind.substr(0, 64));
    if (int64_t(ch.Data.size()) > c.limits.itemBytes || ch.Name.size() > 1024 || ch.BaseRevision < 0 ||
        (!ch.Deleted && ch.Data.empty()))
      return BadRequest("An item is too large or incomplete.");
  }
  // Each change must be made against the stored revision (0 for none). An
  // unknown item with a base is created: it was removed for good, and
  // refusing it would make the device retry forever.
  wire::Json conflicts = wire::Json::array();
  // A full pass before any write, so a push applies whole or not at all and the client gets every
  // conflict in one reply.
  for (const auto& ch : changes) {
    auto rows = c.tx.Query(std::string("SELECT ") + kItemCols + " FROM items WHERE vault_id = $1 AND id = $2",
                           {vid, ch.ID});
    if (!rows) return std::move(rows).error();
    if (rows->empty()) continue;
    // An item stored at revision 7 and changed from base 5 is a conflict, and the stored item is
    // sent back. So is a base of 0 for an item that exists, even as a tombstone.
    if (rows->front().Int(6) != ch.BaseRevision) conflicts.push_back(wire::ToJson(item(rows->front())));
  }
  if (!conflicts.empty()) {
    ApiError e = Fail(409, wire::code::kConflict, "Some items changed on another device.");
    e.conflicts = std::move(conflicts);
    e.keyVersion = m->keyVersion;
    return e;
  }
  // Only live items count towards the limits. COALESCE gives 0 for a vault without any, where SUM
  // is NULL.
  auto totals = c.tx.Query(
      "SELECT COUNT(*), COALESCE(SUM(length(data) + length(name)), 0) FROM items "
      "WHERE vault_id = $1 AND deleted = 0",
      {vid});
  if (!totals) return std::move(totals).error();
  int64_t count = totals->front().Int(0), bytes = totals->front().Int(1);
  int64_t revision = m->revision;
  wire::PushResult out;
  for (const auto& ch : changes) {
    auto old = c.tx.Query(
        "SELECT deleted, length(data) + length(name) FROM items WHERE vault_id = $1 AND id = $2",
        {vid, ch.ID});
    if (!old) return std::move(old).error();
    // Takes the old version out of the totals before the new one is added. Replacing 200 bytes
    // with 300 in a vault of 1000 goes through 800 to 1100 and leaves the count as it was;
    // deleting lowers both.
    if (!old->empty() && old->front().Int(0) == 0) {
      --count;
      bytes -= old->front().Int(1);
    }
    wire::Item it;
    it.ID = ch.ID;
    it.Kind = ch.Kind;
    it.Deleted = ch.Deleted;
    if (!ch.Deleted) {  // a tombstone keeps neither name nor data
      it.Name = ch.Name;
      it.Data = ch.Data;
      ++count;
      bytes += int64_t(ch.Name.size() + ch.Data.size());
    }
    it.KeyVersion = m->keyVersion;
    // Every change gets its own revision, in request order: three changes at revision 40 become
    // 41, 42 and 43.
    it.Revision = ++revision;
    it.UpdatedAt = c.now;
    it.UpdatedBy = c.accountId;
    // A new item is inserted and a known one overwritten in full, so a tombstone can also come
    // back to life under its old identifier.
    auto up = c.tx.Exec(
        "INSERT INTO items (vault_id, id, kind, name, data, deleted, key_version, revision, updated_at, "
        "updated_by) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) ON CONFLICT (vault_id, id) DO "
        "UPDATE SET kind = excluded.kind, name = excluded.name, data = excluded.data, "
        "deleted = excluded.deleted, key_version = excluded.key_version, revision = excluded.revision, "
        "updated_at = excluded.updated_at, updated_by = excluded.updated_by",
        {vid, it.ID, it.Kind, it.Name, it.Data, int64_t(it.Deleted), it.KeyVersion, it.Revision, c.nowNs(),
         c.accountId});
    if (!up) return std::move(up).error();
    out.Items.push_back(std::move(it));
  }
  // Judged on the totals after all changes, hence > and not >=. A push that deletes one item and
  // adds another therefore fits in a full vault, whatever their order.
  if (count > c.limits.itemsPerVault)
    return Fail(422, wire::code::kItemLimit, "This vault has reached its item limit.");
  if (bytes > c.limits.vaultBytes) return Fail(422, wire::code::kVaultFull, "This vault is full.");
  // An empty push writes back the same revision and sends no event.
  auto u = c.tx.Exec("UPDATE vaults SET revision = $1, updated_at = $2 WHERE id = $3", {revision, c.nowNs(), vid});
  if (!u) return std::move(u).error();
  out.Revision = revision;
  if (!changes.empty())
    if (auto st = tellMembers(c, vid, wire::event::kItemsChanged, revision, false); !st) return st.error();
  return wire::ToJson(out);
}

}  // namespace server
