// The client against a canned server: how answers are decoded and bounded,
// paging, the event stream, Reconcile and the watch loop's fault rules.
// The real server's behaviour is covered by client_server_test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/context.h"
#include "client/client.h"
#include "client/event_stream.h"
#include "client/testing/canned_server.h"
#include "client/watch.h"

namespace client {
namespace {

using testing::CannedServer;
using testing::Reply;
using testing::Request;
using namespace std::chrono_literals;

// Adds a slash to the server's address, while the tests expect targets such as /v1/events with a
// single slash. Each test that goes through this helper therefore also relies on the base address
// and the path being joined without doubling it.
Client MakeClient(const CannedServer& s) {
  auto c = Client::New(s.URL() + "/");
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Text());
  return std::move(*c);
}

// Parent of the other contexts here: WatchLimit puts a deadline on it and the cancellation test
// derives a cancellable child, so a test that needs to stop a call must not pass this one
// directly.
const base::Context kCtx;

// A watch loop ends by itself only on a sign-out or its context: every test
// that runs one gives it this limit, so a fault fails the test instead of
// hanging it.
base::Context WatchLimit() { return base::WithTimeout(kCtx, std::chrono::seconds(60)).first; }

// --- Addresses ---------------------------------------------------------------

TEST(ClientURL, PlainHTTPOnlyOnLoopback) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://sync.example.com", true},
      {"https://10.1.2.3:8443/base", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.1.2.3", true},
      {"http://localhost:9", true},
      {"http://[::1]:9", true},
      {"http://example.com", false},
      {"http://10.0.0.1:80", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://[::2]:9", false},
      {"ftp://127.0.0.1", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto client = Client::New(c.url);
    EXPECT_EQ(client.ok(), c.ok) << c.url;
  }
}

// Covers two ways a CA file can fail, both reported by New before a request is made: a path that
// cannot be opened, where the error has to name the file, and a readable file that holds no PEM
// certificate.
TEST(ClientURL, UnreadableCAFileIsRefused) {
  auto c = Client::New("https://sync.example.com", "/nonexistent/ca.pem");
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Text().find("ca.pem"), std::string::npos);
  // mkstemp writes the chosen name over the six X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char path[] = "/tmp/client_test_caXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "not pem\n", 8), 8);
  close(fd);
  auto empty = Client::New("https://sync.example.com", path);
  // New has already returned, so the file may go now; removing it earlier would turn this into a
  // second missing-file case.
  unlink(path);
  EXPECT_FALSE(empty.ok());
}

// --- Requests and answers ------------------------------------------------------

TEST(ClientRequest, BearerJSONBodyAndEscapedPath) {
  // The answer carries a key the vault type does not know, with a list as its value. Decoding has
  // to skip it, so that a server can add fields without breaking older clients.
  CannedServer server([](const Request& r) {
    return Reply{200, R"({"id":"a/b","type":"shared","role":"owner","unknownKey":[1,2]})"};
  });
  auto c = MakeClient(server);
  auto v = c.Vault(kCtx, "a/b");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_EQ(v->ID, "a/b");
  // Set between the two calls on purpose: the first request must go out without an authorization
  // header and the second with one, which shows that the token is looked up per request.
  c.SetToken("tok123");
  ASSERT_TRUE(c.RequestCode(kCtx, "me@example.com").ok());

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The slash inside the id is escaped as %2F. Left plain, it would split the id into two path
  // segments and address another resource.
  EXPECT_EQ(reqs[0].target, "/v1/vaults/a%2Fb");
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u) << "empty token sends no header";
  EXPECT_EQ(reqs[0].headers.count("content-type"), 0u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/v1/auth/code");
  EXPECT_EQ(reqs[1].headers["authorization"], "Bearer tok123");
  EXPECT_EQ(reqs[1].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[1].body, R"({"email":"me@example.com"})");
}

TEST(ClientRequest, QueriesAndBodiesOfTheTable) {
  // Paths that return a result get the smallest body that decodes; the rest fall through to an
  // empty 204, so those operations must succeed without a body.
  CannedServer server([](const Request& r) -> Reply {
    if (r.target.starts_with("/v1/vaults/v1/items")) return {200, R"({"items":[],"revision":3})"};
    if (r.target.starts_with("/v1/account/items")) return {200, R"({"items":[],"revision":0})"};
    if (r.target.starts_with("/v1/users/lookup")) return {200, R"({"id":"u2"})"};
    return {204, ""};
  });
  auto c = MakeClient(server);
  ASSERT_TRUE(c.Items(kCtx, "v1", 7).ok());
  ASSERT_TRUE(c.Items(kCtx, "v1", 0, 250).ok());
  ASSERT_TRUE(c.AccountItems(kCtx, 2, 1000).ok());
  ASSERT_TRUE(c.LookupUser(kCtx, "a+b@example.com").ok());
  ASSERT_TRUE(c.RequestDeleteCode(kCtx).ok());
  ASSERT_TRUE(c.DeleteAccountWithCode(kCtx, "ABC123").ok());
  ASSERT_TRUE(c.SetMemberRole(kCtx, "v1", "u2", "viewer").ok());
  ASSERT_TRUE(c.RemoveMember(kCtx, "v1", "u2").ok());
  ASSERT_TRUE(c.Logout(kCtx).ok());
  // Requests are recorded in call order, so r[n] belongs to the n-th call above, counted from 0.
  // Adding a call in the middle shifts the later indexes and the expected count of 9.
  auto r = server.Requests();
  ASSERT_EQ(r.size(), 9u);
  EXPECT_EQ(r[0].target, "/v1/vaults/v1/items?since=7");
  // The limit appears only when the caller gives one, and it precedes since in the query. A since
  // of 0 is still written out instead of being left off.
  EXPECT_EQ(r[1].target, "/v1/vaults/v1/items?limit=250&since=0");
  EXPECT_EQ(r[2].target, "/v1/account/items?limit=1000&since=2");
  // A plain plus sign in a query is commonly read as a space, so it has to be sent as %2B or the
  // lookup would be for a different address.
  EXPECT_EQ(r[3].target, "/v1/users/lookup?email=a%2Bb%40example.com");
  // An operation without arguments can still send an empty JSON object, as here, whereas Logout
  // below sends no body at all. The two are different on the wire.
  EXPECT_EQ(r[4].body, "{}");
  EXPECT_EQ(r[5].body, R"({"code":"ABC123"})");
  EXPECT_EQ(r[6].method, "PATCH");
  EXPECT_EQ(r[6].target, "/v1/vaults/v1/members/u2");
  EXPECT_EQ(r[6].body, R"({"role":"viewer"})");
  EXPECT_EQ(r[7].method, "DELETE");
  EXPECT_EQ(r[8].method, "POST");
  EXPECT_EQ(r[8].body, "");
}

TEST(ClientRequest, ErrorAnswersDecode) {
  std::string big(2 * 1024 * 1024, ' ');
  // Status survives whatever the body holds; code and message stay empty when the body does not
  // decode, which gives texts such as "shellwick: 503 : ". One conflicts list fills both Conflicts
  // and AccountConflicts, hence 1 and 1 for a single entry. A conflicts value of the wrong type
  // counts as no conflicts and must not cost the code and message.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string code, message, text;
    std::size_t conflicts, accountConflicts;
    int64_t keyVersion;
  } cases[] = {
      {"coded", 403, R"({"error":{"code":"invalid_passphrase","message":"no"}})",
       "invalid_passphrase", "no", "shellwick: 403 invalid_passphrase: no", 0, 0, 0},
      {"not json", 503, "<html>busy</html>", "", "", "shellwick: 503 : ", 0, 0, 0},
      {"empty", 500, "", "", "", "shellwick: 500 : ", 0, 0, 0},
      {"vault conflicts", 409,
       R"({"error":{"code":"conflict","message":"m"},"conflicts":[{"id":"i1","kind":"host","revision":4,"deleted":false}],"keyVersion":3})",
       "conflict", "m", "shellwick: 409 conflict: m", 1, 1, 3},
      {"conflicts not a list", 409, R"({"error":{"code":"conflict","message":"m"},"conflicts":7})",
       "conflict", "m", "shellwick: 409 conflict: m", 0, 0, 0},
      // A message longer than 1 MiB: the cut leaves no JSON.
      {"cut at 1 MiB", 400, R"({"error":{"code":"x","message":")" + big + R"("}})", "", "",
       "shellwick: 400 : ", 0, 0, 0},
      // Padding first: the error still fits in the first MiB.
      {"long but under the cut", 429,
       std::string(1000, ' ') + R"({"error":{"code":"too_many_attempts","message":"slow"}})",
       "too_many_attempts", "slow", "shellwick: 429 too_many_attempts: slow", 0, 0, 0},
  };
  for (const auto& tc : cases) {
    CannedServer server([&](const Request&) { return Reply{tc.status, tc.body}; });
    auto c = MakeClient(server);
    // Push with no items still reaches the server, and its error is the one that can carry
    // conflicts and a key version, so this one call can check each column of the table.
    auto r = c.Push(kCtx, "v1", 1, {});
    ASSERT_FALSE(r.ok()) << tc.name;
    const ServerError* e = r.error().server();
    // A non-null server() marks an answer that came back with an error status; transport and
    // decoding failures give null. It must be checked before the fields below are read.
    ASSERT_NE(e, nullptr) << tc.name << ": " << r.error().Text();
    EXPECT_EQ(e->Status, tc.status) << tc.name;
    EXPECT_EQ(e->Code, tc.code) << tc.name;
    EXPECT_EQ(e->Message, tc.message) << tc.name;
    EXPECT_EQ(r.error().Text(), tc.text) << tc.name;
    EXPECT_EQ(e->Conflicts.size(), tc.conflicts) << tc.name;
    EXPECT_EQ(e->AccountConflicts.size(), tc.accountConflicts) << tc.name;
    EXPECT_EQ(e->KeyVersion, tc.keyVersion) << tc.name;
  }
}

