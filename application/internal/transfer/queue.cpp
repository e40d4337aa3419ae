#include "transfer/queue.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/ids.h"
#include "fs/path.h"

namespace transfer {

namespace {

// Set by a worker while it schedules at the end of its run: the queue whose
// next started item it runs itself.
thread_local const Queue* nextRunHere = nullptr;

constexpr const char* kNoLongerAvailable =
    "This transfer is no longer available. Start a new transfer if you still need to copy the "
    "files.";
// How long removing an item's leftovers may take; the removal runs with no
// caller waiting, so a dead server must not hold the destination forever.
constexpr auto kDiscardLimit = std::chrono::seconds(30);
// How long a worker thread waits for the next run before it ends. Making a
// thread per run cost about 150 microseconds of a loaded two-core machine
// per item (10,000 small files: 1.5 s), most of it in clone and the new
// stack's page faults; a worker that stays a moment takes the next run.
constexpr auto kWorkerIdle = std::chrono::seconds(2);

bool finished(const std::string& state) {
  return state == kDone || state == kCanceled || state == kSkipped || state == kFailed;
}

bool hasLeftovers(ItemFiles& files) {
  base::MutexLock lk(files.mu);
  return files.staging.has_value() || !files.partial.empty();
}

}  // namespace

std::string TargetKey(const std::string& sessionId, const std::string& direction,
                      const std::string& dst) {
  if (direction == kDownload) return "local\n" + dst;
  return "remote\n" + sessionId + "\n" + dst;
}

int ClampConcurrency(int n) { return std::clamp(n, 1, 16); }

struct Queue::Entry {
  Item pub;  // bytes and elapsedMs are filled in when the item is sent
  bool inPlace = false;
  uint64_t seq = 0;
  // The destination it writes (TargetKey), and the one it holds while it
  // runs ("" when it holds none).
  std::string target;
  std::string key;
  std::shared_ptr<std::atomic<int64_t>> bytes = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<ItemFiles> files = std::make_shared<ItemFiles>();
  std::shared_ptr<BatchDirs> dirs;
  // The current run: how to stop it and why it was stopped.
  base::CancelFunc cancel;
  Stop stop = Stop::kNone;
  std::optional<apperr::Error> stopErr;
  std::optional<base::Clock::time_point> runStart;
  Gauge gauge;
  bool discardPending = false;
};

Queue::Queue(Options options) : opt_(std::move(options)), limit_(ClampConcurrency(opt_.concurrency)) {}

Queue::~Queue() { Close(); }

apperr::Result<std::shared_ptr<fs::FS>> Queue::fsFor(const base::Context& ctx,
                                                    const std::string& sessionId, bool remote) {
  if (!remote) return opt_.local;
  if (!opt_.remote) return apperr::Error::New(apperr::kInternal, apperr::kInternalMessage);
  return opt_.remote(ctx, sessionId);
}

apperr::Result<std::string> Queue::Enqueue(const base::Context& ctx, const Request& request) {
  if (request.direction != kUpload && request.direction != kDownload)
    return apperr::Error::New(apperr::kInvalidArgument, "We couldn't start the transfer. Try again.");
  if (request.paths.empty())
    return apperr::Error::New(apperr::kInvalidArgument,
                              "Select at least one file or folder to transfer.");
  bool upload = request.direction == kUpload;
  auto src = fsFor(ctx, request.sessionId, !upload);
  if (!src.ok()) return std::move(src).error();
  auto dst = fsFor(ctx, request.sessionId, upload);
  if (!dst.ok()) return std::move(dst).error();

  std::string batchId = base::NewID();
  auto dirs = std::make_shared<BatchDirs>();
  auto planned = opt_.engine->Expand(ctx, **src, **dst, request);
  if (!planned.ok()) return std::move(planned).error();
  if (planned->empty())
    return apperr::Error::New(apperr::kInvalidArgument,
                              "Those folders are empty, so there's nothing to transfer.");

  base::MutexLock lk(mu_);
  if (closed_)
    return apperr::Error::New(apperr::kCanceled, "Shellwick is closing, so the transfer didn't start.");
  std::vector<EntryPtr> added;
  added.reserve(planned->size());
  for (auto& p : *planned) {
    auto e = std::make_shared<Entry>();
    e->pub.id = base::NewID();
    e->pub.batchId = batchId;
    e->pub.sessionId = request.sessionId;
    e->pub.direction = request.direction;
    e->pub.name = std::move(p.name);
    e->pub.src = std::move(p.src);
    e->pub.dst = std::move(p.dst);
    e->pub.srcDir = request.srcDir;
    e->pub.dstDir = request.dstDir;
    e->pub.size = p.size;
    e->inPlace = request.inPlace;
    e->dirs = dirs;
    e->seq = nextSeq_++;
    e->target = TargetKey(e->pub.sessionId, e->pub.direction, e->pub.dst);
    byTarget_[e->target].insert(e.get());
    items_.push_back(e);
    setStateLocked(e, kQueued);
    added.push_back(e);
  }
  emitLocked(added);
  scheduleLocked();
  return batchId;
}

void Queue::schedule() {
  base::MutexLock lk(mu_);
  scheduleLocked();
}

void Queue::scheduleLocked() {
  if (closed_) return;

  // Leftovers first: a destination being cleaned up is held like a running
  // item's, so nothing starts writing there until the removal is over.
  for (auto it = discards_.begin(); it != discards_.end();) {
    auto e = *it;
    std::string key = e->target;
    if (targets_.count(key)) {
      ++it;
      continue;
    }
    it = discards_.erase(it);
    e->discardPending = false;
    targets_[key]++;
    bool remote = e->pub.direction == kUpload;
    bool started = goLocked([this, e, key, remote] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDiscardLimit);
      auto dst = fsFor(ctx, e->pub.sessionId, remote);
      if (dst.ok()) DiscardPartial(ctx, **dst, *e->files);
      cancel();
      base::MutexLock lk(mu_);
      if (--targets_[key] == 0) targets_.erase(key);
      scheduleLocked();
    });
    if (!started && --targets_[key] == 0) targets_.erase(key);
  }

  // A request of 10,000 files puts that many items in live_, and this runs
  // after every run: the walk ends as soon as every session with items in
  // live_ is at its limit instead of passing over the rest one by one.
  std::vector<EntryPtr> started;
  std::set<std::string> full;
  for (auto it = live_.begin(); it != live_.end();) {
    EntryPtr e = it->second;
    ++it;  // starting may take e out of live_
    if (full.size() == liveSessions_.size()) break;
    const std::string& session = e->pub.sessionId;
    if (full.count(session)) continue;
    auto r = running_.find(session);
    if (r != running_.end() && r->second >= limit_) {
      full.insert(session);
      continue;
    }
    if (e->pub.state != kQueued || targets_.count(e->target)) continue;
    startLocked(e);
    started.push_back(e);
  }
  if (!active_.empty() && !ticking_) {
    ticking_ = tasks_.Go([this](const base::Context& ctx) { tick(ctx); });
  }
  if (!started.empty()) emitLocked(started);
}

