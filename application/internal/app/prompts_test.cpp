/*
 * Tests the prompt registry, the bridge service that replies to it, the sign-in questions built on
 * it, key path cleaning and the file conflict question. Ask blocks until a reply or the end of its
 * context, so the tests use two threads: one asks, while the other waits for the prompt:request
 * event on a FakePeer and resolves the id found in it. PromptsTest holds the events, the registry
 * and one page; CredentialsTest adds a controlled environment. Exact JSON comparisons pin down the
 * key order and the keys that are left out.
 */
#include "prompts/prompts.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/prompt_service.h"
#include "profile/keypath.h"
#include "session/target.h"

namespace app {
namespace {

using namespace prompts;

using base::Json;
using namespace std::chrono_literals;

// Compared in full, both with the registry's own error and with the one that comes back through
// the bridge.
const char kGone[] = "This request is no longer active. Please try the operation again.";

// Sets an environment variable (or unsets it for nullptr) for one scope.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    // Copied into a string at once, because the pointer from getenv may stop being valid after
    // setenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    // A variable that didn't exist before is removed again rather than left empty, as getenv tells
    // the two apart.
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  // An own copy, so the destructor doesn't depend on the caller's pointer still being valid.
  std::string name_;
  std::optional<std::string> old_;
};

// A page that records the events it receives and lets a test wait for them.
class FakePeer : public bridge::Peer {
 public:
  explicit FakePeer(std::string window) : window_(std::move(window)) {}
  std::string Window() const override { return window_; }
  void Send(std::string message) override {
    {
      // Events can arrive from the asking, answering or cancelling thread, so the list is guarded.
      // The inner scope releases the lock before notifying, letting a woken waiter take it
      // straight away.
      std::lock_guard lk(mu_);
      got_.push_back(Json::parse(message));
    }
    cv_.notify_all();
  }

  // Payloads of the events with this name, in arrival order.
  std::vector<Json> Payloads(const std::string& name) const {
    std::lock_guard lk(mu_);
    // Returns copies, so a test can look at the payloads without holding the lock while more
    // events arrive.
    std::vector<Json> out;
    for (const auto& m : got_)
      if (m["name"] == name) out.push_back(m["payload"]);
    return out;
  }
  // Waits for the n-th (1-based) event with this name; null after 5 s.
  Json WaitFor(const std::string& name, size_t n) {
    std::unique_lock lk(mu_);
    // Stays null when the time runs out, which is what callers test with is_null().
    Json found;
    // The predicate runs once before waiting and recounts from the start at each wake-up, so
    // events that came before the call count too. With request, closed, request recorded and n =
    // 2, it returns the payload of the third message.
    cv_.wait_for(lk, 5s, [&] {
      size_t seen = 0;
      for (const auto& m : got_)
        if (m["name"] == name && ++seen == n) {
          found = m["payload"];
          return true;
        }
      return false;
    });
    return found;
  }
  // Tests compare this with 1, which catches both a prompt that never closes and one that closes
  // twice.
  size_t ClosedCount(const std::string& id) const {
    size_t n = 0;
    for (const auto& p : Payloads("prompt:closed")) n += p["id"] == id;
    return n;
  }

 private:
  std::string window_;
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> got_;
};

using Reply = std::optional<Answer>;

// Common ground for tests that need a live prompt: it wires the registry to a recording page,
// supplies contexts with a time limit, and runs the replying side on a second thread.
class PromptsTest : public ::testing::Test {
 protected:
  PromptsTest() : events_(std::make_shared<base::MemoryLogger>()), prompts_(events_) {
    // The names App registers: an unregistered event would be dropped.
    for (const auto& n : EventNames()) events_.Register(n);
    // page_ is declared further down but has its initializer there, so it exists by the time this
    // body runs.
    events_.Attach(page_);
  }

  // A context that carries a session id and cannot hang a broken test.
  base::Context SessionCtx(const std::string& session = "sess-1") {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    // Kept for the destructor, because calling it here would end the context before the test could
    // use it.
    cancels_.push_back(cancel);
    // The registry takes a request's session id from this value when the request has none of its
    // own.
    return ctx.WithValue(session::kSessionKey, session);
  }

  // Runs call() while a second thread answers the next prompt with reply(request).
  template <typename F>
  auto AnswerNext(std::function<Reply(const Json&)> reply, F call) {
    // Counted before the responder starts. After two earlier prompts next is 3, the one that
    // call() is about to send; counting inside the thread could already include it and wait for a
    // fourth that never comes.
    size_t next = page_->Payloads("prompt:request").size() + 1;
    std::thread responder([&] {
      request_ = page_->WaitFor("prompt:request", next);
      // A failed ASSERT leaves only this lambda, so the join still returns, and the unanswered
      // call ends when its context runs out.
      ASSERT_FALSE(request_.is_null()) << "no prompt was sent";
      EXPECT_TRUE(prompts_.Resolve(request_["id"], reply(request_)).ok());
    });
    // Runs on the test's own thread and blocks there until the responder has replied.
    auto result = call();
    // Joining before the return also makes request_ complete by the time the test reads it.
    responder.join();
    return result;
  }
  template <typename F>
  auto AnswerWith(Reply reply, F call) {
    return AnswerNext([reply](const Json&) { return reply; }, call);
  }

