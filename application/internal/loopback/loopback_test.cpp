// The checks every loopback socket shares, run against both endpoints built
// on it: the terminal socket ("/term") and browser mode's bridge ("/bridge").
#include <gtest/gtest.h>

#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge/events.h"
#include "bridge/registry.h"
#include "shell/shell.h"
#include "support/ws_client.h"
#include "term/frames.h"
#include "term/server.h"

namespace {

namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Both endpoints get this limit. It is short so the late-token cases finish quickly, which also
// means a test must send its token soon after Open returns.
constexpr auto kTokenTimeout = 300ms;
// 16777216 bytes. This value is not passed to the servers; the tests expect a message of exactly
// this size to pass and one byte more to end the socket, so it has to agree with the limit the
// endpoints apply.
constexpr std::size_t kLimit = 16 * 1024 * 1024;
constexpr std::size_t kMiB = 1024 * 1024;
// The sink registers under this ID and Flood attaches with it; the two must match for the attach
// frame to reach the sink.
const term::RawID kTermID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// One running endpoint.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual int Port() const = 0;
  virtual std::string Path() const = 0;
  virtual std::string Origin() const = 0;  // the page origin it accepts
  virtual std::string Token() const = 0;
  // The prefix of the endpoint's log messages, as in "term socket: accept failed". Tests compare
  // whole messages, so it must match the server's wording exactly.
  virtual std::string LogName() const = 0;
  // Makes the server queue messages of a MiB for page, which reads nothing;
  // returns how many.
  virtual int Flood(testsupport::WsClient& page) = 0;
  std::string Host() const { return "127.0.0.1:" + std::to_string(Port()); }

  // Lives in the base class so that it exists before a derived constructor runs and hands it to
  // the server; tests later read the same object.
  std::shared_ptr<base::MemoryLogger> log = std::make_shared<base::MemoryLogger>();
};

// A terminal that only hands out the output it was attached to.
class OutputSink : public term::SocketTerminal {
 public:
  std::string ID() const override { return term::FormatRawID(kTermID); }
  term::RawID Raw() const override { return kTermID; }
  bool Input(std::string) override { return true; }
  apperr::Status Resize(int, int) override { return {}; }
  // Keeps the output and wakes WaitAttached, which may be blocked on the test's thread while the
  // server handles the attach frame.
  void Attach(std::shared_ptr<term::Output> out) override {
    std::lock_guard lk(mu_);
    out_ = std::move(out);
    cv_.notify_all();
  }
  // Detaching leaves out_ set, so an output once handed over stays available to WaitAttached.
  void Detach(const term::Output*) override {}
  void Release(const term::Output*) override {}
  void Ack(const term::Output*) override {}
  std::shared_ptr<term::Output> WaitAttached() {
    std::unique_lock lk(mu_);
    // Checks the condition before sleeping, so an attach that came first is not missed. After ten
    // seconds without one the result is null, which Flood reports as 0 messages.
    cv_.wait_for(lk, 10s, [&] { return out_ != nullptr; });
    return out_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<term::Output> out_;
};

class TermEndpoint : public Endpoint {
 public:
  TermEndpoint() {
    term::ServerOptions options;
    options.authTimeout = kTokenTimeout;
    auto s = term::Server::New({"shellwick://app"}, log, options);
    if (!s.ok()) throw std::runtime_error(s.error().Text());
    server_ = std::move(s).value();
    server_->Add(sink_);
  }
  // Close has to come before the joins: a sender blocked in SendFrame would otherwise keep join
  // waiting. The joins must happen too, because destroying a joinable std::thread terminates the
  // process.
  ~TermEndpoint() override {
    server_->Close();  // fails the sends still waiting
    for (auto& t : senders_) t.join();
  }
  // Sixteen terminals' worth of senders, each with one frame on its way.
  int Flood(testsupport::WsClient& page) override {
    // A true result is an error code, so a failed send counts as nothing queued and fails the
    // caller's check for more than 0.
    if (page.SendBinary(term::EncodeFrame(term::Op::Attach, kTermID, 0))) return 0;
    auto out = sink_->WaitAttached();
    if (!out) return 0;
    constexpr int kSenders = 16;
    for (int i = 1; i <= kSenders; ++i)
      senders_.emplace_back([out, i] {
        (void)out->SendFrame(term::EncodeFrame(term::Op::Output, kTermID, static_cast<uint32_t>(i),
                                               std::string(kMiB, 'o')));
      });
    // Counts the frames handed to sender threads, not those delivered: 16 of 1 MiB each, plus
    // their headers. The test uses it as an upper bound on what the page may read.
    return kSenders;
  }
  int Port() const override { return server_->Port(); }
  std::string Path() const override { return "/term"; }
  std::string Origin() const override { return "shellwick://app"; }
  std::string Token() const override { return server_->Token(); }
  std::string LogName() const override { return "term socket"; }

