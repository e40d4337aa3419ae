// The transfer queue with a scripted copy engine in its place: scheduling
// per session and per destination, the state table, batches, conflict
// questions, progress, and the rules for removing partial files. The local
// disk is real (a temporary folder), and uploads write to it too, so the
// partial files these tests look at are real files.
#include "transfer/queue.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/ids.h"
#include "fs/local.h"
#include "fs/path.h"
#include "transfer/state.h"

namespace transfer {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

template <typename F>
bool eventually(F cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// What the fake engine does for a file, by the file's name.
struct Script {
  bool writePartial = false;  // create dst + ".part" and record it as the item's
  bool ask = false;           // ask about an existing destination first
  int64_t targetSize = 0;     // the existing file's size in that question
  apperr::Status fail;        // end with this error once released
};

// Copies nothing: each run waits until the test releases its file (or its
// context ends), and records what ran at the same time.
class FakeEngine : public Engine {
 public:
  std::map<std::string, Script> scripts;

  apperr::Result<std::vector<Planned>> Expand(const base::Context&, fs::FS&, fs::FS&,
                                              const Request& r) override {
    std::vector<Planned> out;
    for (auto& p : r.paths) {
      if (p.rfind("empty", 0) == 0) continue;  // a folder with nothing inside
      out.push_back({p, fs::Join({r.srcDir, p}), fs::Join({r.dstDir, p}), 100});
    }
    return out;
  }

  apperr::Result<Outcome> Copy(const base::Context& ctx, Job& job) override {
    std::string name = fs::Base(job.dst);
    Script sc;
    {
      std::lock_guard lk(mu_);
      sc = scripts[name];
      started_.push_back(name);
      if (++perDst_[job.dst] > 1) overlap_ = true;
      ++running_;
    }
    struct Out {
      FakeEngine* f;
      std::string dst;
      ~Out() {
        std::lock_guard lk(f->mu_);
        --f->perDst_[dst];
        --f->running_;
      }
    } out{this, job.dst};
    job.setSize(100);
    job.bytes->store(40);
    if (sc.writePartial) {
      std::string part = job.dst + ".part";
      std::ofstream(part) << "partial";
      base::MutexLock lk(job.files->mu);
      job.files->partial = part;
    }
    if (sc.ask) {
      Conflict c{job.itemId, job.batchId, job.sessionId, job.direction,
                 {name, "", 100, {}}, {name, "", sc.targetSize, {}}};
      auto d = job.ask(ctx, c);
      if (!d.ok()) return d.error();
      {
        std::lock_guard lk(mu_);
        answers_.push_back(d->action);
      }
      if (d->action == kSkip) return Outcome::kSkipped;
      if (d->action == kCancel) {
        job.cancelBatch();
        return Outcome::kCanceled;
      }
      if (d->action == kRename) {
        std::string newDst = fs::Join({fs::Dir(job.dst), d->name});
        std::lock_guard lk(mu_);
        renamed_.push_back(job.rename(newDst));
      }
    }
    {
      // Registered before the lock: on a context already done it runs here.
      auto wake = ctx.OnDone([this] {
        { std::lock_guard l(mu_); }
        cv_.notify_all();
      });
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return released_.count(name) || ctx.Done(); });
      if (!released_.count(name)) return apperr::Error::Canceled();
    }
    if (!sc.fail.ok()) return sc.fail.error();
    job.bytes->store(100);
    // The engine's last step: the partial file becomes the destination.
    base::MutexLock lk(job.files->mu);
    if (!job.files->partial.empty()) {
      stdfs::rename(job.files->partial, job.dst);
      job.files->partial.clear();
    }
    return Outcome::kDone;
  }