  ~PromptsTest() override {
    // Releases the timers behind the contexts handed out by SessionCtx.
    for (auto& c : cancels_) c();
  }

  // Declared before prompts_, which is built from it and must therefore be destroyed first.
  bridge::Events events_;
  Prompts prompts_;
  std::shared_ptr<FakePeer> page_ = std::make_shared<FakePeer>("main");
  Json request_;  // the last request answered by AnswerNext
  std::vector<base::CancelFunc> cancels_;
};

// A request with one hidden field and no session id, so tests can see the id from the context
// filled in.
PromptRequest SimpleRequest() {
  PromptRequest r;
  r.kind = "password";
  r.target = "bob@example.com:22";
  r.title = "Password";
  r.fields = {{"Password", true}};
  return r;
}

// ---- registry --------------------------------------------------------------

TEST_F(PromptsTest, AnswerAndCancelEachCloseOnceAndSecondReplyIsNotFound) {
  // The three parts of the answer, including the always flag, must reach Ask's caller unchanged.
  auto got = AnswerWith(Answer({"pw"}, "ok", true),
                        [&] { return prompts_.Ask(SessionCtx(), SimpleRequest()); });
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->values, std::vector<std::string>{"pw"});
  EXPECT_EQ((*got)->choice, "ok");
  EXPECT_TRUE((*got)->always);

  std::string id = request_["id"];
  // Ids are exactly 24 lowercase hex digits; npos means no other character occurs.
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(page_->ClosedCount(id), 1u);
  // Compares the whole payload, so the closing event may carry the id and nothing else.
  EXPECT_EQ(page_->Payloads("prompt:closed").back(), (Json{{"id", id}}));

  // Once a prompt is finished, a late answer and a late cancel are refused alike, and the count
  // below shows that neither sends another closing event.
  for (auto again : {Reply(Answer({"x"}, "")), Reply()}) {
    auto st = prompts_.Resolve(id, again);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), apperr::kNotFound);
    EXPECT_EQ(st.error().message(), kGone);
  }
  EXPECT_EQ(page_->ClosedCount(id), 1u);

  // A cancel is no answer and no error.
  auto cancelled = AnswerWith(std::nullopt, [&] { return prompts_.Ask(SessionCtx(), SimpleRequest()); });
  ASSERT_TRUE(cancelled.ok());
  EXPECT_FALSE(cancelled->has_value());
  std::string id2 = request_["id"];
  // A new prompt must not reuse an id, or a late reply to the first could settle the second.
  EXPECT_NE(id2, id);
  EXPECT_EQ(page_->ClosedCount(id2), 1u);
  // A prompt leaves the session's list when it ends, whether it was answered or cancelled.
  EXPECT_TRUE(prompts_.ForSessions({"sess-1"}).empty());
}

TEST_F(PromptsTest, EndedContextClosesThePromptOnceAndReturnsItsError) {
  // Cancelled while the dialog is open.
  auto [ctx, cancel] = base::WithCancel(SessionCtx());
  // cancel comes from a structured binding, so it is captured by an explicit copy; the copy still
  // ends the same context. Waiting for the event first makes sure the dialog is open when that
  // happens.
  std::thread disconnect([&, cancel = cancel] {
    ASSERT_FALSE(page_->WaitFor("prompt:request", 1).is_null());
    cancel();
  });
  auto r = prompts_.Ask(ctx, SimpleRequest());
  disconnect.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(apperr::From(r.error()).code(), apperr::kCanceled);
  std::string id = page_->Payloads("prompt:request")[0]["id"];
  EXPECT_EQ(page_->ClosedCount(id), 1u);
  // The prompt went away with its context, so an answer that comes later finds nothing and must
  // not close it again.
  EXPECT_FALSE(prompts_.Resolve(id, Answer({"late"}, "")).ok());
  EXPECT_EQ(page_->ClosedCount(id), 1u);

  // A deadline gives the deadline's error.
  auto [short_ctx, c2] = base::WithTimeout(SessionCtx(), 30ms);
  // Nobody replies, so the 30 ms limit ends the wait long before the fixture's ten seconds.
  auto t = prompts_.Ask(short_ctx, SimpleRequest());
  c2();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(apperr::From(t.error()).code(), apperr::kTimeout);
  // Index 1 is the second prompt of this test: Payloads counts from 0, WaitFor from 1.
  EXPECT_EQ(page_->ClosedCount(page_->Payloads("prompt:request")[1]["id"]), 1u);

  // A context that has already ended still sends and closes the prompt once.
  auto [done, c3] = base::WithCancel(SessionCtx());
  c3();
  auto d = prompts_.Ask(done, SimpleRequest());
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(page_->ClosedCount(page_->Payloads("prompt:request")[2]["id"]), 1u);
  EXPECT_TRUE(prompts_.ForSessions({"sess-1"}).empty());
}

