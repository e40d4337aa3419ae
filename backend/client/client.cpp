/*
 * Turns method calls into requests to the sync server and its answers into wire types. An endpoint
 * method builds a path and a body and hands them to Call, or to Send when the answer does not
 * matter; both end in Do, which runs the transfer, caps what is kept in memory and turns error
 * statuses into server errors. Calls that open a session store its token in token_, and later
 * requests carry it. AllItems and AllAccountItems repeat the paged reads and check the revision
 * order, while Listen bypasses Do because its answer is a stream handled piece by piece.
 */
#include "client/client.h"

#include <cstdlib>
#include <optional>
#include <type_traits>

#include "client/event_stream.h"
#include "client/http.h"
#include "e2ee/hierarchy.h"

namespace client {

namespace {

// Stands in as the Body type of requests without one. Call and Send test for it at compile time,
// so the null pointer passed along with it is never dereferenced.
struct NoBody {};

apperr::Error Undecodable(const std::string& method, const std::string& path,
                          const e2ee::Error& err) {
  return apperr::Error::Plain("client: the answer to " + method + " " + path +
                              " does not decode: " + err.Text());
}

// A limit of 0 or less is left out, which leaves the page size to the server: (7, 50) gives
// "?limit=50&since=7", (7, 0) gives "?since=7".
std::string PageQuery(int64_t since, int limit) {
  std::string q = "?";
  if (limit > 0) q += "limit=" + std::to_string(limit) + "&";
  return q + "since=" + std::to_string(since);
}

}  // namespace

// Trailing slashes are dropped because each endpoint path starts with one; "/v1/account" after a
// base ending in "/" would otherwise begin with two. The check sees the URL in the form in which
// it is stored.
Result<Client> Client::New(std::string baseURL, const std::string& caFile) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  if (auto st = CheckServerURL(baseURL); !st) return st.error();
  auto http = Http::Make(caFile);
  if (!http) return http.error();
  Client c;
  c.baseURL_ = std::move(baseURL);
  c.http_ = std::move(*http);
  return c;
}

Result<Client> Client::FromEnvironment(std::string baseURL) {
  // An unset variable becomes an empty path, the same as passing no CA file to New.
  const char* ca = std::getenv("SHELLWICK_SYNC_CA");
  return New(std::move(baseURL), ca ? ca : "");
}

ServerError DecodeError(int status, std::string_view body) {
  // The body is cut to kMaxErrorBody before decoding, whatever the caller passes. Status comes
  // from the HTTP answer, the other fields from the body.
  auto decoded = wire::DecodeErrorBody(body.substr(0, kMaxErrorBody));
  ServerError e;
  e.Status = status;
  e.Code = std::move(decoded.Body.Code);
  e.Message = std::move(decoded.Body.Message);
  e.Conflicts = std::move(decoded.Conflicts);
  e.AccountConflicts = std::move(decoded.AccountConflicts);
  e.KeyVersion = decoded.Body.KeyVersion;
  return e;
}

// The path every plain request and answer takes. path must already be escaped, body may be null
// for a request without one, and answer may be null when the caller has no use for it. On an error
// answer may hold a part of the body, so callers look at the status first.
Status Client::Do(const base::Context& ctx, const std::string& method, const std::string& path,
                  const std::string* body, std::string* answer) {
  HttpRequest req{.method = method, .url = baseURL_ + path, .token = token_, .body = body};
  std::string errorBody;
  bool tooLarge = false;
  BodySink sink = [&](long status, std::string_view chunk) {
    if (status < 300) {
      if (!answer) return true;  // nobody reads it
      // Checked before appending, so answer never grows past kMaxAnswer. Returning false ends the
      // transfer, and the flag keeps the reason for after Perform.
      if (answer->size() + chunk.size() > kMaxAnswer) {
        tooLarge = true;
        return false;
      }
      answer->append(chunk);
      return true;
    }
    // errorBody never exceeds kMaxErrorBody, so the subtraction cannot wrap; the chunk is cut to
    // the room that is left.
    errorBody.append(chunk.substr(0, kMaxErrorBody - errorBody.size()));
    return errorBody.size() < kMaxErrorBody;  // the rest is never read
  };
  auto status = http_->Perform(ctx, req, sink);
  if (!status) return status.error();
  // Reached only when Perform still returns a status after the sink has ended the transfer.
  // Without this test a cut answer would be passed on as a complete one.
  if (tooLarge)
    return apperr::Error::Plain("client: the answer to " + method + " " + path +
                                    " is larger than 64 MiB",
                                kTransportCode);
  // Redirects count as errors too: a 302 ends here, not as a success.
  if (*status >= 300) return Error::Server(DecodeError(static_cast<int>(*status), errorBody));
  return {};
}