// An upload's partial file sits at a fixed name beside its destination, so
// an item that starts writing a destination takes that file over: the other
// items of the destination no longer own it, must not remove it and must not
// resume from it. (A download's partial file lives in its own item's private
// folder and is never shared.)
static void takeOverPartial(const std::vector<std::shared_ptr<ItemFiles>>& others) {
  for (auto& f : others) {
    base::MutexLock lk(f->mu);
    if (f->staging || f->partial.empty()) continue;
    f->partial.clear();
    f->partialOf.reset();
    f->written = 0;
  }
}

void Queue::startLocked(const EntryPtr& e) {
  e->key = e->target;
  running_[e->pub.sessionId]++;
  active_.insert(e);
  targets_[e->key]++;
  takeOverLocked(e);

  // Plain variables, not a structured binding: clang 14 cannot capture those.
  auto runCtx = base::WithCancel(tasks_.context());
  base::Context ctx = runCtx.first;
  base::CancelFunc cancel = runCtx.second;
  e->cancel = cancel;
  e->stop = Stop::kNone;
  e->stopErr.reset();
  setStateLocked(e, kRunning);
  e->pub.error.reset();
  if (!e->pub.startedAt) e->pub.startedAt = std::chrono::system_clock::now();
  auto now = base::Clock::now();
  e->runStart = now;
  e->gauge.Reset(now, e->bytes->load());

  Job job;
  job.itemId = e->pub.id;
  job.batchId = e->pub.batchId;
  job.sessionId = e->pub.sessionId;
  job.direction = e->pub.direction;
  job.inPlace = e->inPlace;
  job.src = e->pub.src;
  job.dst = e->pub.dst;
  job.dirs = e->dirs;
  job.files = e->files;
  job.bytes = e->bytes;
  job.setSize = [this, e](int64_t size) {
    base::MutexLock lk(mu_);
    e->pub.size = size;
  };
  job.ask = [this, e](const base::Context& c, const Conflict& conflict) { return ask(c, e, conflict); };
  job.rename = [this, e](const std::string& newDst) { return rename(e, newDst); };
  job.cancelBatch = [this, batch = e->pub.batchId] { (void)Cancel(batch); };
  if (!goLocked([this, e, ctx, job = std::move(job)]() mutable { run(e, ctx, std::move(job)); })) {
    // Only a closing queue refuses; Close treats the item as paused.
    cancel();
    e->cancel = nullptr;
    running_[e->pub.sessionId]--;
    active_.erase(e);
    if (--targets_[e->key] == 0) targets_.erase(e->key);
    e->key.clear();
    setStateLocked(e, kPaused);
  }
}