 private:
  std::shared_ptr<OutputSink> sink_ = std::make_shared<OutputSink>();
  std::unique_ptr<term::Server> server_;
  std::vector<std::thread> senders_;
};

// Browser mode with one service and a one-page site, running on its own thread.
class BridgeEndpoint : public Endpoint {
 public:
  BridgeEndpoint() : events_(log) {
    // A call of a few dozen bytes produces an answer of 1 MiB, so Flood can fill the server's
    // outgoing queue while sending very little itself.
    bridge::Operation blob{"Blob", [](const base::Context&, const bridge::Json&) -> apperr::Result<bridge::Json> {
                             return bridge::Json(std::string(kMiB, 'b'));
                           }};
    registry_.Add({"Test", {blob}});
    shell::AppOptions app;
    app.services = &registry_;
    app.events = &events_;
    app.log = log;
    app.assets = [](const bridge::HttpRequest& req, bridge::HttpResponse& res) {
      res.status = req.path == "/" ? 200 : 404;
      res.body = req.path == "/" ? "page" : "none";
    };
    shell::ServeOptions serve;
    serve.tokenTimeout = kTokenTimeout;
    // Publishes the URL under the lock. The constructor does not return until it is set, which is
    // why Port and Token can later read url_ without locking.
    serve.onListening = [this](const std::string& url) {
      std::lock_guard lk(mu_);
      url_ = url;
      cv_.notify_all();
    };
    auto a = shell::NewBrowserApplication(std::move(app), std::move(serve));
    if (!a.ok()) throw std::runtime_error(a.error().Text());
    app_ = std::move(a).value();
    // Started in the constructor's body, when mu_, cv_ and url_ already exist although they are
    // declared after thread_.
    thread_ = std::thread([this] { (void)app_->Run(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !url_.empty(); });
  }
  ~BridgeEndpoint() override {
    // Quit makes Run return so that the join can finish; only then are the registry, events and
    // URL that the running application uses destroyed.
    app_->Quit();
    thread_.join();
  }
  // url is http://127.0.0.1:PORT/?token=TOKEN
  int Port() const override { return std::stoi(url_.substr(url_.rfind(':') + 1)); }
  std::string Path() const override { return "/bridge"; }
  std::string Origin() const override { return "http://" + Host(); }
  // Skips the 6 characters of "token=" and takes everything after them, so the token must be the
  // URL's last parameter.
  std::string Token() const override { return url_.substr(url_.find("token=") + 6); }
  std::string LogName() const override { return "browser mode"; }
  // The 32 calls ask for 32 MiB of answers in total. If sending call i fails, i calls (0 to i-1)
  // went out before it, so i is the count to return.
  int Flood(testsupport::WsClient& page) override {
    constexpr int kCalls = 32;
    for (int i = 0; i < kCalls; ++i)
      if (page.SendText(R"({"t":"call","id":)" + std::to_string(i) + R"(,"svc":"Test","m":"Blob","args":[]})"))
        return i;
    return kCalls;
  }

 private:
  bridge::Registry registry_;
  bridge::Events events_;
  std::unique_ptr<shell::Application> app_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string url_;
};

std::unique_ptr<Endpoint> MakeEndpoint(const std::string& which) {
  if (which == "term") return std::make_unique<TermEndpoint>();
  return std::make_unique<BridgeEndpoint>();
}

std::string GoodUpgrade(const Endpoint& ep) {
  return testsupport::UpgradeRequest(ep.Path(), {{"Host", ep.Host()}, {"Origin", ep.Origin()}});
}

// A connection that sends nothing.
// Connects a socket made earlier to the endpoint; false (and fd closed) on
// failure.
bool ConnectSocket(int fd, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  ::close(fd);
  return false;
}

// Returns a connected descriptor that the caller must close, or a negative value. On a failed
// connect ConnectSocket has already closed the descriptor, so it must not be closed again here.
int IdleConnection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return fd;
  return ConnectSocket(fd, port) ? fd : -1;
}

// User plus system time of the whole process, so work done on the server's threads counts as well.
// For example, 1 s and 500000 µs give 1.5.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs in a child process: uses up every descriptor while connections wait
// to be accepted, then measures what the accept loop costs meanwhile.
[[noreturn]] void OutOfDescriptors(const std::string& which) {
  // _Exit ends the child at once without running destructors or joining threads; status 1 differs
  // from the 0 the parent expects, and the reason goes to stderr.
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(1);
  };
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // Lowers just the soft limit, so the table fills after at most 256 descriptors. The limit holds
  // for the whole process, which is why this runs in a child.
  lim.rlim_cur = 256;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) fail("setrlimit");
  // Must come before the table is filled, since the listening socket needs a descriptor too.
  auto ep = MakeEndpoint(which);
  // The waiting connections' own ends are made first, so that once the table
  // is full every accept fails, however the threads interleave.
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) fail("socket");
    clients.push_back(fd);
  }
  std::vector<int> filler;
  // Opens until the call fails, which leaves no descriptor free for accept. The loop keeps the
  // descriptors so they can be given back later.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
  // Connecting needs no new descriptor on this side, and the kernel completes the handshake
  // through the listen backlog, so these succeed although the server cannot accept them.
  for (int fd : clients)
    if (!ConnectSocket(fd, ep->Port())) fail("connect");

  // A loop that retried accept without pausing would use close to 1 s of CPU in this second; the
  // check below allows 0.2 s.
  double before = CpuSeconds();
  std::this_thread::sleep_for(1s);
  double spent = CpuSeconds() - before;
  int logged = 0;
  // Each comparison adds 0 or 1. Exactly one line is expected for the whole outage, so a server
  // that logs every failed retry does not pass.
  for (const auto& line : ep->log->Lines()) logged += line.msg == ep->LogName() + ": accept failed";
  if (spent > 0.2) fail("the accept loop used " + std::to_string(spent) + " s of CPU in 1 s");
  if (logged != 1) fail("accept failures logged " + std::to_string(logged) + " times");

  // With descriptors back, the server serves again.
  for (int fd : filler) ::close(fd);
  auto x = testsupport::RawHttp(ep->Port(), GoodUpgrade(*ep));
  if (x.answers.empty() || x.answers[0].status != 101) fail("not served after descriptors came back");
  std::_Exit(0);
}