TEST_F(PromptsTest, AnswerRacingTheContextEndStillClosesOnce) {
  // Which side wins differs from run to run, so the round is repeated 200 times and either outcome
  // is accepted. What must hold in each round is a single closing event.
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = base::WithCancel(SessionCtx());
    // A Result needs a starting value; the asker thread replaces it, and the test reads it only
    // after the join.
    apperr::Result<std::optional<Answer>> r = apperr::Error::Plain("not run");
    std::thread asker([&, ctx = ctx] { r = prompts_.Ask(ctx, SimpleRequest()); });
    Json req = page_->WaitFor("prompt:request", static_cast<size_t>(i) + 1);
    ASSERT_FALSE(req.is_null());
    // The reply is ignored on purpose: when the cancel wins, Resolve rightly reports that the
    // prompt is gone.
    std::thread answerer([&] { (void)prompts_.Resolve(req["id"], Answer({"a"}, "")); });
    cancel();
    answerer.join();
    asker.join();
    ASSERT_EQ(page_->ClosedCount(req["id"]), 1u) << "round " << i;
    // If the answer won, its value must have come through; otherwise the error must be the
    // cancellation. An ok result without a value would mean a dismissal nobody made, so that
    // fails.
    if (r.ok()) {
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->values[0], "a");
    } else {
      EXPECT_EQ(apperr::From(r.error()).code(), apperr::kCanceled);
    }
  }
}

TEST_F(PromptsTest, PromptsGoToTheSessionsWindowsAndCanBeListedBySession) {
  auto w1 = std::make_shared<FakePeer>("w1");
  events_.Attach(w1);
  events_.SetSessionRouter([](const std::string& s) {
    return s == "s1" ? std::vector<std::string>{"w1"} : std::vector<std::string>{};
  });

  // The session id comes from the context; a request's own id wins.
  PromptRequest own = SimpleRequest();
  own.sessionId = "s2";
  // The context is made in the capture, on the test's thread, because SessionCtx appends to
  // cancels_, which has no lock.
  std::thread a([&, ctx = SessionCtx("s1")] { (void)prompts_.Ask(ctx, SimpleRequest()); });
  // Waiting here before the second thread starts fixes the order, so first belongs to s1 and
  // second to s2.
  Json first = w1->WaitFor("prompt:request", 1);
  std::thread b([&, ctx = SessionCtx("s1")] { (void)prompts_.Ask(ctx, own); });
  Json second = w1->WaitFor("prompt:request", 2);
  ASSERT_FALSE(first.is_null());
  ASSERT_FALSE(second.is_null());

  EXPECT_EQ(first["sessionId"], "s1");
  EXPECT_EQ(second["sessionId"], "s2");
  // s1 is shown in w1 only; s2 is shown nowhere, so every window hears it.
  auto mainRequests = page_->Payloads("prompt:request");
  ASSERT_EQ(mainRequests.size(), 1u);
  EXPECT_EQ(mainRequests[0]["sessionId"], "s2");

  auto ids = [](const std::vector<PromptRequest>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.id);
    // Sorted because the ids follow no known order, and the test doesn't rely on the order of the
    // listing.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids(prompts_.ForSessions({"s1"})), std::vector<std::string>{first["id"]});
  auto both = std::vector<std::string>{first["id"], second["id"]};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(ids(prompts_.ForSessions({"s2", "s1", "other"})), both);
  // An empty session list matches nothing, rather than standing for all sessions.
  EXPECT_TRUE(prompts_.ForSessions({}).empty());
  // A listed request turns into the same JSON as the event that announced it, id included.
  EXPECT_EQ(Json(prompts_.ForSessions({"s1"})[0]), first);

  // Both prompts have to be settled before the joins, as each thread stays inside Ask until then.
  ASSERT_TRUE(prompts_.Resolve(first["id"], std::nullopt).ok());
  ASSERT_TRUE(prompts_.Resolve(second["id"], std::nullopt).ok());
  a.join();
  b.join();
  // Closing goes to every window.
  EXPECT_EQ(w1->ClosedCount(first["id"]), 1u);
  EXPECT_EQ(page_->ClosedCount(first["id"]), 1u);
}