void Queue::run(EntryPtr e, base::Context ctx, Job job) {
  bool upload = job.direction == kUpload;
  apperr::Result<Outcome> res = apperr::Error::Canceled();
  auto src = fsFor(ctx, job.sessionId, !upload);
  auto dst = fsFor(ctx, job.sessionId, upload);
  if (!src.ok()) {
    res = std::move(src).error();
  } else if (!dst.ok()) {
    res = std::move(dst).error();
  } else {
    job.srcFS = *src;
    job.dstFS = *dst;
    res = opt_.engine->Copy(ctx, job);
  }
  std::string wrote;
  if (job.files) {
    base::MutexLock flk(job.files->mu);
    wrote = job.files->wrote;
  }

  base::MutexLock lk(mu_);
  e->pub.wrote = wrote;
  std::string state;
  std::optional<apperr::Error> err;
  if (res.ok()) {
    state = *res == Outcome::kDone ? kDone : *res == Outcome::kSkipped ? kSkipped : kCanceled;
  } else if (ctx.Done() && e->stop == Stop::kPause) {
    state = kPaused;
  } else if (ctx.Done() && e->stop == Stop::kCancel) {
    state = kCanceled;
  } else {
    state = kFailed;
    err = ctx.Done() && e->stopErr ? *e->stopErr : apperr::From(res.error());
    err->AsRetryable();
  }
  if (--running_[e->pub.sessionId] <= 0) running_.erase(e->pub.sessionId);
  active_.erase(e);
  if (e->runStart) {
    e->pub.elapsedMs += std::chrono::duration_cast<std::chrono::milliseconds>(
                            base::Clock::now() - *e->runStart)
                            .count();
  }
  e->runStart.reset();
  e->pub.waiting = false;
  setStateLocked(e, state);
  e->pub.error = err;
  if (state != kPaused && state != kFailed) e->pub.finishedAt = std::chrono::system_clock::now();
  auto cancel = std::move(e->cancel);
  e->cancel = nullptr;
  e->stop = Stop::kNone;
  e->stopErr.reset();
  lk.Unlock();

  if (cancel) cancel();
  // After a failure a retry checks the batch's folders again. Not under the
  // queue's lock: the engine holds the batch's lock while it makes folders.
  if (state == kFailed) e->dirs->Clear();
  // Every end but failed and paused removes what the item left behind. The
  // item still holds its destination here, so nobody else writes there.
  if (state != kPaused && state != kFailed && !e->inPlace && job.dstFS && HasPartial(*e->files)) {
    auto [dctx, dcancel] = base::WithTimeout(base::Context::Background(), kDiscardLimit);
    DiscardPartial(dctx, *job.dstFS, *e->files);
    dcancel();
  }

  lk.Lock();
  emitLocked({e});
  if (!e->key.empty() && --targets_[e->key] == 0) targets_.erase(e->key);
  e->key.clear();
  // This worker is free once this returns, so the next item runs here
  // rather than waking another thread for it.
  nextRunHere = this;
  scheduleLocked();
  nextRunHere = nullptr;
}

bool Queue::goLocked(std::function<void()> fn) {
  if (nextRunHere == this) {
    // Taken by the calling worker as soon as its run returns.
    nextRunHere = nullptr;
    work_.push_back(std::move(fn));
    return true;
  }
  if (idle_ > static_cast<int>(work_.size())) {
    work_.push_back(std::move(fn));
    workCv_.notify_one();
    return true;
  }
  return tasks_.Go([this, fn = std::move(fn)](const base::Context&) { worker(fn); });
}