// Every test runs once per endpoint name, with a fresh endpoint, so log lines and open connections
// do not carry over between tests.
class LoopbackTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { ep_ = MakeEndpoint(GetParam()); }

  testsupport::HttpExchange Upgrade(const Headers& headers) {
    return testsupport::RawHttp(ep_->Port(), testsupport::UpgradeRequest(ep_->Path(), headers));
  }

  // A socket that has passed the upgrade but not yet the token.
  std::unique_ptr<testsupport::WsClient> Open() {
    auto c = std::make_unique<testsupport::WsClient>();
    auto ec = c->Connect(ep_->Port(), ep_->Path(), ep_->Origin());
    EXPECT_FALSE(ec) << ec.message();
    return c;
  }

  // Compares the full message, prefix included, and looks at what has been logged so far without
  // waiting.
  bool Logged(const std::string& what) {
    for (const auto& line : ep_->log->Lines())
      if (line.msg == ep_->LogName() + ": " + what) return true;
    return false;
  }

  std::unique_ptr<Endpoint> ep_;
};

// A wrong or missing value gets 403, a repeated header 400. Repeats are tried in both orders, so
// that a server looking at just the first or just the last copy would be caught; "origin with
// more" catches a prefix match.
TEST_P(LoopbackTest, UpgradeNeedsExactlyOneRightHostAndOrigin) {
  const std::string host = ep_->Host(), origin = ep_->Origin();
  struct Case {
    std::string name;
    Headers headers;
    int status;
  } cases[] = {
      {"right host and origin", {{"Host", host}, {"Origin", origin}}, 101},
      {"wrong host", {{"Host", "localhost:" + std::to_string(ep_->Port())}, {"Origin", origin}}, 403},
      {"missing host", {{"Origin", origin}}, 403},
      {"wrong origin", {{"Host", host}, {"Origin", "http://evil.example"}}, 403},
      {"origin with more", {{"Host", host}, {"Origin", origin + ".evil"}}, 403},
      {"missing origin", {{"Host", host}}, 403},
      {"right host, then another", {{"Host", host}, {"Host", "evil.example"}, {"Origin", origin}}, 400},
      {"another host, then the right one", {{"Host", "evil.example"}, {"Host", host}, {"Origin", origin}}, 400},
      {"right origin, then another", {{"Host", host}, {"Origin", origin}, {"Origin", "http://evil.example"}}, 400},
      {"another origin, then the right one", {{"Host", host}, {"Origin", "http://evil.example"}, {"Origin", origin}}, 400},
  };
  for (const auto& c : cases) {
    auto x = Upgrade(c.headers);
    ASSERT_EQ(x.answers.size(), 1u) << c.name;
    EXPECT_EQ(x.answers[0].status, c.status) << c.name;
  }
  EXPECT_TRUE(Logged("rejected host"));
  EXPECT_TRUE(Logged("rejected origin"));
}