  void Release(const std::string& name) {
    {
      std::lock_guard lk(mu_);
      released_.insert(name);
    }
    cv_.notify_all();
  }
  void Hold(const std::string& name) {
    std::lock_guard lk(mu_);
    released_.erase(name);
  }
  std::vector<std::string> Started() {
    std::lock_guard lk(mu_);
    return started_;
  }
  int Running() {
    std::lock_guard lk(mu_);
    return running_;
  }
  bool Overlapped() {
    std::lock_guard lk(mu_);
    return overlap_;
  }
  std::vector<std::string> Answers() {
    std::lock_guard lk(mu_);
    return answers_;
  }
  std::vector<bool> Renamed() {
    std::lock_guard lk(mu_);
    return renamed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> released_;
  std::vector<std::string> started_;
  std::map<std::string, int> perDst_;
  int running_ = 0;
  bool overlap_ = false;
  std::vector<std::string> answers_;
  std::vector<bool> renamed_;
};

class Sink : public Events {
 public:
  void TransferState(const std::vector<Item>& items) override {
    std::lock_guard lk(mu);
    for (auto& i : items) states.push_back(i);
  }
  void TransferProgress(const std::vector<Progress>& p) override {
    std::lock_guard lk(mu);
    progress.push_back({base::Clock::now(), p});
  }
  void TransferRemoved(const std::vector<std::string>& ids) override {
    std::lock_guard lk(mu);
    removed.push_back(ids);
  }
  std::mutex mu;
  std::vector<Item> states;
  std::vector<std::pair<base::Clock::time_point, std::vector<Progress>>> progress;
  std::vector<std::vector<std::string>> removed;
};

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("queue-test-" + base::NewID());
    stdfs::create_directories(dir_ / "src");
    stdfs::create_directories(dir_ / "dst");
    engine_ = std::make_shared<FakeEngine>();
  }
  void TearDown() override {
    if (q_) q_->Close();
    stdfs::remove_all(dir_);
  }

  Queue& queue(Asker asker = nullptr, int concurrency = 4) {
    Options o;
    auto local = std::make_shared<fs::Local>();
    o.local = local;
    // The "server" is the same disk: what matters here is the queue's
    // bookkeeping, and real files show what it removes.
    o.remote = [local](const base::Context&, const std::string& s)
        -> apperr::Result<std::shared_ptr<fs::FS>> {
      if (s == "gone") return apperr::Error::New(apperr::kNotFound, "The session has ended.");
      return std::shared_ptr<fs::FS>(local);
    };
    o.events = &sink_;
    o.asker = std::move(asker);
    o.engine = engine_;
    o.concurrency = concurrency;
    q_ = std::make_unique<Queue>(std::move(o));
    return *q_;
  }

  std::string enqueue(const std::string& session, const std::string& direction,
                      std::vector<std::string> names, const std::string& dst = "") {
    Request r{session, direction, (dir_ / "src").string(), std::move(names),
              dst.empty() ? (dir_ / "dst").string() : dst};
    auto b = q_->Enqueue(base::Context(), r);
    EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().Text());
    return b.ok() ? *b : "";
  }

  Item item(const std::string& name, const std::string& session = "") {
    for (auto& i : q_->Snapshot())
      if (i.name == name && (session.empty() || i.sessionId == session)) return i;
    ADD_FAILURE() << "no item " << name;
    return {};
  }
  bool reaches(const std::string& name, const std::string& state, const std::string& session = "") {
    return eventually([&] { return item(name, session).state == state; });
  }

  stdfs::path dir_;
  std::shared_ptr<FakeEngine> engine_;
  Sink sink_;
  std::unique_ptr<Queue> q_;
};

TEST(QueueLimits, ConcurrencyIsClampedAndKeysIgnoreTheSessionOfALocalFile) {
  struct Case {
    int in, out;
  } cases[] = {{0, 1}, {-3, 1}, {1, 1}, {2, 2}, {16, 16}, {100, 16}};
  for (auto c : cases) EXPECT_EQ(ClampConcurrency(c.in), c.out) << c.in;
  EXPECT_EQ(TargetKey("s1", kDownload, "/tmp/a"), TargetKey("s2", kDownload, "/tmp/a"));
  EXPECT_NE(TargetKey("s1", kUpload, "/tmp/a"), TargetKey("s2", kUpload, "/tmp/a"));
  EXPECT_NE(TargetKey("s1", kUpload, "/tmp/a"), TargetKey("s1", kDownload, "/tmp/a"));
}