TEST(PromptRecords, RequestKeysInOrderWithEmptyOnesLeftOut) {
  PromptRequest minimal;
  minimal.kind = "username";
  minimal.target = "example.com:22";
  minimal.title = "Username";
  // id and sessionId are written even when empty, while the message, fields, host key, profile
  // name, file conflict and confirm text disappear when unset.
  EXPECT_EQ(Json(minimal).dump(),
            R"({"id":"","sessionId":"","kind":"username","target":"example.com:22","title":"Username"})");

  hostkey::Result key;
  key.Verdict = hostkey::Verdict::Changed;
  key.Host = "example.com";
  key.KeyType = "ssh-ed25519";
  key.Fingerprint = "SHA256:abc";
  PromptRequest full = minimal;
  full.id = "i";
  full.sessionId = "s";
  full.message = "m";
  full.fields = {{"A", false}, {"B", true}};
  full.hostKey = key;
  full.profileName = "Prod";
  // The source time 1700000000123 ms must come out as 2023-11-14T22:13:20.123Z, milliseconds kept.
  // The target's size of -1 and default time show that such values are written and not dropped:
  // the time becomes 1970-01-01T00:00:00Z.
  full.fileExists = FileExistsPrompt{
      "upload", {"a.txt", "/src", 5, base::FromUnixMillis(1700000000123)}, {"a.txt", "/dst", -1, {}}};
  full.confirm = "example.com";
  Json j = full;
  std::vector<std::string> keys;
  // Gathered by iterating, so the comparison checks the order of the keys and not just their
  // presence.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "sessionId", "kind", "target", "title", "message",
                                            "fields", "hostKey", "profileName", "fileExists",
                                            "confirm"}));
  EXPECT_EQ(j["fields"].dump(), R"([{"label":"A","secret":false},{"label":"B","secret":true}])");
  EXPECT_EQ(j["hostKey"], Json(key));
  EXPECT_EQ(j["fileExists"].dump(),
            R"({"direction":"upload","source":{"name":"a.txt","dir":"/src","size":5,)"
            R"("modTime":"2023-11-14T22:13:20.123Z"},"target":{"name":"a.txt","dir":"/dst",)"
            R"("size":-1,"modTime":"1970-01-01T00:00:00Z"}})");
  EXPECT_EQ(Json(PromptClosed{"i"}).dump(), R"({"id":"i"})");
}

TEST(PromptRecords, AnswerFromJson) {
  Answer a = Json::parse(R"({"values":["x","y"],"choice":"save","always":true})").get<Answer>();
  EXPECT_EQ(a.values, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(a.choice, "save");
  EXPECT_TRUE(a.always);
  // An absent field and a null one read the same: no values, an empty choice, and always false.
  for (const char* text : {"{}", R"({"values":null,"choice":null,"always":null})"}) {
    Answer e = Json::parse(text).get<Answer>();
    EXPECT_TRUE(e.values.empty()) << text;
    EXPECT_EQ(e.choice, "") << text;
    EXPECT_FALSE(e.always) << text;
  }
  // Wrong types are refused instead of converted: text for the list, a number inside it, a numeric
  // choice, a text flag. The answer itself must be an object, so a bare null fails here although
  // null fields are accepted above.
  for (const char* bad : {R"({"values":"x"})", R"({"values":[1]})", R"({"choice":3})",
                          R"({"always":"yes"})", "[]", "null"})
    EXPECT_THROW(Json::parse(bad).get<Answer>(), std::exception) << bad;
}

TEST_F(PromptsTest, ServiceRespondsAndCancelsThroughTheBridge) {
  PromptService svc(prompts_);
  bridge::Service bound = svc.Bind();
  ASSERT_EQ(bound.name, "PromptService");
  ASSERT_EQ(bound.operations.size(), 2u);
  // Taken by position, so the order in Bind, Respond and then Cancel, is part of what is tested.
  const bridge::Operation& respond = bound.operations[0];
  const bridge::Operation& cancel = bound.operations[1];
  EXPECT_EQ(respond.name, "Respond");
  EXPECT_EQ(cancel.name, "Cancel");

  apperr::Result<std::optional<Answer>> r = apperr::Error::Plain("not run");
  std::thread asker([&, ctx = SessionCtx()] { r = prompts_.Ask(ctx, SimpleRequest()); });
  Json req = page_->WaitFor("prompt:request", 1);
  ASSERT_FALSE(req.is_null());

  // A malformed answer is refused and leaves the prompt waiting.
  auto bad = respond.handler({}, Json::array({req["id"], Json{{"values", "pw"}}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), apperr::kInvalidArgument);
  EXPECT_EQ(prompts_.ForSessions({"sess-1"}).size(), 1u);

  auto ok = respond.handler(
      {}, Json::array({req["id"], Json{{"values", {"pw"}}, {"choice", "c"}}}));
  EXPECT_TRUE(ok.ok());
  asker.join();
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->values, std::vector<std::string>{"pw"});
  EXPECT_EQ((*r)->choice, "c");
  EXPECT_FALSE((*r)->always);

  // The prompt has already been answered, so the registry's own code and message must come back
  // unchanged through the bridge.
  auto again = cancel.handler({}, Json::array({req["id"]}));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), apperr::kNotFound);
  EXPECT_EQ(again.error().message(), kGone);

  // Cancel through the bridge: no answer, no error.
  std::thread asker2([&, ctx = SessionCtx()] { r = prompts_.Ask(ctx, SimpleRequest()); });
  // The page counts events over the whole test, so the prompt from the second asker is number 2.
  Json req2 = page_->WaitFor("prompt:request", 2);
  ASSERT_FALSE(req2.is_null());
  EXPECT_TRUE(cancel.handler({}, Json::array({req2["id"]})).ok());
  // r is reused for this round, so it holds the second result only after this join.
  asker2.join();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(page_->ClosedCount(req2["id"]), 1u);
}

// ---- sign-in questions -----------------------------------------------------