TEST(ClientRequest, SignOutAndStaleKeyTests) {
  // In these rows a 401 signs out whatever its code, and a 403 does not even with
  // credentials_changed. Only credentials_changed is passed on as the reason: a 401 with
  // email_changed signs out with an empty one. A stale key is the separate 412 case and leaves the
  // session alone.
  struct Case {
    int status;
    const char* code;
    bool signedOut;
    const char* reason;
    bool stale;
  } cases[] = {
      {401, "", true, "", false},
      {401, "credentials_changed", true, "credentials_changed", false},
      {401, "email_changed", true, "", false},
      {403, "credentials_changed", false, "", false},
      {412, "stale_key", false, "", true},
      {409, "conflict", false, "", false},
  };
  for (const auto& tc : cases) {
    CannedServer server([&](const Request&) {
      return Reply{tc.status, std::string(R"({"error":{"code":")") + tc.code + R"(","message":""}})"};
    });
    auto c = MakeClient(server);
    auto r = c.Account(kCtx);
    ASSERT_FALSE(r.ok());
    auto [reason, out] = SignOutReason(r.error());
    EXPECT_EQ(out, tc.signedOut) << tc.status << tc.code;
    EXPECT_EQ(reason, tc.reason) << tc.status << tc.code;
    EXPECT_EQ(StaleKey(r.error()), tc.stale) << tc.status << tc.code;
  }
  // A sign-out built from a reason keeps it as given, unlike the 401 with email_changed in the
  // table above. With an empty reason the parentheses disappear from the text too.
  auto so = Error::SignedOut("email_changed");
  EXPECT_EQ(so.Text(), "client: signed out (email_changed)");
  EXPECT_EQ(SignOutReason(so), std::make_pair(std::string("email_changed"), true));
  EXPECT_EQ(Error::SignedOut("").Text(), "client: signed out");
  // Through the program's chain, a sign-out is still recognised.
  Error wrapped(apperr::Error::Wrap("sync pass", so.ToApp()));
  EXPECT_TRUE(SignOutReason(wrapped).second);
  EXPECT_FALSE(SignOutReason(Error(apperr::Error::Plain("client: timed out"))).second);
}

TEST(ClientRequest, SuccessBodiesAreBoundedAndDecoded) {
  // Valid JSON padded with spaces inside the list: kMaxAnswer of them plus 13 characters of
  // wrapping, so it is just over the cap. Only its size can make it fail.
  std::string huge = R"({"vaults":[)" + std::string(kMaxAnswer, ' ') + "]}";
  // An empty list is a valid answer, but a missing or null one is an error. The difference matters
  // because Reconcile wipes held vaults that are not listed: reading a malformed answer as an
  // empty list would wipe every shared vault.
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok;
    std::size_t vaults;
    const char* error = "";
  } cases[] = {
      {"list", 200, R"({"vaults":[{"id":"a","pending":true},{"id":"b"}]})", true, 2},
      {"empty list", 200, R"({"vaults":[]})", true, 0},
      {"no vaults key", 200, R"({"other":[]})", false, 0, "has no vault list"},
      {"null vaults", 200, R"({"vaults":null})", false, 0, "has no vault list"},
      {"not json", 200, "<html>", false, 0, "does not decode"},
      {"204 with a result", 204, "", false, 0, "does not decode"},
      {"beyond the cap", 200, huge, false, 0, "larger than 64 MiB"},
  };
  for (const auto& tc : cases) {
    CannedServer server([&](const Request&) { return Reply{tc.status, tc.body}; });
    auto c = MakeClient(server);
    auto r = c.Vaults(kCtx);
    ASSERT_EQ(r.ok(), tc.ok) << tc.name << ": " << (r.ok() ? "" : r.error().Text());
    if (r.ok()) {
      EXPECT_EQ(r->size(), tc.vaults) << tc.name;
    }
    if (r.ok()) continue;
    // The status was a success, so the failure is not a ServerError, and callers that look at
    // server() must be ready for null here.
    EXPECT_EQ(r.error().server(), nullptr) << tc.name;
    EXPECT_NE(r.error().Text().find(tc.error), std::string::npos) << r.error().Text();
  }
}