// The item state table: every state under every operation. A row lists, per
// starting state, where the item goes and how; pairs left out stay as they are.
TEST(StateTable, EveryOperationFromEveryState) {
  using S = State;
  const S all[] = {S::kQueued, S::kRunning, S::kPaused, S::kDone,
                   S::kFailed, S::kCanceled, S::kSkipped};
  struct Row {
    Op op;
    std::map<S, Transition> changes;
  } rows[] = {
      {Op::kPause, {{S::kQueued, {S::kPaused, Then::kMove}}, {S::kRunning, {S::kPaused, Then::kStopRun}}}},
      {Op::kResume, {{S::kPaused, {S::kQueued, Then::kMove}}}},
      {Op::kCancel,
       {{S::kQueued, {S::kCanceled, Then::kFinish}},
        {S::kRunning, {S::kCanceled, Then::kStopRun}},
        {S::kPaused, {S::kCanceled, Then::kFinish}}}},
      // Named by its own id, a failed item is cancelled too (its partial goes).
      {Op::kCancelItem,
       {{S::kQueued, {S::kCanceled, Then::kFinish}},
        {S::kRunning, {S::kCanceled, Then::kStopRun}},
        {S::kPaused, {S::kCanceled, Then::kFinish}},
        {S::kFailed, {S::kCanceled, Then::kFinish}}}},
      {Op::kRetry, {{S::kFailed, {S::kQueued, Then::kRequeue}}, {S::kCanceled, {S::kQueued, Then::kRequeue}}}},
      {Op::kSessionClosed,
       {{S::kQueued, {S::kPaused, Then::kMove}}, {S::kRunning, {S::kFailed, Then::kStopRun}}}},
      {Op::kClose, {{S::kRunning, {S::kPaused, Then::kStopRun}}}},
  };
  for (auto& row : rows) {
    for (S from : all) {
      auto it = row.changes.find(from);
      Transition want = it != row.changes.end() ? it->second : Transition{from, Then::kNothing};
      Transition got = Next(from, row.op);
      EXPECT_TRUE(got == want) << "op " << int(row.op) << " from " << Wire(from) << ": got "
                               << Wire(got.to) << "/" << int(got.then);
    }
  }

  // How a run ends: the copy's outcome, else the stop's cause, else failed.
  struct End {
    std::optional<Outcome> copied;
    std::optional<S> stoppedAs;
    S want;
  } ends[] = {
      {Outcome::kDone, std::nullopt, S::kDone},
      {Outcome::kSkipped, std::nullopt, S::kSkipped},
      {Outcome::kCanceled, std::nullopt, S::kCanceled},
      {Outcome::kDone, S::kPaused, S::kDone},  // it finished before the stop reached it
      {std::nullopt, S::kPaused, S::kPaused},
      {std::nullopt, S::kCanceled, S::kCanceled},
      {std::nullopt, S::kFailed, S::kFailed},
      {std::nullopt, std::nullopt, S::kFailed},
  };
  for (auto& e : ends) EXPECT_EQ(RunEnd(e.copied, e.stoppedAs), e.want) << Wire(e.want);

  // The page's names, which go both ways; whether the item is in the live
  // list (queued or running), and whether it is over (ClearFinished forgets it).
  struct Name {
    S state;
    std::string wire;
    bool live, over;
  } names[] = {
      {S::kQueued, "queued", true, false},     {S::kRunning, "running", true, false},
      {S::kPaused, "paused", false, false},    {S::kDone, "done", false, true},
      {S::kFailed, "failed", false, false},    {S::kCanceled, "canceled", false, true},
      {S::kSkipped, "skipped", false, true},
  };
  for (auto& n : names) {
    EXPECT_EQ(Wire(n.state), n.wire);
    EXPECT_EQ(StateFromWire(n.wire), n.state) << n.wire;
    EXPECT_EQ(Live(n.state), n.live) << n.wire;
    EXPECT_EQ(Over(n.state), n.over) << n.wire;
  }
  EXPECT_EQ(StateFromWire("cancelled"), std::nullopt);
  EXPECT_EQ(StateFromWire(""), std::nullopt);
}