void Queue::worker(const std::function<void()>& first) {
  first();
  base::MutexLock lk(mu_);
  for (;;) {
    ++idle_;
    auto until = base::Clock::now() + kWorkerIdle;
    while (work_.empty() && !closed_) {
      if (workCv_.wait_until(lk.Native(), until) == std::cv_status::timeout) break;
    }
    --idle_;
    // Work handed over before Close still runs: its item counts as running.
    if (work_.empty()) return;
    auto fn = std::move(work_.front());
    work_.pop_front();
    lk.Unlock();
    fn();
    lk.Lock();
  }
}

void Queue::tick(const base::Context& ctx) {
  while (!ctx.WaitFor(opt_.tick)) {
    std::vector<Progress> out;
    {
      base::MutexLock lk(mu_);
      if (closed_ || active_.empty()) {
        ticking_ = false;
        return;
      }
      auto now = base::Clock::now();
      for (auto& e : active_) {
        Progress p;
        p.id = e->pub.id;
        p.bytes = e->bytes->load();
        p.total = e->pub.size;
        p.rate = e->gauge.Reading(now, p.bytes);
        int64_t left = p.total - p.bytes;
        if (left > 0 && p.rate > 0) {
          double ms = static_cast<double>(left) / p.rate * 1000;
          p.etaMs = ms >= static_cast<double>(std::numeric_limits<int64_t>::max())
                        ? std::numeric_limits<int64_t>::max()
                        : static_cast<int64_t>(ms);
        }
        out.push_back(std::move(p));
      }
    }
    if (opt_.events) opt_.events->TransferProgress(out);
  }
  base::MutexLock lk(mu_);
  ticking_ = false;
}

void Queue::stopLocked(const EntryPtr& e, Stop stop, std::optional<apperr::Error> err) {
  // The first reason wins: it is what the run sees when it returns.
  if (e->stop == Stop::kNone) {
    e->stop = stop;
    e->stopErr = std::move(err);
  }
}

void Queue::discardLocked(const EntryPtr& e) {
  if (e->inPlace || e->discardPending || !hasLeftovers(*e->files)) return;
  e->discardPending = true;
  discards_.push_back(e);
}

void Queue::pauseLocked(const EntryPtr& e, std::vector<EntryPtr>& changed,
                        std::vector<base::CancelFunc>& cancels) {
  if (e->pub.state == kQueued) {
    setStateLocked(e, kPaused);
    changed.push_back(e);
  } else if (e->pub.state == kRunning) {
    stopLocked(e, Stop::kPause);
    cancels.push_back(e->cancel);
  }
}

void Queue::setStateLocked(const EntryPtr& e, const std::string& state) {
  auto live = [](const std::string& s) { return s == kQueued || s == kRunning; };
  bool was = live(e->pub.state), now = live(state);
  e->pub.state = state;
  if (was == now) return;
  // Back in live_ at its sequence number, so it keeps its first turn.
  if (now) {
    live_[e->seq] = e;
    liveSessions_[e->pub.sessionId]++;
  } else {
    live_.erase(e->seq);
    if (--liveSessions_[e->pub.sessionId] <= 0) liveSessions_.erase(e->pub.sessionId);
  }
}

void Queue::takeOverLocked(const EntryPtr& e) {
  std::vector<std::shared_ptr<ItemFiles>> others;
  for (Entry* o : byTarget_[e->target])
    if (o != e.get()) others.push_back(o->files);
  takeOverPartial(others);
}

Item Queue::publicLocked(const Entry& e) const {
  Item out = e.pub;
  out.bytes = e.bytes->load();
  if (e.runStart) {
    out.elapsedMs += std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() -
                                                                           *e.runStart)
                         .count();
  }
  return out;
}

void Queue::emitLocked(const std::vector<EntryPtr>& changed) {
  if (!opt_.events || changed.empty()) return;
  std::vector<Item> out;
  out.reserve(changed.size());
  for (auto& e : changed) out.push_back(publicLocked(*e));
  opt_.events->TransferState(out);
}

std::vector<Queue::EntryPtr> Queue::matchLocked(const std::string& id) {
  std::vector<EntryPtr> out;
  for (auto& e : items_)
    if (e->pub.id == id || e->pub.batchId == id) out.push_back(e);
  return out;
}

// Runs the cancel functions collected under the lock once it is released:
// a context's stop callbacks close streams and must not run under it.
static void cancelAll(std::vector<base::CancelFunc>& cancels) {
  for (auto& c : cancels)
    if (c) c();
}

