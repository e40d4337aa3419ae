// The terminal socket server against a real WebSocket client over loopback,
// with a fake terminal that records what the server asks of it.
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "support/ws_client.h"
#include "term/frames.h"
#include "term/server.h"

namespace term {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

constexpr char kPageOrigin[] = "shellwick://app";
// The largest message the server takes, 16777216 bytes with the frame's own header counted in.
// OversizedMessageEndsOnlyThatSocket sends exactly this much and then one byte more.
constexpr std::size_t kLimit = 16 * 1024 * 1024;

// The bytes 10, 11 and 12 put letters into the hexadecimal id, so the upper-case lookup in the
// table test really uses a different string.
const RawID kTermID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const RawID kOtherID = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab};
// Must stay unregistered in every test: RoundTrip relies on a release for it reaching no terminal.
const RawID kUnknownID = {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0, 0, 0, 0, 1};

// Records every call; keeps the last attached output like a pump does.
class FakeTerminal : public SocketTerminal {
 public:
  // The output pointers are there to be compared, not followed: they own nothing. A test that
  // needs an output to stay alive holds the shared_ptr from Attached().
  struct Calls {
    std::vector<std::string> inputs;
    std::vector<std::pair<int, int>> resizes;
    std::vector<const Output*> attaches, detaches, releases, acks;
  };

  explicit FakeTerminal(RawID raw) : raw_(raw) {}

  std::string ID() const override { return FormatRawID(raw_); }
  RawID Raw() const override { return raw_; }
  // Records the bytes before answering, so input that is refused through acceptInput still shows
  // up in the recorded calls.
  bool Input(std::string bytes) override {
    Record([&] { calls_.inputs.push_back(std::move(bytes)); });
    return acceptInput;
  }
  // Records the size before checking it, so a refused size such as 0 x 40 is still seen to have
  // come through the server.
  apperr::Status Resize(int columns, int rows) override {
    Record([&] { calls_.resizes.emplace_back(columns, rows); });
    if (columns <= 0 || rows <= 0) return apperr::Error::New(apperr::kInvalidArgument, "Bad size.");
    return {};
  }
  // Replaces whatever output was there without telling it. The record and the new output change
  // under one lock, so once WaitUntil has seen the attach, Attached() returns that output or a
  // later one.
  void Attach(std::shared_ptr<Output> out) override {
    Record([&] {
      calls_.attaches.push_back(out.get());
      attached_ = out;
    });
  }
  // Notes every detach but lets go of the output only if it is still the current one. A socket
  // that ends after another has taken the terminal over must not cut off the newer one.
  void Detach(const Output* out) override {
    Record([&] {
      calls_.detaches.push_back(out);
      if (attached_.get() == out) attached_.reset();
    });
  }
  void Release(const Output* out) override {
    // Carries the output out of the locked block. SendFrame may block until the frame is written,
    // and holding mu_ that long would stall every other call into this fake.
    std::shared_ptr<Output> was;
    Record([&] {
      calls_.releases.push_back(out);
      if (attached_.get() == out) was = std::exchange(attached_, nullptr);
    });
    // A frame that was still on its way when the release came in.
    if (was && !lastWord.empty()) (void)was->SendFrame(lastWord);
  }
  void Ack(const Output* out) override {
    Record([&] { calls_.acks.push_back(out); });
  }

  std::shared_ptr<Output> Attached() {
    std::lock_guard lk(mu_);
    return attached_;
  }
  // Returns a copy taken under the lock, so a test can look through it while server threads go on
  // recording.
  Calls Snapshot() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Waits until pred holds for the recorded calls.
  bool WaitUntil(const std::function<bool(const Calls&)>& pred) {
    std::unique_lock lk(mu_);
    // The predicate runs with mu_ held, so it must look only at its argument; calling Snapshot or
    // Attached from it would lock the same mutex twice. After ten seconds without a match the
    // result is false, which fails the test instead of hanging it.
    return cv_.wait_for(lk, 10s, [&] { return pred(calls_); });
  }

  // Atomic because the test changes it while the server may be calling Input on a thread of its
  // own.
  std::atomic<bool> acceptInput{true};
  // Not guarded by mu_, so set it before the page sends its release. Left empty, Release sends
  // nothing.
  std::string lastWord;  // sent by Release through the released output