TEST_F(QueueTest, RunsFourPerSessionInQueueOrderAndOtherSessionsAtOnce) {
  queue();
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("f" + std::to_string(i));
  enqueue("s1", kUpload, ten);
  ASSERT_TRUE(eventually([&] { return engine_->Running() == 4; }));
  auto started = engine_->Started();
  EXPECT_EQ(std::set<std::string>(started.begin(), started.end()),
            (std::set<std::string>{"f0", "f1", "f2", "f3"}));
  enqueue("s2", kUpload, {"g0", "g1", "g2"});
  ASSERT_TRUE(eventually([&] { return engine_->Running() == 7; }));
  EXPECT_EQ(item("f4").state, kQueued);

  engine_->Release("f1");
  ASSERT_TRUE(reaches("f1", kDone));
  ASSERT_TRUE(reaches("f4", kRunning));
  for (auto n : {"f5", "f6", "f7", "f8", "f9"}) EXPECT_EQ(item(n).state, kQueued) << n;

  // A smaller limit lets nothing new start until enough have ended.
  q_->SetConcurrency(0);
  engine_->Release("f0");
  ASSERT_TRUE(reaches("f0", kDone));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(item("f5").state, kQueued);
}

TEST_F(QueueTest, OneWriterPerDestinationEvenAcrossSessions) {
  queue();
  std::string shared = (dir_ / "dst").string();
  // Two tabs download config.yaml into one folder; a third file goes on.
  enqueue("s1", kDownload, {"config.yaml"}, shared);
  enqueue("s2", kDownload, {"config.yaml", "other"}, shared);
  ASSERT_TRUE(reaches("other", kRunning));
  EXPECT_EQ(item("config.yaml", "s2").state, kQueued);
  engine_->Release("config.yaml");
  ASSERT_TRUE(reaches("config.yaml", kDone, "s2"));
  EXPECT_EQ(item("config.yaml", "s1").state, kDone);
  EXPECT_FALSE(engine_->Overlapped());
}

TEST_F(QueueTest, PauseAndResumeOfABatchKeepTheFirstTurn) {
  queue(nullptr, 1);
  std::string a = enqueue("s1", kUpload, {"a1", "a2", "a3"});
  std::string b = enqueue("s1", kUpload, {"b1"});
  ASSERT_TRUE(reaches("a1", kRunning));
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(q_->Pause(a).ok());
  // Queued ones at once, the running one when its run ends; then b1 runs.
  EXPECT_EQ(item("a2").state, kPaused);
  ASSERT_TRUE(reaches("a1", kPaused));
  ASSERT_TRUE(reaches("b1", kRunning));
  ASSERT_TRUE(q_->Resume(a).ok());
  engine_->Release("b1");
  engine_->Release("a1");
  engine_->Release("a2");
  engine_->Release("a3");
  ASSERT_TRUE(reaches("a3", kDone));
  EXPECT_EQ(engine_->Started(), (std::vector<std::string>{"a1", "b1", "a1", "a2", "a3"}));
  EXPECT_GE(item("a1").elapsedMs, 30);  // both runs summed
  EXPECT_TRUE(item("a1").startedAt.has_value());
}