// One request with a decoded answer. Body is deduced from the pointer; calls without a body name
// NoBody themselves, since nullptr gives nothing to deduce from.
template <typename Answer, typename Body>
Result<Answer> Client::Call(const base::Context& ctx, const std::string& method,
                            const std::string& path, const Body* body) {
  std::string encoded;
  if constexpr (!std::is_same_v<Body, NoBody>) encoded = wire::Encode(*body);
  std::string answer;
  // Do gets a pointer to encoded, which therefore has to live until it returns.
  auto st = Do(ctx, method, path, std::is_same_v<Body, NoBody> ? nullptr : &encoded, &answer);
  if (!st) return st.error();
  auto decoded = wire::Decode<Answer>(answer);
  if (!decoded) return Undecodable(method, path, decoded.error());
  return std::move(*decoded);
}

// Like Call, but with no answer buffer: the body of a success is dropped unread and undecoded, so
// only the status decides the result.
template <typename Body>
Status Client::Send(const base::Context& ctx, const std::string& method, const std::string& path,
                    const Body* body) {
  std::string encoded;
  if constexpr (!std::is_same_v<Body, NoBody>) encoded = wire::Encode(*body);
  return Do(ctx, method, path, std::is_same_v<Body, NoBody> ? nullptr : &encoded, nullptr);
}

// --- Signing in ---------------------------------------------------------------

Status Client::RequestCode(const base::Context& ctx, const std::string& email) {
  wire::EmailRequest body{email};
  return Send(ctx, "POST", "/v1/auth/code", &body);
}

Result<wire::Ticket> Client::VerifyCode(const base::Context& ctx, const std::string& email,
                                        const std::string& code) {
  // The ticket returned here carries the nonce and KDF settings that SignInWithPassphrase needs
  // next.
  wire::EmailCodeRequest body{email, code};
  return Call<wire::Ticket>(ctx, "POST", "/v1/auth/code/verify", &body);
}

Result<wire::PassphraseChallenge> Client::RenewChallenge(const base::Context& ctx,
                                                         const std::string& ticket) {
  // Fetches a new challenge for a ticket already held; ApplyChallenge copies it into that ticket.
  wire::TicketRequest body{ticket};
  return Call<wire::PassphraseChallenge>(ctx, "POST", "/v1/auth/challenge", &body);
}

Result<wire::AuthResult> Client::SignIn(const base::Context& ctx,
                                        const wire::SignInRequest& req) {
  auto r = Call<wire::AuthResult>(ctx, "POST", "/v1/auth/unlock", &req);
  // Stored only on success, so a failed attempt leaves an earlier session's token in place.
  if (r) token_ = r->Session.Token;
  return r;
}

Result<wire::AuthResult> Client::SignInWithPassphrase(const base::Context& ctx,
                                                      const wire::Ticket& ticket,
                                                      const std::string& passphrase,
                                                      const std::string& device) {
  // The proof is computed here from the passphrase, the nonce and the KDF settings. The request
  // carries the proof and not the passphrase, and nothing is sent when the computation fails.
  auto proof = e2ee::PassphraseProof(passphrase, ticket.Nonce, ticket.KDF);
  if (!proof) return apperr::Error::Plain(proof.error().Text());
  return SignIn(ctx, wire::SignInRequest{ticket.Ticket, ticket.ChallengeID, std::move(*proof),
                                         device});
}

Result<wire::AuthResult> Client::Register(const base::Context& ctx,
                                          const wire::RegisterRequest& req) {
  auto r = Call<wire::AuthResult>(ctx, "POST", "/v1/auth/register", &req);
  // Registering also opens a session, so no separate SignIn has to follow.
  if (r) token_ = r->Session.Token;
  return r;
}

Status Client::Logout(const base::Context& ctx) {
  return Send<NoBody>(ctx, "POST", "/v1/auth/logout", nullptr);
}