 private:
  // Runs f and wakes the waiters under one lock, so WaitUntil cannot miss a change between testing
  // its predicate and going to sleep. f must not call back into a method that takes mu_.
  template <typename F>
  void Record(F f) {
    std::lock_guard lk(mu_);
    f();
    cv_.notify_all();
  }

  RawID raw_;
  std::mutex mu_;
  std::condition_variable cv_;
  Calls calls_;
  std::shared_ptr<Output> attached_;
};

using Message = testsupport::WsMessage;

// A page's socket at /term.
class Client : public testsupport::WsClient {
 public:
  beast::error_code Connect(int port, const std::string& origin = kPageOrigin) {
    return WsClient::Connect(port, "/term", origin);
  }
};

// Sends one upgrade request by hand and reads the answer.
testsupport::HttpAnswer RawUpgrade(int port, const std::string& host, const std::string& origin,
                                   const std::string& path = "/term") {
  std::vector<std::pair<std::string, std::string>> headers{{"Host", host}};
  // An empty origin leaves the header out altogether, which is how the "no origin" case is made.
  if (!origin.empty()) headers.emplace_back("Origin", origin);
  auto exchange = testsupport::RawHttp(port, testsupport::UpgradeRequest(path, headers));
  // With no answer at all, front() would be undefined, so the caller gets a default answer to
  // compare instead.
  return exchange.answers.empty() ? testsupport::HttpAnswer{} : exchange.answers.front();
}

// Each test gets its own server, token, log and one registered terminal, so recorded calls and log
// lines never carry over from one test to the next.
class TermServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<base::MemoryLogger>();
    ServerOptions options;
    // Cuts the default of five seconds so that the case which never sends a token ends quickly. It
    // also means every client here has to send its token within 300 ms of connecting.
    options.authTimeout = 300ms;
    auto s = Server::New({"http://127.0.0.1:5173", kPageOrigin}, log_, options);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(s).value();
    term_ = std::make_shared<FakeTerminal>(kTermID);
    server_->Add(term_);
  }

  // A socket that has passed authentication.
  std::unique_ptr<Client> Authed() {
    auto c = std::make_unique<Client>();
    auto ec = c->Connect(server_->Port());
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(c->SendText(server_->Token()));
    // Taking the "ok" off the socket here leaves the next Read of the test with the first message
    // that follows authentication.
    Message ok = c->Read();
    EXPECT_FALSE(ok.ec) << ok.ec.message();
    EXPECT_TRUE(ok.text);
    EXPECT_EQ(ok.data, "ok");
    return c;
  }

  // Sends a release for a terminal that does not exist and expects its
  // confirmation as the very next message: proves that everything sent
  // before was handled and nothing else was sent to this socket meanwhile.
  void RoundTrip(Client& c) {
    ASSERT_FALSE(c.SendBinary(EncodeFrame(Op::Release, kUnknownID, 0)));
    Message m = c.Read();
    ASSERT_FALSE(m.ec) << m.ec.message();
    EXPECT_FALSE(m.text);
    EXPECT_EQ(m.data, EncodeFrame(Op::Release, kUnknownID, 0));
  }

  // Both the message and the field have to match on the same line. It looks once and does not
  // wait, so call it only after a reply has shown that the server dealt with the event.
  bool Logged(const std::string& msg, const std::string& key, const std::string& value) {
    for (const auto& line : log_->Lines())
      if (line.msg == msg && line.Field(key) == value) return true;
    return false;
  }

  std::shared_ptr<base::MemoryLogger> log_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<FakeTerminal> term_;
};