apperr::Status Queue::Pause(const std::string& id) {
  std::vector<base::CancelFunc> cancels;
  {
    base::MutexLock lk(mu_);
    auto match = matchLocked(id);
    if (match.empty()) return apperr::Error::New(apperr::kNotFound, kNoLongerAvailable);
    std::vector<EntryPtr> changed;
    for (auto& e : match) {
      pauseLocked(e, changed, cancels);
    }
    emitLocked(changed);
  }
  cancelAll(cancels);
  schedule();
  return {};
}

apperr::Status Queue::Resume(const std::string& id) {
  base::MutexLock lk(mu_);
  auto match = matchLocked(id);
  if (match.empty()) return apperr::Error::New(apperr::kNotFound, kNoLongerAvailable);
  std::vector<EntryPtr> changed;
  for (auto& e : match) {
    if (e->pub.state != kPaused) continue;
    setStateLocked(e, kQueued);
    changed.push_back(e);
  }
  emitLocked(changed);
  scheduleLocked();
  return {};
}

apperr::Status Queue::Cancel(const std::string& id) {
  std::vector<base::CancelFunc> cancels;
  {
    base::MutexLock lk(mu_);
    auto match = matchLocked(id);
    if (match.empty()) return apperr::Error::New(apperr::kNotFound, kNoLongerAvailable);
    std::vector<EntryPtr> changed;
    for (auto& e : match) {
      // A failed item named by its own id is cancelled too: that is how its
      // partial file goes, since clearing finished items keeps failed ones
      // for a retry. Stopping a whole batch leaves its failed items be.
      const bool failedItem = e->pub.state == kFailed && e->pub.id == id;
      if (e->pub.state == kQueued || e->pub.state == kPaused || failedItem) {
        setStateLocked(e, kCanceled);
        e->pub.finishedAt = std::chrono::system_clock::now();
        discardLocked(e);
        changed.push_back(e);
      } else if (e->pub.state == kRunning) {
        stopLocked(e, Stop::kCancel);
        cancels.push_back(e->cancel);
      }
    }
    emitLocked(changed);
    scheduleLocked();
  }
  cancelAll(cancels);
  return {};
}

apperr::Status Queue::Retry(const std::string& id) {
  base::MutexLock lk(mu_);
  auto match = matchLocked(id);
  if (match.empty()) return apperr::Error::New(apperr::kNotFound, kNoLongerAvailable);
  std::vector<EntryPtr> changed;
  for (auto& e : match) {
    if (e->pub.state != kFailed && e->pub.state != kCanceled) continue;
    setStateLocked(e, kQueued);
    e->pub.error.reset();
    e->pub.finishedAt.reset();
    {
      base::MutexLock flk(e->files->mu);
      e->files->action.clear();
    }
    changed.push_back(e);
  }
  emitLocked(changed);
  scheduleLocked();
  return {};
}

void Queue::PauseAll(const std::string& sessionId) {
  std::vector<base::CancelFunc> cancels;
  base::MutexLock lk(mu_);
  std::vector<EntryPtr> changed;
  for (auto& [seq, e] : live_) {
    if (!sessionId.empty() && e->pub.sessionId != sessionId) continue;
    pauseLocked(e, changed, cancels);
  }
  emitLocked(changed);
  lk.Unlock();
  cancelAll(cancels);
}

void Queue::ResumeAll(const std::string& sessionId) {
  base::MutexLock lk(mu_);
  std::vector<EntryPtr> changed;
  for (auto& e : items_) {
    if (!sessionId.empty() && e->pub.sessionId != sessionId) continue;
    if (e->pub.state != kPaused) continue;
    setStateLocked(e, kQueued);
    changed.push_back(e);
  }
  emitLocked(changed);
  scheduleLocked();
}

void Queue::ClearFinished(const std::string& sessionId) {
  base::MutexLock lk(mu_);
  std::vector<std::string> removed;
  std::set<std::string> batches;
  for (auto it = items_.begin(); it != items_.end();) {
    auto& e = *it;
    // A failed item stays: it can still be retried from its partial file.
    if ((sessionId.empty() || e->pub.sessionId == sessionId) && finished(e->pub.state) &&
        e->pub.state != kFailed) {
      removed.push_back(e->pub.id);
      auto t = byTarget_.find(e->target);
      t->second.erase(e.get());
      if (t->second.empty()) byTarget_.erase(t);
      it = items_.erase(it);
    } else {
      batches.insert(e->pub.batchId);
      ++it;
    }
  }
  for (auto it = always_.begin(); it != always_.end();)
    it = batches.count(it->first) ? std::next(it) : always_.erase(it);
  if (!removed.empty() && opt_.events) opt_.events->TransferRemoved(removed);
  scheduleLocked();
}

