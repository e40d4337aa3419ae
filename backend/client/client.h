// The sync server's client: one operation per endpoint, JSON over HTTPS with
// a bearer token, and the server-sent event stream. It keeps no sync logic;
// the sync engine and the account and sharing flows call it.
//
// Answers are never trusted for size: an error body is cut at 1 MiB before
// it is decoded, a success body beyond kMaxAnswer is refused, and one event
// of the stream is bounded (EventStreamParser).
//
// Threads: a Client may be used by several tasks at once. The token changes
// only in the operations that return a new session (SignIn, Register,
// ChangePassphrase, RecoverPassphrase); the engine calls those under its own
// lock or on a private copy. Copies share connections.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "client/error.h"
#include "wire/records.h"

namespace client {

class Http;

// The largest successful answer accepted. The biggest honest answer is a
// full page of items or a rotation's result, a few tens of MiB at most.
inline constexpr std::size_t kMaxAnswer = 64 * 1024 * 1024;
// How much of an error answer is read.
inline constexpr std::size_t kMaxErrorBody = 1024 * 1024;

class Client {
 public:
  // baseURL: https://…, or http:// on a loopback address; a trailing "/" is
  // dropped. caFile: a PEM file of certificate authorities trusted besides
  // the system's (SHELLWICK_SYNC_CA); empty for none.
  static Result<Client> New(std::string baseURL, const std::string& caFile = "");
  // New with the CA file from SHELLWICK_SYNC_CA.
  static Result<Client> FromEnvironment(std::string baseURL);

  const std::string& BaseURL() const { return baseURL_; }
  const std::string& Token() const { return token_; }
  void SetToken(std::string token) { token_ = std::move(token); }

  // --- Signing in, no session needed ---
  Status RequestCode(const base::Context& ctx, const std::string& email);
  Result<wire::Ticket> VerifyCode(const base::Context& ctx, const std::string& email,
                                  const std::string& code);
  Result<wire::PassphraseChallenge> RenewChallenge(const base::Context& ctx,
                                                   const std::string& ticket);
  Result<wire::AuthResult> SignIn(const base::Context& ctx, const wire::SignInRequest& req);
  // The proof from the passphrase and the ticket's nonce and parameters.
  Result<wire::AuthResult> SignInWithPassphrase(const base::Context& ctx,
                                                const wire::Ticket& ticket,
                                                const std::string& passphrase,
                                                const std::string& device);
  Result<wire::AuthResult> Register(const base::Context& ctx, const wire::RegisterRequest& req);
  Status Logout(const base::Context& ctx);
  Result<wire::Account> RecoverPassphrase(const base::Context& ctx, const std::string& userId,
                                          const wire::ChangePassphraseRequest& req,
                                          const std::string& device);
  Status RequestResetCode(const base::Context& ctx, const std::string& email);
  Status ResetAccount(const base::Context& ctx, const std::string& email, const std::string& code);

  // --- The account ---
  Result<wire::Account> Account(const base::Context& ctx);
  Result<wire::Account> ChangePassphrase(const base::Context& ctx,
                                         const wire::ChangePassphraseRequest& req);
  Status RequestEmailChange(const base::Context& ctx, const std::string& newEmail);
  Status VerifyCurrentEmail(const base::Context& ctx, const std::string& newEmail,
                            const std::string& code);
  Status ResendEmailCode(const base::Context& ctx, const std::string& newEmail);
  Result<wire::Account> ConfirmEmailChange(const base::Context& ctx, const std::string& newEmail,
                                           const std::string& code);
  Result<std::vector<wire::SessionInfo>> Sessions(const base::Context& ctx);
  Status RevokeSession(const base::Context& ctx, const std::string& id);
  Status RevokeOtherSessions(const base::Context& ctx);
  Status RequestDeleteCode(const base::Context& ctx);
  Status DeleteAccount(const base::Context& ctx, const wire::Bytes& authKey);
  Status DeleteAccountWithCode(const base::Context& ctx, const std::string& code);
  Result<wire::User> LookupUser(const base::Context& ctx, const std::string& email);
  // An answer without the map gives an empty map.
  Result<std::map<std::string, wire::Network>> Networks(const base::Context& ctx,
                                                        const std::vector<std::string>& addresses);
  Result<wire::AccountItemPage> AccountItems(const base::Context& ctx, int64_t since,
                                             int limit = 0);
  Result<wire::AccountPushResult> PushAccountItems(const base::Context& ctx,
                                                   const std::vector<wire::AccountChange>& changes);