TEST_P(LoopbackTest, RefusesABadTokenWithPolicyClose) {
  std::string token = ep_->Token();
  ASSERT_EQ(token.size(), 64u);
  std::string wrong = token;
  // Changes the last character alone, so the token keeps its length and first 63 characters: a
  // final '0' becomes '1', anything else becomes '0'.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Case {
    std::string name;
    std::function<void(testsupport::WsClient&)> send;
    std::string err;
  } cases[] = {
      {"wrong token", [&](auto& c) { c.SendText(wrong); }, "bad token"},
      {"empty text token", [](auto& c) { c.SendText(""); }, "bad token"},
      {"token as binary", [&](auto& c) { c.SendBinary(token); }, "expected text auth message"},
      {"token too late", [](auto&) {}, "timed out waiting for the token"},
  };
  // The client sees the same close code and "unauthorized" in every case; the real cause appears
  // just in the log's err field. In the "token too late" case nothing is sent, and Read waits for
  // the server's timer to close the socket.
  for (const auto& c : cases) {
    auto client = Open();
    c.send(*client);
    auto m = client->Read();
    EXPECT_EQ(m.ec, websocket::error::closed) << c.name << ": " << m.ec.message();
    EXPECT_EQ(client->Reason().code, websocket::close_code::policy_error) << c.name;
    EXPECT_EQ(client->Reason().reason, "unauthorized") << c.name;
    bool logged = false;
    for (const auto& line : ep_->log->Lines())
      logged |= line.msg == ep_->LogName() + ": auth failed" && line.Field("err") == c.err;
    EXPECT_TRUE(logged) << c.name;
  }
  // Late, but the right one: still refused.
  auto late = Open();
  // Waits 600 ms against a limit of 300 ms. The send's result is ignored because the server may
  // have closed the socket by then; the close code is what counts.
  std::this_thread::sleep_for(kTokenTimeout * 2);
  late->SendText(token);
  EXPECT_TRUE(late->Read().ec);
  EXPECT_EQ(late->Reason().code, websocket::close_code::policy_error);
  // The right token in time.
  EXPECT_FALSE(Open()->Authenticate(token));
}

TEST_P(LoopbackTest, OversizedMessageEndsOnlyThatSocket) {
  auto big = Open();
  // Opened and authenticated before the oversized message goes out, so it shows that a connection
  // already running survives the other one's end.
  auto other = Open();
  ASSERT_FALSE(big->Authenticate(ep_->Token()));
  ASSERT_FALSE(other->Authenticate(ep_->Token()));
  (void)big->SendBinary(std::string(kLimit + 1, 'x'));  // may fail half-way: the server hangs up
  EXPECT_TRUE(big->Read().ec);
  // The other socket still works: a message at the limit, then a clean close.
  ASSERT_FALSE(other->SendBinary(std::string(kLimit, 'y')));
  ASSERT_FALSE(other->Close());
}

