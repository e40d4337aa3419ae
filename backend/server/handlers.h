// What the endpoint handlers share: the request in flight with its
// transaction, and helpers over the tables. Private to the server.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "server/service.h"
#include "wire/codes.h"

namespace server {

// What a request causes outside its transaction, done after commit.
struct Effects {
  std::vector<AccountEvent> events;
  std::vector<std::pair<std::string, std::string>> revokedSessions;  // id, reason
  std::vector<Mail> mails;
};

// One request in flight.
struct Call {
  const Request& req;
  Tx& tx;
  Effects& fx;
  const Limits& limits;
  wire::Time now;
  std::vector<std::string> params;           // path segments matched by "{}"
  std::map<std::string, std::string> query;  // decoded
  std::string accountId, sessionId;          // set on authenticated routes
  // An error answer that must keep what the handler wrote (a counted miss,
  // a burned code).
  bool keepOnError = false;
  const NetworkTable* networks = nullptr;  // the operator's address table, if any

  int64_t nowNs() const;
  void Event(const std::string& accountId, std::string_view type, const std::string& vaultId = {},
             int64_t revision = 0, std::string_view reason = {}) {
    fx.events.push_back({accountId, wire::Event{std::string(type), vaultId, revision,
                                                std::string(reason)}});
  }
};

// JSON body, or null for 204.
using Reply = Result<wire::Json>;

// Decodes the request body as T; any failure is 400 invalid_request.
template <typename T>
Result<T> Body(const Call& c) {
  auto r = wire::Decode<T>(c.req.body);
  if (!r) return BadRequest("The request could not be read.");
  return std::move(r).value();
}

// --- helpers (common.cpp) ------------------------------------------------------

int64_t Ns(wire::Time t);
wire::Time FromNs(int64_t ns);
Bytes Hash(std::string_view text);
Bytes Hash(const Bytes& b);
std::string RandomToken();  // 64 hex characters from 32 random bytes
std::string NewCode();      // 6 characters of the code alphabet
bool ValidID(std::string_view id);
std::string NormaliseEmail(std::string_view email);
bool ValidEmail(std::string_view email);

// The since and limit of an item listing; a missing or non-positive limit
// is the default page, a larger one is cut to the maximum.
struct PageQuery {
  int64_t since = 0, limit = 0;
};
Result<PageQuery> ReadPageQuery(const Call& c);

// Counts an attempt under key and says whether more than limit fell within
// the window (the attempt is recorded either way).
Result<bool> Throttled(Call& c, const std::string& key, int64_t limit, std::chrono::seconds window);

// Makes (or replaces) a code and queues its mail. Returns 429 rate_limited
// within the cooldown or beyond the hourly count.
Status IssueCode(Call& c, std::string_view purpose, const std::string& key,
                 const std::string& mailTo, const std::string& target);
// Checks a code: 400 code_expired when none is live, 400 invalid_code on a
// miss, 429 too_many_attempts on the last allowed miss (the code is burned).
// On success the code is consumed and its target returned.
Result<std::string> ConsumeCode(Call& c, std::string_view purpose, const std::string& key,
                                std::string_view code);

Result<wire::Account> LoadAccount(Tx& tx, const std::string& id);
Result<wire::User> LoadUser(Tx& tx, const std::string& id);
// The account id for an e-mail, or "" when none.
Result<std::string> AccountByEmail(Tx& tx, const std::string& email);

// A new session for the account; the token is returned once and kept only
// as its hash.
Result<wire::Session> NewSession(Call& c, const std::string& accountId, const std::string& device);
// Revokes sessions of an account (all, or all but one) with a reason.
Status RevokeSessions(Call& c, const std::string& accountId, const std::string& reason,
                      const std::string& except = {});
// Deletes a vault with its items and members, telling every member but
// untold (the account that is going away, if any).
Status DropVault(Call& c, const std::string& vaultId, const std::string& untold = {});
// Removes the account and everything it owns, tells the members.
Status EraseAccount(Call& c, const std::string& accountId);

// The vault as one member sees it; 404 when that account is not a member.
Result<wire::Vault> VaultView(Tx& tx, const std::string& vaultId, const std::string& accountId);

// Handlers, by area.
Reply AuthCode(Call& c);
Reply AuthVerify(Call& c);
Reply AuthChallenge(Call& c);
Reply AuthUnlock(Call& c);
Reply AuthRegister(Call& c);
Reply AuthLogout(Call& c);
Reply AuthRecover(Call& c);
Reply AuthResetCode(Call& c);
Reply AuthReset(Call& c);

Reply GetAccount(Call& c);
Reply ChangePassphrase(Call& c);
Reply EmailRequest(Call& c);
Reply EmailVerifyCurrent(Call& c);
Reply EmailResend(Call& c);
Reply EmailConfirm(Call& c);
Reply ListSessions(Call& c);
Reply DeleteSession(Call& c);
Reply RevokeOthers(Call& c);
Reply DeleteCode(Call& c);
Reply DeleteAccount(Call& c);
Reply LookupUser(Call& c);
Reply Networks(Call& c);
Reply ListAccountItems(Call& c);
Reply PushAccountItems(Call& c);

Reply ListVaults(Call& c);
Reply GetVault(Call& c);
Reply CreateVault(Call& c);
Reply UpdateVault(Call& c);
Reply DeleteVault(Call& c);
Reply AcceptVault(Call& c);
Reply RekeyVault(Call& c);
Reply RotateVault(Call& c);
Reply ListMembers(Call& c);
Reply AddMember(Call& c);
Reply SetMemberRole(Call& c);
Reply RemoveMember(Call& c);
Reply ListItems(Call& c);
Reply PushItems(Call& c);

}  // namespace server
