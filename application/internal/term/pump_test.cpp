#include "term/frames.h"
#include "term/pump.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace term {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a test waits for something that must happen. Generous: the
// machine running the tests may be busy.
constexpr auto kPatience = 20s;
// Long enough for a wrongly sent frame to show up.
constexpr auto kSettle = 200ms;
// A timer setting that never fires during a test.
constexpr auto kNever = std::chrono::hours(1);

const RawID kId = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x02, 0x03, 0xfe, 0x80, 0x7f, 0x10};

bool WaitUntil(const std::function<bool()>& done, Clock::duration limit = kPatience) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// How output reaches the pump: read by its read loop, or handed to Take by
// the stream's own thread (as a session channel does), which keeps what the
// pump declines until Resume.
enum class Input { Read, Deliver };

// The shell's output as a test scripts it: chunks handed out in order,
// at most one chunk per read, blocking while none is queued.
class ScriptedReader : public base::ByteStream {
 public:
  explicit ScriptedReader(Input input = Input::Read) : input_(input) {}
  void Push(std::string bytes) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(bytes));
    }
    cv_.notify_all();
  }
  // The stream ends once everything queued has been read.
  void End(bool withError = false) {
    {
      std::lock_guard lk(mu_);
      ended_ = true;
      endWithError_ = withError;
    }
    cv_.notify_all();
  }

  apperr::Result<std::size_t> Read(char* buf, std::size_t max) override {
    std::unique_lock lk(mu_);
    ++reads_;
    cv_.wait(lk, [&] { return !queue_.empty() || ended_; });
    if (queue_.empty()) {
      if (endWithError_) return apperr::Error::Plain("channel closed");
      return std::size_t{0};
    }
    std::string& front = queue_.front();
    const std::size_t n = std::min(max, front.size());
    std::copy_n(front.data(), n, buf);
    front.erase(0, n);
    if (front.empty()) queue_.pop_front();
    consumed_ += n;
    return n;
  }

  apperr::Status Write(std::string) override { return {}; }
  void Close() override {}

  bool Deliver(Receiver onBytes) override {
    if (input_ != Input::Deliver) return false;
    receiver_ = std::move(onBytes);
    return true;
  }
  void Resume() override {
    {
      std::lock_guard lk(mu_);
      resumed_ = true;
    }
    cv_.notify_all();
  }
  // Deliver mode: plays the connection's thread. Offers each chunk in turn
  // (one offer counts as one read); after a partial take waits for Resume,
  // then offers the rest. Returns after handing over the end, or on Stop.
  void DeliverLoop() {
    for (;;) {
      std::string chunk;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty() || ended_ || stopped_; });
        if (stopped_) return;
        if (queue_.empty()) break;
        chunk = queue_.front();
        ++reads_;
        resumed_ = false;
      }
      const std::size_t n = std::min(receiver_(chunk), chunk.size());
      std::unique_lock lk(mu_);
      queue_.front().erase(0, n);
      if (queue_.front().empty()) queue_.pop_front();
      consumed_ += n;
      if (n < chunk.size()) cv_.wait(lk, [&] { return resumed_ || stopped_; });
    }
    receiver_(std::string_view());
  }
  // Ends DeliverLoop wherever it waits.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

  int Reads() const {
    std::lock_guard lk(mu_);
    return reads_;
  }
  std::size_t Consumed() const {
    std::lock_guard lk(mu_);
    return consumed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool ended_ = false;
  bool endWithError_ = false;
  int reads_ = 0;
  std::size_t consumed_ = 0;
  const Input input_;
  Receiver receiver_;
  bool resumed_ = false;
  bool stopped_ = false;
};

struct Frame {
  unsigned char op = 0;
  RawID id{};
  std::uint32_t seq = 0;
  std::string payload;
};

Frame Decode(const std::string& bytes) {
  Frame f;
  EXPECT_GE(bytes.size(), ::term::Frame::kHeaderSize);
  if (bytes.size() < ::term::Frame::kHeaderSize) return f;
  f.op = static_cast<unsigned char>(bytes[0]);
  std::copy_n(bytes.begin() + 1, 12, f.id.begin());
  for (int i = 0; i < 4; ++i)
    f.seq |= std::uint32_t(static_cast<unsigned char>(bytes[13 + i])) << (8 * i);
  f.payload = bytes.substr(::term::Frame::kHeaderSize);
  return f;
}

