/*
 * Database helpers used while a request's transaction is open. Rows are read and written through
 * the transaction, while mails, events and session revocations are only queued on c.fx, so they
 * take effect after commit. Session tokens and mailed codes reach the tables as SHA-256 hashes.
 * IssueCode and ConsumeCode form a pair that must agree on the hashed text, and the throttle rows
 * written by Throttled also drive IssueCode's cooldown. Errors travel back as Result or Status,
 * and callers pass them on unchanged.
 */
#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "e2ee/keys.h"
#include "server/handlers.h"

namespace server {

// Times are stored as whole nanoseconds since the clock's epoch, so SQL can compare them as
// integers: 1.5 s after the epoch becomes 1500000000.
int64_t Ns(wire::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
// The cast rounds towards zero to wire::Time's own tick. With a microsecond tick, 1999 ns would
// come back as 1 µs, so a round trip through Ns need not give the same number.
wire::Time FromNs(int64_t ns) {
  return wire::Time(std::chrono::duration_cast<wire::Time::duration>(std::chrono::nanoseconds(ns)));
}

// Hashes the exact bytes, with no case folding or trimming, so text that should match must be
// normalised first, as ConsumeCode does with a typed code.
Bytes Hash(std::string_view text) {
  auto h = e2ee::SHA256(e2ee::AsBytes(text));
  return Bytes(h.begin(), h.end());
}
Bytes Hash(const Bytes& b) {
  auto h = e2ee::SHA256(b);
  return Bytes(h.begin(), h.end());
}

std::string RandomToken() {
  e2ee::EnsureSodium();
  uint8_t b[32];
  randombytes_buf(b, sizeof b);
  // sodium_bin2hex writes two digits per byte and a terminating NUL, so 32 bytes need 65
  // characters; the returned string leaves the NUL out.
  char hex[2 * sizeof b + 1];
  sodium_bin2hex(hex, sizeof hex, b, sizeof b);
  // Unlike a plain memset, sodium_memzero is not dropped by the optimiser when the buffer is about
  // to go out of scope.
  sodium_memzero(b, sizeof b);
  return std::string(hex, 2 * sizeof b);
}

std::string NewCode() {
  static constexpr char kAlphabet[] = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";  // 32, no 0 1 I O
  e2ee::EnsureSodium();
  std::string code(6, ' ');
  // The bound must equal the number of letters, not sizeof kAlphabet, which is 33 because of the
  // NUL. randombytes_uniform has no modulo bias, so the 32^6 (about 1.07 billion) codes are
  // equally likely.
  for (char& ch : code) ch = kAlphabet[randombytes_uniform(32)];
  return code;
}

bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  // The cast matters: isalnum on a negative char is undefined behaviour, and bytes above 0x7f are
  // negative where char is signed.
  return std::all_of(id.begin(), id.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-';
  });
}