TEST(ClientRequest, AnswersWithoutHolderAndAbsentMaps) {
  // DeleteVault has no result, so its 200 answer succeeds although the body is not JSON. Networks
  // does decode its body, but treats an absent map as empty, where Vaults refuses an absent list.
  CannedServer server([](const Request& r) -> Reply {
    if (r.target == "/v1/networks") return {200, "{}"};
    return {200, "this is not JSON and nobody reads it"};
  });
  auto c = MakeClient(server);
  EXPECT_TRUE(c.DeleteVault(kCtx, "v").ok());
  auto n = c.Networks(kCtx, {"192.0.2.1"});
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(n->empty());
}

TEST(ClientRequest, SessionOperationsStoreTheToken) {
  CannedServer server([](const Request& r) -> Reply {
    if (r.target == "/v1/account/passphrase")
      return {200, R"({"session":{"token":"t2"},"account":{"id":"u1"}})"};
    return {200, R"({"session":{"token":"t1"},"account":{"id":"u1"}})"};
  });
  auto c = MakeClient(server);
  ASSERT_TRUE(c.SignIn(kCtx, {}).ok());
  EXPECT_EQ(c.Token(), "t1");
  auto a = c.ChangePassphrase(kCtx, {});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->ID, "u1");
  EXPECT_EQ(c.Token(), "t2");
  // The passphrase request itself still went out with t1. The new token replaces the old one only
  // once the answer has arrived, so the server can authenticate the change with the session that
  // asked for it.
  EXPECT_EQ(server.Requests().back().headers["authorization"], "Bearer t1");
}