class CredentialsTest : public PromptsTest {
 protected:
  // UICredentials takes a known secret from these variables when it is made. Clearing them keeps
  // the environment of whoever runs the tests from answering in place of the dialog.
  CredentialsTest() {
    // Nothing known unless a test says so.
    unsetenv("SHELLWICK_PASSWORD");
    unsetenv("SHELLWICK_PASSPHRASE");
  }
  ~CredentialsTest() override {
    // Some tests set these with plain setenv and no guard, so they are cleared again here before
    // the next test.
    unsetenv("SHELLWICK_PASSWORD");
    unsetenv("SHELLWICK_PASSPHRASE");
  }

  static session::Target MakeTarget(std::string host, int port, std::string user) {
    session::Target t;
    t.host = std::move(host);
    t.port = port;
    t.user = std::move(user);
    return t;
  }

  // The port isn't the SSH default, so a target text that lost it would be noticed.
  session::Target target_ = MakeTarget("example.com", 2222, "bob");
  // Gives "~" in key file answers a known meaning, and puts the real value back when the test
  // ends.
  EnvGuard home_{"HOME", "/home/tester"};
};

// Wants a structured record with the cancel code and this exact text; a plain error with the same
// words doesn't pass.
bool IsCanceledRecord(const apperr::Error& e) {
  return e.IsRecord() && e.code() == apperr::kCanceled &&
         e.message() == "The operation has been cancelled.";
}

TEST_F(CredentialsTest, UsernameQuestion) {
  UICredentials creds(prompts_, "Prod");
  // With port 0 and no user, the target is shown as example.com:22, the SSH default port and no
  // user part.
  session::Target noUser = MakeTarget("example.com", 0, "");
  struct Case {
    Reply reply;
    std::string want;  // empty: canceled
  };
  // A name is trimmed, so "  alice \n" becomes "alice". An answer that is blank after trimming,
  // has no value or has two values counts as a cancel, just like a dismissal.
  Case cases[] = {{Answer({"  alice \n"}, ""), "alice"},
                  {Answer({"   "}, ""), ""},
                  {Answer({}, ""), ""},
                  {Answer({"a", "b"}, ""), ""},
                  {std::nullopt, ""}};
  for (const auto& c : cases) {
    auto r = AnswerWith(c.reply, [&] { return creds.Username(SessionCtx("s7"), noUser); });
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(IsCanceledRecord(r.error())) << r.error().Text();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
  // The id differs for each prompt, so it is removed before the exact comparison. request_ holds
  // the request of the last case.
  request_.erase("id");
  EXPECT_EQ(request_.dump(),
            R"({"sessionId":"s7","kind":"username","target":"example.com:22","title":"Username",)"
            R"("fields":[{"label":"Username","secret":false}],"profileName":"Prod"})");
}

TEST_F(CredentialsTest, PasswordQuestionAndItsKeyChoices) {
  UICredentials creds(prompts_, "");
  struct Case {
    Reply reply;
    bool canceled;
    session::PasswordAnswer want;
  };
  // The choice decides how the one value is read. A password keeps its spaces, and an unknown
  // choice is treated as a password. A pasted key is trimmed at both ends and given one final
  // newline. A key file path loses its outer spaces and quotes and has "~" expanded, giving
  // /home/tester/.ssh/id ed25519. No value, two values or a dismissal cancels.
  Case cases[] = {
      {Answer({" pass word "}, ""), false, {" pass word ", "", ""}},
      {Answer({" pass word "}, "unknown"), false, {" pass word ", "", ""}},
      {Answer({"\n\n  -----BEGIN KEY-----\nabc\n-----END KEY-----\r\n\n"}, "keypaste"), false,
       {"", "", "-----BEGIN KEY-----\nabc\n-----END KEY-----\n"}},
      {Answer({" \"~/.ssh/id ed25519\" "}, "keyfile"), false,
       {"", "/home/tester/.ssh/id ed25519", ""}},
      {Answer({}, ""), true, {}},
      {Answer({"a", "b"}, "keyfile"), true, {}},
      {std::nullopt, true, {}},
  };
  for (const auto& c : cases) {
    auto r = AnswerWith(c.reply, [&] { return creds.Password(SessionCtx(), target_); });
    if (c.canceled) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(IsCanceledRecord(r.error()));
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->password, c.want.password);
    EXPECT_EQ(r->keyFile, c.want.keyFile);
    EXPECT_EQ(r->key, c.want.key);
  }
  request_.erase("id");
  EXPECT_EQ(request_.dump(),
            R"({"sessionId":"sess-1","kind":"password","target":"bob@example.com:2222",)"
            R"("title":"Password","message":"Enter the SSH password for bob@example.com:2222 to )"
            R"(continue.","fields":[{"label":"Password","secret":true}]})");
}