Result<wire::Account> Client::RecoverPassphrase(const base::Context& ctx,
                                                const std::string& userId,
                                                const wire::ChangePassphraseRequest& req,
                                                const std::string& device) {
  // Only ChangeID and NewAuthKey are taken from req; its other fields are not sent. The account is
  // named by userId in the body.
  wire::RecoverPassphraseRequest body{userId, req.ChangeID, req.NewAuthKey, device};
  auto r = Call<wire::SessionAndAccount>(ctx, "POST", "/v1/auth/passphrase/recover", &body);
  if (!r) return r.error();
  // Recovery answers with a session as well, and later requests run under it.
  token_ = r->Session.Token;
  return std::move(r->Account);
}

Status Client::RequestResetCode(const base::Context& ctx, const std::string& email) {
  wire::EmailRequest body{email};
  return Send(ctx, "POST", "/v1/auth/reset/code", &body);
}

Status Client::ResetAccount(const base::Context& ctx, const std::string& email,
                            const std::string& code) {
  wire::EmailCodeRequest body{email, code};
  return Send(ctx, "POST", "/v1/auth/reset", &body);
}

// --- The account --------------------------------------------------------------

Result<wire::Account> Client::Account(const base::Context& ctx) {
  return Call<wire::Account, NoBody>(ctx, "GET", "/v1/account", nullptr);
}

Result<wire::Account> Client::ChangePassphrase(const base::Context& ctx,
                                               const wire::ChangePassphraseRequest& req) {
  auto r = Call<wire::SessionAndAccount>(ctx, "POST", "/v1/account/passphrase", &req);
  if (!r) return r.error();
  // The answer brings a new session token along with the account. It must replace the old one
  // here, because the caller receives only the account and could not set it.
  token_ = r->Session.Token;
  return std::move(r->Account);
}

Status Client::RequestEmailChange(const base::Context& ctx, const std::string& newEmail) {
  wire::EmailRequest body{newEmail};
  return Send(ctx, "POST", "/v1/account/email/request", &body);
}

Status Client::VerifyCurrentEmail(const base::Context& ctx, const std::string& newEmail,
                                  const std::string& code) {
  // The address in the body is the new one, even though this step concerns the current one; every
  // step of the change names the same newEmail.
  wire::EmailCodeRequest body{newEmail, code};
  return Send(ctx, "POST", "/v1/account/email/verify-current", &body);
}

Status Client::ResendEmailCode(const base::Context& ctx, const std::string& newEmail) {
  wire::EmailRequest body{newEmail};
  return Send(ctx, "POST", "/v1/account/email/resend", &body);
}

Result<wire::Account> Client::ConfirmEmailChange(const base::Context& ctx,
                                                 const std::string& newEmail,
                                                 const std::string& code) {
  // The last step of the change and the one that returns the account.
  wire::EmailCodeRequest body{newEmail, code};
  return Call<wire::Account>(ctx, "POST", "/v1/account/email/confirm", &body);
}

Result<std::vector<wire::SessionInfo>> Client::Sessions(const base::Context& ctx) {
  auto r = Call<wire::SessionList, NoBody>(ctx, "GET", "/v1/account/sessions", nullptr);
  if (!r) return r.error();
  return std::move(r->Sessions);
}

Status Client::RevokeSession(const base::Context& ctx, const std::string& id) {
  // The id becomes part of the path, so it is escaped to remain a single segment; the vault and
  // member calls below do the same.
  return Send<NoBody>(ctx, "DELETE", "/v1/account/sessions/" + EscapeSegment(id), nullptr);
}

Status Client::RevokeOtherSessions(const base::Context& ctx) {
  return Send<NoBody>(ctx, "POST", "/v1/account/sessions/revoke-others", nullptr);
}

Status Client::RequestDeleteCode(const base::Context& ctx) {
  // Sends an empty JSON object, where Logout and RevokeOtherSessions send no body at all. It goes
  // straight to Do because the text needs no encoding.
  const std::string empty = "{}";
  return Do(ctx, "POST", "/v1/account/delete/code", &empty, nullptr);
}