TEST(ClientRequest, TransportFailureAndCancellation) {
  // The inner scope starts a server only to learn its port and then destroys it, which leaves an
  // address where the connection should be refused. The port follows the last colon, since the
  // first belongs to the scheme.
  int port;
  {
    CannedServer gone([](const Request&) { return Reply{}; });
    port = std::stoi(gone.URL().substr(gone.URL().rfind(':') + 1));
  }
  auto c = Client::New("http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(c.ok());
  auto r = c->Account(kCtx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().server(), nullptr);
  EXPECT_TRUE(r.error().ToApp().HasCode(kTransportCode)) << r.error().Text();

  // A slow answer is abandoned as soon as the context is cancelled.
  CannedServer slow([](const Request&) {
    std::this_thread::sleep_for(3s);
    return Reply{200, "{}"};
  });
  auto s = MakeClient(slow);
  auto [ctx, cancel] = base::WithCancel(kCtx);
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto a = s.Account(ctx);
  auto took = std::chrono::steady_clock::now() - start;
  // Join before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the whole process.
  t.join();
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(a.error().IsCanceled()) << a.error().Text();
  // The limit lies between the cancel at 100 ms and the answer at 3 s. A call that waited for the
  // answer would exceed it, while a slow machine still has plenty of room.
  EXPECT_LT(took, 2s);
}

// --- Paging ----------------------------------------------------------------------

wire::ItemPage Page(std::vector<int64_t> revs, bool more) {
  // Keeps the revisions in the order given, with repeats, because the table below needs pages that
  // a well-behaved server would not send. Revision 6 becomes the item "i6".
  wire::ItemPage p;
  for (auto r : revs) {
    wire::Item item;
    item.ID = "i" + std::to_string(r);
    item.Revision = r;
    p.Items.push_back(item);
  }
  p.More = more;
  return p;
}

TEST(ClientPaging, NextSinceMustAdvance) {
  // Revisions must rise strictly and start above since. From 5, a page of 6 and 9 with more to
  // come gives 9 as the next since; without more the result is ok but holds no value, which means
  // done. An empty page that promises more fails, as there is nothing to advance to. The order is
  // checked on the last page too, as the duplicate revision row shows.
  struct Case {
    const char* name;
    int64_t since;
    wire::ItemPage page;
    bool ok;
    std::optional<int64_t> next;
  } cases[] = {
      {"last page", 5, Page({6, 9}, false), true, std::nullopt},
      {"empty last page", 5, Page({}, false), true, std::nullopt},
      {"more", 5, Page({6, 9}, true), true, 9},
      {"empty with more", 5, Page({}, true), false, std::nullopt},
      {"repeated page", 9, Page({6, 9}, true), false, std::nullopt},
      {"unsorted", 0, Page({3, 2}, true), false, std::nullopt},
      {"duplicate revision", 0, Page({3, 3}, false), false, std::nullopt},
      {"item at since", 4, Page({4, 5}, true), false, std::nullopt},
  };
  for (const auto& tc : cases) {
    auto r = NextSince(tc.since, tc.page);
    ASSERT_EQ(r.ok(), tc.ok) << tc.name;
    if (r.ok()) {
      EXPECT_EQ(*r, tc.next) << tc.name;
    }
  }
}

TEST(ClientPaging, AllItemsFollowsPagesAndStopsOnARepeat) {
  // The second request must ask for since=2, the revision of the last item received, and not for
  // 9, the revision of the whole vault. Asking from 9 would skip item c, and here it meets the
  // 500.
  CannedServer server([](const Request& r) -> Reply {
    if (r.target.ends_with("since=0"))
      return {200, R"({"items":[{"id":"a","revision":1},{"id":"b","revision":2}],"revision":9,"more":true})"};
    if (r.target.ends_with("since=2"))
      return {200, R"({"items":[{"id":"c","revision":3}],"revision":9,"more":false})"};
    return {500, ""};
  });
  auto c = MakeClient(server);
  auto all = c.AllItems(kCtx, "v", 0);
  ASSERT_TRUE(all.ok()) << all.error().Text();
  EXPECT_EQ(all->Items.size(), 3u);
  EXPECT_EQ(all->Revision, 9);

  // A server that keeps answering the same page: one error, two requests.
  CannedServer stuck([](const Request&) {
    return Reply{200, R"({"items":[{"id":"a","revision":1}],"revision":9,"more":true})"};
  });
  auto s = MakeClient(stuck);
  auto r = s.AllAccountItems(kCtx, 0);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(stuck.Requests().size(), 2u);
}

// --- The event stream --------------------------------------------------------------

std::vector<std::string> ParseAll(std::string_view input, std::size_t piece, std::string* error) {
  // Feeds the input in pieces and collects what the parser delivers, stopping at the first
  // failure. Events delivered before a failure are kept, and error is overwritten on each call,
  // empty when nothing went wrong. The piece size must be above 0, or the loop would not advance.
  std::vector<std::string> events;
  EventStreamParser p([&](std::string_view d) {
    events.emplace_back(d);
    return true;
  });
  for (std::size_t at = 0; at < input.size(); at += piece)
    if (!p.Feed(input.substr(at, piece))) break;
  *error = p.error();
  return events;
}

TEST(EventStream, ParsesDataLines) {
  // The prefix "data: " takes 6 characters, so this line is exactly kMaxLine long without its line
  // ending. The next one is 6 characters over.
  std::string line64k = "data: " + std::string(EventStreamParser::kMaxLine - 6, 'x') + "\n\n";
  std::string lineOver = "data: " + std::string(EventStreamParser::kMaxLine, 'x') + "\n\n";
  std::string manyLines;
  // Each line stays under the line cap at 60006 characters, but together they carry 1,200,000
  // characters of data. Only the separate cap on a whole event can reject this input.
  for (int i = 0; i < 20; i++) manyLines += "data: " + std::string(60000, 'y') + "\n";
  manyLines += "\n";
  // Data lines are joined with nothing between them, where the event-stream standard puts a
  // newline. An event is delivered only at its closing empty line, so one cut off by the end of
  // input is dropped, and further empty lines deliver nothing.
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> events;
    bool failed;
  } cases[] = {
      {"space and none", "data: {\"a\":1}\n\ndata:{\"a\":1}\n\n", {"{\"a\":1}", "{\"a\":1}"}, false},
      {"only one space dropped", "data:  x\n\n", {" x"}, false},
      {"lines joined", "data: ab\ndata: cd\n\n", {"abcd"}, false},
      {"other fields ignored", "event: x\nid: 4\n: ping\ndata: a\nretry: 1\n\n", {"a"}, false},
      {"two empty lines, one event", "data: a\n\n\n", {"a"}, false},
      {"CRLF", "data: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}, false},
      {"CR only", "data: a\r\rdata: b\r\r", {"a", "b"}, false},
      {"unfinished event dropped", "data: a\n\ndata: b\n", {"a"}, false},
      {"line at the cap", line64k, {std::string(EventStreamParser::kMaxLine - 6, 'x')}, false},
      {"line over the cap", lineOver, {}, true},
      {"event over the cap", manyLines, {}, true},
  };
  for (const auto& tc : cases) {
    // The result must not depend on how the network cuts the stream. Pieces of one byte separate
    // each CR from its LF, which must not be taken for an extra empty line, and pieces of 7 cut in
    // the middle of fields.
    for (std::size_t piece : {tc.input.size(), std::size_t{1}, std::size_t{7}}) {
      std::string error;
      auto events = ParseAll(tc.input, piece, &error);
      EXPECT_EQ(events, tc.events) << tc.name << " piece " << piece;
      EXPECT_EQ(!error.empty(), tc.failed) << tc.name << " piece " << piece;
    }
  }
}

TEST(EventStream, ListenDeliversEventsAndEnds) {
  // The ping block has no data and must not reach the handler. The second event is split over two
  // data lines and becomes valid JSON only once they are joined. When the body ends, Listen still
  // returns an error, so a caller cannot mistake a closed stream for success.
  CannedServer server([](const Request&) {
    return Reply{200,
                 ": ping\n\ndata: {\"type\":\"hello\",\"revision\":4}\n\n"
                 "data: {\"type\":\"items.changed\",\ndata: \"vaultId\":\"v1\",\"revision\":7}\n\n",
                 "text/event-stream"};
  });
  auto c = MakeClient(server);
  c.SetToken("tok");
  std::vector<wire::Event> got;
  auto st = c.Listen(kCtx, [&](const wire::Event& e) {
    got.push_back(e);
    return Status();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "client: event stream ended");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Type, "hello");
  EXPECT_EQ(got[0].Revision, 4);
  EXPECT_EQ(got[1].VaultID, "v1");
  auto req = server.Requests().at(0);
  EXPECT_EQ(req.target, "/v1/events");
  EXPECT_EQ(req.headers["accept"], "text/event-stream");
  EXPECT_EQ(req.headers["authorization"], "Bearer tok");

  // The handler's error ends the stream and comes back as it is.
  auto stop = c.Listen(kCtx, [&](const wire::Event&) { return Status(Error::SignedOut("x")); });
  ASSERT_FALSE(stop.ok());
  EXPECT_TRUE(stop.error().IsSignedOut());
}

TEST(EventStream, ListenFailures) {
  // A null text means that the wording is not fixed. Such a row still has to differ from the
  // ordinary end of stream, which the later check enforces, so that a broken event is not reported
  // as a normal close.
  struct Case {
    const char* name;
    Reply reply;
    bool signedOut;
    const char* text;
  } cases[] = {
      {"401", {401, R"({"error":{"code":"unauthorized","message":"gone"}})"}, true,
       "shellwick: 401 unauthorized: gone"},
      {"undecodable event", {200, "data: {nope\n\n", "text/event-stream"}, false, nullptr},
      {"oversized event",
       {200, std::string("data: ") + std::string(70000, 'z') + "\n\n", "text/event-stream"},
       false, "client: event stream line longer than 64 KiB"},
  };
  for (const auto& tc : cases) {
    CannedServer server([&](const Request&) { return tc.reply; });
    auto c = MakeClient(server);
    int events = 0;
    auto st = c.Listen(kCtx, [&](const wire::Event&) {
      events++;
      return Status();
    });
    ASSERT_FALSE(st.ok()) << tc.name;
    EXPECT_EQ(SignOutReason(st.error()).second, tc.signedOut) << tc.name;
    if (tc.text) {
      EXPECT_EQ(st.error().Text(), tc.text) << tc.name;
    }
    EXPECT_NE(st.error().Text(), "client: event stream ended") << tc.name;
    EXPECT_EQ(events, 0) << tc.name;
  }
}

// --- Reconcile and the watch loop ----------------------------------------------------

class FakeCache : public Cache {
 public:
  // The vaults still held, in order. Wipe removes an id on success, so later calls see the effect
  // of earlier ones.
  std::vector<std::string> held;
  std::string personal;
  std::vector<std::pair<std::string, std::string>> wiped;  // id, reason
  // Ids whose Wipe fails. The attempt is still recorded in wiped, but the id stays in held.
  std::set<std::string> failWipe;
  bool defer = false;
  int beforeSignOut = 0;
  int reconciled = 0;
  // Guards held, wiped and reconciled inside the methods. Tests fill the fields directly before a
  // run and read wiped through Wiped(), which returns a copy taken under the lock.
  std::mutex mu;

  std::vector<std::string> VaultIDs() override {
    std::lock_guard lk(mu);
    return held;
  }
  apperr::Status Wipe(const std::string& id, const std::string& reason) override {
    std::lock_guard lk(mu);
    // Recorded before the failure check, so Wiped() lists attempts and not successes. The
    // failed-wipe test depends on this when it expects two entries.
    wiped.emplace_back(id, reason);
    if (failWipe.count(id)) return apperr::Error::Plain("saving sync state: disk full");
    std::erase(held, id);
    return {};
  }
  std::string PersonalVaultID() override { return personal; }
  void Reconciled(const std::vector<wire::Vault>&) override {
    std::lock_guard lk(mu);
    reconciled++;
  }
  void BeforeSignOut() override { beforeSignOut++; }
  bool DeferSignOut(const Error&) override { return defer; }

  std::vector<std::pair<std::string, std::string>> Wiped() {
    std::lock_guard lk(mu);
    return wiped;
  }
};

TEST(Reconcile, RevokedIds) {
  auto vault = [](std::string id, bool pending, std::string type = "shared") {
    wire::Vault v;
    v.ID = std::move(id);
    v.Pending = pending;
    v.Type = std::move(type);
    return v;
  };
  struct Case {
    // The result keeps the order of held, so c comes before b. A pending vault is only an
    // invitation and counts as absent. The personal vault is spared in two ways: by its type when
    // it is listed, and by its id even when it is missing from the list.
    const char* name;
    std::vector<std::string> held;
    std::vector<wire::Vault> listed;
    std::string personal;
    std::vector<std::string> revoked;
  } cases[] = {
      {"listed", {"a", "b"}, {vault("a", false), vault("b", false)}, "", {}},
      {"absent, in order", {"c", "a", "b"}, {vault("a", false)}, "", {"c", "b"}},
      {"pending counts as revoked", {"a"}, {vault("a", true)}, "", {"a"}},
      {"personal listed as pending kept", {"p"}, {vault("p", true, "personal")}, "", {}},
      {"personal id absent kept", {"p", "x"}, {}, "p", {"x"}},
      {"personal id pending kept", {"p"}, {vault("p", true)}, "p", {}},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(Revoked(tc.held, tc.listed, tc.personal), tc.revoked) << tc.name;
}

TEST(Reconcile, OnlyAnAuthoritativeListWipes) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> wiped;
    bool ok;
  } cases[] = {
      {"list", {200, R"({"vaults":[{"id":"a"},{"id":"p","type":"personal","pending":true}]})"},
       {"b"}, true},
      {"503", {503, ""}, {}, false},
      {"401", {401, ""}, {}, false},
      {"undecodable", {200, "{"}, {}, false},
      {"no vaults key", {200, "{}"}, {}, false},
      {"vaults of the wrong type", {200, R"({"vaults":{"a":1}})"}, {}, false},
  };
  for (const auto& tc : cases) {
    CannedServer server([&](const Request&) { return tc.reply; });
    auto c = MakeClient(server);
    FakeCache cache;
    // Against the good list, a is present, b is missing and p is pending but personal, so only b
    // goes. In the failing rows nothing may be wiped and Reconciled must not be called.
    cache.held = {"a", "b", "p"};
    cache.personal = "p";
    auto st = Reconcile(kCtx, c, cache);
    EXPECT_EQ(st.ok(), tc.ok) << tc.name;
    std::vector<std::string> ids;
    for (auto& [id, reason] : cache.Wiped()) {
      ids.push_back(id);
      EXPECT_EQ(reason, "revoked");
    }
    EXPECT_EQ(ids, tc.wiped) << tc.name;
    EXPECT_EQ(cache.reconciled, tc.ok ? 1 : 0) << tc.name;
  }
}

