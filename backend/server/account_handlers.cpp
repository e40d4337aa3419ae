// The signed-in account: its record, passphrase and e-mail changes,
// sessions, deletion, user lookup and the account items (snippets).
#include <algorithm>
#include <set>

#include "e2ee/keys.h"
#include "server/handlers.h"

namespace server {
namespace {

// Serves requests from an account that is already signed in, taking the account and session from
// the Call and answering with JSON or an ApiError. Queries go through the Call's transaction, and
// keepOnError decides whether rows written before an error reply, such as failure counts, survive
// it. The e-mail change is a chain: EmailRequest issues the email_current code, EmailVerifyCurrent
// trades it for an email_new code, and EmailConfirm spends that and stores the address. Account
// items sync by revision: PushAccountItems numbers each change from the account's counter, and
// ListAccountItems returns what is newer than the caller's number.
ApiError invalidPassphrase() {
  return Fail(403, wire::code::kInvalidPassphrase, "The passphrase is not correct.");
}

// Whether authKey is the account's, with failures counted per account.
Result<bool> checkAuthKey(Call& c, const Bytes& authKey) {
  auto rows = c.tx.Query("SELECT auth_hash FROM accounts WHERE id = $1", {c.accountId});
  if (!rows) return std::move(rows).error();
  if (rows->empty()) return false;
  // A match returns before the throttle is reached, so only wrong keys are counted.
  if (e2ee::ConstantTimeEqual(rows->front().Blob(0), Hash(authKey))) return true;
  auto over = Throttled(c, "authkey:" + c.accountId, c.limits.failuresPerHour, std::chrono::hours(1));
  if (!over) return std::move(over).error();
  // Set before either refusal, so the count of this wrong key outlives the error reply; otherwise
  // it would be undone and the limit never reached.
  c.keepOnError = true;
  if (*over) return Fail(429, wire::code::kTooManyAttempts, "Too many attempts. Try again later.");
  return false;
}

// Reads by position, so the query must select kAccountItemCols in that order: data is column 3,
// revision column 5.
wire::AccountItem accountItem(const Row& r) {
  wire::AccountItem it;
  it.ID = r.Text(0);
  it.Kind = r.Text(1);
  it.Name = r.Text(2);
  it.Data = r.Blob(3);
  it.Deleted = r.Int(4) != 0;
  it.Revision = r.Int(5);
  it.UpdatedAt = FromNs(r.Int(6));
  it.ModifiedAt = FromNs(r.Int(7));
  return it;
}

// Expects a normalised address. The account's own present address counts as taken too, so a change
// to it ends in the same 409.
Status emailFree(Call& c, const std::string& email) {
  auto taken = AccountByEmail(c.tx, email);
  if (!taken) return std::move(taken).error();
  if (!taken->empty())
    return Fail(409, wire::code::kEmailTaken, "An account with this e-mail address already exists.");
  return {};
}

// Read by position in accountItem and, for the stored revision at index 5, in PushAccountItems.
// Moving a column means changing both.
constexpr const char* kAccountItemCols =
    "id, kind, name, data, deleted, revision, updated_at, modified_at";

Result<std::string> currentDevice(Call& c) {
  auto rows = c.tx.Query("SELECT device FROM sessions WHERE id = $1", {c.sessionId});
  if (!rows) return std::move(rows).error();
  return rows->empty() ? std::string() : rows->front().Text(0);
}

// Whether a code of this e-mail change step is live for that new address.
Status expectEmailStep(Call& c, std::string_view purpose, const std::string& email) {
  // The target column holds the new address in both steps, even when the code itself was mailed to
  // the present one.
  auto pending = c.tx.Query("SELECT target FROM codes WHERE purpose = $1 AND key = $2",
                            {std::string(purpose), c.accountId});
  if (!pending) return std::move(pending).error();
  if (pending->empty() || pending->front().Text(0) != email)
    return Fail(400, wire::code::kCodeExpired, "This code has expired. Ask for a new one.");
  return {};
}

// Checks a step's code for the new address, which must still be free.
Result<std::string> consumeEmailStep(Call& c, std::string_view purpose) {
  auto body = Body<wire::EmailCodeRequest>(c);
  if (!body) return std::move(body).error();
  std::string email = NormaliseEmail(body->Email);
  // Compared before the code is tried, so a request naming another address never reaches
  // ConsumeCode.
  if (auto st = expectEmailStep(c, purpose, email); !st) return st.error();
  auto ok = ConsumeCode(c, purpose, c.accountId, body->Code);
  if (!ok) return std::move(ok).error();
  // Another account may have taken the address since EmailRequest checked it.
  if (auto st = emailFree(c, email); !st) return st.error();
  return email;
}

}  // namespace

Reply GetAccount(Call& c) {
  auto a = LoadAccount(c.tx, c.accountId);
  if (!a) return std::move(a).error();
  return wire::ToJson(*a);
}

// All or nothing: every held vault key and every live account item comes
// re-wrapped, made against what the server holds now; anything else is
// stale and the device prepares the change again.
Reply ChangePassphrase(Call& c) {
  auto body = Body<wire::ChangePassphraseRequest>(c);
  if (!body) return std::move(body).error();
  const auto& r = *body;
  auto good = checkAuthKey(c, r.AuthKey);
  if (!good) return std::move(good).error();
  if (!*good) return invalidPassphrase();
  if (auto st = e2ee::Validate(r.KDF); !st || r.KDF.Algorithm != "argon2id")
    return BadRequest("The passphrase settings are not supported.");
  // AuthVerifier is stored as it comes, because it is the public key AuthUnlock checks proofs
  // with. ChangeID is kept so that AuthRecover can confirm this change if its answer is lost.
  if (r.ChangeID.size() != 32 || r.NewAuthKey.size() != 32 || r.AuthVerifier.size() != 32 ||
      r.EncryptedUserKey.empty() || r.EncryptedPrivateKey.empty())
    return BadRequest("The new account keys are not complete.");
  auto stale = [] {
    return Fail(409, wire::code::kStaleRotation,
                "Your vaults changed while the passphrase was being changed. Try again.");
  };

  // A membership without a wrapped key has nothing to re-wrap. It stays out of the map, so naming
  // its vault in the request is stale.
  auto held = c.tx.Query(
      "SELECT vault_id, enc_key FROM members WHERE account_id = $1 AND enc_key IS NOT NULL "
      "AND length(enc_key) > 0",
      {c.accountId});
  if (!held) return std::move(held).error();
  std::map<std::string, Bytes> heldKeys;
  for (const Row& h : *held) heldKeys[h.Text(0)] = h.Blob(1);
  std::set<std::string> seen;
  for (const auto& w : r.VaultKeys) {
    // PreviousKey is the wrapped key the device worked from. If the stored one differs, it was
    // replaced in the meantime and the device's version would bring back an outdated key.
    auto it = heldKeys.find(w.VaultID);
    if (it == heldKeys.end() || !seen.insert(w.VaultID).second || w.EncryptedKey.empty() ||
        it->second != w.PreviousKey)
      return stale();
  }
  // Each accepted entry is a distinct held vault, so equal sizes mean equal sets. With keys held
  // for A, B and C and a request covering A and B, 2 differs from 3 and the change is refused,
  // since C would keep its old wrapping.
  if (seen.size() != heldKeys.size()) return stale();

  auto live = c.tx.Query(
      "SELECT id, revision FROM account_items WHERE account_id = $1 AND deleted = 0", {c.accountId});
  if (!live) return std::move(live).error();
  std::map<std::string, int64_t> liveItems;
  for (const Row& l : *live) liveItems[l.Text(0)] = l.Int(1);
  std::set<std::string> seenItems;
  for (const auto& s : r.AccountItems) {
    // The revision does here what PreviousKey does above: an item now at revision 12 but re-sealed
    // from 11 is stale, because storing it would put the older text over the newer.
    auto it = liveItems.find(s.ID);
    if (it == liveItems.end() || it->second != s.Revision || !seenItems.insert(s.ID).second ||
        s.Data.empty() || int64_t(s.Data.size()) > c.limits.itemBytes)
      return stale();
  }
  if (seenItems.size() != liveItems.size()) return stale();

  // From here the writes stand or fall together. New account keys without the matching vault keys
  // and items would leave data they cannot open.
  c.keepOnError = false;
  auto upd = c.tx.Exec(
      "UPDATE accounts SET kdf = $1, auth_hash = $2, auth_verifier = $3, enc_user_key = $4, "
      "enc_private_key = $5, credentials_version = credentials_version + 1, last_change_id = $6, "
      "passphrase_changed_at = $7 WHERE id = $8",
      {wire::Dump(e2ee::ToJson(r.KDF)), Hash(r.NewAuthKey), r.AuthVerifier, r.EncryptedUserKey,
       r.EncryptedPrivateKey, r.ChangeID, c.nowNs(), c.accountId});
  if (!upd) return std::move(upd).error();
  for (const auto& w : r.VaultKeys) {
    auto u = c.tx.Exec("UPDATE members SET enc_key = $1 WHERE vault_id = $2 AND account_id = $3",
                       {w.EncryptedKey, w.VaultID, c.accountId});
    if (!u) return std::move(u).error();
  }
  // Re-sealed items keep their revisions: their content did not change.
  for (const auto& s : r.AccountItems) {
    auto u = c.tx.Exec("UPDATE account_items SET data = $1 WHERE account_id = $2 AND id = $3",
                       {s.Data, c.accountId, s.ID});
    if (!u) return std::move(u).error();
  }
  // The order matters: read the device name, revoke, then create. RevokeSessions is given no
  // session to spare, so one made before it would end with the others.
  auto device = currentDevice(c);
  if (!device) return std::move(device).error();
  if (auto st = RevokeSessions(c, c.accountId, std::string(wire::code::kCredentialsChanged)); !st)
    return st.error();
  auto session = NewSession(c, c.accountId, *device);
  if (!session) return std::move(session).error();
  auto account = LoadAccount(c.tx, c.accountId);
  if (!account) return std::move(account).error();
  return wire::ToJson(wire::SessionAndAccount{std::move(session).value(), std::move(account).value()});
}

Reply EmailRequest(Call& c) {
  auto body = Body<wire::EmailRequest>(c);
  if (!body) return std::move(body).error();
  std::string email = NormaliseEmail(body->Email);
  if (!ValidEmail(email)) return BadRequest("Enter a valid e-mail address.");
  if (auto st = emailFree(c, email); !st) return st.error();
  auto account = LoadAccount(c.tx, c.accountId);
  if (!account) return std::move(account).error();
  // The first code goes to the present address, so whoever holds only the
  // session cannot move the account away.
  if (auto st = IssueCode(c, "email_current", c.accountId, account->Email, email); !st) {
    c.keepOnError = true;
    return st.error();
  }
  return wire::Json();
}

Reply EmailVerifyCurrent(Call& c) {
  auto email = consumeEmailStep(c, "email_current");
  if (!email) return std::move(email).error();
  if (auto st = IssueCode(c, "email_new", c.accountId, *email, *email); !st) {
    // The new address was mailed a moment ago; the current step still holds.
    if (st.error().status != 429) return st.error();
  }
  return wire::Json();
}

Reply EmailResend(Call& c) {
  auto body = Body<wire::EmailRequest>(c);
  if (!body) return std::move(body).error();
  std::string email = NormaliseEmail(body->Email);
  // An email_new step exists only after the present mailbox was proved, so a resend cannot skip
  // the first code.
  if (auto st = expectEmailStep(c, "email_new", email); !st) return st.error();
  if (auto st = IssueCode(c, "email_new", c.accountId, email, email); !st) {
    c.keepOnError = true;
    return st.error();
  }
  return wire::Json();
}

Reply EmailConfirm(Call& c) {
  auto confirmed = consumeEmailStep(c, "email_new");
  if (!confirmed) return std::move(confirmed).error();
  const std::string& email = *confirmed;
  auto u = c.tx.Exec("UPDATE accounts SET email = $1 WHERE id = $2", {email, c.accountId});
  if (!u) return std::move(u).error();
  // The last argument spares the calling session; ChangePassphrase, by contrast, replaces it.
  if (auto st = RevokeSessions(c, c.accountId, std::string(wire::reason::kEmailChanged), c.sessionId); !st)
    return st.error();
  auto account = LoadAccount(c.tx, c.accountId);
  if (!account) return std::move(account).error();
  return wire::ToJson(*account);
}

Reply ListSessions(Call& c) {
  auto rows = c.tx.Query(
      "SELECT id, device, created_at, last_seen_at, ip FROM sessions "
      "WHERE account_id = $1 AND revoked_reason IS NULL AND expires_at > $2 ORDER BY created_at",
      {c.accountId, c.nowNs()});
  if (!rows) return std::move(rows).error();
  wire::SessionList out;
  for (const Row& r : *rows) {
    std::string ip = r.Text(4), country;
    // The country stays empty without a table or a match, and falls back to the code when the
    // entry has no country name.
    if (c.networks)
      if (auto n = c.networks->Find(ip)) country = n->Country.empty() ? n->CountryCode : n->Country;
    out.Sessions.push_back(wire::SessionInfo{r.Text(0), r.Text(1), r.Text(0) == c.sessionId,
                                             FromNs(r.Int(2)), FromNs(r.Int(3)), ip, "", country});
  }
  return wire::ToJson(out);
}

Reply DeleteSession(Call& c) {
  // The account condition confines this to the caller's own sessions: another account's id gets
  // the same 404 as an ended one, and the update below can go by id alone.
  auto rows = c.tx.Query(
      "SELECT id FROM sessions WHERE id = $1 AND account_id = $2 AND revoked_reason IS NULL",
      {c.params[0], c.accountId});
  if (!rows) return std::move(rows).error();
  if (rows->empty()) return Fail(404, wire::code::kNotFound, "This session has already ended.");
  auto u = c.tx.Exec("UPDATE sessions SET revoked_reason = 'revoked', revoked_at = $1 WHERE id = $2",
                     {c.nowNs(), c.params[0]});
  if (!u) return std::move(u).error();
  c.fx.revokedSessions.emplace_back(c.params[0], std::string(wire::reason::kRevokedSession));
  return wire::Json();
}

Reply RevokeOthers(Call& c) {
  if (auto st = RevokeSessions(c, c.accountId, std::string(wire::reason::kRevokedSession), c.sessionId); !st)
    return st.error();
  return wire::Json();
}

Reply DeleteCode(Call& c) {
  auto account = LoadAccount(c.tx, c.accountId);
  if (!account) return std::move(account).error();
  if (auto st = IssueCode(c, "delete", c.accountId, account->Email, account->Email); !st) {
    c.keepOnError = true;
    return st.error();
  }
  return wire::Json();
}

Reply DeleteAccount(Call& c) {
  auto body = Body<wire::DeleteAccountRequest>(c);
  if (!body) return std::move(body).error();
  // The auth key takes precedence: when both are sent, a wrong key ends the request and the code
  // is never looked at.
  if (!body->AuthKey.empty()) {
    auto good = checkAuthKey(c, body->AuthKey);
    if (!good) return std::move(good).error();
    if (!*good) return invalidPassphrase();
  } else if (!body->Code.empty()) {
    auto ok = ConsumeCode(c, "delete", c.accountId, body->Code);
    if (!ok) return std::move(ok).error();
  } else {
    return BadRequest("Confirm the deletion with your passphrase or the e-mailed code.");
  }
  // The checks above may have left this set; an erasure that fails half way has to be undone as a
  // whole.
  c.keepOnError = false;
  if (auto st = EraseAccount(c, c.accountId); !st) return st.error();
  return wire::Json();
}

Reply LookupUser(Call& c) {
  auto over = Throttled(c, "lookup:" + c.accountId, c.limits.lookupsPerHour, std::chrono::hours(1));
  if (!over) return std::move(over).error();
  c.keepOnError = true;  // a refused lookup still counts
  if (*over)
    return Fail(429, wire::code::kLookupLimited, "Too many lookups. Try again later.");
  auto it = c.query.find("email");
  // A missing parameter becomes an empty address and ends in the same 404 as an unknown one.
  std::string email = it == c.query.end() ? "" : NormaliseEmail(it->second);
  auto id = AccountByEmail(c.tx, email);
  if (!id) return std::move(id).error();
  if (email.empty() || id->empty())
    return Fail(404, wire::code::kAccountNotFound, "No account exists for this e-mail address.");
  auto user = LoadUser(c.tx, *id);
  if (!user) return std::move(user).error();
  c.keepOnError = false;
  return wire::ToJson(*user);
}

// Answered from the operator's address table alone: the server never asks
// anyone else about a client's addresses, nor keeps them. Addresses in no
// range are left out; without a table the map is empty.
Reply Networks(Call& c) {
  auto body = Body<wire::NetworksRequest>(c);
  if (!body) return std::move(body).error();
  if (body->Addresses.size() > 50) return BadRequest("Ask about at most 50 addresses at a time.");
  wire::NetworksResult out;
  if (c.networks)
    for (const auto& a : body->Addresses)
      if (auto n = c.networks->Find(a)) out.Networks[a] = *n;
  return wire::ToJson(out);
}

Reply ListAccountItems(Call& c) {
  auto pq = ReadPageQuery(c);
  if (!pq) return std::move(pq).error();
  auto [since, limit] = *pq;
  // One row more than the limit is fetched to learn whether another page follows. With limit 2 and
  // revisions 3, 5 and 9 waiting, three rows come back, the page carries 3 and 5, and More is
  // true. Deleted rows are included, since devices learn of deletions from them.
  auto rows = c.tx.Query(std::string("SELECT ") + kAccountItemCols +
                             " FROM account_items WHERE account_id = $1 AND revision > $2 "
                             "ORDER BY revision LIMIT $3",
                         {c.accountId, since, limit + 1});
  if (!rows) return std::move(rows).error();
  auto rev = c.tx.Query("SELECT items_revision FROM accounts WHERE id = $1", {c.accountId});
  if (!rev) return std::move(rev).error();
  wire::AccountItemPage page;
  page.More = int64_t(rows->size()) > limit;
  for (std::size_t i = 0; i < rows->size() && int64_t(i) < limit; ++i)
    page.Items.push_back(accountItem((*rows)[i]));
  // This is the account's counter, not the last revision on the page: in the case above it is at
  // least 9 while the page ends at 5.
  page.Revision = rev->empty() ? 0 : rev->front().Int(0);
  return wire::ToJson(page);
}

Reply PushAccountItems(Call& c) {
  auto body = Body<wire::AccountPushRequest>(c);
  if (!body) return std::move(body).error();
  const auto& changes = body->Changes;
  if (int64_t(changes.size()) > c.limits.changesPerPush)
    return BadRequest("Too many changes in one request.");
  // Duplicates are refused because all base revisions are compared before anything is written. A
  // second change to the same item would pass that test although the first had already moved the
  // item on.
  std::set<std::string> ids;
  for (const auto& ch : changes) {
    if (!ValidID(ch.ID) || !ids.insert(ch.ID).second)
      return BadRequest("An item identifier is not valid or appears twice.");
    if (ch.Kind != wire::kind::kSnippet) return BadRequest("unknown item kind " + ch.Kind.substr(0, 64));
    if (int64_t(ch.Data.size()) > c.limits.itemBytes || ch.Name.size() > 1024 ||
        ch.BaseRevision < 0 || (!ch.Deleted && ch.Data.empty()))
      return BadRequest("An item is too large or incomplete.");
  }
  // Every change must be made against the stored revision; one stale
  // change refuses the whole push with the server's copies.
  wire::Json conflicts = wire::Json::array();
  for (const auto& ch : changes) {
    auto rows = c.tx.Query(std::string("SELECT ") + kAccountItemCols +
                               " FROM account_items WHERE account_id = $1 AND id = $2",
                           {c.accountId, ch.ID});
    if (!rows) return std::move(rows).error();
    // An item without a row counts as revision 0, which is the base a device sends for a new one.
    // Base 0 against a stored 3 is a conflict, and so is base 4 against a missing row; base 3
    // against 3 goes through.
    int64_t stored = rows->empty() ? 0 : rows->front().Int(5);
    if (ch.BaseRevision == stored) continue;
    if (rows->empty()) {
      wire::AccountItem gone;  // the item the device knew is gone for good
      gone.ID = ch.ID;
      gone.Kind = ch.Kind;
      gone.Deleted = true;
      conflicts.push_back(wire::ToJson(gone));
    } else {
      conflicts.push_back(wire::ToJson(accountItem(rows->front())));
    }
  }
  if (!conflicts.empty()) {
    ApiError e = Fail(409, wire::code::kConflict, "Some snippets changed on another device.");
    e.conflicts = std::move(conflicts);
    return e;
  }
  auto totals = c.tx.Query(
      "SELECT COUNT(*), COALESCE(SUM(length(data) + length(name)), 0) FROM account_items "
      "WHERE account_id = $1 AND deleted = 0",
      {c.accountId});
  if (!totals) return std::move(totals).error();
  int64_t count = totals->front().Int(0), bytes = totals->front().Int(1);

  auto rev = c.tx.Query("SELECT items_revision FROM accounts WHERE id = $1", {c.accountId});
  if (!rev) return std::move(rev).error();
  int64_t revision = rev->front().Int(0);
  wire::AccountPushResult out;
  for (const auto& ch : changes) {
    auto old = c.tx.Query(
        "SELECT deleted, length(data) + length(name) FROM account_items WHERE account_id = $1 AND id = $2",
        {c.accountId, ch.ID});
    if (!old) return std::move(old).error();
    // A live row is taken out of the totals before its new form is added. With 10 live items, an
    // edit goes 10, 9, 10, a deletion ends at 9, and reviving a deleted item gives 11 because its
    // row was not counted.
    if (!old->empty() && old->front().Int(0) == 0) {
      --count;
      bytes -= old->front().Int(1);
    }
    wire::AccountItem it;
    it.ID = ch.ID;
    it.Kind = ch.Kind;
    it.Deleted = ch.Deleted;
    // A deletion keeps its row but drops name and data, even if the device sent them. The row has
    // to remain so that ListAccountItems can report the deletion.
    if (!ch.Deleted) {
      it.Name = ch.Name;
      it.Data = ch.Data;
      ++count;
      bytes += int64_t(ch.Name.size() + ch.Data.size());
    }
    // Each change gets its own number: from a counter of 7, three changes become 8, 9 and 10, and
    // 10 is stored on the account below. Paging by revision relies on no two items sharing one.
    it.Revision = ++revision;
    it.UpdatedAt = c.now;
    it.ModifiedAt = ch.ModifiedAt;
    auto up = c.tx.Exec(
        "INSERT INTO account_items (account_id, id, kind, name, data, deleted, revision, updated_at, "
        "modified_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (account_id, id) DO "
        "UPDATE SET kind = excluded.kind, name = excluded.name, data = excluded.data, "
        "deleted = excluded.deleted, revision = excluded.revision, updated_at = excluded.updated_at, "
        "modified_at = excluded.modified_at",
        {c.accountId, it.ID, it.Kind, it.Name, it.Data, int64_t(it.Deleted), it.Revision,
         c.nowNs(), Ns(it.ModifiedAt)});
    if (!up) return std::move(up).error();
    out.Items.push_back(std::move(it));
  }
  // Tested after the whole push is counted, so deletions make room for additions in any order. The
  // rows are already written by then, and the refusal relies on the error undoing them.
  if (count > c.limits.snippets || bytes > c.limits.snippetBytes)
    return Fail(422, wire::code::kSnippetsFull, "You have reached the limit for snippets.");
  auto u = c.tx.Exec("UPDATE accounts SET items_revision = $1 WHERE id = $2", {revision, c.accountId});
  if (!u) return std::move(u).error();
  out.Revision = revision;
  // An empty push announces nothing and just returns the current revision.
  if (!changes.empty()) c.Event(c.accountId, wire::event::kAccountItemsChanged, "", revision);
  return wire::ToJson(out);
}

}  // namespace server
