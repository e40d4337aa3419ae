/*
 * Turns a request into a status and a JSON body: it looks up the route, checks the session where
 * the route asks for one, and runs the handler inside a database transaction. Handle and
 * OpenStream both loop over whole attempts; each attempt takes a new transaction and a new Call,
 * and one that loses a race is thrown away and started over. Mails, events and revoked sessions
 * wait in Effects until Handle's loop has ended, so a discarded attempt leaves none to send.
 * Routing and query parsing run once, before the first transaction, and later attempts reuse their
 * results.
 */
#include "server/service.h"

#include <spdlog/spdlog.h>

#include <random>
#include <thread>

#include "server/handlers.h"

namespace server {
namespace {

struct Route {
  const char* method;
  const char* pattern;  // "{}" matches one path segment
  // When true, Handle runs authenticate before the handler, in the same transaction, so the
  // handler finds accountId and sessionId filled in.
  bool bearer;
  // A null JSON reply becomes 204 with no body, another value 200, and an error its own status.
  Reply (*handler)(Call&);
};

// The endpoints. Logout authenticates itself: it answers 204 whatever the
// token, so a device can always finish signing out.
const Route kRoutes[] = {
    {"POST", "/v1/auth/code", false, AuthCode},
    {"POST", "/v1/auth/code/verify", false, AuthVerify},
    {"POST", "/v1/auth/challenge", false, AuthChallenge},
    {"POST", "/v1/auth/unlock", false, AuthUnlock},
    {"POST", "/v1/auth/register", false, AuthRegister},
    {"POST", "/v1/auth/logout", false, AuthLogout},
    {"POST", "/v1/auth/passphrase/recover", false, AuthRecover},
    {"POST", "/v1/auth/reset/code", false, AuthResetCode},
    {"POST", "/v1/auth/reset", false, AuthReset},
    {"GET", "/v1/account", true, GetAccount},
    {"POST", "/v1/account/passphrase", true, ChangePassphrase},
    {"POST", "/v1/account/email/request", true, EmailRequest},
    {"POST", "/v1/account/email/verify-current", true, EmailVerifyCurrent},
    {"POST", "/v1/account/email/resend", true, EmailResend},
    {"POST", "/v1/account/email/confirm", true, EmailConfirm},
    {"GET", "/v1/account/sessions", true, ListSessions},
    {"POST", "/v1/account/sessions/revoke-others", true, RevokeOthers},
    {"DELETE", "/v1/account/sessions/{}", true, DeleteSession},
    {"POST", "/v1/account/delete/code", true, DeleteCode},
    {"POST", "/v1/account/delete", true, DeleteAccount},
    {"GET", "/v1/users/lookup", true, LookupUser},
    {"POST", "/v1/networks", true, Networks},
    {"GET", "/v1/account/items", true, ListAccountItems},
    {"POST", "/v1/account/items", true, PushAccountItems},
    {"GET", "/v1/vaults", true, ListVaults},
    {"POST", "/v1/vaults", true, CreateVault},
    {"GET", "/v1/vaults/{}", true, GetVault},
    {"PATCH", "/v1/vaults/{}", true, UpdateVault},
    {"DELETE", "/v1/vaults/{}", true, DeleteVault},
    {"POST", "/v1/vaults/{}/accept", true, AcceptVault},
    {"POST", "/v1/vaults/{}/rekey", true, RekeyVault},
    {"POST", "/v1/vaults/{}/rotate", true, RotateVault},
    {"GET", "/v1/vaults/{}/members", true, ListMembers},
    {"POST", "/v1/vaults/{}/members", true, AddMember},
    {"PATCH", "/v1/vaults/{}/members/{}", true, SetMemberRole},
    {"DELETE", "/v1/vaults/{}/members/{}", true, RemoveMember},
    {"GET", "/v1/vaults/{}/items", true, ListItems},
    {"POST", "/v1/vaults/{}/items", true, PushItems},
};

// Returns 0 to 15, or -1 for a character that is not a hex digit, which unescape takes as a bad
// escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; "+" is a space only in a query. Bad escapes fail.
bool unescape(std::string_view in, bool query, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input: "%4" has size 2, so at i = 0 the test 2 >= 2 fails
      // it.
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, a slash.
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// The pieces are views into s, so its text must outlive them. Empty pieces are kept: "/v1/vaults"
// gives "", "v1" and "vaults", and an empty string gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    // For the last piece pos is npos; the huge count is cut by substr to what remains.
    out.push_back(s.substr(start, pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

// Matches a path against a pattern, collecting the "{}" segments decoded.
bool match(std::string_view pattern, const std::vector<std::string_view>& segs,
           std::vector<std::string>& params) {
  auto pat = split(pattern, '/');
  // Equal counts mean "{}" cannot span a slash, and a trailing slash makes a different path.
  if (pat.size() != segs.size()) return false;
  // Gathered apart from params, so a pattern that fails halfway leaves the caller's vector
  // untouched.
  std::vector<std::string> got;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    if (pat[i] == "{}") {
      std::string v;
      // Decoding comes after the split, so "%2F" puts a slash inside a parameter instead of
      // starting a new segment. An empty parameter does not match, which keeps "/v1/vaults/" from
      // reaching a single-vault route.
      if (!unescape(segs[i], false, v) || v.empty()) return false;
      got.push_back(std::move(v));
    } else if (pat[i] != segs[i]) {
      return false;
    }
  }
  params = std::move(got);
  return true;
}

// Requests that lose a race with another instance's transaction run again,
// a few times, after a short random pause that grows with each attempt, so
// two contenders do not collide again in lockstep.
constexpr int kAttempts = 10;

void BackOff(int attempt) {
  // One generator per thread needs no lock, and its own random seed keeps waiting threads from
  // drawing the same pauses.
  thread_local std::minstd_rand rng{std::random_device{}()};
  // Attempt 0 gives 2 << 0 = 2, so the pause falls between 0 and 1999 microseconds; from attempt 6
  // on the ceiling stays at 128 ms.
  int ceilingMs = 2 << std::min(attempt, 6);  // 2 ms … 128 ms
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % (ceilingMs * 1000)));
}

wire::Time systemNow() {
  return std::chrono::time_point_cast<wire::Time::duration>(std::chrono::system_clock::now());
}

// The session of a bearer token, extended by its sliding lifetime. 401 for
// a missing, unknown, expired or revoked session; a session ended by a
// passphrase change says so in its code.
Status authenticate(Call& c, const std::string& bearer) {
  auto unauthorized = [] {
    return Fail(401, wire::code::kUnauthorized, "Your session has ended. Sign in again.");
  };
  // Absent or overlong tokens are refused before any hashing or query.
  if (bearer.empty() || bearer.size() > 256) return unauthorized();
  auto rows = c.tx.Query(
      "SELECT id, account_id, expires_at, revoked_reason, last_seen_at FROM sessions "
      "WHERE token_hash = $1",
      {Hash(bearer)});
  if (!rows) return std::move(rows).error();
  if (rows->empty()) return unauthorized();
  const Row& s = rows->front();
  // Looked at before the expiry, so a session ended by a passphrase change still reports that
  // reason after its lifetime has run out.
  if (!s.Null(3)) {
    if (s.Text(3) == wire::code::kCredentialsChanged)
      return Fail(401, wire::code::kCredentialsChanged,
                  "Your passphrase was changed on another device. Sign in again.");
    return unauthorized();
  }
  if (s.Int(2) <= c.nowNs()) return unauthorized();
  c.sessionId = s.Text(0);
  c.accountId = s.Text(1);
  // Extended at most once a minute: a session row written by every request
  // would make a device's parallel requests (its event stream, a push, a
  // page read) contend for it, and on PostgreSQL retry one another.
  constexpr int64_t kTouchEveryNs = 60ll * 1000 * 1000 * 1000;
  // Last seen at 10:00:00, a request at 10:00:59 writes nothing and one at 10:01:00 extends the
  // session. The expiry can therefore trail the latest use by up to a minute.
  if (s.Int(4) > c.nowNs() - kTouchEveryNs) return {};
  auto upd = c.tx.Exec("UPDATE sessions SET last_seen_at = $1, expires_at = $2 WHERE id = $3",
                       {c.nowNs(), Ns(c.now + c.limits.sessionTTL), c.sessionId});
  if (!upd) return std::move(upd).error();
  return {};
}

}  // namespace

int64_t Call::nowNs() const { return Ns(now); }

Service::Service(Db& db, Mailer& mailer, Hub& hub, Limits limits, Clock clock)
    : db_(db), mailer_(mailer), hub_(hub), limits_(limits), clock_(std::move(clock)) {
  // Calling an empty std::function throws, so a missing clock is replaced here and clock_() can be
  // called without a check.
  if (!clock_) clock_ = systemNow;
}

// The error's detail is left out of the body; Handle writes it to the log instead.
Response Service::ErrorResponse(const ApiError& e) {
  wire::ErrorBody body{e.code, e.message, e.conflicts, e.keyVersion};
  return Response{e.status, wire::Encode(body)};
}

Response Service::Handle(const Request& r) {
  auto segs = split(r.path, '/');
  const Route* route = nullptr;
  bool pathKnown = false;
  std::vector<std::string> params;
  for (const auto& rt : kRoutes) {
    // The search goes on after a path match with the wrong method, since several rows share a
    // path: POST /v1/vaults passes the GET row first. If no row fits both, pathKnown decides
    // between 405 and 404.
    if (!match(rt.pattern, segs, params)) continue;
    pathKnown = true;
    if (r.method == rt.method) {
      route = &rt;
      break;
    }
  }
  if (!route) {
    return pathKnown ? ErrorResponse(Fail(405, "method_not_allowed", "This request is not supported."))
                     : ErrorResponse(Fail(404, wire::code::kNotFound, "This address is not part of the sync server."));
  }
  std::map<std::string, std::string> query;
  if (!r.query.empty()) {
    for (auto pair : split(r.query, '&')) {
      if (pair.empty()) continue;
      // Without "=", substr(0, npos) takes the whole pair as the key and the value is empty.
      auto eq = pair.find('=');
      std::string k, v;
      if (!unescape(pair.substr(0, eq), true, k) ||
          !unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true, v))
        return ErrorResponse(BadRequest("The request could not be read."));
      // A repeated key keeps its last value: "a=1&a=2" yields 2.
      query[k] = v;
    }
  }