TEST_F(CredentialsTest, PassphraseQuestion) {
  UICredentials creds(prompts_, "Prod");
  struct Case {
    Reply reply;
    std::string want;  // empty: no credential
  };
  // A passphrase keeps its spaces. An empty one, a wrong number of values and a dismissal all give
  // the no-credential error, where the password question reports a cancel.
  Case cases[] = {{Answer({" s3cret "}, ""), " s3cret "},
                  {Answer({""}, ""), ""},
                  {Answer({"a", "b"}, ""), ""},
                  {Answer({}, ""), ""},
                  {std::nullopt, ""}};
  for (const auto& c : cases) {
    auto r = AnswerWith(c.reply, [&] { return creds.Passphrase(SessionCtx(), "pasted key"); });
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(session::IsNoCredential(r.error())) << r.error().Text();
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, c.want);
    }
  }
  request_.erase("id");
  EXPECT_EQ(request_.dump(),
            R"({"sessionId":"sess-1","kind":"passphrase","target":"","title":"Key passphrase",)"
            R"("message":"Enter the password that protects the SSH key pasted key to continue.",)"
            R"("fields":[{"label":"Passphrase","secret":true}],"profileName":"Prod"})");

  // An ended context is an error of its own, not "no credential".
  auto [ctx, cancel] = base::WithCancel(SessionCtx());
  cancel();
  auto r = creds.Passphrase(ctx, "k");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(session::IsNoCredential(r.error()));
  EXPECT_EQ(apperr::From(r.error()).code(), apperr::kCanceled);
}

TEST(NoCredential, IsFoundThroughTheChainAndOnlyForItself) {
  EXPECT_TRUE(session::IsNoCredential(session::NoCredential()));
  // The error is recognised by what it is, also inside a wrapping error, and not by its words: the
  // plain error below has similar text and doesn't match.
  EXPECT_TRUE(session::IsNoCredential(apperr::Error::Wrap("loading key", session::NoCredential())));
  EXPECT_FALSE(session::IsNoCredential(apperr::Error::Plain("no credential available")));
  EXPECT_FALSE(session::IsNoCredential(apperr::Error::Canceled()));
}

TEST_F(CredentialsTest, KeyboardInteractiveFieldsAndAnswers) {
  UICredentials creds(prompts_, "Prod");
  // Labels are trimmed and lose one closing colon: "Password: " becomes "Password", while "
  // Verification code::" keeps the first of its two.
  std::vector<std::string> questions{"Password: ", " Verification code::", "Name"};
  // Echo is the opposite of secret: only the first question, with echo off, becomes a hidden
  // field.
  std::vector<bool> echo{false, true, true};
  auto ask = [&](Reply reply, const std::string& name) {
    return AnswerWith(reply, [&] {
      return creds.KeyboardInteractive(SessionCtx(), target_, name, " Please answer.\n",
                                       questions, echo);
    });
  };

  // A name of only spaces gives the default title "Server login"; " MyServer " below is trimmed
  // and used instead.
  auto r = ask(Answer({"p", "123", "n"}, ""), "  ");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<std::string>{"p", "123", "n"}));
  request_.erase("id");
  EXPECT_EQ(request_.dump(),
            R"({"sessionId":"sess-1","kind":"kbdint","target":"bob@example.com:2222",)"
            R"("title":"Server login","message":"Please answer.","fields":[)"
            R"({"label":"Password","secret":true},{"label":"Verification code:","secret":false},)"
            R"({"label":"Name","secret":false}],"profileName":"Prod"})");

  ASSERT_TRUE(ask(Answer({"p", "1", "n"}, ""), " MyServer ").ok());
  EXPECT_EQ(request_["title"], "MyServer");

  // The server expects one answer for each question, so 1 or 4 answers to 3 questions cancel the
  // round, as a dismissal does.
  for (Reply wrong : {Reply(Answer({"p"}, "")), Reply(Answer({"a", "b", "c", "d"}, "")), Reply()}) {
    auto bad = ask(wrong, "");
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(IsCanceledRecord(bad.error()));
  }

  // A round without questions is answered without a dialog.
  size_t before = page_->Payloads("prompt:request").size();
  auto none = creds.KeyboardInteractive(SessionCtx(), target_, "n", "i", {}, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(page_->Payloads("prompt:request").size(), before);
}