TEST_F(TermServerTest, EndpointTokenAndTerminalTable) {
  std::string host = "127.0.0.1:" + std::to_string(server_->Port());
  EXPECT_GT(server_->Port(), 0);
  EXPECT_EQ(server_->URL(), "ws://" + host + "/term");
  EXPECT_EQ(server_->Origin(), "ws://" + host);
  EXPECT_EQ(server_->Token().size(), 64u);
  EXPECT_EQ(server_->Token().find_first_not_of("0123456789abcdef"), std::string::npos);

  std::string id = term_->ID();
  EXPECT_EQ(server_->Get(id), term_);
  std::string upper = id;
  // The cast to unsigned char matters because toupper is undefined for negative values, which a
  // plain char can hold.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(server_->Get(upper), term_);
  // In turn: empty, one character short, one too long, not hexadecimal, and well formed but never
  // added.
  for (std::string bad : {std::string(), id.substr(1), id + "0", "zz" + id.substr(2),
                          FormatRawID(kOtherID)})
    EXPECT_EQ(server_->Get(bad), nullptr) << bad;

  server_->Remove("not an id");
  EXPECT_EQ(server_->Get(id), term_);
  server_->Remove(id);
  EXPECT_EQ(server_->Get(id), nullptr);
}

TEST_F(TermServerTest, UpgradeNeedsExactHostAndOrigin) {
  int port = server_->Port();
  std::string host = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string name, host, origin;
    int status;
    std::string body;
  } cases[] = {
      {"page origin", host, kPageOrigin, 101, ""},
      {"second allowed origin", host, "http://127.0.0.1:5173", 101, ""},
      {"name instead of address", "localhost:" + std::to_string(port), kPageOrigin, 403, "bad host"},
      {"other port", "127.0.0.1:1", kPageOrigin, 403, "bad host"},
      {"foreign origin", host, "http://evil.example", 403, "bad origin"},
      {"origin prefix", host, "shellwick://app.evil", 403, "bad origin"},
      {"no origin", host, "", 403, "bad origin"},
  };
  for (const auto& c : cases) {
    auto a = RawUpgrade(port, c.host, c.origin);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
  }
  EXPECT_TRUE(Logged("term socket: rejected origin", "origin", "http://evil.example"));
  // Host and origin are both good here, so the 404 can only come from the path.
  EXPECT_EQ(RawUpgrade(port, host, kPageOrigin, "/other").status, 404);
}

TEST_F(TermServerTest, RefusesBadAuthentication) {
  std::string token = server_->Token();
  std::string wrong = token;
  // Changes only the last character and keeps it a hexadecimal digit, so length and alphabet are
  // right and only a comparison of the whole token can refuse it.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  // send is what the page does in place of proper authentication, and err is the cause expected in
  // the log. The page itself gets the same "unauthorized" in every case and does not learn which
  // check failed.
  struct Case {
    std::string name;
    std::function<void(Client&)> send;
    std::string err;
  } cases[] = {
      {"token as binary", [&](Client& c) { c.SendBinary(token); }, "expected text auth message"},
      {"frame before token", [&](Client& c) { c.SendBinary(EncodeFrame(Op::Attach, kTermID, 0)); },
       "expected text auth message"},
      {"wrong token", [&](Client& c) { c.SendText(wrong); }, "bad token"},
      {"token prefix", [&](Client& c) { c.SendText(token.substr(0, 63)); }, "bad token"},
      {"token with more", [&](Client& c) { c.SendText(token + "0"); }, "bad token"},
      {"nothing in time", [](Client&) {}, "timed out waiting for the token"},
  };
  for (const auto& c : cases) {
    Client client;
    ASSERT_FALSE(client.Connect(server_->Port())) << c.name;
    c.send(client);
    // In the last case nothing was sent, so this read waits out the 300 ms until the server hangs
    // up.
    Message m = client.Read();
    EXPECT_EQ(m.ec, websocket::error::closed) << c.name << ": " << m.ec.message();
    EXPECT_EQ(client.Reason().code, websocket::close_code::policy_error) << c.name;
    EXPECT_EQ(client.Reason().reason, "unauthorized") << c.name;
    EXPECT_TRUE(Logged("term socket: auth failed", "err", c.err)) << c.name;
  }
  // Covers the attach frame sent ahead of the token: it must not have reached the terminal.
  EXPECT_TRUE(term_->Snapshot().attaches.empty());
}