  // --- Vaults ---
  // An answer without the `vaults` key is an error, never an empty list:
  // an empty list would count every held vault as revoked.
  Result<std::vector<wire::Vault>> Vaults(const base::Context& ctx);
  Result<wire::Vault> Vault(const base::Context& ctx, const std::string& id);
  Result<wire::Vault> CreateVault(const base::Context& ctx, const wire::NewVault& v);
  Result<wire::Vault> UpdateVault(const base::Context& ctx, const std::string& id,
                                  int64_t keyVersion, const wire::Bytes& encryptedData);
  Status DeleteVault(const base::Context& ctx, const std::string& id);
  Result<wire::Vault> AcceptVault(const base::Context& ctx, const std::string& id,
                                  int64_t keyVersion, const wire::Bytes& encryptedKey);
  Result<wire::Vault> RekeyVault(const base::Context& ctx, const std::string& id,
                                 int64_t keyVersion, const wire::Bytes& encryptedKey);
  Result<wire::RotateResult> RotateVault(const base::Context& ctx, const std::string& id,
                                         const wire::RotateRequest& req);
  Result<std::vector<wire::Member>> Members(const base::Context& ctx, const std::string& id);
  Status AddMember(const base::Context& ctx, const std::string& id, const std::string& userId,
                   const std::string& role, int64_t keyVersion, const wire::Bytes& sealedKey);
  Status SetMemberRole(const base::Context& ctx, const std::string& id, const std::string& userId,
                       const std::string& role);
  Status RemoveMember(const base::Context& ctx, const std::string& id, const std::string& userId);
  // One page after `since`; limit 0 leaves the page size to the server.
  Result<wire::ItemPage> Items(const base::Context& ctx, const std::string& id, int64_t since,
                               int limit = 0);
  Result<wire::PushResult> Push(const base::Context& ctx, const std::string& id,
                                int64_t keyVersion, const std::vector<wire::Change>& changes);

  // Every page after `since`, for callers that read them all. Pages must
  // advance (see NextSince); the result's Revision and More are the last
  // page's.
  Result<wire::ItemPage> AllItems(const base::Context& ctx, const std::string& id, int64_t since,
                                  int limit = 0);
  Result<wire::AccountItemPage> AllAccountItems(const base::Context& ctx, int64_t since,
                                                int limit = 0);

  // Follows GET /v1/events until the stream ends, ctx ends or the handler
  // returns an error (returned as is). A non-200 answer is the decoded
  // server error; a clean end is "client: event stream ended".
  using EventHandler = std::function<Status(const wire::Event&)>;
  Status Listen(const base::Context& ctx, const EventHandler& handler);

 private:
  // Sends the request; a success body goes to `answer` when it is given (an
  // answer beyond kMaxAnswer is an error) and is dropped otherwise.
  Status Do(const base::Context& ctx, const std::string& method, const std::string& path,
            const std::string* body, std::string* answer);
  template <typename Answer, typename Body>
  Result<Answer> Call(const base::Context& ctx, const std::string& method,
                      const std::string& path, const Body* body);
  template <typename Body>
  Status Send(const base::Context& ctx, const std::string& method, const std::string& path,
              const Body* body);

  std::string baseURL_;
  std::string token_;
  std::shared_ptr<Http> http_;
};

// Copies a renewed challenge's id, nonce and expiry into the ticket; does
// nothing when the challenge lacks its id or nonce.
void ApplyChallenge(wire::Ticket& ticket, const wire::PassphraseChallenge& challenge);

// Where reading pages goes on: nothing when the page is the last one (More
// unset), else the `since` of the next request. A page that cannot be
// continued is an error instead of a loop: More set on an empty page, items
// not strictly ascending, or an item at or below `since`.
template <typename Page>
Result<std::optional<int64_t>> NextSince(int64_t since, const Page& page);

// The error answer of a failed request, as the client reads it: undecodable
// bodies give only the status.
ServerError DecodeError(int status, std::string_view body);

}  // namespace client