// A front-end connection that records every frame. It can fail its sends,
// acknowledge each frame as soon as it has it, or hold a send until the test
// lets it go.
class RecordingOutput : public Output {
 public:
  explicit RecordingOutput(Pump* ackingPump = nullptr, bool fail = false)
      : ackingPump_(ackingPump), fail_(fail) {}

  apperr::Status SendFrame(std::string bytes) override {
    if (auto d = delay_.load(); d.count() > 0) std::this_thread::sleep_for(d);
    {
      std::unique_lock lk(mu_);
      ++sendsStarted_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !holding_; });
      frames_.push_back(Decode(bytes));
      ++sendsFinished_;
    }
    if (ackingPump_) ackingPump_->Ack(this);
    if (fail_) return apperr::Error::Plain("connection reset");
    return apperr::Status::Ok();
  }

  // Each send from now on takes this long, like a page slow to take frames.
  void DelaySends(std::chrono::milliseconds d) { delay_ = d; }
  // Sends from now on block until LetGo.
  void Hold() {
    std::lock_guard lk(mu_);
    holding_ = true;
  }
  void LetGo() {
    {
      std::lock_guard lk(mu_);
      holding_ = false;
    }
    cv_.notify_all();
  }
  bool WaitForSendsStarted(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return sendsStarted_ >= n; });
  }

  int SendsStarted() const {
    std::lock_guard lk(mu_);
    return sendsStarted_;
  }
  int SendsFinished() const {
    std::lock_guard lk(mu_);
    return sendsFinished_;
  }
  std::vector<Frame> Frames() const {
    std::lock_guard lk(mu_);
    return frames_;
  }
  std::size_t FrameCount() const {
    std::lock_guard lk(mu_);
    return frames_.size();
  }
  std::string Payload() const {
    std::lock_guard lk(mu_);
    std::string all;
    for (const auto& f : frames_) all += f.payload;
    return all;
  }
  bool WaitForPayload(const std::string& expected) const {
    return WaitUntil([&] { return Payload().size() >= expected.size(); }) && Payload() == expected;
  }

 private:
  Pump* const ackingPump_;
  const bool fail_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
  int sendsStarted_ = 0;
  int sendsFinished_ = 0;
  std::vector<Frame> frames_;
};

// Bytes that differ from position to position, zero bytes included, so that
// a lost, repeated or reordered piece shows.
std::string Noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Frames of all outputs in sequence order; checks the header of each and
// that the sequence runs from 1 without gaps or repeats.
std::string MergeBySequence(const std::vector<const RecordingOutput*>& outputs,
                            std::size_t maxPayload) {
  std::map<std::uint32_t, std::string> bySeq;
  std::size_t count = 0;
  for (const auto* out : outputs) {
    for (const Frame& f : out->Frames()) {
      EXPECT_EQ(f.op, static_cast<unsigned char>(Op::Output));
      EXPECT_EQ(f.id, kId);
      EXPECT_FALSE(f.payload.empty()) << "frame " << f.seq;
      EXPECT_LE(f.payload.size(), maxPayload) << "frame " << f.seq;
      bySeq[f.seq] = f.payload;
      ++count;
    }
  }
  EXPECT_EQ(bySeq.size(), count) << "a sequence number was used twice";
  std::string all;
  std::uint32_t want = 1;
  for (const auto& [seq, payload] : bySeq) {
    EXPECT_EQ(seq, want) << "gap in the sequence";
    want = seq + 1;
    all += payload;
  }
  return all;
}

class PumpTest : public ::testing::Test {
 protected:
  void Start(PumpConfig cfg = {}) {
    cfg_ = cfg;
    reader_ = std::make_shared<ScriptedReader>(input_);
    pump_ = std::make_unique<Pump>(kId, reader_, cfg);
    if (reader_->Deliver([this](std::string_view bytes) { return pump_->Take(bytes); })) {
      readDone_ = std::async(std::launch::async, [this] { reader_->DeliverLoop(); });
    } else {
      readDone_ = std::async(std::launch::async, [this] { pump_->ReadLoop(); });
    }
    flushDone_ = std::async(std::launch::async, [this] { pump_->FlushLoop(); });
  }

  void TearDown() override {
    if (!pump_) return;
    pump_->Close();
    reader_->End();
    reader_->Stop();
    readDone_.wait();
    flushDone_.wait();
  }