TEST_F(CredentialsTest, KnownPasswordAndPassphraseAnswerWithoutAsking) {
  setenv("SHELLWICK_PASSWORD", "env-pw", 1);
  setenv("SHELLWICK_PASSPHRASE", "env-pp", 1);
  UICredentials creds(prompts_, "");
  // Read once, when the asker is made.
  unsetenv("SHELLWICK_PASSWORD");
  unsetenv("SHELLWICK_PASSPHRASE");

  auto pw = creds.Password(SessionCtx(), target_);
  ASSERT_TRUE(pw.ok());
  EXPECT_EQ(pw->password, "env-pw");
  auto pp = creds.Passphrase(SessionCtx(), "k");
  ASSERT_TRUE(pp.ok());
  EXPECT_EQ(*pp, "env-pp");
  // A known password also answers a keyboard-interactive round, provided it is a single hidden
  // question that mentions a password; here the word is in capitals with other text around it.
  auto kbd = creds.KeyboardInteractive(SessionCtx(), target_, "", "", {"Your PASSWORD please:"},
                                       {false});
  ASSERT_TRUE(kbd.ok());
  EXPECT_EQ(*kbd, std::vector<std::string>{"env-pw"});
  // All three answers came without a dialog, so the page has seen no request.
  EXPECT_TRUE(page_->Payloads("prompt:request").empty());

  // A saved password wins over the environment.
  creds.SetSavedPassword("saved-pw");
  EXPECT_EQ(creds.Password(SessionCtx(), target_)->password, "saved-pw");
  // The saved password takes the same shortcut for a keyboard-interactive round as for the plain
  // password question.
  EXPECT_EQ(*creds.KeyboardInteractive(SessionCtx(), target_, "", "", {"Password:"}, {false}),
            std::vector<std::string>{"saved-pw"});
  EXPECT_TRUE(page_->Payloads("prompt:request").empty());

  // Anything but one hidden password question still asks.
  struct Round {
    std::vector<std::string> questions;
    std::vector<bool> echo;
  };
  // Each round breaks one condition of the shortcut: the question doesn't mention a password, the
  // answer would be visible, or there are two questions. Otherwise the password could be sent to
  // the wrong question.
  Round asks[] = {{{"Verification code:"}, {false}},
                  {{"Password:"}, {true}},
                  {{"Password:", "Code:"}, {false, false}}};
  for (const auto& round : asks) {
    // One answer for each question, as any other count would cancel the round.
    std::vector<std::string> answers(round.questions.size(), "typed");
    auto r = AnswerWith(Answer(answers, ""), [&] {
      return creds.KeyboardInteractive(SessionCtx(), target_, "", "", round.questions, round.echo);
    });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, answers) << round.questions[0];
  }
}

TEST_F(CredentialsTest, WithoutKnownSecretsTheQuestionsAreAsked) {
  // A variable that is set but empty counts as no passphrase, so the question must still be asked.
  setenv("SHELLWICK_PASSPHRASE", "", 1);
  UICredentials creds(prompts_, "");
  // Set after the asker was made, so it must have no effect on the password question.
  setenv("SHELLWICK_PASSWORD", "too-late", 1);
  auto pw = AnswerWith(Answer({"typed"}, ""), [&] { return creds.Password(SessionCtx(), target_); });
  ASSERT_TRUE(pw.ok());
  EXPECT_EQ(pw->password, "typed");
  auto pp = AnswerWith(Answer({"typed-pp"}, ""), [&] { return creds.Passphrase(SessionCtx(), "k"); });
  ASSERT_TRUE(pp.ok());
  EXPECT_EQ(*pp, "typed-pp");
}

hostkey::Result ServerKey(hostkey::Verdict verdict) {
  hostkey::Result key;
  key.Verdict = verdict;
  // The bracketed form with the port is how known_hosts names a host on a port other than 22.
  key.Host = "[example.com]:2222";
  key.KeyType = "ssh-ed25519";
  key.Fingerprint = "SHA256:Zm9vYmFy";
  return key;
}

TEST_F(CredentialsTest, HostKeyQuestionsDifferWhenDismissed) {
  UICredentials creds(prompts_, "Prod");
  using D = session::HostKeyDecision;
  struct Case {
    bool changed;
    Reply reply;
    std::optional<D> want;  // nullopt: canceled
  };
  // "save" belongs to an unknown key, "replace" to a changed one, and "once" to both. A choice
  // from the other dialog counts as a dismissal, and that is where the two differ: the unknown key
  // question cancels, while the changed key question returns Reject.
  Case cases[] = {
      {false, Answer({}, "save"), D::Store},  {false, Answer({}, "once"), D::Once},
      {false, Answer({}, "replace"), {}},     {false, std::nullopt, {}},
      {true, Answer({}, "replace"), D::Store}, {true, Answer({}, "once"), D::Once},
      {true, Answer({}, "save"), D::Reject},  {true, std::nullopt, D::Reject},
  };
  for (const auto& c : cases) {
    auto key = ServerKey(c.changed ? hostkey::Verdict::Changed : hostkey::Verdict::Unknown);
    auto r = AnswerWith(c.reply, [&] {
      return c.changed ? creds.ChangedHostKey(SessionCtx(), target_, key)
                       : creds.UnknownHostKey(SessionCtx(), target_, key);
    });
    if (!c.want) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(IsCanceledRecord(r.error()));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, *c.want);
    }
    EXPECT_EQ(request_["hostKey"], Json(key));
    EXPECT_EQ(request_["target"], "bob@example.com:2222");
    EXPECT_EQ(request_["profileName"], "Prod");
    // The user only picks a choice here, so the request has no input fields.
    EXPECT_FALSE(request_.contains("fields"));
    if (c.changed) {
      EXPECT_EQ(request_["kind"], "hostkey-changed");
      EXPECT_EQ(request_["title"], "Host key changed");
      EXPECT_EQ(request_["message"],
                "The host key for [example.com]:2222 does not match the key on record.");
      // The text to confirm is the target's plain host name, without the brackets and port that
      // the message shows.
      EXPECT_EQ(request_["confirm"], "example.com");
    } else {
      EXPECT_EQ(request_["kind"], "hostkey-unknown");
      EXPECT_EQ(request_["title"], "Unknown host key");
      EXPECT_EQ(request_["message"], "The authenticity of [example.com]:2222 can't be established.");
      EXPECT_FALSE(request_.contains("confirm"));
    }
  }

  // Disconnecting during the changed-key question is a cancellation, not a
  // rejected key.
  auto [ctx, cancel] = base::WithCancel(SessionCtx());
  // Eight cases have run, so n is 8 and the thread waits for the ninth request. Counting before
  // the thread starts keeps the new request out of n.
  size_t n = page_->Payloads("prompt:request").size();
  std::thread disconnect([&, cancel = cancel] {
    EXPECT_FALSE(page_->WaitFor("prompt:request", n + 1).is_null());
    cancel();
  });
  auto r = creds.ChangedHostKey(ctx, target_, ServerKey(hostkey::Verdict::Changed));
  disconnect.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(apperr::From(r.error()).code(), apperr::kCanceled);
}

