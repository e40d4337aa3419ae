// The queue's runs: scheduling, one run per started item on the pool, the
// progress ticker, and the callbacks a run's copy makes into the queue.
#include <limits>
#include <utility>

#include "fs/path.h"
#include "transfer/queue.h"
#include "transfer/queue_entry.h"

namespace transfer {

namespace {

// How long removing an item's leftovers may take; the removal runs with no
// caller waiting, so a dead server must not hold the destination forever.
constexpr auto kDiscardLimit = std::chrono::seconds(30);

// This thread's hand-off slot. A run sets queue while it schedules at its
// end: the first job that scheduling starts is left in next, and this thread
// runs it as soon as the run returns instead of waking another thread.
struct HandOff {
  const Queue* queue = nullptr;
  std::function<void()> next;
};
thread_local HandOff handOff;

// An upload's partial file sits at a fixed name beside its destination, so
// an item that starts writing a destination takes that file over: the other
// items of the destination no longer own it, must not remove it and must not
// resume from it. (A download's partial file lives in its own item's private
// folder and is never shared.)
void takeOverPartial(const std::vector<std::shared_ptr<ItemFiles>>& others) {
  for (auto& f : others) {
    base::MutexLock lk(f->mu);
    if (f->staging || f->partial.empty()) continue;
    f->partial.clear();
    f->partialOf.reset();
    f->written = 0;
  }
}

}  // namespace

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
    if (e->state != State::kQueued || targets_.count(e->target)) continue;
    startLocked(e);
    started.push_back(e);
  }
  // The ticker goes straight to the pool: it runs until nothing is active,
  // so it must not take a run's hand-off slot.
  if (!active_.empty() && !ticking_) ticking_ = pool_.Submit([this] { tick(); });
  if (!started.empty()) emitLocked(started);
}

void Queue::startLocked(const EntryPtr& e) {
  e->key = e->target;
  running_[e->pub.sessionId]++;
  active_.insert(e);
  targets_[e->key]++;
  takeOverLocked(e);

  // Plain variables, not a structured binding: clang 14 cannot capture those.
  auto runCtx = base::WithCancel(closing_);
  base::Context ctx = runCtx.first;
  base::CancelFunc cancel = runCtx.second;
  e->cancel = cancel;
  e->stoppedAs.reset();
  e->stopErr.reset();
  setStateLocked(e, State::kRunning);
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
    setStateLocked(e, State::kPaused);
  }
}

bool Queue::goLocked(std::function<void()> fn) {
  if (handOff.queue == this) {
    handOff.queue = nullptr;  // one job per run's end
    handOff.next = std::move(fn);
    return true;
  }
  return pool_.Submit([fn = std::move(fn)] {
    fn();
    // What this thread's runs handed to it runs here, one after another.
    while (handOff.next) {
      auto next = std::move(handOff.next);
      handOff.next = nullptr;
      next();
    }
  });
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
  const bool stopped = ctx.Done();
  const State state = RunEnd(res.ok() ? std::optional<Outcome>(*res) : std::nullopt,
                             stopped ? e->stoppedAs : std::nullopt);
  std::optional<apperr::Error> err;
  if (state == State::kFailed) {
    err = stopped && e->stopErr ? *e->stopErr : apperr::From(res.error());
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
  if (Over(state)) e->pub.finishedAt = std::chrono::system_clock::now();
  auto cancel = std::move(e->cancel);
  e->cancel = nullptr;
  e->stoppedAs.reset();
  e->stopErr.reset();
  lk.Unlock();

  if (cancel) cancel();
  // After a failure a retry checks the batch's folders again. Not under the
  // queue's lock: the engine holds the batch's lock while it makes folders.
  if (state == State::kFailed) e->dirs->Clear();
  // An item that is over removes what it left behind. It still holds its
  // destination here, so nobody else writes there.
  if (Over(state) && !e->inPlace && job.dstFS && HasPartial(*e->files)) {
    auto [dctx, dcancel] = base::WithTimeout(base::Context::Background(), kDiscardLimit);
    DiscardPartial(dctx, *job.dstFS, *e->files);
    dcancel();
  }

  lk.Lock();
  emitLocked({e});
  if (!e->key.empty() && --targets_[e->key] == 0) targets_.erase(e->key);
  e->key.clear();
  // This thread is free once this returns, so the next item runs here
  // rather than waking another thread for it.
  handOff.queue = this;
  scheduleLocked();
  handOff.queue = nullptr;
}

void Queue::tick() {
  while (!closing_.WaitFor(opt_.tick)) {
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

void Queue::takeOverLocked(const EntryPtr& e) {
  std::vector<std::shared_ptr<ItemFiles>> others;
  for (Entry* o : byTarget_[e->target])
    if (o != e.get()) others.push_back(o->files);
  takeOverPartial(others);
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
