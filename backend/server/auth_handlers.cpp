// Signing in and registering: e-mailed codes, tickets, passphrase
// challenges and proofs, recovery after an interrupted passphrase change,
// and the account reset.
#include <sodium.h>

#include "e2ee/keys.h"
#include "server/handlers.h"

namespace server {
namespace {

// Gives a device without a session a way to get one, by sign-in, registration or recovery, and can
// also end a session or erase an account. AuthCode mails a code and AuthVerify trades it for a
// ticket, which then stands for the proven address. With an existing account, AuthUnlock takes the
// ticket plus a signature over the nonce of a live challenge; without one, AuthRegister takes the
// ticket and creates the account. Both delete the ticket and return a new session. AuthRecover
// needs no ticket, and AuthReset works from its own code and hands out no session.
ApiError invalidTicket() {
  return Fail(400, wire::code::kInvalidTicket, "This sign-in has expired. Start again.");
}

// The stored side of a ticket. Its hash is the key for challenges and updates, and misses counts
// wrong proofs across every challenge made for it.
struct TicketRow {
  Bytes hash;
  std::string email;
  int64_t misses = 0;
};

Result<TicketRow> loadTicket(Call& c, const std::string& ticket) {
  if (ticket.empty() || ticket.size() > 128) return invalidTicket();
  Bytes h = Hash(ticket);
  auto rows = c.tx.Query("SELECT email, expires_at, misses FROM tickets WHERE hash = $1", {h});
  if (!rows) return std::move(rows).error();
  // Missing and expired tickets get one answer. The expiry moment itself is already too late,
  // because the test is less than or equal.
  if (rows->empty() || rows->front().Int(1) <= c.nowNs()) return invalidTicket();
  return TicketRow{h, rows->front().Text(0), rows->front().Int(2)};
}

// A fresh challenge for a ticket, replacing any earlier one.
Result<wire::PassphraseChallenge> newChallenge(Call& c, const Bytes& ticketHash) {
  // Deleting first leaves at most one challenge per ticket, so a proof over an earlier nonce finds
  // no row in AuthUnlock.
  if (auto d = c.tx.Exec("DELETE FROM challenges WHERE ticket_hash = $1", {ticketHash}); !d)
    return std::move(d).error();
  wire::PassphraseChallenge ch;
  ch.ChallengeID = e2ee::NewID();
  ch.Nonce.resize(32);
  randombytes_buf(ch.Nonce.data(), ch.Nonce.size());
  ch.ExpiresAt = c.now + c.limits.challengeTTL;
  auto ins = c.tx.Exec(
      "INSERT INTO challenges (id, ticket_hash, nonce, expires_at) VALUES ($1, $2, $3, $4)",
      {ch.ChallengeID, ticketHash, ch.Nonce, Ns(ch.ExpiresAt)});
  if (!ins) return std::move(ins).error();
  return ch;
}

Result<std::string> emailOf(Call& c) {
  auto r = Body<wire::EmailRequest>(c);
  if (!r) return std::move(r).error();
  std::string email = NormaliseEmail(r->Email);
  if (!ValidEmail(email)) return BadRequest("Enter a valid e-mail address.");
  return email;
}

// Both callers have deleted the ticket by now, so an error here has to undo that deletion, or the
// device would have neither ticket nor session.
Result<wire::AuthResult> authResult(Call& c, const std::string& accountId, const std::string& device) {
  auto session = NewSession(c, accountId, device);
  if (!session) return std::move(session).error();
  auto account = LoadAccount(c.tx, accountId);
  if (!account) return std::move(account).error();
  return wire::AuthResult{std::move(session).value(), std::move(account).value()};
}

bool size32(const Bytes& b) { return b.size() == 32; }

}  // namespace

Reply AuthCode(Call& c) {
  auto email = emailOf(c);
  if (!email) return std::move(email).error();
  // The same answer whether an account exists or not.
  if (auto st = IssueCode(c, "signin", *email, *email, *email); !st) {
    c.keepOnError = true;  // the throttle's count stays
    return st.error();
  }
  return wire::Json();
}

Reply AuthVerify(Call& c) {
  auto body = Body<wire::EmailCodeRequest>(c);
  if (!body) return std::move(body).error();
  std::string email = NormaliseEmail(body->Email);
  auto ok = ConsumeCode(c, "signin", email, body->Code);
  if (!ok) return std::move(ok).error();

  wire::Ticket t;
  t.Ticket = RandomToken();
  t.ExpiresAt = c.now + c.limits.ticketTTL;
  // The ticket text goes only into the reply; the row keeps its hash, which also ties the
  // challenge to it.
  Bytes h = Hash(t.Ticket);
  auto ins = c.tx.Exec("INSERT INTO tickets (hash, email, expires_at, misses) VALUES ($1, $2, $3, 0)",
                       {h, email, Ns(t.ExpiresAt)});
  if (!ins) return std::move(ins).error();
  auto accountId = AccountByEmail(c.tx, email);
  if (!accountId) return std::move(accountId).error();
  // A new address gets a ticket with no KDF settings and no challenge, since there is nothing to
  // unlock; AuthRegister is its next step. The difference shows only to someone who has already
  // entered the mailed code.
  t.NewAccount = accountId->empty();
  if (!t.NewAccount) {
    auto account = LoadAccount(c.tx, *accountId);
    if (!account) return std::move(account).error();
    t.KDF = account->KDF;
    auto ch = newChallenge(c, h);
    if (!ch) return std::move(ch).error();
    t.ChallengeID = ch->ChallengeID;
    t.Nonce = ch->Nonce;
    t.ChallengeExpiresAt = ch->ExpiresAt;
  }
  return wire::ToJson(t);
}

Reply AuthChallenge(Call& c) {
  auto body = Body<wire::TicketRequest>(c);
  if (!body) return std::move(body).error();
  auto t = loadTicket(c, body->Ticket);
  if (!t) return std::move(t).error();
  auto accountId = AccountByEmail(c.tx, t->email);
  if (!accountId) return std::move(accountId).error();
  if (accountId->empty())
    return Fail(404, wire::code::kNewAccount, "No account exists for this e-mail address yet.");
  auto ver = c.tx.Query("SELECT auth_verifier FROM accounts WHERE id = $1", {*accountId});
  if (!ver) return std::move(ver).error();
  // Tested before a challenge is made, because AuthUnlock would refuse any proof for such an
  // account with the same code.
  if (ver->empty() || ver->front().Blob(0).size() != 32)
    return Fail(403, wire::code::kNoProofKey, "This account cannot be unlocked with a passphrase proof.");
  auto ch = newChallenge(c, t->hash);
  if (!ch) return std::move(ch).error();
  return wire::ToJson(*ch);
}

Reply AuthUnlock(Call& c) {
  auto body = Body<wire::SignInRequest>(c);
  if (!body) return std::move(body).error();
  auto t = loadTicket(c, body->Ticket);
  if (!t) return std::move(t).error();
  // The count sits on the ticket, not the challenge, so asking AuthChallenge for a new nonce does
  // not reset it.
  if (t->misses >= c.limits.attempts)
    return Fail(429, wire::code::kTooManyAttempts, "Too many wrong passphrases. Start again later.");
  auto accountId = AccountByEmail(c.tx, t->email);
  if (!accountId) return std::move(accountId).error();
  if (accountId->empty())
    return Fail(404, wire::code::kNewAccount, "No account exists for this e-mail address yet.");

  // Matching on the ticket hash as well keeps a challenge made for one ticket from being used with
  // another.
  auto ch = c.tx.Query(
      "SELECT nonce, expires_at FROM challenges WHERE id = $1 AND ticket_hash = $2",
      {body->ChallengeID, t->hash});
  if (!ch) return std::move(ch).error();
  if (ch->empty() || ch->front().Int(1) <= c.nowNs())
    return Fail(400, wire::code::kChallengeExpired, "The sign-in challenge has expired. Try again.");
  // Every try uses the challenge up, so one proof can never be replayed.
  c.keepOnError = true;
  if (auto d = c.tx.Exec("DELETE FROM challenges WHERE id = $1", {body->ChallengeID}); !d)
    return std::move(d).error();
  Bytes nonce = ch->front().Blob(0);

  auto ver = c.tx.Query("SELECT auth_verifier FROM accounts WHERE id = $1", {*accountId});
  if (!ver) return std::move(ver).error();
  Bytes verifier = ver->front().Blob(0);
  // libsodium reads fixed lengths through bare pointers, 32 bytes of key and 64 of signature, so
  // both sizes are checked before the call. A result of 0 means the signature is valid.
  if (verifier.size() != crypto_sign_PUBLICKEYBYTES)
    return Fail(403, wire::code::kNoProofKey, "This account cannot be unlocked with a passphrase proof.");
  bool good = body->Proof.size() == crypto_sign_BYTES &&
              crypto_sign_verify_detached(body->Proof.data(), nonce.data(), nonce.size(),
                                          verifier.data()) == 0;
  if (!good) {
    // With a limit of 5 and 4 misses stored, this wrong proof writes 5 and already answers 429;
    // later tries with the ticket stop at the check near the top. The flag set earlier keeps both
    // this count and the challenge's deletion despite the error reply.
    int64_t misses = t->misses + 1;
    if (auto u = c.tx.Exec("UPDATE tickets SET misses = $1 WHERE hash = $2", {misses, t->hash}); !u)
      return std::move(u).error();
    if (misses >= c.limits.attempts)
      return Fail(429, wire::code::kTooManyAttempts, "Too many wrong passphrases. Start again later.");
    return Fail(403, wire::code::kInvalidPassphrase, "The passphrase is not correct.");
  }
  // Cleared so that a failure below also undoes the deletions, leaving the device its ticket and
  // challenge for another try.
  c.keepOnError = false;
  if (auto d = c.tx.Exec("DELETE FROM tickets WHERE hash = $1", {t->hash}); !d)
    return std::move(d).error();
  auto res = authResult(c, *accountId, body->Device);
  if (!res) return std::move(res).error();
  return wire::ToJson(*res);
}

Reply AuthRegister(Call& c) {
  auto body = Body<wire::RegisterRequest>(c);
  if (!body) return std::move(body).error();
  auto t = loadTicket(c, body->Ticket);
  if (!t) return std::move(t).error();
  // Asked again because the address may have gained an account since AuthVerify issued the ticket,
  // for instance through a second ticket for the same address.
  auto existing = AccountByEmail(c.tx, t->email);
  if (!existing) return std::move(existing).error();
  if (!existing->empty())
    return Fail(409, wire::code::kEmailTaken, "An account with this e-mail address already exists.");
  const auto& r = *body;
  if (auto st = e2ee::Validate(r.KDF); !st || r.KDF.Algorithm != "argon2id")
    return BadRequest("The passphrase settings are not supported.");
  // The wrapped keys are opaque to the server, so they are only required to be present and at most
  // 4096 bytes; the other three values have a fixed size.
  if (!size32(r.AuthKey) || !size32(r.AuthVerifier) || !size32(r.Keys.PublicKey) ||
      r.Keys.EncryptedUserKey.empty() || r.Keys.EncryptedPrivateKey.empty() ||
      r.PersonalVault.EncryptedData.empty() || r.PersonalVault.EncryptedKey.empty() ||
      r.Keys.EncryptedUserKey.size() > 4096 || r.Keys.EncryptedPrivateKey.size() > 4096 ||
      r.PersonalVault.EncryptedKey.size() > 4096 ||
      int64_t(r.PersonalVault.EncryptedData.size()) > c.limits.itemBytes)
    return BadRequest("The account keys are not complete.");
  if (!ValidID(r.PersonalVault.ID)) return BadRequest("The vault identifier is not valid.");
  auto taken = c.tx.Query("SELECT 1 FROM vaults WHERE id = $1", {r.PersonalVault.ID});
  if (!taken) return std::move(taken).error();
  if (!taken->empty()) return Fail(409, wire::code::kConflict, "This vault identifier is taken.");

  std::string id = e2ee::NewID();
  // The auth key is stored as a hash, the verifier as it is. last_change_id starts as NULL, which
  // AuthRecover refuses, until the first ChangePassphrase fills it. Parameter 10 serves both
  // created_at and passphrase_changed_at.
  auto ins = c.tx.Exec(
      "INSERT INTO accounts (id, email, kdf, auth_hash, auth_verifier, enc_user_key, public_key, "
      "enc_private_key, credentials_version, last_change_id, personal_vault_id, created_at, "
      "passphrase_changed_at, items_revision) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, 1, NULL, $9, $10, $10, 0)",
      {id, t->email, wire::Dump(e2ee::ToJson(r.KDF)), Hash(r.AuthKey), r.AuthVerifier,
       r.Keys.EncryptedUserKey, r.Keys.PublicKey, r.Keys.EncryptedPrivateKey, r.PersonalVault.ID,
       c.nowNs()});
  if (!ins) return std::move(ins).error();
  auto v = c.tx.Exec(
      "INSERT INTO vaults (id, type, owner_id, enc_data, key_version, revision, rotate_needed, "
      "created_at, updated_at) VALUES ($1, 'personal', $2, $3, 1, 0, 0, $4, $4)",
      {r.PersonalVault.ID, id, r.PersonalVault.EncryptedData, c.nowNs()});
  if (!v) return std::move(v).error();
  // The owner's enc_key is filled from the start, so ChangePassphrase will ask for this vault's
  // key like any other. member_key_version 1 matches the vault's key_version.
  auto m = c.tx.Exec(
      "INSERT INTO members (vault_id, account_id, role, pending, rekey, enc_key, sealed_key, "
      "member_key_version, invited_by, created_at) VALUES ($1, $2, 'owner', 0, 0, $3, NULL, 1, '', $4)",
      {r.PersonalVault.ID, id, r.PersonalVault.EncryptedKey, c.nowNs()});
  if (!m) return std::move(m).error();
  if (auto d = c.tx.Exec("DELETE FROM tickets WHERE hash = $1", {t->hash}); !d)
    return std::move(d).error();
  auto res = authResult(c, id, r.Device);
  if (!res) return std::move(res).error();
  return wire::ToJson(*res);
}

Reply AuthLogout(Call& c) {
  // Signing out with no token, an unknown one or an ended session succeeds as well, so a device
  // can repeat it.
  if (c.req.bearer.empty()) return wire::Json();
  auto rows = c.tx.Query("SELECT id FROM sessions WHERE token_hash = $1 AND revoked_reason IS NULL",
                         {Hash(c.req.bearer)});
  if (!rows) return std::move(rows).error();
  for (const Row& r : *rows) {
    auto u = c.tx.Exec("UPDATE sessions SET revoked_reason = 'signed_out', revoked_at = $1 WHERE id = $2",
                       {c.nowNs(), r.Text(0)});
    if (!u) return std::move(u).error();
    c.fx.revokedSessions.emplace_back(r.Text(0), std::string(wire::reason::kSignedOut));
  }
  return wire::Json();
}

// After a passphrase change whose answer was lost, the device proves it
// made that change: the last change id and the new auth key. Any bearer
// token is ignored (the old one was revoked by the change).
Reply AuthRecover(Call& c) {
  auto body = Body<wire::RecoverPassphraseRequest>(c);
  if (!body) return std::move(body).error();
  auto invalid = [] {
    return Fail(403, wire::code::kInvalidChange, "This passphrase change could not be confirmed.");
  };
  // The id is validated before it becomes part of the throttle key, and the throttle runs before
  // the account is looked up, so unknown ids are limited like real ones.
  if (!ValidID(body->UserID)) return invalid();
  auto over = Throttled(c, "recover:" + body->UserID, c.limits.failuresPerHour, std::chrono::hours(1));
  if (!over) return std::move(over).error();
  c.keepOnError = true;
  if (*over)
    return Fail(429, wire::code::kTooManyAttempts, "Too many attempts. Try again later.");
  auto rows = c.tx.Query("SELECT last_change_id, auth_hash FROM accounts WHERE id = $1", {body->UserID});
  if (!rows) return std::move(rows).error();
  if (rows->empty()) return invalid();
  Bytes lastChange = rows->front().Blob(0);
  // An account whose passphrase was never changed has no last change id, and the emptiness test
  // keeps an empty ChangeID from matching it. The id is left in place afterwards, so recovery can
  // be repeated if this answer is lost too.
  bool ok = !lastChange.empty() && e2ee::ConstantTimeEqual(lastChange, body->ChangeID) &&
            e2ee::ConstantTimeEqual(rows->front().Blob(1), Hash(body->NewAuthKey));
  if (!ok) return invalid();
  c.keepOnError = false;
  auto session = NewSession(c, body->UserID, body->Device);
  if (!session) return std::move(session).error();
  auto account = LoadAccount(c.tx, body->UserID);
  if (!account) return std::move(account).error();
  return wire::ToJson(wire::SessionAndAccount{std::move(session).value(), std::move(account).value()});
}

Reply AuthResetCode(Call& c) {
  auto email = emailOf(c);
  if (!email) return std::move(email).error();
  auto id = AccountByEmail(c.tx, *email);
  if (!id) return std::move(id).error();
  // Unknown addresses get the same answer and no mail.
  if (id->empty()) return wire::Json();
  // Keyed by address like the sign-in code but under its own purpose, so the one cannot be spent
  // as the other.
  if (auto st = IssueCode(c, "reset", *email, *email, *email); !st) {
    c.keepOnError = true;
    return st.error();
  }
  return wire::Json();
}

Reply AuthReset(Call& c) {
  auto body = Body<wire::EmailCodeRequest>(c);
  if (!body) return std::move(body).error();
  std::string email = NormaliseEmail(body->Email);
  auto ok = ConsumeCode(c, "reset", email, body->Code);
  if (!ok) return std::move(ok).error();
  auto id = AccountByEmail(c.tx, email);
  if (!id) return std::move(id).error();
  // Nothing is left to erase if the account went away after the code was mailed, and the reply is
  // the same.
  if (!id->empty())
    if (auto st = EraseAccount(c, *id); !st) return st.error();
  return wire::Json();
}

}  // namespace server