  Effects fx;
  Response out;
  for (int attempt = 0;; ++attempt) {
    // Drops what an earlier attempt gathered; otherwise a request that succeeds on its second run
    // would send its mails twice.
    fx = {};
    auto tx = db_.Begin();
    if (!tx) return ErrorResponse(tx.error());
    // The clock is read once per attempt, so session expiry and extension are measured from one
    // instant, and a retry after a pause sees the newer time.
    Call c{r, **tx, fx, limits_, clock_(), params, query, {}, {}, false, networks_.get()};
    // A transaction that lost a race runs again from the start.
    auto lostRace = [&] {
      // Attempts count from 0, so the run with attempt 9 is the last and its outcome stands. When
      // this returns true the transaction is already gone, so the caller must continue at once
      // without touching c.
      if (!(*tx)->Retryable() || attempt + 1 >= kAttempts) return false;
      spdlog::debug("transaction lost a race, running it again path={} attempt={}", r.path, attempt + 1);
      tx->reset();  // rolls back before the pause
      BackOff(attempt);
      return true;
    };
    if (route->bearer) {
      // A refused session writes nothing; the transaction rolls back.
      if (auto st = authenticate(c, r.bearer); !st) {
        if (lostRace()) continue;
        return ErrorResponse(st.error());
      }
    }
    Reply reply = route->handler(c);
    // Asked before the reply is examined, because a handler's error may be no more than a symptom
    // of the lost race.
    if (lostRace()) continue;
    // With keepOnError set, an error reply still commits its writes and its effects still go out;
    // other errors fall to the branch below.
    if (reply.ok() || c.keepOnError) {
      if (auto st = (*tx)->Commit(); !st) {
        if (lostRace()) continue;
        // Returning here skips the deliveries below, so a failed commit sends nothing.
        spdlog::error("commit failed path={} detail={}", r.path, st.error().detail);
        return ErrorResponse(st.error());
      }
    } else {
      fx = {};  // rolled back: nothing happened
    }
    if (!reply) {
      const auto& e = reply.error();
      if (e.status >= 500) spdlog::error("request failed path={} detail={}", r.path, e.detail);
      else if (!e.detail.empty()) spdlog::info("request refused path={} detail={}", r.path, e.detail);
      out = ErrorResponse(e);
    } else if (reply->is_null()) {
      out = Response{204, {}};
    } else {
      out = Response{200, wire::Dump(*reply)};
    }
    break;
  }
  // After commit, outside every lock: mails, then events, then closing the
  // streams of revoked sessions.
  for (const auto& m : fx.mails) {
    // The commit already stands, so a mail that fails is only logged and the answer stays as it
    // was.
    if (auto st = mailer_.Send(m); !st) spdlog::error("mail failed detail={}", st.error().detail);
  }
  hub_.Publish(fx.events);
  for (const auto& [id, reason] : fx.revokedSessions) hub_.RevokeSession(id, reason);
  return out;
}