Status Client::DeleteAccount(const base::Context& ctx, const wire::Bytes& authKey) {
  // Shares its request type with DeleteAccountWithCode: one fills the key and leaves the code
  // empty, the other does the reverse.
  wire::DeleteAccountRequest body{authKey, ""};
  return Send(ctx, "POST", "/v1/account/delete", &body);
}

Status Client::DeleteAccountWithCode(const base::Context& ctx, const std::string& code) {
  wire::DeleteAccountRequest body{{}, code};
  return Send(ctx, "POST", "/v1/account/delete", &body);
}

Result<wire::User> Client::LookupUser(const base::Context& ctx, const std::string& email) {
  return Call<wire::User, NoBody>(ctx, "GET", "/v1/users/lookup?email=" + EscapeSegment(email),
                                  nullptr);
}

Result<std::map<std::string, wire::Network>> Client::Networks(
    const base::Context& ctx, const std::vector<std::string>& addresses) {
  wire::NetworksRequest body{addresses};
  auto r = Call<wire::NetworksResult>(ctx, "POST", "/v1/networks", &body);
  if (!r) return r.error();
  return std::move(r->Networks);
}

Result<wire::AccountItemPage> Client::AccountItems(const base::Context& ctx, int64_t since,
                                                   int limit) {
  // Reads one page of items with revisions above since. AllAccountItems follows the pages to the
  // end.
  return Call<wire::AccountItemPage, NoBody>(ctx, "GET",
                                             "/v1/account/items" + PageQuery(since, limit), nullptr);
}

Result<wire::AccountPushResult> Client::PushAccountItems(
    const base::Context& ctx, const std::vector<wire::AccountChange>& changes) {
  wire::AccountPushRequest body{changes};
  return Call<wire::AccountPushResult>(ctx, "POST", "/v1/account/items", &body);
}

// --- Vaults -------------------------------------------------------------------

Result<std::vector<wire::Vault>> Client::Vaults(const base::Context& ctx) {
  // Parsed in two steps instead of through Call, to see whether the list was there at all:
  // {"vaults": []} gives an empty vector, {} gives an error.
  std::string answer;
  if (auto st = Do(ctx, "GET", "/v1/vaults", nullptr, &answer); !st) return st.error();
  auto j = wire::ParseJson(answer);
  if (!j) return Undecodable("GET", "/v1/vaults", j.error());
  // Only a complete list may wipe anything; a list that is not there is
  // not an empty one.
  if (!j->is_object() || !j->contains("vaults") || !(*j)["vaults"].is_array())
    return apperr::Error::Plain("client: the answer to GET /v1/vaults has no vault list");
  wire::VaultList list;
  if (auto st = wire::FromJson(*j, list); !st) return Undecodable("GET", "/v1/vaults", st.error());
  return std::move(list.Vaults);
}

Result<wire::Vault> Client::Vault(const base::Context& ctx, const std::string& id) {
  return Call<wire::Vault, NoBody>(ctx, "GET", "/v1/vaults/" + EscapeSegment(id), nullptr);
}

Result<wire::Vault> Client::CreateVault(const base::Context& ctx, const wire::NewVault& v) {
  return Call<wire::Vault>(ctx, "POST", "/v1/vaults", &v);
}

Result<wire::Vault> Client::UpdateVault(const base::Context& ctx, const std::string& id,
                                        int64_t keyVersion, const wire::Bytes& encryptedData) {
  // The data goes out as given, together with the version of the key it belongs to. Encrypting is
  // the caller's part here and in the other vault calls that take keys or data.
  wire::UpdateVaultRequest body{keyVersion, encryptedData};
  return Call<wire::Vault>(ctx, "PATCH", "/v1/vaults/" + EscapeSegment(id), &body);
}

Status Client::DeleteVault(const base::Context& ctx, const std::string& id) {
  return Send<NoBody>(ctx, "DELETE", "/v1/vaults/" + EscapeSegment(id), nullptr);
}

Result<wire::Vault> Client::AcceptVault(const base::Context& ctx, const std::string& id,
                                        int64_t keyVersion, const wire::Bytes& encryptedKey) {
  wire::VaultKeyRequest body{keyVersion, encryptedKey};
  return Call<wire::Vault>(ctx, "POST", "/v1/vaults/" + EscapeSegment(id) + "/accept", &body);
}