TEST_F(QueueTest, StateTableForCancelRetryAndUnknownIds) {
  engine_->scripts["bad"].fail = apperr::Error::New(apperr::kPermissionDenied, "No access.");
  queue(nullptr, 1);
  enqueue("s1", kUpload, {"ok", "bad", "later"});
  engine_->Release("ok");
  engine_->Release("bad");
  ASSERT_TRUE(reaches("bad", kFailed));
  Item bad = item("bad");
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_EQ(bad.error->code(), apperr::kPermissionDenied);
  EXPECT_TRUE(bad.error->retryable());
  EXPECT_FALSE(bad.finishedAt.has_value());

  // Retry of a done item changes nothing and succeeds.
  Item ok = item("ok");
  ASSERT_TRUE(q_->Retry(ok.id).ok());
  EXPECT_EQ(item("ok").state, kDone);

  ASSERT_TRUE(reaches("later", kRunning));
  ASSERT_TRUE(q_->Cancel(item("later").id).ok());
  ASSERT_TRUE(reaches("later", kCanceled));
  EXPECT_TRUE(item("later").finishedAt.has_value());

  // Failed and canceled items go back to the queue and run again.
  engine_->scripts["bad"].fail = {};
  ASSERT_TRUE(q_->Retry(bad.id).ok());
  ASSERT_TRUE(reaches("bad", kDone));
  EXPECT_FALSE(item("bad").error.has_value());

  q_->ClearFinished("");
  for (auto& op : {&Queue::Pause, &Queue::Resume, &Queue::Cancel, &Queue::Retry}) {
    auto st = (q_.get()->*op)(bad.id);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), apperr::kNotFound);
    EXPECT_EQ(st.error().message(),
              "This transfer is no longer available. Start a new transfer if you still need to "
              "copy the files.");
  }
}

TEST_F(QueueTest, EnqueueRefusals) {
  queue();
  struct Case {
    Request r;
    std::string code, message;
  } cases[] = {
      {{"s1", "sideways", "/", {"a"}, "/"}, apperr::kInvalidArgument,
       "We couldn't start the transfer. Try again."},
      {{"s1", kUpload, "/", {}, "/"}, apperr::kInvalidArgument,
       "Select at least one file or folder to transfer."},
      {{"s1", kUpload, "/", {"empty1", "empty2"}, "/"}, apperr::kInvalidArgument,
       "Those folders are empty, so there's nothing to transfer."},
      {{"gone", kDownload, "/", {"a"}, "/"}, apperr::kNotFound, "The session has ended."},
  };
  for (auto& c : cases) {
    auto b = q_->Enqueue(base::Context(), c.r);
    ASSERT_FALSE(b.ok()) << c.message;
    EXPECT_EQ(b.error().code(), c.code);
    EXPECT_EQ(b.error().message(), c.message);
  }
  EXPECT_TRUE(q_->Snapshot().empty());
  q_->Close();
  auto b = q_->Enqueue(base::Context(), {"s1", kUpload, "/", {"a"}, "/"});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().code(), apperr::kCanceled);
  EXPECT_EQ(b.error().message(), "Shellwick is closing, so the transfer didn't start.");
}

TEST_F(QueueTest, ClearFinishedKeepsOtherSessionsAndReportsExactlyTheRemoved) {
  queue();
  enqueue("s1", kUpload, {"a", "b"});
  enqueue("s2", kUpload, {"c"});
  for (auto n : {"a", "b", "c"}) engine_->Release(n);
  for (auto n : {"a", "b", "c"}) ASSERT_TRUE(reaches(n, kDone));
  std::set<std::string> s1ids{item("a").id, item("b").id};
  q_->ClearFinished("s1");
  auto snap = q_->Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].name, "c");
  std::lock_guard lk(sink_.mu);
  ASSERT_EQ(sink_.removed.size(), 1u);
  EXPECT_EQ(std::set<std::string>(sink_.removed[0].begin(), sink_.removed[0].end()), s1ids);
}