TEST(Reconcile, AFailedWipeIsReturnedAndTheOthersStillRun) {
  CannedServer server([](const Request&) { return Reply{200, R"({"vaults":[]})"}; });
  auto c = MakeClient(server);
  FakeCache cache;
  cache.held = {"a", "b"};
  cache.failWipe = {"a"};
  auto st = Reconcile(kCtx, c, cache);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("disk full"), std::string::npos);
  EXPECT_EQ(cache.Wiped().size(), 2u);
  EXPECT_EQ(cache.VaultIDs(), std::vector<std::string>{"a"});
  // The vault is still held, so the next reconcile tries again.
  cache.failWipe.clear();
  ASSERT_TRUE(Reconcile(kCtx, c, cache).ok());
  EXPECT_TRUE(cache.VaultIDs().empty());
}

WatchOptions FastWatch(std::vector<std::chrono::milliseconds>* delays, std::mutex* mu) {
  // The recorded delays and their mutex are held by pointer, so both must outlive the watch that
  // uses these options. The lock is needed because a test may read the delays from another thread
  // while the watch runs.
  WatchOptions o;
  o.firstDelay = 10ms;
  o.maxDelay = 300ms;
  o.onRetry = [delays, mu](auto d) {
    std::lock_guard lk(*mu);
    delays->push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  };
  return o;
}