Result<wire::Vault> Client::RekeyVault(const base::Context& ctx, const std::string& id,
                                       int64_t keyVersion, const wire::Bytes& encryptedKey) {
  // Takes the same body as AcceptVault; only the last path segment tells the two actions apart.
  wire::VaultKeyRequest body{keyVersion, encryptedKey};
  return Call<wire::Vault>(ctx, "POST", "/v1/vaults/" + EscapeSegment(id) + "/rekey", &body);
}

Result<wire::RotateResult> Client::RotateVault(const base::Context& ctx, const std::string& id,
                                               const wire::RotateRequest& req) {
  return Call<wire::RotateResult>(ctx, "POST", "/v1/vaults/" + EscapeSegment(id) + "/rotate",
                                  &req);
}

Result<std::vector<wire::Member>> Client::Members(const base::Context& ctx,
                                                  const std::string& id) {
  auto r = Call<wire::MemberList, NoBody>(ctx, "GET",
                                          "/v1/vaults/" + EscapeSegment(id) + "/members", nullptr);
  if (!r) return r.error();
  return std::move(r->Members);
}

Status Client::AddMember(const base::Context& ctx, const std::string& id,
                         const std::string& userId, const std::string& role, int64_t keyVersion,
                         const wire::Bytes& sealedKey) {
  // sealedKey and keyVersion travel together, so the caller has to pass the version that the
  // sealed key belongs to.
  wire::AddMemberRequest body{userId, role, keyVersion, sealedKey};
  return Send(ctx, "POST", "/v1/vaults/" + EscapeSegment(id) + "/members", &body);
}

Status Client::SetMemberRole(const base::Context& ctx, const std::string& id,
                             const std::string& userId, const std::string& role) {
  wire::RoleRequest body{role};
  return Send(ctx, "PATCH",
              "/v1/vaults/" + EscapeSegment(id) + "/members/" + EscapeSegment(userId), &body);
}

Status Client::RemoveMember(const base::Context& ctx, const std::string& id,
                            const std::string& userId) {
  return Send<NoBody>(
      ctx, "DELETE", "/v1/vaults/" + EscapeSegment(id) + "/members/" + EscapeSegment(userId),
      nullptr);
}

Result<wire::ItemPage> Client::Items(const base::Context& ctx, const std::string& id,
                                     int64_t since, int limit) {
  // One page, as in AccountItems; the query is added after the escaped id so that its "?" and "&"
  // keep their meaning.
  return Call<wire::ItemPage, NoBody>(
      ctx, "GET", "/v1/vaults/" + EscapeSegment(id) + "/items" + PageQuery(since, limit), nullptr);
}

Result<wire::PushResult> Client::Push(const base::Context& ctx, const std::string& id,
                                      int64_t keyVersion,
                                      const std::vector<wire::Change>& changes) {
  // A single keyVersion covers the whole batch, so changes made under different key versions need
  // separate calls.
  wire::PushRequest body{keyVersion, changes};
  return Call<wire::PushResult>(ctx, "POST", "/v1/vaults/" + EscapeSegment(id) + "/items", &body);
}

void ApplyChallenge(wire::Ticket& ticket, const wire::PassphraseChallenge& challenge) {
  // The id, nonce and expiry are replaced together or not at all, since a proof made with one
  // challenge's nonce does not fit another's id. An incomplete challenge leaves the ticket
  // untouched, and its Ticket and KDF fields stay in either case.
  if (challenge.ChallengeID.empty() || challenge.Nonce.empty()) return;
  ticket.ChallengeID = challenge.ChallengeID;
  ticket.Nonce = challenge.Nonce;
  ticket.ChallengeExpiresAt = challenge.ExpiresAt;
}

// --- Paging -------------------------------------------------------------------

template <typename Page>
Result<std::optional<int64_t>> NextSince(int64_t since, const Page& page) {
  // Checks a page and gives the revision to continue from. Revisions must rise strictly, starting
  // above since: after 5, a page with 6 and 9 gives 9 if more follow, while 6 and 6 is an error.
  // An empty optional means that this was the last page.
  int64_t last = since;
  for (const auto& item : page.Items) {
    if (item.Revision <= last)
      return apperr::Error::Plain("client: the server sent item revision " +
                                  std::to_string(item.Revision) + " after " +
                                  std::to_string(last) + " in a page after " +
                                  std::to_string(since));
    last = item.Revision;
  }
  if (!page.More) return std::optional<int64_t>();
  // Continuing from here would ask for the same since again, and ReadAll would never finish.
  if (page.Items.empty())
    return apperr::Error::Plain("client: the server announced more items after revision " +
                                std::to_string(since) + " but sent none");
  return std::optional<int64_t>(last);
}