// A refused request ends its connection: a second request on it, good as it
// may be, is never answered.
TEST_P(LoopbackTest, RefusalEndsTheConnection) {
  const std::string host = ep_->Host();
  const std::string second = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"wrong origin", testsupport::UpgradeRequest(ep_->Path(), {{"Host", host}, {"Origin", "http://evil.example"}}), 403},
      {"wrong host", testsupport::UpgradeRequest(ep_->Path(), {{"Host", "evil.example"}, {"Origin", ep_->Origin()}}), 403},
      {"repeated origin",
       testsupport::UpgradeRequest(ep_->Path(), {{"Host", host}, {"Origin", ep_->Origin()}, {"Origin", ep_->Origin()}}),
       400},
      {"no such page", "GET /missing HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 404},
  };
  for (const auto& c : cases) {
    // Both requests go out together, so the second is already on its way when the first is
    // refused. A server that kept the connection open would give two answers, or leave it open
    // past the 2 s.
    auto x = testsupport::RawHttp(ep_->Port(), c.request + second, 2s);
    ASSERT_EQ(x.answers.size(), 1u) << c.name;
    EXPECT_EQ(x.answers[0].status, c.status) << c.name;
    EXPECT_TRUE(x.closedByServer) << c.name;
  }
}

TEST_P(LoopbackTest, PageThatDoesNotReadIsClosedAtTheQueueBound) {
  auto page = Open();
  ASSERT_FALSE(page->Authenticate(ep_->Token()));
  // What the page reads below must stay under this count, which shows that the server dropped
  // queued messages instead of delivering them after the pause.
  int sent = ep_->Flood(*page);
  ASSERT_GT(sent, 0);
  std::this_thread::sleep_for(1s);  // the page reads nothing meanwhile
  int got = 0;
  testsupport::WsMessage m;
  while (!(m = page->Read()).ec) ++got;
  // Read ends the loop with an error either way; a timeout would mean the server had merely
  // stopped sending and never closed the socket.
  EXPECT_NE(m.ec, boost::beast::error::timeout) << "the socket stayed open with " << got << " read";
  EXPECT_LT(got, sent);
  EXPECT_TRUE(Logged("page too slow, closing its socket"));
}

// Connections that never show the token hold no more than a bounded number
// of descriptors: past the cap the next one waits until one of them ends.
TEST_P(LoopbackTest, CapsConnectionsBeforeTheToken) {
  std::vector<int> idle;
  // 64 silent connections fill the cap, so the next one is the 65th.
  for (int i = 0; i < 64; ++i) {
    int fd = IdleConnection(ep_->Port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // The upgrade itself is valid, yet for 1 s it gets neither an answer nor a close: over the cap,
  // a connection is left waiting, not refused.
  auto waiting = testsupport::RawHttp(ep_->Port(), GoodUpgrade(*ep_), 1s);
  EXPECT_TRUE(waiting.answers.empty());
  EXPECT_FALSE(waiting.closedByServer);
  // Closing the idle sockets frees their places, after which a new connection must get its 101.
  for (int fd : idle) ::close(fd);
  auto served = testsupport::RawHttp(ep_->Port(), GoodUpgrade(*ep_));
  ASSERT_EQ(served.answers.size(), 1u);
  EXPECT_EQ(served.answers[0].status, 101);
}

TEST_P(LoopbackTest, BacksOffWhenOutOfDescriptors) {
  // In this style the child re-executes the test binary instead of continuing from a plain fork,
  // which matters because the server threads of the parent would not exist in a forked copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ep_.reset();  // the child makes its own
  EXPECT_EXIT(OutOfDescriptors(GetParam()), ::testing::ExitedWithCode(0), "");
}

// The values are what MakeEndpoint receives, and the lambda reuses them as test name suffixes, so
// a new one must consist of characters gtest allows in names.
INSTANTIATE_TEST_SUITE_P(BothEndpoints, LoopbackTest, ::testing::Values("term", "bridge"),
                         [](const auto& info) { return info.param; });

}  // namespace