TEST(Watch, BacksOffWhileStreamsEndAndStartsOverAfterAnEvent) {
  std::atomic<bool> sendEvent = false;
  CannedServer server([&](const Request& r) -> Reply {
    if (r.target == "/v1/events") {
      // The exchange reads and clears the flag in one step, so the event is served on exactly one
      // connection and later streams are empty again.
      if (sendEvent.exchange(false))
        return {200, "data: {\"type\":\"items.changed\",\"vaultId\":\"a\"}\n\n", "text/event-stream"};
      return {200, "", "text/event-stream"};  // ends at once
    }
    return {200, R"({"vaults":[{"id":"a"}]})"};
  });
  auto c = MakeClient(server);
  FakeCache cache;
  cache.held = {"a"};
  std::vector<std::chrono::milliseconds> delays;
  std::mutex mu;
  auto options = FastWatch(&delays, &mu);
  std::vector<std::string> observed;
  auto [ctx, cancel] = base::WithCancel(WatchLimit());
  // Lets seven delays build up, asks for one event, then cancels after nine. Both loops also watch
  // the context: if Watch ended at its time limit with fewer delays, they would otherwise spin
  // forever and the join would hang.
  std::thread stopper([&, ctx = ctx, cancel = cancel] {
    auto count = [&] {
      std::lock_guard lk(mu);
      return delays.size();
    };
    while (count() < 7 && !ctx.Done()) std::this_thread::sleep_for(5ms);
    sendEvent = true;
    while (count() < 9 && !ctx.Done()) std::this_thread::sleep_for(5ms);
    cancel();
  });
  Error err = Watch(ctx, c, cache, [&](const wire::Event& e) { observed.push_back(e.Type); },
                    options);
  stopper.join();
  EXPECT_TRUE(err.IsCanceled()) << err.Text();
  std::lock_guard lk(mu);
  ASSERT_GE(delays.size(), 9u);
  // The delay doubles from 10 ms; after 160 the next would be 320, which the maximum cuts to 300,
  // where it stays.
  std::vector<std::chrono::milliseconds> want = {10ms, 20ms, 40ms, 80ms, 160ms, 300ms, 300ms};
  EXPECT_EQ(std::vector(delays.begin(), delays.begin() + 7), want);
  // The round that delivered an event waits the first delay again.
  auto afterEvent = std::find(delays.begin() + 7, delays.end(), 10ms);
  EXPECT_NE(afterEvent, delays.end());
  EXPECT_EQ(observed, std::vector<std::string>{"items.changed"});
  EXPECT_TRUE(cache.Wiped().empty());
}

