/*
 * Tests the bridge between pages and the program: calls through Dispatcher, argument conversion in
 * bound operations, and event delivery through Events. FakePeer plays a page and records what it
 * is sent, while TestService offers operations that answer, fail, throw or block. Call replies
 * come from other threads, so the dispatcher tests wait for them with Reply; the event tests read
 * Messages directly, because delivery is expected to be complete when the emitting call returns.
 */
#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/dispatcher.h"
#include "bridge/events.h"
#include "bridge/registry.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;

// Collects what the program sends to a page.
class FakePeer : public Peer {
 public:
  explicit FakePeer(std::string window = "main") : window_(std::move(window)) {}
  std::string Window() const override { return window_; }
  // Parsing here means a message that is not valid JSON throws instead of being recorded. The
  // notify wakes a test blocked in Reply.
  void Send(std::string m) override {
    std::lock_guard lk(mu_);
    messages_.push_back(Json::parse(m));
    cv_.notify_all();
  }
  // Waits for the reply to call id.
  Json Reply(int id, std::chrono::milliseconds wait = 5s) {
    // Every wake searches all messages from the start and removes none, so the same reply can be
    // fetched again. On a timeout the result is a null Json, which tests use with a short wait to
    // show that nothing was answered.
    std::unique_lock lk(mu_);
    Json found;
    cv_.wait_for(lk, wait, [&] {
      for (auto& m : messages_)
        if (m.value("t", "") == "ret" && m["id"] == id) {
          found = m;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<Json> Messages() {
    std::lock_guard lk(mu_);
    return messages_;
  }

 private:
  std::string window_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> messages_;
};

// Builds the text a page would send. Braced arguments become a JSON array, so {2, 3} arrives as
// [2,3].
std::string Call(int id, const std::string& svc, const std::string& m, Json args) {
  return base::Dump(Json{{"t", "call"}, {"id", id}, {"svc", svc}, {"m", m}, {"args", args}});
}

// The service under test. mu guards release and pairs with cv, while sawCancel is atomic because
// tests read it without taking the lock.
struct TestService {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> sawCancel{false};
  std::string lastWindow;

  apperr::Result<int> Add(int a, int b) { return a + b; }
  apperr::Result<std::string> Who(const base::Context& ctx) { return CallerWindow(ctx); }
  apperr::Status Fail(std::string code) {
    // The detail must stay inside the program: the failure test searches the page's record for
    // this very text. The true marks the error as retryable.
    return apperr::Error::New(code, "It failed.", true).WithDetail("inner detail");
  }
  apperr::Status Plain() { return apperr::Error::Plain("socket closed"); }
  apperr::Result<std::vector<std::string>> Throw() { throw std::runtime_error("boom"); }
  // Waits until released or cancelled, like a question to the user.
  apperr::Status Wait(const base::Context& ctx) {
    std::unique_lock lk(mu);
    // Taking mu before notifying keeps a cancellation from falling between the wait's check of its
    // condition and its going to sleep, where the wake-up would be lost.
    auto stop = ctx.OnDone([&] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    cv.wait(lk, [&] { return release || ctx.Done(); });
    // Cancellation wins when the call has been both released and cancelled.
    if (ctx.Done()) {
      sawCancel = true;
      return *ctx.Err();
    }
    return {};
  }
  void Release() {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }

  Service Bind() {
    return {"TestService",
            {bridge::Bind("Add", this, &TestService::Add), bridge::Bind("Who", this, &TestService::Who),
             bridge::Bind("Fail", this, &TestService::Fail),
             bridge::Bind("Plain", this, &TestService::Plain),
             bridge::Bind("Throw", this, &TestService::Throw),
             bridge::Bind("Wait", this, &TestService::Wait)}};
  }
};

// Gives each test its own service, registry, dispatcher and page named "w1". Members are destroyed
// in reverse order, so the service and registry, declared first, outlive the dispatcher that runs
// calls on them.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    registry_.Add(svc_.Bind());
    dispatcher_ = std::make_unique<Dispatcher>(registry_, log_);
  }
  ~DispatcherTest() override {
    // Releasing first lets a call still blocked in Wait finish, so that closing the dispatcher is
    // not left with a stuck handler.
    svc_.Release();
    dispatcher_->Close();
  }
  TestService svc_;
  Registry registry_;
  std::shared_ptr<base::MemoryLogger> log_ = std::make_shared<base::MemoryLogger>();
  std::unique_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<FakePeer> page_ = std::make_shared<FakePeer>("w1");
};

// Add shows arguments and result making the round trip. Who shows that the window name travels in
// the context, not in the arguments the page sends.
TEST_F(DispatcherTest, CallsAnswerWithResultsAndContextWindow) {
  dispatcher_->HandleMessage(page_, Call(1, "TestService", "Add", {2, 3}));
  dispatcher_->HandleMessage(page_, Call(2, "TestService", "Who", Json::array()));
  EXPECT_EQ(page_->Reply(1)["ok"], 5);
  EXPECT_EQ(page_->Reply(2)["ok"], "w1");
  // Arity of the page's view excludes the context.
  EXPECT_EQ(registry_.Find("TestService", "Who")->arity, 0u);
  EXPECT_TRUE(registry_.Find("TestService", "Who")->takesContext);
}

TEST_F(DispatcherTest, FailuresReachThePageAsExactlyTheRecord) {
  struct Case {
    std::string msg;
    int id;
    std::string code;
  };
  // Calls 1 to 3 fail inside the handler, 4 and 5 at lookup, 6 to 9 on their arguments (wrong
  // type, too few, too many, not an array), and 10 lacks an operation name.
  Case cases[] = {
      {Call(1, "TestService", "Fail", {"hostkey_changed"}), 1, "hostkey_changed"},
      {Call(2, "TestService", "Plain", Json::array()), 2, "internal"},
      {Call(3, "TestService", "Throw", Json::array()), 3, "internal"},
      {Call(4, "NoService", "Add", {1, 2}), 4, "not_found"},
      {Call(5, "TestService", "Nope", Json::array()), 5, "not_found"},
      {Call(6, "TestService", "Add", {"two", 3}), 6, "invalid_argument"},
      {Call(7, "TestService", "Add", {1}), 7, "invalid_argument"},
      {Call(8, "TestService", "Add", {1, 2, 3}), 8, "invalid_argument"},
      {Call(9, "TestService", "Add", Json::object()), 9, "invalid_argument"},
      {R"({"t":"call","id":10,"svc":"TestService"})", 10, "invalid_argument"},
  };
  // All calls are sent before any reply is read. The ids are distinct, so the order in which the
  // replies arrive does not matter.
  for (auto& c : cases) dispatcher_->HandleMessage(page_, c.msg);
  for (auto& c : cases) {
    Json r = page_->Reply(c.id);
    ASSERT_TRUE(r.contains("err")) << c.msg << " → " << r.dump();
    const Json& err = r["err"];
    EXPECT_EQ(err["code"], c.code) << c.msg;
    // Exactly code, message and retryable: a further field, such as the detail, would fail here.
    ASSERT_EQ(err.size(), 3u) << err.dump();
    EXPECT_TRUE(err["message"].is_string() && !err["message"].get<std::string>().empty());
    EXPECT_TRUE(err["retryable"].is_boolean());
    EXPECT_EQ(err.dump().find("inner detail"), std::string::npos);
  }
  EXPECT_EQ(page_->Reply(1)["err"]["retryable"], true);
}

// Every bound call reads numbers through one conversion: whole numbers in
// the parameter's range, or invalid_argument; nothing is wrapped, rounded or
// taken from a flag.
TEST(BoundCallNumbers, AreWholeAndInRangeOrRefused) {
  // Each operation returns its argument unchanged, so the result shows what the conversion made of
  // it.
  struct Numbers {
    apperr::Result<int> Int(int v) { return v; }
    apperr::Result<uint16_t> Size(uint16_t v) { return v; }
    apperr::Result<int64_t> I64(int64_t v) { return v; }
    apperr::Result<uint64_t> U64(uint64_t v) { return v; }
    apperr::Result<double> Real(double v) { return v; }
    apperr::Result<bool> Flag(bool v) { return v; }
  } numbers;
  Registry registry;
  registry.Add({"N",
                {Bind("Int", &numbers, &Numbers::Int), Bind("Size", &numbers, &Numbers::Size),
                 Bind("I64", &numbers, &Numbers::I64), Bind("U64", &numbers, &Numbers::U64),
                 Bind("Real", &numbers, &Numbers::Real), Bind("Flag", &numbers, &Numbers::Flag)}});
  struct Case {
    const char* op;
    const char* arg;    // JSON text as the page sends it
    const char* want;   // JSON text of the result, or nullptr for invalid_argument
  };
  // Limits are tested on both sides: 65535 fits uint16_t and 65536 does not. JSON reads 1e9 and
  // 80.0 as floating point, so whole-number parameters refuse them although their values are
  // whole. A double parameter does take an integer, and -3 comes back as -3.0.
  const Case cases[] = {
      {"Size", "80", "80"},
      {"Size", "0", "0"},  // in range; whether 0 makes sense is the operation's question
      {"Size", "65535", "65535"},
      {"Size", "65536", nullptr},  // reached the server as 0
      {"Size", "-1", nullptr},
      {"Size", "1e9", nullptr},  // reached the server as 51712
      {"Size", "1.5", nullptr},  // reached the server as 2
      {"Size", "80.0", nullptr},
      {"Size", "true", nullptr},
      {"Size", "\"80\"", nullptr},
      {"Size", "null", nullptr},
      {"Int", "-2147483648", "-2147483648"},
      {"Int", "2147483647", "2147483647"},
      {"Int", "4294967297", nullptr},  // was 1
      {"Int", "-2147483649", nullptr},
      {"Int", "false", nullptr},
      {"I64", "-9223372036854775808", "-9223372036854775808"},
      {"I64", "9223372036854775807", "9223372036854775807"},
      {"I64", "9223372036854775808", nullptr},
      {"U64", "18446744073709551615", "18446744073709551615"},
      {"U64", "-1", nullptr},
      {"Real", "1.5", "1.5"},
      {"Real", "-3", "-3.0"},
      {"Real", "true", nullptr},
      {"Real", "[1]", nullptr},
      {"Flag", "true", "true"},
      {"Flag", "1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + "(" + c.arg + ")");
    Json args = Json::array({Json::parse(c.arg)});
    // Calls the handler directly, without a dispatcher or pool, so the result is there at once.
    auto got = registry.Find("N", c.op)->handler(base::Context::Background(), args);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      // Comparing JSON text also checks the kind of number, since -3 and -3.0 are written
      // differently.
      EXPECT_EQ(base::Dump(*got), c.want);
    } else {
      ASSERT_FALSE(got.ok()) << "took " << base::Dump(*got);
      EXPECT_EQ(got.error().code(), apperr::kInvalidArgument);
    }
  }
}

TEST_F(DispatcherTest, MalformedMessagesAreIgnoredAndLaterCallsStillWork) {
  // These stop at different checks: text that does not parse, values that are not objects, a
  // missing or non-string type, a call or cancel without a usable id, and an unknown type.
  for (const char* junk : {"", "not json", "[1,2]", "42", "{}", R"({"t":5})", R"({"t":"call"})",
                           R"({"t":"call","id":{"x":1}})", R"({"t":"cancel"})", R"({"t":"weird"})",
                           "{\"t\":\"call\",\"id\":1,\"svc\":\"\xff\"}"})
    dispatcher_->HandleMessage(page_, junk);
  // Nested tens of thousands deep, with a key after the deep value: parsing
  // that into an ordered object overflowed the stack. Such a message is
  // refused before any value is built, whatever its type.
  const std::string deep = std::string(70000, '[') + std::string(70000, ']');
  // The deep value sits in the id, in a message of unknown type, and in the arguments. The last
  // has the usable id 43, so a reply to it would be noticed below.
  for (const std::string& msg :
       {R"({"t":"call","id":)" + deep + R"(,"svc":"TestService","m":"Add","args":[1,2]})",
        R"({"t":"weird","x":)" + deep + R"(,"y":1})",
        R"({"t":"call","id":43,"svc":"TestService","m":"Add","args":[)" + deep + ",1]}"})
    dispatcher_->HandleMessage(page_, msg);
  dispatcher_->HandleMessage(page_, Call(42, "TestService", "Add", {40, 2}));
  EXPECT_EQ(page_->Reply(42)["ok"], 42);
  EXPECT_TRUE(page_->Reply(43, 50ms).is_null()) << "a message nested too deeply was answered";
  bool logged = false;
  // One matching line among all those logged is enough.
  for (const auto& line : log_->Lines())
    logged |= line.Field("err").find("deeper than 256") != std::string::npos;
  EXPECT_TRUE(logged) << "the refusal names its reason in the log";
}

TEST_F(DispatcherTest, AWaitingCallDoesNotHoldUpOthers) {
  dispatcher_->HandleMessage(page_, Call(1, "TestService", "Wait", Json::array()));
  // Ten calls, ids 2 to 11, each adding 0 to its own id, so every reply can be checked against the
  // call it belongs to.
  for (int i = 2; i < 12; ++i)
    dispatcher_->HandleMessage(page_, Call(i, "TestService", "Add", {i, 0}));
  for (int i = 2; i < 12; ++i) EXPECT_EQ(page_->Reply(i, 2s)["ok"], i);
  EXPECT_TRUE(page_->Reply(1, 50ms).is_null()) << "the waiting call answered early";
  svc_.Release();
  EXPECT_TRUE(page_->Reply(1)["ok"].is_null());
  // Needed besides the line above: indexing a Json that lacks "ok" inserts a null, so a missing
  // result would pass that check too. This one looks at a fresh copy.
  EXPECT_TRUE(page_->Reply(1).contains("ok"));
}

TEST_F(DispatcherTest, CancelMessageCancelsTheCallContext) {
  dispatcher_->HandleMessage(page_, Call(7, "TestService", "Wait", Json::array()));
  // Gives the handler time to start waiting. A call cancelled while still queued is answered
  // without running its handler, and sawCancel would stay false.
  std::this_thread::sleep_for(20ms);
  dispatcher_->HandleMessage(page_, R"({"t":"cancel","id":7})");
  Json r = page_->Reply(7);
  EXPECT_EQ(r["err"]["code"], "canceled");
  EXPECT_TRUE(svc_.sawCancel);
}

TEST_F(DispatcherTest, ClosedPageCancelsItsCallsAndGetsNoReply) {
  dispatcher_->HandleMessage(page_, Call(3, "TestService", "Wait", Json::array()));
  std::this_thread::sleep_for(20ms);
  dispatcher_->PeerClosed(page_.get());
  // Polls for at most about half a second, so a call that never leaves the table cannot hang the
  // test here.
  for (int i = 0; i < 100 && dispatcher_->InFlight() > 0; ++i) std::this_thread::sleep_for(5ms);
  // PeerClosed removes the entry at once, perhaps before Wait has returned. The extra time lets
  // the handler record the cancellation and lets an unwanted reply show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(svc_.sawCancel);
  EXPECT_TRUE(page_->Messages().empty());
}

TEST(Events, AddressingAndDropping) {
  auto log = std::make_shared<base::MemoryLogger>();
  Events events(log);
  events.Register("menu:command");
  events.Register("profiles:changed");
  events.Register("prompt:request");
  Json payload{{"command", "terminal.copy"}};

  // Nobody attached: dropped without error.
  events.Emit("menu:command", payload);
  events.EmitTo("main", "menu:command", payload);
  events.EmitForSession("s1", "prompt:request", payload);

  auto main = std::make_shared<FakePeer>("main");
  auto tab = std::make_shared<FakePeer>("tab-1");
  events.Attach(main);
  events.Attach(tab);

  events.EmitTo("tab-1", "menu:command", payload);
  // No attached window has this name, so the event is dropped instead of going to the others.
  events.EmitTo("gone", "menu:command", payload);
  EXPECT_EQ(main->Messages().size(), 0u);
  ASSERT_EQ(tab->Messages().size(), 1u);
  EXPECT_EQ(tab->Messages()[0], (Json{{"t", "ev"}, {"name", "menu:command"}, {"payload", payload}}));

  // Session routing: the windows that show it, else everyone.
  std::vector<std::string> holders{"main"};
  // The router captures holders by reference, so assigning to it below changes where the next
  // session event goes.
  events.SetSessionRouter([&](const std::string&) { return holders; });
  events.EmitForSession("s1", "prompt:request", payload);
  EXPECT_EQ(main->Messages().size(), 1u);
  EXPECT_EQ(tab->Messages().size(), 1u);
  holders = {"closed-window"};
  events.EmitForSession("s1", "prompt:request", payload);
  holders = {};
  events.EmitForSession("s1", "prompt:request", payload);
  // One event went to main alone; the two whose holders were a closed window and an empty list
  // went to both. That makes 1 + 2 for main, and for tab its earlier addressed event + 2.
  EXPECT_EQ(main->Messages().size(), 3u);
  EXPECT_EQ(tab->Messages().size(), 3u);

  // Unregistered names never reach a page.
  events.Emit("typo:event", payload);
  EXPECT_EQ(main->Messages().size(), 3u);

  events.Detach(tab.get());
  events.Emit("menu:command", payload);
  // The detached tab stays at 3 while main moves on to 4.
  EXPECT_EQ(tab->Messages().size(), 3u);
  EXPECT_EQ(main->Messages().size(), 4u);
}

// Notify delivers an event without calling the local change hook. Emit calls it, but only for
// events about local data, so changes applied from sync are not reported back as local edits.
TEST(Events, OnlyEmitOfLocalDataTellsSync) {
  Events events(std::make_shared<base::MemoryLogger>());
  events.Register("profiles:changed");
  events.Register("menu:command");
  int local = 0;
  events.SetLocalChangeHook([&] { local++; });
  events.Notify("profiles:changed", Json::object());  // applied from sync
  EXPECT_EQ(local, 0);
  events.Emit("profiles:changed", Json::object());  // a local edit
  EXPECT_EQ(local, 1);
  // A menu command goes out through Emit too but changes no stored data, so the count stays at 1.
  events.Emit("menu:command", Json::object());
  EXPECT_EQ(local, 1);
}

}  // namespace
}  // namespace bridge