void Queue::SetConcurrency(int n) {
  base::MutexLock lk(mu_);
  limit_ = ClampConcurrency(n);
  scheduleLocked();
}

std::vector<Item> Queue::Snapshot() {
  base::MutexLock lk(mu_);
  std::vector<Item> out;
  out.reserve(items_.size());
  for (auto& e : items_) out.push_back(publicLocked(*e));
  return out;
}

void Queue::SessionClosed(const std::string& sessionId) {
  std::vector<base::CancelFunc> cancels;
  base::MutexLock lk(mu_);
  std::vector<EntryPtr> changed;
  for (auto& [seq, e] : live_) {
    if (e->pub.sessionId != sessionId) continue;
    if (e->pub.state == kQueued) {
      setStateLocked(e, kPaused);
      changed.push_back(e);
    } else if (e->pub.state == kRunning) {
      stopLocked(e, Stop::kError,
                 apperr::Error::New(apperr::kSessionClosed,
                                    "The connection closed. Reconnect and retry the transfer.",
                                    true));
      cancels.push_back(e->cancel);
    }
  }
  emitLocked(changed);
  lk.Unlock();
  cancelAll(cancels);
}

void Queue::Close() {
  std::vector<base::CancelFunc> cancels;
  {
    base::MutexLock lk(mu_);
    closed_ = true;
    for (auto& e : active_) {
      stopLocked(e, Stop::kPause);
      cancels.push_back(e->cancel);
    }
  }
  workCv_.notify_all();
  cancelAll(cancels);
  tasks_.Close();
}

apperr::Result<Decision> Queue::ask(const base::Context& ctx, const EntryPtr& e,
                                    const Conflict& c) {
  // One question at a time across the whole queue.
  {
    auto wake = ctx.OnDone([this] {
      { base::MutexLock lk(askMu_); }
      askCv_.notify_all();
    });
    base::MutexLock lk(askMu_);
    while (asking_ && !ctx.Done()) askCv_.wait(lk.Native());
    if (ctx.Done()) return *ctx.Err();
    asking_ = true;
  }
  struct Slot {
    Queue* q;
    ~Slot() {
      {
        base::MutexLock lk(q->askMu_);
        q->asking_ = false;
      }
      q->askCv_.notify_all();
    }
  } slot{this};

  base::MutexLock lk(mu_);
  auto it = always_.find(e->pub.batchId);
  if (it != always_.end() && (it->second != kResume || c.target.size < c.source.size))
    return Decision{it->second, "", false};
  if (!opt_.asker)
    return apperr::Error::New(apperr::kInternal,
                              "A file already exists at the destination, but we could not ask "
                              "you how to handle it. Please retry the transfer.");
  e->pub.waiting = true;
  emitLocked({e});
  lk.Unlock();
  auto answer = opt_.asker(ctx, c);
  lk.Lock();
  e->pub.waiting = false;
  if (answer.ok() && answer->always &&
      (answer->action == kOverwrite || answer->action == kResume || answer->action == kSkip ||
       answer->action == kCancel))
    always_[e->pub.batchId] = answer->action;
  emitLocked({e});
  return answer;
}

bool Queue::rename(const EntryPtr& e, const std::string& newDst) {
  base::MutexLock lk(mu_);
  std::string newKey = TargetKey(e->pub.sessionId, e->pub.direction, newDst);
  bool held = !e->key.empty();
  if (held && newKey != e->key && targets_.count(newKey)) return false;
  if (held) {
    if (--targets_[e->key] == 0) targets_.erase(e->key);
    targets_[newKey]++;
    e->key = newKey;
  }
  auto t = byTarget_.find(e->target);
  t->second.erase(e.get());
  if (t->second.empty()) byTarget_.erase(t);
  e->target = newKey;
  byTarget_[newKey].insert(e.get());
  if (held) takeOverLocked(e);
  e->pub.dst = newDst;
  e->pub.name = fs::Base(newDst);
  emitLocked({e});
  return true;
}

}  // namespace transfer