std::string NormaliseEmail(std::string_view email) {
  std::size_t a = 0, b = email.size();
  while (a < b && std::isspace(static_cast<unsigned char>(email[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(email[b - 1]))) --b;
  std::string out(email.substr(a, b - a));
  for (char& ch : out) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// A shape check, not proof that the address exists: exactly one '@' with something on both sides,
// at most 254 bytes, no spaces or control characters. "a@b" passes; "@b", "a@" and "a@b@c" do not.
bool ValidEmail(std::string_view e) {
  auto at = e.find('@');
  if (e.size() > 254 || at == std::string_view::npos || at == 0 || at + 1 == e.size() ||
      e.find('@', at + 1) != std::string_view::npos)
    return false;
  return std::none_of(e.begin(), e.end(), [](char ch) {
    return static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f;
  });
}

// A sliding window kept as one row per attempt: rows older than the window go, the rest are
// counted, then this attempt is added. The count is taken before the insert, so with limit 5 the
// first five calls see 0 to 4 and return false, and the sixth returns true. A key should keep to
// one window, since a shorter one would delete rows a longer one still counts.
Result<bool> Throttled(Call& c, const std::string& key, int64_t limit, std::chrono::seconds window) {
  int64_t since = Ns(c.now - window);
  if (auto d = c.tx.Exec("DELETE FROM throttle WHERE key = $1 AND at < $2", {key, since}); !d)
    return std::move(d).error();
  auto n = c.tx.Query("SELECT COUNT(*) FROM throttle WHERE key = $1", {key});
  if (!n) return std::move(n).error();
  if (auto i = c.tx.Exec("INSERT INTO throttle (key, at) VALUES ($1, $2)", {key, c.nowNs()}); !i)
    return std::move(i).error();
  return n->front().Int(0) >= limit;
}

Status IssueCode(Call& c, std::string_view purpose, const std::string& key,
                 const std::string& mailTo, const std::string& target) {
  std::string p(purpose);
  // The cooldown and the hourly count belong to the address mailed, so
  // nobody can flood one inbox through several purposes or accounts.
  auto last = c.tx.Query("SELECT MAX(at) FROM throttle WHERE key = $1", {"mail:" + mailTo});
  if (!last) return std::move(last).error();
  auto rateLimited = [] {
    return Fail(429, wire::code::kRateLimited, "Please wait a moment before asking for another code.");
  };
  // This must run before Throttled, which adds a row stamped with the current time and would make
  // the cooldown look active at once. MAX gives NULL when the address has no rows, which means no
  // cooldown.
  if (!last->front().Null(0) && last->front().Int(0) > Ns(c.now - c.limits.codeCooldown)) {
    return rateLimited();
  }
  auto over = Throttled(c, "mail:" + mailTo, c.limits.codeMailsPerHour, std::chrono::hours(1));
  if (!over) return std::move(over).error();
  if (*over) return rateLimited();
  std::string code = NewCode();
  // There is at most one code per purpose and key: a new one overwrites the old and sets the
  // misses back to 0. Purpose and key are part of the hashed text, so the same six letters do not
  // match under another purpose or account.
  auto up = c.tx.Exec(
      "INSERT INTO codes (purpose, key, code_hash, target, expires_at, misses) "
      "VALUES ($1, $2, $3, $4, $5, 0) ON CONFLICT (purpose, key) DO UPDATE SET "
      "code_hash = excluded.code_hash, target = excluded.target, "
      "expires_at = excluded.expires_at, misses = 0",
      {p, key, Hash(p + ":" + key + ":" + code), target, Ns(c.now + c.limits.codeTTL)});
  if (!up) return std::move(up).error();
  static const std::map<std::string, std::string, std::less<>> kSubjects = {
      {"signin", "Your Shellwick sign-in code"},
      {"reset", "Your Shellwick account reset code"},
      {"delete", "Your Shellwick account deletion code"},
      {"email_current", "Confirm your Shellwick e-mail change"},
      {"email_new", "Confirm your new Shellwick e-mail address"},
  };
  // std::less<> lets the map be searched with a string_view directly. A purpose without an entry
  // still gets its mail, under the general subject.
  auto subject = kSubjects.find(purpose);
  // The lifetime is divided as whole seconds and rounds down, so a count of 600 reads as 10
  // minutes and 90 as 1.
  c.fx.mails.push_back(Mail{mailTo, subject != kSubjects.end() ? subject->second : "Your Shellwick code",
                            "Your code is " + code + "\n\nIt expires in " +
                                std::to_string(c.limits.codeTTL.count() / 60) +
                                " minutes. If you did not ask for it, ignore this message."});
  return {};
}

Result<std::string> ConsumeCode(Call& c, std::string_view purpose, const std::string& key,
                                std::string_view code) {
  std::string p(purpose);
  auto rows = c.tx.Query(
      "SELECT code_hash, target, expires_at, misses FROM codes WHERE purpose = $1 AND key = $2",
      {p, key});
  if (!rows) return std::move(rows).error();
  // A code is dead at the very nanosecond it expires. A missing row and an expired one get the
  // same answer, and neither counts as a miss.
  if (rows->empty() || rows->front().Int(2) <= c.nowNs())
    return Fail(400, wire::code::kCodeExpired, "This code has expired. Ask for a new one.");
  const Row& row = rows->front();
  // Cutting to 16 characters bounds the work on long input, yet leaves it longer than 6, so an
  // overlong code still fails the length check below. Upper-casing lets "abc234" match "ABC234".
  std::string upper(code.substr(0, 16));
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  // The text must be built exactly as in IssueCode, or no code would match.
  Bytes want = row.Blob(0), got = Hash(p + ":" + key + ":" + upper);
  if (upper.size() == 6 && e2ee::ConstantTimeEqual(want, got)) {
    // Deleting the row makes the code work once. The fetched row is already in memory, so its
    // target can still be returned.
    if (auto d = c.tx.Exec("DELETE FROM codes WHERE purpose = $1 AND key = $2", {p, key}); !d)
      return std::move(d).error();
    return row.Text(1);
  }
  c.keepOnError = true;  // the miss counts even though the request fails
  int64_t misses = row.Int(3) + 1;
  // With 5 attempts allowed, the fifth miss finds 4 stored, reaches 5 and deletes the code; a
  // later try then gets the expired answer, even with the right letters.
  if (misses >= c.limits.attempts) {
    if (auto d = c.tx.Exec("DELETE FROM codes WHERE purpose = $1 AND key = $2", {p, key}); !d)
      return std::move(d).error();
    return Fail(429, wire::code::kTooManyAttempts,
                "Too many wrong codes. Ask for a new code and try again.");
  }
  if (auto u = c.tx.Exec("UPDATE codes SET misses = $1 WHERE purpose = $2 AND key = $3",
                         {misses, p, key});
      !u)
    return std::move(u).error();
  return Fail(400, wire::code::kInvalidCode, "This code is not correct. Check it and try again.");
}

Result<wire::Account> LoadAccount(Tx& tx, const std::string& id) {
  auto rows = tx.Query(
      "SELECT id, email, kdf, enc_user_key, public_key, enc_private_key, credentials_version, "
      "personal_vault_id, created_at, passphrase_changed_at, items_revision "
      "FROM accounts WHERE id = $1",
      {id});
  if (!rows) return std::move(rows).error();
  if (rows->empty()) return Fail(404, wire::code::kAccountNotFound, "This account does not exist.");
  // Columns are read by position, so the indexes below must follow the order of the SELECT list;
  // the fingerprint is computed from the public key, not stored.
  const Row& r = rows->front();
  wire::Account a;
  a.ID = r.Text(0);
  a.Email = r.Text(1);
  auto kdfJson = wire::ParseJson(r.Text(2));
  if (kdfJson) {
    auto kdf = e2ee::ParseKDFParams(*kdfJson);
    if (kdf) a.KDF = std::move(kdf).value();
  }
  a.EncryptedUserKey = r.Blob(3);
  a.PublicKey = r.Blob(4);
  a.Fingerprint = e2ee::Fingerprint(a.PublicKey);
  a.EncryptedPrivateKey = r.Blob(5);
  a.CredentialsVersion = r.Int(6);
  a.PersonalVaultID = r.Text(7);
  a.CreatedAt = FromNs(r.Int(8));
  a.PassphraseChangedAt = FromNs(r.Int(9));
  a.ItemsRevision = r.Int(10);
  return a;
}

Result<wire::User> LoadUser(Tx& tx, const std::string& id) {
  auto rows = tx.Query("SELECT id, email, public_key FROM accounts WHERE id = $1", {id});
  if (!rows) return std::move(rows).error();
  if (rows->empty()) return Fail(404, wire::code::kAccountNotFound, "This account does not exist.");
  const Row& r = rows->front();
  return wire::User{r.Text(0), r.Text(1), r.Blob(2), e2ee::Fingerprint(r.Blob(2))};
}

Result<std::string> AccountByEmail(Tx& tx, const std::string& email) {
  auto rows = tx.Query("SELECT id FROM accounts WHERE email = $1", {email});
  if (!rows) return std::move(rows).error();
  return rows->empty() ? std::string() : rows->front().Text(0);
}

Result<wire::Session> NewSession(Call& c, const std::string& accountId, const std::string& device) {
  std::string token = RandomToken();
  wire::Time expires = c.now + c.limits.sessionTTL;
  // The plain token exists only in the returned Session, while the table gets its hash. $6 is used
  // twice, so a new session starts with equal creation and last-seen times.
  auto ins = c.tx.Exec(
      "INSERT INTO sessions (id, token_hash, account_id, device, ip, created_at, last_seen_at, "
      "expires_at) VALUES ($1, $2, $3, $4, $5, $6, $6, $7)",
      {e2ee::NewID(), Hash(token), accountId, device.substr(0, 200), c.req.ip, c.nowNs(), Ns(expires)});
  if (!ins) return std::move(ins).error();
  return wire::Session{token, expires};
}

Status RevokeSessions(Call& c, const std::string& accountId, const std::string& reason,
                      const std::string& except) {
  // Sessions already revoked are skipped, so they keep their first reason and are not announced
  // again.
  auto rows = c.tx.Query(
      "SELECT id FROM sessions WHERE account_id = $1 AND revoked_reason IS NULL AND id <> $2",
      {accountId, except});
  if (!rows) return std::move(rows).error();
  for (const Row& r : *rows) {
    auto u = c.tx.Exec("UPDATE sessions SET revoked_reason = $1, revoked_at = $2 WHERE id = $3",
                       {reason, c.nowNs(), r.Text(0)});
    if (!u) return std::move(u).error();
    c.fx.revokedSessions.emplace_back(r.Text(0), reason);
  }
  return {};
}

Result<wire::Vault> VaultView(Tx& tx, const std::string& vaultId, const std::string& accountId) {
  // The join needs a members row for this account, so a vault that does not exist and one the
  // account does not belong to give the same 404.
  auto rows = tx.Query(
      "SELECT v.id, v.type, m.role, m.pending, m.rekey, v.rotate_needed, v.enc_data, m.enc_key, "
      "m.sealed_key, v.revision, v.key_version, m.member_key_version, v.created_at, v.updated_at, "
      "v.owner_id, m.invited_by FROM vaults v JOIN members m ON m.vault_id = v.id "
      "WHERE v.id = $1 AND m.account_id = $2",
      {vaultId, accountId});
  if (!rows) return std::move(rows).error();
  if (rows->empty()) return Fail(404, wire::code::kNotFound, "This vault does not exist.");
  const Row& r = rows->front();
  wire::Vault v;
  v.ID = r.Text(0);
  v.Type = r.Text(1);
  v.Role = r.Text(2);
  v.Pending = r.Int(3) != 0;
  v.Rekey = r.Int(4) != 0;
  // Only the owner acts on a rotation request.
  v.RotateNeeded = r.Int(5) != 0 && v.Role == wire::role::kOwner;
  v.EncryptedData = r.Blob(6);
  v.EncryptedKey = r.Blob(7);
  v.SealedKey = r.Blob(8);
  v.Revision = r.Int(9);
  v.KeyVersion = r.Int(10);
  v.MemberKeyVersion = r.Int(11);
  v.CreatedAt = FromNs(r.Int(12));
  v.UpdatedAt = FromNs(r.Int(13));
  // A sealed key is from the owner, who invited the member or rotated the
  // key; the member checks it against the inviter's sharing key.
  if (!v.SealedKey.empty() && (v.Pending || v.Rekey)) {
    // Column 14 is owner_id, so Inviter holds the vault's owner.
    auto inviter = LoadUser(tx, r.Text(14));
    if (!inviter) return std::move(inviter).error();
    v.Inviter = std::move(inviter).value();
  }
  return v;
}

// The order of the steps matters. Owned vaults go first, so the later membership query finds just
// vaults owned by others, and the account row goes last among its tables. Notices are only queued,
// so a failure on the way tells nobody if the transaction is rolled back.
Status EraseAccount(Call& c, const std::string& accountId) {
  if (auto st = RevokeSessions(c, accountId, std::string(wire::reason::kAccountDeleted)); !st)
    return st;
  // Owned vaults go with everything in them; their members are told.
  auto owned = c.tx.Query("SELECT id FROM vaults WHERE owner_id = $1", {accountId});
  if (!owned) return std::move(owned).error();
  for (const Row& v : *owned) {
    std::string vid = v.Text(0);
    // Members are read before their rows are deleted, since afterwards there would be nobody left
    // to notify.
    auto members = c.tx.Query("SELECT account_id, pending FROM members WHERE vault_id = $1", {vid});
    if (!members) return std::move(members).error();
    for (const Row& m : *members) {
      if (m.Text(0) == accountId) continue;
      // Someone with a pending invitation gets a change event; a member who had accepted is told
      // the vault was revoked because it was deleted.
      if (m.Int(1)) c.Event(m.Text(0), wire::event::kVaultChanged, vid);
      else c.Event(m.Text(0), wire::event::kVaultRevoked, vid, 0, wire::reason::kDeleted);
    }
    for (const char* sql : {"DELETE FROM items WHERE vault_id = $1", "DELETE FROM members WHERE vault_id = $1",
                            "DELETE FROM vaults WHERE id = $1"})
      if (auto d = c.tx.Exec(sql, {vid}); !d) return std::move(d).error();
  }
  // Memberships elsewhere end; their owners must rotate.
  auto others = c.tx.Query(
      "SELECT v.id, v.owner_id FROM members m JOIN vaults v ON v.id = m.vault_id "
      "WHERE m.account_id = $1",
      {accountId});
  if (!others) return std::move(others).error();
  // Pending memberships count here too, as the query does not filter them out.
  for (const Row& o : *others) {
    if (auto u = c.tx.Exec("UPDATE vaults SET rotate_needed = 1 WHERE id = $1", {o.Text(0)}); !u)
      return std::move(u).error();
    c.Event(o.Text(1), wire::event::kVaultChanged, o.Text(0));
  }
  for (const char* sql :
       {"DELETE FROM members WHERE account_id = $1", "DELETE FROM account_items WHERE account_id = $1",
        "DELETE FROM accounts WHERE id = $1"})
    if (auto d = c.tx.Exec(sql, {accountId}); !d) return std::move(d).error();
  if (auto d = c.tx.Exec("DELETE FROM codes WHERE key = $1", {accountId}); !d)
    return std::move(d).error();
  return {};
}

}  // namespace server