TEST(Watch, UnauthorizedStreamSignsOutAndWipesEverything) {
  // Without deferral BeforeSignOut runs once and each held vault is wiped in order, including the
  // personal one that a reconcile would spare. With deferral the cache takes over: nothing is
  // wiped and BeforeSignOut is not called, yet Watch still returns the sign-out with its reason.
  for (bool defer : {false, true}) {
    CannedServer server([](const Request&) {
      return Reply{401, R"({"error":{"code":"credentials_changed","message":""}})"};
    });
    auto c = MakeClient(server);
    FakeCache cache;
    cache.held = {"p", "a"};
    cache.personal = "p";
    cache.defer = defer;
    Error err = Watch(WatchLimit(), c, cache);
    ASSERT_TRUE(err.IsSignedOut()) << err.Text();
    EXPECT_EQ(SignOutReason(err).first, "credentials_changed");
    if (defer) {
      EXPECT_TRUE(cache.Wiped().empty());
      EXPECT_EQ(cache.beforeSignOut, 0);
    } else {
      using P = std::pair<std::string, std::string>;
      EXPECT_EQ(cache.Wiped(), (std::vector<P>{{"p", "signed_out"}, {"a", "signed_out"}}));
      EXPECT_EQ(cache.beforeSignOut, 1);
    }
  }
}