  // Every read after an empty buffer is sent at once, and nothing is ever
  // sent by the timer: sends follow from the test's own steps.
  static PumpConfig Immediate() {
    PumpConfig cfg;
    cfg.quiet = 0ms;
    cfg.interval = kNever;
    return cfg;
  }

  std::shared_ptr<RecordingOutput> Attached(bool autoAck = true, bool fail = false) {
    auto out = std::make_shared<RecordingOutput>(autoAck ? pump_.get() : nullptr, fail);
    pump_->Attach(out);
    return out;
  }

  // Acknowledges out (as the page does) until done holds.
  bool AckUntil(const RecordingOutput& out, const std::function<bool()>& done) {
    return WaitUntil([&] {
      pump_->Ack(&out);
      return done();
    });
  }

  Input input_ = Input::Read;
  PumpConfig cfg_;
  std::shared_ptr<ScriptedReader> reader_;
  std::unique_ptr<Pump> pump_;
  std::future<void> readDone_;
  std::future<void> flushDone_;
};

// Every behaviour below holds whichever way the output comes in.
class PumpInputTest : public PumpTest, public ::testing::WithParamInterface<Input> {
 protected:
  void SetUp() override { input_ = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Inputs, PumpInputTest, ::testing::Values(Input::Read, Input::Deliver),
                         [](const auto& info) {
                           return std::string(info.param == Input::Read ? "Read" : "Deliver");
                         });

TEST_P(PumpInputTest, KeystrokeAfterSilenceIsSentAtOnce) {
  PumpConfig cfg;
  cfg.interval = kNever;  // only the quiet rule can send it
  Start(cfg);
  auto out = Attached();

  reader_->Push("l");
  ASSERT_TRUE(out->WaitForPayload("l"));
  std::this_thread::sleep_for(50ms);  // longer than quiet
  reader_->Push("s");
  EXPECT_TRUE(out->WaitForPayload("ls"));
}

TEST_P(PumpInputTest, OutputWithoutPauseWaitsForFullChunkOrEnd) {
  PumpConfig cfg;
  cfg.quiet = kNever;  // nothing after the first read counts as a pause
  cfg.interval = kNever;
  Start(cfg);
  auto out = Attached();

  reader_->Push("$");
  ASSERT_TRUE(out->WaitForPayload("$"));  // the very first output is urgent

  const std::string chunk = Noise(cfg.chunkSize, 1);
  reader_->Push(chunk.substr(0, 100));
  ASSERT_TRUE(WaitUntil([&] { return reader_->Consumed() == 101; }));
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(out->Payload(), "$") << "a partial batch went out early";

  reader_->Push(chunk.substr(100));  // completes a chunk: sent at once
  ASSERT_TRUE(out->WaitForPayload("$" + chunk));
  EXPECT_EQ(out->Frames().back().payload.size(), cfg.chunkSize);

  reader_->Push("tail");
  ASSERT_TRUE(WaitUntil([&] { return reader_->Consumed() == 1 + chunk.size() + 4; }));
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(out->Payload(), "$" + chunk);

  reader_->End();  // the end of the stream flushes the rest
  EXPECT_TRUE(out->WaitForPayload("$" + chunk + "tail"));
}

TEST_P(PumpInputTest, BatchGoesOutOneIntervalAfterItsFirstByte) {
  PumpConfig cfg;
  cfg.quiet = kNever;
  cfg.interval = 150ms;
  Start(cfg);
  auto out = Attached();

  reader_->Push("a");
  ASSERT_TRUE(out->WaitForPayload("a"));
  const auto pushed = Clock::now();
  reader_->Push("b");
  reader_->Push("c");
  ASSERT_TRUE(out->WaitForPayload("abc"));
  EXPECT_GE(Clock::now() - pushed, cfg.interval) << "the timer fired early";
  EXPECT_EQ(out->FrameCount(), 2u) << "b and c belong in one frame";
}

TEST_P(PumpInputTest, BulkOutputIsCoalescedIntoNumberedFramesInOrder) {
  Start();
  auto out = Attached();

  const std::string input = Noise(1 << 20, 2);
  const std::size_t piece = 1024;
  for (std::size_t at = 0; at < input.size(); at += piece) reader_->Push(input.substr(at, piece));
  reader_->End();

  ASSERT_TRUE(WaitUntil([&] { return out->Payload().size() >= input.size(); }));
  EXPECT_EQ(MergeBySequence({out.get()}, cfg_.chunkSize), input);
  const std::size_t reads = input.size() / piece;
  EXPECT_LT(out->FrameCount(), reads / 4) << "reads were not coalesced";
  EXPECT_TRUE(pump_->WaitIdle(kPatience, {}, {}));
}

TEST_P(PumpInputTest, AtMostTwoFramesInFlightAndOnlyTheAttachedOutputReleasesThem) {
  Start(Immediate());
  auto first = Attached(/*autoAck=*/false);
  auto stranger = std::make_shared<RecordingOutput>();

  reader_->Push("1");
  ASSERT_TRUE(WaitUntil([&] { return first->FrameCount() == 1; }));
  reader_->Push("2");
  ASSERT_TRUE(WaitUntil([&] { return first->FrameCount() == 2; }));
  reader_->Push("3");
  ASSERT_TRUE(WaitUntil([&] { return reader_->Consumed() == 3; }));
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(first->FrameCount(), 2u) << "a third frame went out unacknowledged";

  pump_->Ack(stranger.get());  // never attached
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(first->FrameCount(), 2u);

  pump_->Ack(first.get());
  ASSERT_TRUE(first->WaitForPayload("123"));

  // A second window takes the terminal over: it starts with nothing in
  // flight, and acknowledgements from the first window no longer count.
  auto second = Attached(/*autoAck=*/false);
  reader_->Push("4");
  ASSERT_TRUE(WaitUntil([&] { return second->FrameCount() == 1; }));
  reader_->Push("5");
  ASSERT_TRUE(WaitUntil([&] { return second->FrameCount() == 2; }));
  reader_->Push("6");
  ASSERT_TRUE(WaitUntil([&] { return reader_->Consumed() == 6; }));
  pump_->Ack(first.get());
  pump_->Ack(first.get());
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(second->FrameCount(), 2u) << "an ack from a detached output released a frame";

  pump_->Ack(second.get());
  ASSERT_TRUE(second->WaitForPayload("456"));
  EXPECT_EQ(first->Payload(), "123");
  EXPECT_EQ(MergeBySequence({first.get(), second.get()}, cfg_.chunkSize), "123456");
}

TEST_P(PumpInputTest, OutputWhileDetachedIsBoundedAndDeliveredOnAttach) {
  Start();
  // Pieces that do not divide the buffer: the last read must take only the
  // room that is left.
  const std::string input = Noise(5 * cfg_.maxPending, 3);
  for (std::size_t at = 0; at < input.size(); at += 5000) reader_->Push(input.substr(at, 5000));

  ASSERT_TRUE(WaitUntil([&] { return reader_->Consumed() >= cfg_.maxPending; }));
  std::this_thread::sleep_for(kSettle);
  const int reads = reader_->Reads();
  EXPECT_EQ(reader_->Consumed(), cfg_.maxPending);
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(reader_->Reads(), reads) << "reading went on with a full buffer";
  EXPECT_EQ(reader_->Consumed(), cfg_.maxPending);

  auto out = Attached();
  ASSERT_TRUE(WaitUntil([&] { return out->Payload().size() >= input.size(); }));
  EXPECT_EQ(MergeBySequence({out.get()}, cfg_.chunkSize), input);
}

TEST_P(PumpInputTest, MovingBetweenOutputsLosesAndRepeatsNothing) {
  Start();
  auto first = Attached(/*autoAck=*/false);
  auto second = std::make_shared<RecordingOutput>();  // not acking by itself

  const std::string input = Noise(3 << 20, 4);
  for (std::size_t at = 0; at < input.size(); at += 4096) reader_->Push(input.substr(at, 4096));
  reader_->End();

  ASSERT_TRUE(AckUntil(*first, [&] { return first->FrameCount() >= 8; }));
  pump_->Attach(second);
  ASSERT_TRUE(AckUntil(*second, [&] { return second->FrameCount() >= 8; }));
  pump_->Detach(second.get());
  std::this_thread::sleep_for(kSettle);  // output piles up with nothing attached
  pump_->Attach(first);
  ASSERT_TRUE(AckUntil(*first, [&] { return first->FrameCount() >= 16; }));
  pump_->Release(first.get());
  const std::size_t firstFrames = first->FrameCount();
  pump_->Attach(second);
  ASSERT_TRUE(AckUntil(*second, [&] {
    return first->Payload().size() + second->Payload().size() >= input.size();
  }));

  EXPECT_EQ(first->FrameCount(), firstFrames) << "a frame reached a released output";
  EXPECT_EQ(MergeBySequence({first.get(), second.get()}, cfg_.chunkSize), input);
}

TEST_P(PumpInputTest, ReleaseWaitsForTheSendUnderWay) {
  Start(Immediate());
  auto first = Attached();
  first->Hold();
  reader_->Push("x");
  ASSERT_TRUE(first->WaitForSendsStarted(1));

  auto released = std::async(std::launch::async, [&] {
    pump_->Release(first.get());
    return first->SendsFinished();
  });
  EXPECT_EQ(released.wait_for(kSettle), std::future_status::timeout)
      << "Release returned while a frame was being sent";
  first->LetGo();
  ASSERT_EQ(released.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(released.get(), 1);

  // Releasing an output nothing is sent to returns at once.
  auto stranger = std::make_shared<RecordingOutput>();
  auto quick = std::async(std::launch::async, [&] { pump_->Release(stranger.get()); });
  EXPECT_EQ(quick.wait_for(kPatience), std::future_status::ready);

  reader_->Push("y");
  auto second = Attached();
  ASSERT_TRUE(second->WaitForPayload("y"));
  EXPECT_EQ(first->Payload(), "x");
}

TEST_P(PumpInputTest, FailedSendDetachesTheOutput) {
  Start(Immediate());
  auto broken = Attached(/*autoAck=*/true, /*fail=*/true);
  reader_->Push("x");
  ASSERT_TRUE(WaitUntil([&] { return broken->SendsFinished() == 1; }));

  reader_->Push("y");
  ASSERT_TRUE(WaitUntil([&] { return reader_->Consumed() == 2; }));
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(broken->SendsStarted(), 1) << "still sending to a failed output";

  // The frame handed to the failed output is not sent again (it may have
  // got through in part); what came after goes to the next output.
  auto next = Attached();
  ASSERT_TRUE(next->WaitForPayload("y"));
  EXPECT_EQ(next->Frames().front().seq, 2u);
}

// How the stream ends and how the output acknowledges.
struct EndCase {
  const char* name;
  bool endWithError;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class PumpEndTest : public PumpTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(PumpEndTest, LastOutputReachesTheFrontEndBeforeIdle) {
  PumpConfig cfg;
  cfg.quiet = kNever;  // only the end of the stream flushes the tail
  cfg.interval = kNever;
  Start(cfg);
  auto out = Attached();

  reader_->Push("prompt$ ");
  ASSERT_TRUE(out->WaitForPayload("prompt$ "));
  reader_->Push("logout\r\n");
  ASSERT_TRUE(WaitUntil([&] { return reader_->Consumed() == 16; }));
  EXPECT_FALSE(pump_->WaitIdle(kSettle, {}, {})) << "idle before the end of the stream";

  reader_->End(GetParam().endWithError);
  ASSERT_TRUE(pump_->WaitIdle(kPatience, {}, {}));
  EXPECT_EQ(out->Payload(), "prompt$ logout\r\n");
  EXPECT_EQ(readDone_.wait_for(kPatience), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Ends, PumpEndTest,
                         ::testing::Values(EndCase{"EndOfStream", false},
                                           EndCase{"ReadError", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PumpInputTest, IdleWaitsForAcknowledgement) {
  Start(Immediate());
  auto out = Attached(/*autoAck=*/false);
  reader_->Push("1");
  ASSERT_TRUE(WaitUntil([&] { return out->FrameCount() == 1; }));
  reader_->End();
  EXPECT_FALSE(pump_->WaitIdle(kSettle, {}, {})) << "idle with a frame unacknowledged";

  pump_->Ack(out.get());
  EXPECT_TRUE(pump_->WaitIdle(kPatience, {}, {}));
}

TEST_P(PumpInputTest, DetachingTheSlowOutputLetsThePumpGoIdle) {
  Start(Immediate());
  auto out = Attached(/*autoAck=*/false);
  reader_->Push("1");
  ASSERT_TRUE(WaitUntil([&] { return out->FrameCount() == 1; }));
  reader_->End();
  EXPECT_FALSE(pump_->WaitIdle(kSettle, {}, {}));

  pump_->Detach(out.get());
  EXPECT_TRUE(pump_->WaitIdle(kPatience, {}, {}));
}

TEST_P(PumpInputTest, WaitIdleReturnsEarlyOnEitherSignal) {
  Start(Immediate());
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "signal a" : "signal b");
    auto [a, cancelA] = base::WithCancel(base::Context::Background());
    auto [b, cancelB] = base::WithCancel(base::Context::Background());
    auto waited = std::async(std::launch::async, [&, a = a, b = b] {
      return pump_->WaitIdle(kNever, a, b);
    });
    EXPECT_EQ(waited.wait_for(kSettle), std::future_status::timeout);
    (which == 0 ? cancelA : cancelB)();
    ASSERT_EQ(waited.wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(waited.get());
  }
}

TEST_F(PumpTest, CloseEndsLoopsWaitingForRoomAndForWork) {
  Start();
  reader_->Push(Noise(cfg_.maxPending + cfg_.chunkSize, 5));  // nothing attached: fills up
  ASSERT_TRUE(WaitUntil([&] { return reader_->Consumed() == cfg_.maxPending; }));

  pump_->Close();
  EXPECT_EQ(readDone_.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(flushDone_.wait_for(kPatience), std::future_status::ready);
}

TEST_F(PumpTest, CloseDuringReadEndsTheReaderWhenTheReadReturns) {
  Start(Immediate());
  auto out = Attached();
  reader_->Push("a");
  ASSERT_TRUE(out->WaitForPayload("a"));
  ASSERT_TRUE(WaitUntil([&] { return reader_->Reads() == 2; }));  // blocked in a read

  pump_->Close();
  EXPECT_EQ(flushDone_.wait_for(kPatience), std::future_status::ready);
  reader_->Push("late");
  EXPECT_EQ(readDone_.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(reader_->Reads(), 2) << "read again after Close";
  EXPECT_EQ(out->Payload(), "a") << "sent after Close";
}

TEST_P(PumpInputTest, CloseDuringSendSendsNothingMore) {
  // Either loop may be the sender: the read loop sends an echo after a quiet
  // spell itself, the flush loop sends full chunks. Close during either's
  // send leaves what is pending unsent.
  for (bool readerSends : {true, false}) {
    SCOPED_TRACE(readerSends ? "the read loop sends" : "the flush loop sends");
    PumpConfig cfg;
    cfg.quiet = readerSends ? 0ms : std::chrono::duration_cast<std::chrono::milliseconds>(kNever);
    cfg.interval = kNever;
    Start(cfg);
    auto out = Attached();
    reader_->Push("a");  // the first output is always urgent
    ASSERT_TRUE(out->WaitForPayload("a"));

    out->Hold();
    const std::string next = readerSends ? std::string("b") : Noise(cfg.chunkSize, 9);
    reader_->Push(next);
    ASSERT_TRUE(out->WaitForSendsStarted(2));
    reader_->Push("c");
    // A reader busy sending reads "c" only once the send returns, and then
    // finds the pump closed; a free reader takes it into the buffer now.
    if (!readerSends) {
      ASSERT_TRUE(WaitUntil([&] { return reader_->Consumed() == 2 + next.size(); }));
    }

    pump_->Close();
    out->LetGo();
    EXPECT_EQ(flushDone_.wait_for(kPatience), std::future_status::ready);
    // A read loop that was sending stops as its send returns; a free one
    // stops when its current read returns (at TearDown's end of stream).
    // Delivered output has no read loop to stop.
    if (readerSends && input_ == Input::Read) {
      EXPECT_EQ(readDone_.wait_for(kPatience), std::future_status::ready);
    }
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(out->SendsStarted(), 2);
    EXPECT_EQ(out->Payload(), "a" + next);
    TearDown();
  }
}

TEST_P(PumpInputTest, EchoesBetweenBulkOutputKeepTheirOrder) {
  // Short bursts after pauses (sent by the read loop) between full chunks
  // (sent by the flush loop), with a page that is slow to take each frame:
  // the two senders must never overtake each other.
  PumpConfig cfg;
  cfg.quiet = 2ms;
  cfg.interval = 4ms;
  cfg.chunkSize = 4096;
  Start(cfg);
  auto out = Attached();
  out->DelaySends(1ms);
  std::string all;
  for (int i = 0; i < 40; ++i) {
    std::string piece = i % 3 == 0 ? Noise(cfg.chunkSize + 100, i) : std::string(1, static_cast<char>('a' + i % 26));
    all += piece;
    reader_->Push(piece);
    if (i % 2 == 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(AckUntil(*out, [&] { return out->Payload().size() == all.size(); }));
  EXPECT_EQ(MergeBySequence({out.get()}, cfg.chunkSize), all);
}

}  // namespace
}  // namespace term