TEST_F(TermServerTest, IgnoresMalformedFramesAndKeepsServing) {
  auto c = Authed();
  std::string attach = EncodeFrame(Op::Attach, kTermID, 0);
  // The bytes are a valid attach frame, so only the message type can be the ground for ignoring
  // it.
  ASSERT_FALSE(c->SendText(attach));                                        // not binary
  ASSERT_FALSE(c->SendBinary(attach.substr(0, 16)));                        // too short
  ASSERT_FALSE(c->SendBinary(EncodeFrame(static_cast<Op>(9), kTermID, 0)));  // unknown code
  ASSERT_FALSE(c->SendBinary(EncodeFrame(static_cast<Op>(0), kTermID, 0)));
  ASSERT_FALSE(c->SendBinary(EncodeFrame(Op::Output, kTermID, 1, "x")));  // page may not send output
  ASSERT_FALSE(c->SendBinary(EncodeFrame(Op::Attach, kOtherID, 0)));      // unknown terminal
  ASSERT_FALSE(c->SendBinary(EncodeFrame(Op::Input, kOtherID, 0, "rm -rf ~\r")));
  ASSERT_FALSE(c->SendBinary(EncodeFrame(Op::Input, kTermID, 0)));             // empty input
  // The length is given because the literal holds a zero byte; without it the string would stop
  // after the first character.
  ASSERT_FALSE(c->SendBinary(EncodeFrame(Op::Resize, kTermID, 0, std::string("\x50\0\x18", 3))));  // short size
  RoundTrip(*c);  // also: a release for an unknown id is confirmed
  auto calls = term_->Snapshot();
  EXPECT_TRUE(calls.attaches.empty());
  EXPECT_TRUE(calls.inputs.empty());
  EXPECT_TRUE(calls.resizes.empty());
  EXPECT_TRUE(calls.acks.empty());

  ASSERT_FALSE(c->SendBinary(attach));
  // A zero byte and 0xff, which is never valid UTF-8, show that input passes through as raw bytes.
  // The length 5 keeps the zero from ending the string.
  ASSERT_FALSE(c->SendBinary(EncodeFrame(Op::Input, kTermID, 0, std::string("ls\r\0\xff", 5))));
  // 300 does not fit in one byte; a width cut to eight bits would arrive as 44.
  ASSERT_FALSE(c->SendBinary(EncodeFrame(Op::Resize, kTermID, 0, EncodeResize({300, 40}))));
  ASSERT_FALSE(c->SendBinary(EncodeFrame(Op::Resize, kTermID, 0, EncodeResize({0, 40}))));
  ASSERT_FALSE(c->SendBinary(EncodeFrame(Op::Ack, kTermID, 1)));
  RoundTrip(*c);  // an invalid size did not end anything
  calls = term_->Snapshot();
  ASSERT_EQ(calls.attaches.size(), 1u);
  EXPECT_EQ(calls.attaches[0], term_->Attached().get());
  EXPECT_EQ(calls.inputs, std::vector<std::string>{std::string("ls\r\0\xff", 5)});
  EXPECT_EQ(calls.resizes, (std::vector<std::pair<int, int>>{{300, 40}, {0, 40}}));
  // The ack frame names only the terminal. The server has to add the output of the socket it came
  // in on, which is the one passed to Attach.
  EXPECT_EQ(calls.acks, std::vector<const Output*>{calls.attaches[0]});
}

TEST_F(TermServerTest, DroppedInputIsLogged) {
  term_->acceptInput = false;
  auto c = Authed();
  ASSERT_FALSE(c->SendBinary(EncodeFrame(Op::Input, kTermID, 0, "abc")));
  // The answer also proves that refused input does not end the socket.
  RoundTrip(*c);
  EXPECT_EQ(term_->Snapshot().inputs, std::vector<std::string>{"abc"});
  EXPECT_TRUE(Logged("term input dropped", "term", term_->ID()));
  EXPECT_TRUE(Logged("term input dropped", "bytes", "3"));
}