// ---- key paths -------------------------------------------------------------

TEST(CleanKeyPath, TrimsUnquotesAndExpandsTheHomeFolder) {
  EnvGuard home("HOME", "/home/tester");
  struct Case {
    const char* in;
    const char* want;
  };
  // Outer spaces go first, then one matching pair of quotes, then the spaces inside it; a lone or
  // mismatched quote stays. "~" is expanded only at the start, alone or before a slash or
  // backslash, and that path is then tidied: "~//.ssh/./id" gives /home/tester/.ssh/id.
  // "~alice/id", a "~" further in and relative paths come back unchanged.
  Case cases[] = {
      {"  /keys/id_rsa \t", "/keys/id_rsa"},
      {"\"/my keys/id\"", "/my keys/id"},
      {" ' /my keys/id ' ", "/my keys/id"},
      {"\"/a'", "\"/a'"},
      {"\"", "\""},
      {"\"\"", ""},
      {"", ""},
      {"~", "/home/tester"},
      {"~/", "/home/tester"},
      {"\"~/.ssh/id_ed25519\"", "/home/tester/.ssh/id_ed25519"},
      {"~//.ssh/./id", "/home/tester/.ssh/id"},
      {"~\\id", "/home/tester/id"},
      {"~alice/id", "~alice/id"},
      {"/x/~/id", "/x/~/id"},
      {"relative/id", "relative/id"},
  };
  for (const auto& c : cases) EXPECT_EQ(profile::CleanKeyPath(c.in), c.want) << c.in;
}

// ---- file conflicts --------------------------------------------------------

TEST_F(PromptsTest, FileExistsQuestionMapsTheChoice) {
  // The conflict belongs to session s9 while the context below says "other", so the request shows
  // which of the two is used.
  FileConflict conflict{"item", "batch", "s9", "download",
                        {"report.pdf", "/srv", 10, base::FromUnixMillis(1000)},
                        {"report.pdf", "/home/u", 7, base::FromUnixMillis(2000)}};
  struct Case {
    Reply reply;
    Decision want;
  };
  // Known actions keep the always flag, and a name is taken only for "rename", from the first
  // value, so "ignored" is dropped for "resume". An unknown action and a dismissal both become
  // "cancel" with always false, even though the "delete" answer asked for always; a stray reply
  // must not settle later conflicts.
  Case cases[] = {
      {Answer({}, "skip", true), {"skip", "", true}},
      {Answer({}, "overwrite", false), {"overwrite", "", false}},
      {Answer({"ignored"}, "resume", true), {"resume", "", true}},
      {Answer({}, "cancel", true), {"cancel", "", true}},
      {Answer({"report (1).pdf", "x"}, "rename", true), {"rename", "report (1).pdf", true}},
      {Answer({}, "rename", false), {"rename", "", false}},
      {Answer({"x"}, "delete", true), {"cancel", "", false}},
      {std::nullopt, {"cancel", "", false}},
  };
  for (const auto& c : cases) {
    auto r = AnswerWith(c.reply, [&] { return AskFileExists(prompts_, SessionCtx("other"), conflict); });
    // A dismissal is an ok result with the action "cancel" here, where the sign-in questions
    // return an error.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->action, c.want.action);
    EXPECT_EQ(r->name, c.want.name);
    EXPECT_EQ(r->always, c.want.always) << c.want.action;
  }
  request_.erase("id");
  // Compared as a whole object, so keys without a value, such as message and fields, must be
  // absent.
  EXPECT_EQ(request_, (Json{{"sessionId", "s9"},
                            {"kind", "file-exists"},
                            {"target", "report.pdf"},
                            {"title", "Target file already exists"},
                            {"fileExists", FileExistsPrompt{"download", conflict.source, conflict.target}}}));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // An ended context is the one case here that gives an error instead of a decision, so callers
  // can tell it from the user's "cancel".
  auto ended = AskFileExists(prompts_, ctx, conflict);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(apperr::From(ended.error()).code(), apperr::kCanceled);
}

}  // namespace
}  // namespace app