TEST(Watch, EventsWipeReconcileAndEndTheSession) {
  CannedServer server([](const Request& r) -> Reply {
    if (r.target == "/v1/events")
      return {200,
              "data: {\"type\":\"hello\",\"revision\":1}\n\n"
              "data: {\"type\":\"vault.revoked\",\"vaultId\":\"p\",\"reason\":\"removed\"}\n\n"
              "data: {\"type\":\"vault.revoked\",\"vaultId\":\"b\",\"reason\":\"left\"}\n\n"
              "data: {\"type\":\"session.revoked\",\"reason\":\"email_changed\"}\n\n",
              "text/event-stream"};
    // "c" is only a pending invitation: counted as revoked.
    return {200, R"({"vaults":[{"id":"p","type":"personal"},{"id":"b"},{"id":"c","pending":true}]})"};
  });
  auto c = MakeClient(server);
  FakeCache cache;
  cache.held = {"p", "b", "c"};
  cache.personal = "p";
  // Keeps the final sign-out from wiping what is left, so the recorded wipes come only from the
  // reconcile and the vault.revoked events.
  cache.defer = true;
  std::vector<std::string> observed;
  Error err = Watch(WatchLimit(), c, cache, [&](const wire::Event& e) { observed.push_back(e.Type); });
  ASSERT_TRUE(err.IsSignedOut()) << err.Text();
  EXPECT_EQ(SignOutReason(err).first, "email_changed");
  using P = std::pair<std::string, std::string>;
  // A reconcile runs before the event for b is handled, which puts c first. The event for p wipes
  // nothing because p is the personal vault, while b is wiped with the reason from its event
  // although the list still names it.
  EXPECT_EQ(cache.Wiped(), (std::vector<P>{{"c", "revoked"}, {"b", "left"}}));
  // The observer is told of the revocation of p even though it was not acted on. The
  // session.revoked event ends the watch without reaching the observer.
  EXPECT_EQ(observed, (std::vector<std::string>{"hello", "vault.revoked", "vault.revoked"}));
}

TEST(Watch, PeriodicReconcileSeesTheSignOut) {
  // The stream stays quiet (it ends, back-off grows); the timer's reconcile
  // meets a 401 and ends the watch.
  std::atomic<int> vaultCalls = 0;
  CannedServer server([&](const Request& r) -> Reply {
    if (r.target == "/v1/events") return {200, "", "text/event-stream"};
    // The first two lists succeed and the third gets the 401, so the watch has to survive ordinary
    // reconciles and come back for another before it can end.
    if (++vaultCalls > 2) return {401, ""};
    return {200, R"({"vaults":[]})"};
  });
  auto c = MakeClient(server);
  FakeCache cache;
  WatchOptions o;
  o.firstDelay = 1s;  // longer than the timer, so the timer gets there first
  o.reconcileEvery = 50ms;
  // Watch accepts a null observer. If the periodic reconcile did not notice the 401, it would run
  // until the limit and return an error that is not a sign-out.
  Error err = Watch(WatchLimit(), c, cache, nullptr, o);
  EXPECT_TRUE(err.IsSignedOut()) << err.Text();
}

}  // namespace
}  // namespace client