TEST_F(TermServerTest, ReleaseIsConfirmedAfterTheLastFrame) {
  auto other = std::make_shared<FakeTerminal>(kOtherID);
  server_->Add(other);
  term_->lastWord = EncodeFrame(Op::Output, kTermID, 7, "bye");
  auto c = Authed();
  ASSERT_FALSE(c->SendBinary(EncodeFrame(Op::Attach, kTermID, 0)));
  ASSERT_FALSE(c->SendBinary(EncodeFrame(Op::Attach, kOtherID, 0)));
  // Frames of one socket are handled in order, so once the second attach is recorded the first one
  // is too, and at(0) below has an element.
  ASSERT_TRUE(other->WaitUntil([](auto& k) { return k.attaches.size() == 1; }));
  const Output* out = term_->Snapshot().attaches.at(0);

  ASSERT_FALSE(c->SendBinary(EncodeFrame(Op::Release, kTermID, 0)));
  // The fake sends lastWord from inside Release, so the confirmation must be queued after that
  // call returns. If the server confirmed first, the page would still get output for a terminal it
  // believes released.
  Message m = c->Read();
  EXPECT_EQ(m.data, term_->lastWord);
  m = c->Read();
  EXPECT_EQ(m.data, EncodeFrame(Op::Release, kTermID, 0));
  EXPECT_EQ(term_->Snapshot().releases, std::vector<const Output*>{out});

  // Only what is still attached is detached when the socket ends.
  ASSERT_FALSE(c->Close());
  ASSERT_TRUE(other->WaitUntil([](auto& k) { return k.detaches.size() == 1; }));
  // The release already took this terminal off the socket, so the socket's end must not detach it
  // a second time.
  EXPECT_TRUE(term_->Snapshot().detaches.empty());
}

TEST_F(TermServerTest, LastAttachWinsAcrossSockets) {
  auto a = Authed();
  auto b = Authed();
  ASSERT_FALSE(a->SendBinary(EncodeFrame(Op::Attach, kTermID, 0)));
  ASSERT_TRUE(term_->WaitUntil([](auto& k) { return k.attaches.size() == 1; }));
  // Holding the shared_ptr keeps the first output alive after the terminal has dropped it, so its
  // address stays unique for the comparisons and it can still be sent to at the end.
  auto outA = term_->Attached();
  ASSERT_TRUE(outA->SendFrame(EncodeFrame(Op::Output, kTermID, 1, "one")).ok());
  EXPECT_EQ(a->Read().data, EncodeFrame(Op::Output, kTermID, 1, "one"));

  ASSERT_FALSE(b->SendBinary(EncodeFrame(Op::Attach, kTermID, 0)));
  ASSERT_TRUE(term_->WaitUntil([](auto& k) { return k.attaches.size() == 2; }));
  auto outB = term_->Attached();
  ASSERT_NE(outA, outB);
  // Output goes through whatever the terminal holds now: socket b only.
  ASSERT_TRUE(term_->Attached()->SendFrame(EncodeFrame(Op::Output, kTermID, 2, "two")).ok());
  EXPECT_EQ(b->Read().data, EncodeFrame(Op::Output, kTermID, 2, "two"));
  // Had "two" gone to socket a as well, it would be read here in place of the confirmation.
  RoundTrip(*a);

  // An ack from the first socket reaches the terminal as that socket's.
  ASSERT_FALSE(a->SendBinary(EncodeFrame(Op::Ack, kTermID, 1)));
  RoundTrip(*a);
  EXPECT_EQ(term_->Snapshot().acks, std::vector<const Output*>{outA.get()});

  // The first socket ending leaves the second attached.
  ASSERT_FALSE(a->Close());
  ASSERT_TRUE(term_->WaitUntil([](auto& k) { return k.detaches.size() == 1; }));
  EXPECT_EQ(term_->Snapshot().detaches[0], outA.get());
  EXPECT_EQ(term_->Attached(), outB);
  // An output whose socket has ended reports an error and does not block, so a sender still
  // holding it can stop.
  EXPECT_FALSE(outA->SendFrame(EncodeFrame(Op::Output, kTermID, 3, "late")).ok());
  RoundTrip(*b);
}