TEST_F(QueueTest, ClearFinishedKeepsFailedItemsRetryableWithTheirPartialFiles) {
  engine_->scripts["bad"].writePartial = true;
  engine_->scripts["bad"].fail = apperr::Error::New(apperr::kInternal, "Broke.");
  queue();
  enqueue("s1", kUpload, {"bad", "ok"});
  for (auto n : {"bad", "ok"}) engine_->Release(n);
  ASSERT_TRUE(reaches("bad", kFailed));
  ASSERT_TRUE(reaches("ok", kDone));
  q_->ClearFinished("s1");
  auto snap = q_->Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].name, "bad");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(stdfs::exists(dir_ / "dst" / "bad.part"));
  engine_->scripts["bad"].fail = {};
  ASSERT_TRUE(q_->Retry(snap[0].id).ok());
  EXPECT_TRUE(reaches("bad", kDone));
}

TEST_F(QueueTest, SessionClosedPausesQueuedAndFailsRunning) {
  queue(nullptr, 1);
  enqueue("s1", kUpload, {"run", "wait"});
  enqueue("s2", kUpload, {"elsewhere"});
  ASSERT_TRUE(reaches("run", kRunning));
  q_->SessionClosed("s1");
  ASSERT_TRUE(reaches("run", kFailed));
  EXPECT_EQ(item("run").error->code(), apperr::kSessionClosed);
  EXPECT_EQ(item("run").error->message(), "The connection closed. Reconnect and retry the transfer.");
  EXPECT_TRUE(item("run").error->retryable());
  EXPECT_EQ(item("wait").state, kPaused);
  EXPECT_EQ(item("elsewhere").state, kRunning);
}

TEST_F(QueueTest, CloseLeavesRunningItemsPausedWithTheirPartialFiles) {
  engine_->scripts["big"].writePartial = true;
  queue();
  enqueue("s1", kDownload, {"big"});
  ASSERT_TRUE(reaches("big", kRunning));
  q_->Close();
  EXPECT_EQ(item("big").state, kPaused);
  EXPECT_TRUE(stdfs::exists(dir_ / "dst" / "big.part"));
}

TEST_F(QueueTest, PartialFilesAreRemovedOnlyByTheirOwnerAndNeverUnderAWriter) {
  for (auto n : {"cfg", "done", "skip", "fail", "cancel"}) engine_->scripts[n].writePartial = true;
  engine_->scripts["fail"].fail = apperr::Error::New(apperr::kInternal, "Broke.");
  engine_->scripts["skip"].ask = true;
  queue([](const base::Context&, const Conflict&) -> apperr::Result<Decision> {
    return Decision{kSkip, "", false};
  });
  auto part = [&](const char* n) { return stdfs::exists(dir_ / "dst" / (std::string(n) + ".part")); };

  // A duplicate queued behind a running upload of the same destination:
  // cancelling or clearing it leaves the running item's partial alone.
  enqueue("s1", kUpload, {"cfg"});
  ASSERT_TRUE(reaches("cfg", kRunning));
  ASSERT_TRUE(eventually([&] { return part("cfg"); }));
  enqueue("s1", kUpload, {"cfg"});
  auto dup = q_->Snapshot().back();
  ASSERT_EQ(dup.state, kQueued);
  ASSERT_TRUE(q_->Cancel(dup.id).ok());
  q_->ClearFinished("s1");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(part("cfg"));
  ASSERT_TRUE(q_->Cancel(item("cfg").id).ok());
  ASSERT_TRUE(reaches("cfg", kCanceled));
  EXPECT_TRUE(eventually([&] { return !part("cfg"); }));

  // A failed item keeps its partial; skipped and canceled ends remove theirs.
  enqueue("s1", kUpload, {"fail", "skip", "cancel", "done"});
  for (auto n : {"fail", "done"}) engine_->Release(n);
  ASSERT_TRUE(reaches("fail", kFailed));
  ASSERT_TRUE(reaches("skip", kSkipped));
  ASSERT_TRUE(reaches("done", kDone));
  ASSERT_TRUE(reaches("cancel", kRunning));
  ASSERT_TRUE(q_->Cancel(item("cancel").id).ok());
  ASSERT_TRUE(reaches("cancel", kCanceled));
  EXPECT_TRUE(part("fail"));
  EXPECT_TRUE(eventually([&] { return !part("skip") && !part("cancel"); }));
  EXPECT_TRUE(stdfs::exists(dir_ / "dst" / "done"));

  // A failed item's partial taken over by a newer item of the same
  // destination is no longer the failed item's to remove.
  std::string failId = item("fail").id;
  engine_->scripts["fail"].fail = {};
  engine_->Hold("fail");
  enqueue("s1", kUpload, {"fail"});
  ASSERT_TRUE(eventually([&] {
    for (auto& i : q_->Snapshot())
      if (i.name == "fail" && i.id != failId && i.state == kRunning) return true;
    return false;
  }));
  ASSERT_TRUE(q_->Cancel(failId).ok());
  q_->ClearFinished("s1");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(part("fail"));
  // When nobody holds it any more, cancelling a failed item removes its
  // partial, and clearing then forgets the item.
  engine_->scripts["cancel"].fail = apperr::Error::New(apperr::kInternal, "Broke.");
  enqueue("s1", kUpload, {"cancel"});
  engine_->Release("cancel");
  ASSERT_TRUE(eventually([&] { return part("cancel"); }));
  ASSERT_TRUE(eventually([&] {
    auto s = q_->Snapshot();
    return std::any_of(s.begin(), s.end(), [](const Item& i) { return i.name == "cancel" && i.state == kFailed; });
  }));
  q_->ClearFinished("s1");
  EXPECT_TRUE(part("cancel"));
  std::string cancelId;
  for (auto& i : q_->Snapshot())
    if (i.name == "cancel" && i.state == kFailed) cancelId = i.id;
  ASSERT_FALSE(cancelId.empty());
  ASSERT_TRUE(q_->Cancel(cancelId).ok());
  EXPECT_TRUE(eventually([&] { return !part("cancel"); }));
  q_->ClearFinished("s1");
  for (auto& i : q_->Snapshot()) EXPECT_NE(i.id, cancelId);
}