// The template's body is in this source file, so the two page types used elsewhere are
// instantiated here; a new page type needs a line of its own.
template Result<std::optional<int64_t>> NextSince(int64_t, const wire::ItemPage&);
template Result<std::optional<int64_t>> NextSince(int64_t, const wire::AccountItemPage&);

namespace {

// Joins pages until the server announces no more. An error on any page discards what was
// collected, so the caller gets the complete range or nothing.
template <typename Page, typename Read>
Result<Page> ReadAll(int64_t since, const Read& read) {
  Page all;
  for (;;) {
    auto page = read(since);
    if (!page) return page.error();
    // Checked before any item is moved out of the page, so a page out of order adds nothing to the
    // result.
    auto next = NextSince(since, *page);
    if (!next) return next.error();
    for (auto& item : page->Items) all.Items.push_back(std::move(item));
    // Each page overwrites these two, so the result ends up with the last page's Revision and with
    // More false.
    all.Revision = page->Revision;
    all.More = page->More;
    // next has two layers: the Result was checked above, and here the optional inside it is empty
    // after the last page.
    if (!*next) return all;
    since = **next;
  }
}

}  // namespace

Result<wire::ItemPage> Client::AllItems(const base::Context& ctx, const std::string& id,
                                        int64_t since, int limit) {
  // limit is the size of one page, not a cap on the total.
  return ReadAll<wire::ItemPage>(since, [&](int64_t s) { return Items(ctx, id, s, limit); });
}

Result<wire::AccountItemPage> Client::AllAccountItems(const base::Context& ctx, int64_t since,
                                                      int limit) {
  return ReadAll<wire::AccountItemPage>(since,
                                        [&](int64_t s) { return AccountItems(ctx, s, limit); });
}

// --- The event stream -----------------------------------------------------------

Status Client::Listen(const base::Context& ctx, const EventHandler& handler) {
  // Runs until something ends the stream and never returns success; the error tells which side
  // ended it and why. The token is the one held at the time of the call.
  HttpRequest req{.method = "GET",
                  .url = baseURL_ + "/v1/events",
                  .token = token_,
                  .accept = "text/event-stream",
                  .stream = true};
  std::optional<Error> stopped;  // why the stream was ended from this side
  EventStreamParser parser([&](std::string_view data) {
    auto event = wire::Decode<wire::Event>(data);
    if (!event) {
      stopped = apperr::Error::Plain("client: an event does not decode: " + event.error().Text());
      return false;
    }
    // An error from the handler ends the stream and comes back unchanged as the result of Listen,
    // which lets a handler stop listening on purpose.
    if (auto st = handler(*event); !st) {
      stopped = st.error();
      return false;
    }
    return true;
  });
  std::string errorBody;
  BodySink sink = [&](long status, std::string_view chunk) {
    // Stricter than Do: a stream has to be answered with exactly 200, and anything else is
    // collected as an error body under the same limit.
    if (status != 200) {
      errorBody.append(chunk.substr(0, kMaxErrorBody - errorBody.size()));
      return errorBody.size() < kMaxErrorBody;
    }
    if (parser.Feed(chunk)) return true;
    // When the callback stopped the parser, stopped already holds the reason and must not be
    // overwritten; otherwise the failure is the parser's own.
    if (!stopped) stopped = apperr::Error::Plain(parser.error(), kTransportCode);
    return false;
  };
  auto status = http_->Perform(ctx, req, sink);
  // Comes before the transfer's own result, because a stream ended from this side could otherwise
  // be reported as a transport failure and hide the real reason.
  if (stopped) return *stopped;
  if (!status) return status.error();
  if (*status != 200) return Error::Server(DecodeError(static_cast<int>(*status), errorBody));
  // Even an orderly end by the server is an error here, with the transport code, so the caller can
  // treat it like a lost connection.
  return apperr::Error::Plain("client: event stream ended", kTransportCode);
}

}  // namespace client