TEST_F(TermServerTest, ConcurrentSendsArriveWhole) {
  auto c = Authed();
  ASSERT_FALSE(c->SendBinary(EncodeFrame(Op::Attach, kTermID, 0)));
  ASSERT_TRUE(term_->WaitUntil([](auto& k) { return k.attaches.size() == 1; }));
  auto out = term_->Attached();

  // 160 frames in all, which is exactly how many the reading loop takes.
  constexpr int kWriters = 4, kFrames = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 1; i <= kFrames; ++i) {
        // Each writer fills its frames with its own letter and each frame has its own length:
        // writer 2 sends 3000 times 'c' as its third. Frames mixed together or cut short would
        // fail the comparison of the payload.
        std::string payload(static_cast<std::size_t>(1000 * i), static_cast<char>('a' + w));
        if (!out->SendFrame(EncodeFrame(Op::Output, kTermID, static_cast<uint32_t>(i), payload)).ok())
          ++failures;
      }
    });
  // The last sequence number seen from each writer. Order is required within a writer only; frames
  // of different writers may arrive in any order.
  uint32_t last[kWriters] = {};
  // Reading has to go on while the writers run and before they are joined, because SendFrame
  // returns only once its frame is written and would otherwise block them.
  for (int n = 0; n < kWriters * kFrames; ++n) {
    Message m = c->Read();
    ASSERT_FALSE(m.ec) << m.ec.message();
    auto f = DecodeFrame(m.data);
    ASSERT_TRUE(f);
    ASSERT_FALSE(f->payload.empty());
    int w = f->payload[0] - 'a';
    ASSERT_TRUE(w >= 0 && w < kWriters);
    EXPECT_EQ(f->payload, std::string(1000 * f->seq, static_cast<char>('a' + w)));
    EXPECT_EQ(f->seq, last[w] + 1) << "writer " << w;
    last[w] = f->seq;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, 0);
}

// The pump counts on a send having left once SendFrame returns; a page that
// stops reading must hold the sender back, and a page that goes away must
// release it with an error.
TEST_F(TermServerTest, SendFrameReturnsOnlyOnceWrittenOrFailed) {
  // 64 frames of 1 MiB are meant to be far more than the socket buffers on both sides take, so a
  // sender whose page does not read must stall before the end.
  constexpr int kFrames = 64;
  const std::string payload(1024 * 1024, 'o');
  // The thread holds its own reference to the output, but the counter is captured by reference and
  // must outlive the thread. The counter goes up only after a successful send, so it counts
  // completed frames.
  auto startSender = [&](std::shared_ptr<Output> out, std::atomic<int>& sent) {
    return std::thread([&, out] {
      for (int i = 1; i <= kFrames; ++i) {
        if (!out->SendFrame(EncodeFrame(Op::Output, kTermID, static_cast<uint32_t>(i), payload)).ok())
          return;
        ++sent;
      }
    });
  };
  // Waits until the sender makes no progress for a while.
  auto waitStalled = [](std::atomic<int>& sent) {
    int before;
    // Ends when two looks 300 ms apart agree, or when all frames are out. With counts of 0, 5 and
    // 5, the first round sees a change, the second does not, and 5 is returned.
    do {
      before = sent.load();
      std::this_thread::sleep_for(300ms);
    } while (sent.load() != before && sent.load() < kFrames);
    return sent.load();
  };

  auto reader = Authed();
  ASSERT_FALSE(reader->SendBinary(EncodeFrame(Op::Attach, kTermID, 0)));
  ASSERT_TRUE(term_->WaitUntil([](auto& k) { return k.attaches.size() == 1; }));
  std::atomic<int> sent{0};
  std::thread sender = startSender(term_->Attached(), sent);
  EXPECT_LT(waitStalled(sent), kFrames);  // the socket's buffers are full
  // Reading frees the buffers and lets the blocked sender go on. The sequence numbers show that
  // nothing was lost or reordered across the stall.
  for (int i = 1; i <= kFrames; ++i) {
    Message m = reader->Read();
    ASSERT_FALSE(m.ec) << m.ec.message();
    auto f = DecodeFrame(m.data);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->seq, static_cast<uint32_t>(i));
  }
  sender.join();
  EXPECT_EQ(sent.load(), kFrames);

  auto dropper = Authed();
  ASSERT_FALSE(dropper->SendBinary(EncodeFrame(Op::Attach, kTermID, 0)));
  // Two, since the reader's attach is still in the record. Only after the second does Attached()
  // give the dropper's output.
  ASSERT_TRUE(term_->WaitUntil([](auto& k) { return k.attaches.size() == 2; }));
  std::atomic<int> sent2{0};
  std::thread sender2 = startSender(term_->Attached(), sent2);
  EXPECT_LT(waitStalled(sent2), kFrames);
  dropper->Drop();
  sender2.join();  // the blocked send came back
  EXPECT_LT(sent2.load(), kFrames);
  // Just one detach, because the reader's socket is still open.
  ASSERT_TRUE(term_->WaitUntil([](auto& k) { return k.detaches.size() == 1; }));
}