TEST_F(QueueTest, ConflictQuestionsOneAtATimeWithAnswersForTheBatch) {
  std::mutex mu;
  int open = 0, most = 0, asked = 0;
  queue([&](const base::Context&, const Conflict& c) -> apperr::Result<Decision> {
    {
      std::lock_guard lk(mu);
      most = std::max(most, ++open);
      ++asked;
    }
    std::this_thread::sleep_for(30ms);
    std::lock_guard lk(mu);
    --open;
    if (c.source.name == "r") return Decision{kResume, "", true};
    return Decision{kOverwrite, "", true};
  });
  for (auto n : {"a", "b", "c"}) engine_->scripts[n].ask = true;
  enqueue("s1", kUpload, {"a", "b", "c"});
  for (auto n : {"a", "b", "c"}) engine_->Release(n);
  ASSERT_TRUE(reaches("c", kDone));
  ASSERT_TRUE(reaches("b", kDone));
  ASSERT_TRUE(reaches("a", kDone));
  EXPECT_EQ(most, 1);
  // The first answer was "for all": the rest of the batch was not asked.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(engine_->Answers(), (std::vector<std::string>{kOverwrite, kOverwrite, kOverwrite}));
  {
    std::lock_guard lk(sink_.mu);
    EXPECT_TRUE(std::any_of(sink_.states.begin(), sink_.states.end(),
                            [](const Item& i) { return i.waiting; }));
  }

  // A remembered "resume" is not used for a file as large as its source.
  engine_->scripts["r"] = {false, true, 10, {}};
  engine_->scripts["r2"] = {false, true, 100, {}};
  q_->SetConcurrency(1);
  enqueue("s1", kUpload, {"r", "r2"});
  engine_->Release("r");
  engine_->Release("r2");
  ASSERT_TRUE(reaches("r2", kDone));
  EXPECT_EQ(asked, 3);
}