Result<Service::StreamCaller> Service::OpenStream(const std::string& bearer) {
  Request r{"GET", "/v1/events", "", bearer, "", ""};
  for (int attempt = 0;; ++attempt) {
    Effects fx;
    auto tx = db_.Begin();
    if (!tx) return std::move(tx).error();
    Call c{r, **tx, fx, limits_, clock_(), {}, {}, {}, {}, false};
    // Wrapped in a lambda so that every early return lands in opened, where one test decides
    // whether to run again.
    auto opened = [&]() -> Result<StreamCaller> {
      if (auto st = authenticate(c, bearer); !st) return st.error();
      auto acc = c.tx.Query("SELECT items_revision FROM accounts WHERE id = $1", {c.accountId});
      if (!acc) return std::move(acc).error();
      if (acc->empty()) return Fail(401, wire::code::kUnauthorized, "Your session has ended. Sign in again.");
      // Commits the extension authenticate may have written; the caller gets its stream only if
      // this succeeds.
      if (auto st = (*tx)->Commit(); !st) return st.error();
      // The hello event carries the account's items_revision as read in this same transaction.
      return StreamCaller{c.accountId, c.sessionId,
                          wire::Event{std::string(wire::event::kHello), "", acc->front().Int(0), ""}};
    }();
    if (!opened && (*tx)->Retryable() && attempt + 1 < kAttempts) {
      tx->reset();
      BackOff(attempt);
      continue;
    }
    return opened;
  }
}

}  // namespace server