TEST_F(TermServerTest, OversizedMessageEndsOnlyThatSocket) {
  auto a = Authed();
  auto b = Authed();
  ASSERT_FALSE(a->SendBinary(EncodeFrame(Op::Attach, kTermID, 0)));
  ASSERT_TRUE(term_->WaitUntil([](auto& k) { return k.attaches.size() == 1; }));
  const Output* outA = term_->Attached().get();

  // The frame around the payload takes 17 bytes, so 16777199 bytes of input make a message of
  // exactly 16777216. The next line fails first if the frame layout ever changes.
  std::string atLimit = EncodeFrame(Op::Input, kTermID, 0, std::string(kLimit - 17, 'x'));
  ASSERT_EQ(atLimit.size(), kLimit);
  ASSERT_FALSE(a->SendBinary(atLimit));
  ASSERT_TRUE(term_->WaitUntil([](auto& k) { return k.inputs.size() == 1; }));
  EXPECT_EQ(term_->Snapshot().inputs[0].size(), kLimit - 17);

  // One byte over the limit, 16777217 in all.
  atLimit.push_back('x');
  (void)a->SendBinary(atLimit);  // may fail half-way: the server hangs up
  Message m = a->Read();
  // Any error will do: depending on how far the write got, the client may see the close or just a
  // broken connection.
  EXPECT_TRUE(m.ec);
  ASSERT_TRUE(term_->WaitUntil([](auto& k) { return k.detaches.size() == 1; }));
  EXPECT_EQ(term_->Snapshot().detaches[0], outA);
  RoundTrip(*b);
}

TEST_F(TermServerTest, CloseSaysGoingAwayToEverySocket) {
  auto a = Authed();
  auto b = Authed();
  // Still waiting to authenticate when the server closes, and it must hear "shutting down", not
  // "unauthorized". Everything between its connect and Close therefore has to fit into the 300 ms
  // of authTimeout, so keep slow steps out of there.
  Client unauthenticated;
  ASSERT_FALSE(unauthenticated.Connect(server_->Port()));
  auto silent = Authed();  // never reads, so never answers the close
  ASSERT_FALSE(a->SendBinary(EncodeFrame(Op::Attach, kTermID, 0)));
  ASSERT_TRUE(term_->WaitUntil([](auto& k) { return k.attaches.size() == 1; }));
  auto outA = term_->Attached();

  auto started = std::chrono::steady_clock::now();
  // Close waits for every socket to end, and these clients answer the closing handshake only while
  // they read. It needs a thread of its own so that the reads below can run meanwhile.
  std::thread closer([&] { server_->Close(); });
  for (Client* c : {a.get(), b.get(), &unauthenticated}) {
    Message m = c->Read();
    EXPECT_EQ(m.ec, websocket::error::closed) << m.ec.message();
    EXPECT_EQ(c->Reason().code, websocket::close_code::going_away);
    EXPECT_EQ(c->Reason().reason, "shutting down");
  }
  closer.join();
  // The silent client never answers, so this bound shows that Close does not wait for it without
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  // Only one socket had attached anything, so there is a single detach, and it has already
  // happened by the time Close returns.
  EXPECT_EQ(term_->Snapshot().detaches, std::vector<const Output*>{outA.get()});
  EXPECT_FALSE(outA->SendFrame(EncodeFrame(Op::Output, kTermID, 1, "x")).ok());
  int port = server_->Port();
  server_->Close();  // a second close does nothing
  Client late;
  // A true error code means the connection failed: nothing accepts on the old port any more.
  EXPECT_TRUE(late.Connect(port));
  // A terminal may hold its output past the server's end.
  server_.reset();
  // The output must not depend on the destroyed server: a late send gets an error, as it did after
  // Close.
  EXPECT_FALSE(outA->SendFrame(EncodeFrame(Op::Output, kTermID, 2, "y")).ok());
}

}  // namespace
}  // namespace term