TEST_F(QueueTest, ARenameTakesADestinationOnlyWhenNobodyHoldsIt) {
  engine_->scripts["a"].ask = true;
  queue([&](const base::Context&, const Conflict&) -> apperr::Result<Decision> {
    return Decision{kRename, "b", false};
  });
  enqueue("s1", kUpload, {"b"});
  ASSERT_TRUE(reaches("b", kRunning));
  enqueue("s1", kUpload, {"a"});
  ASSERT_TRUE(eventually([&] { return engine_->Renamed().size() == 1; }));
  EXPECT_FALSE(engine_->Renamed()[0]);
  EXPECT_EQ(item("a").dst, (dir_ / "dst" / "a").string());

  engine_->Release("b");
  engine_->Release("a");
  // An item gives its destination back in the same step that reports its
  // end, so once both ends are reported both destinations are free.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(sink_.mu);
    return std::count_if(sink_.states.begin(), sink_.states.end(),
                         [](const Item& i) { return i.state == kDone; }) == 2;
  }));
  auto snap = q_->Snapshot();
  EXPECT_FALSE(engine_->Overlapped());
  // The fake asks once per run; the rename failed, so the run went on under
  // its old name.
  EXPECT_EQ(snap[1].name, "a");

  // With the destination free, the rename moves the item there.
  enqueue("s1", kUpload, {"a"});
  ASSERT_TRUE(eventually([&] { return engine_->Renamed().size() == 2; }));
  EXPECT_TRUE(engine_->Renamed()[1]);
  EXPECT_EQ(q_->Snapshot().back().name, "b");
  EXPECT_EQ(q_->Snapshot().back().dst, (dir_ / "dst" / "b").string());
}

TEST_F(QueueTest, ProgressEveryTickForRunningItems) {
  queue();
  enqueue("s1", kUpload, {"p"});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(sink_.mu);
    return sink_.progress.size() >= 3;
  }));
  std::lock_guard lk(sink_.mu);
  for (std::size_t i = 1; i < sink_.progress.size(); ++i)
    EXPECT_GE(sink_.progress[i].first - sink_.progress[i - 1].first, 90ms);
  auto& last = sink_.progress.back().second;
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].bytes, 40);
  EXPECT_EQ(last[0].total, 100);
  EXPECT_EQ(last[0].etaMs, -1);  // no rate yet within the first second
}

TEST(Gauge, WindowAndHysteresis) {
  Gauge g;
  auto t0 = base::Clock::time_point{} + 100s;
  g.Reset(t0, 0);
  EXPECT_EQ(g.Reading(t0 + 500ms, 500), 0);        // under a second of history
  EXPECT_EQ(g.Reading(t0 + 1s, 1000 * 1024), 1000 * 1024);
  // 5 % faster: kept; 50 % faster over the window: shown.
  EXPECT_EQ(g.Reading(t0 + 2s, 2100 * 1024), 1000 * 1024);
  double r = g.Reading(t0 + 3s, 4500 * 1024);
  EXPECT_DOUBLE_EQ(r, 4500.0 * 1024 / 3);
  EXPECT_EQ(g.Reading(t0 - 1s, 7), 0);  // time going back starts over
  struct Case {
    double rate, step;
  } steps[] = {{500, 1}, {2048, 102.4}, {200 * 1024, 1024}, {5.0 * 1024 * 1024, 104857.6}};
  for (auto c : steps) EXPECT_DOUBLE_EQ(DisplayStep(c.rate), c.step) << c.rate;
}

TEST_F(QueueTest, ItemJsonKeysInOrderWithZeroTimes) {
  Item i;
  i.id = "i";
  i.state = kQueued;
  base::Json j = i;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "batchId", "sessionId", "direction", "name", "src",
                                            "dst", "srcDir", "dstDir", "size", "bytes", "state",
                                            "waiting", "startedAt", "finishedAt", "elapsedMs"}));
  EXPECT_EQ(j["startedAt"], "0001-01-01T00:00:00Z");
  i.error = apperr::Error::New(apperr::kInternal, "x", true);
  j = i;
  EXPECT_EQ(j["error"]["code"], "internal");
}

}  // namespace
}  // namespace transfer
