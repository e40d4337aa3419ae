#include "transfer/queue.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "base/ids.h"
#include "transfer/queue_entry.h"

namespace transfer {

namespace {

constexpr const char* kNoLongerAvailable =
    "This transfer is no longer available. Start a new transfer if you still need to copy the "
    "files.";
// How long a pool thread waits for the next job before it ends: a thread that
// stays a moment takes the next run without the cost of a new thread (its
// clone and its new stack's page faults), which a request of thousands of
// small files would otherwise pay per file.
constexpr auto kWorkerIdle = std::chrono::seconds(2);

bool hasLeftovers(ItemFiles& files) {
  base::MutexLock lk(files.mu);
  return files.staging.has_value() || !files.partial.empty();
}

// Runs the cancel functions collected under the lock once it is released:
// a context's stop callbacks close streams and must not run under it.
void cancelAll(std::vector<base::CancelFunc>& cancels) {
  for (auto& c : cancels)
    if (c) c();
}

}  // namespace

std::string TargetKey(const std::string& sessionId, const std::string& direction,
                      const std::string& dst) {
  if (direction == kDownload) return "local\n" + dst;
  return "remote\n" + sessionId + "\n" + dst;
}

int ClampConcurrency(int n) { return std::clamp(n, 1, 16); }

// The pool has no thread limit: a run may wait minutes for the answer to a
// conflict question, and no run may wait for a thread behind it.
Queue::Queue(Options options)
    : opt_(std::move(options)),
      limit_(ClampConcurrency(opt_.concurrency)),
      pool_(std::numeric_limits<std::size_t>::max(), kWorkerIdle) {
  std::tie(closing_, close_) = base::WithCancel(base::Context::Background());
}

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
  dirs->root = request.dstDir;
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
    setStateLocked(e, State::kQueued);
    added.push_back(e);
  }
  emitLocked(added);
  scheduleLocked();
  return batchId;
}

void Queue::discardLocked(const EntryPtr& e) {
  if (e->inPlace || e->discardPending || !hasLeftovers(*e->files)) return;
  e->discardPending = true;
  discards_.push_back(e);
}

void Queue::setStateLocked(const EntryPtr& e, State state) {
  e->state = state;
  // Membership, not the old state, says whether it is in live_: a new item
  // is in no state yet.
  auto it = live_.find(e->seq);
  bool was = it != live_.end(), now = Live(state);
  if (was == now) return;
  // Back in live_ at its sequence number, so it keeps its first turn.
  if (now) {
    live_.emplace(e->seq, e);
    liveSessions_[e->pub.sessionId]++;
  } else {
    live_.erase(it);
    if (--liveSessions_[e->pub.sessionId] <= 0) liveSessions_.erase(e->pub.sessionId);
  }
}

Item Queue::publicLocked(const Entry& e) const {
  Item out = e.pub;
  out.state = Wire(e.state);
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

void Queue::applyLocked(const EntryPtr& e, Op op, Applied& out,
                        const std::optional<apperr::Error>& cause) {
  const Transition t = Next(e->state, op);
  switch (t.then) {
    case Then::kNothing:
      return;
    case Then::kStopRun:
      // The first stop wins: it is what the run sees when it returns.
      if (!e->stoppedAs) {
        e->stoppedAs = t.to;
        e->stopErr = cause;
      }
      out.cancels.push_back(e->cancel);
      return;
    case Then::kMove:
      setStateLocked(e, t.to);
      break;
    case Then::kFinish:
      setStateLocked(e, t.to);
      e->pub.finishedAt = std::chrono::system_clock::now();
      discardLocked(e);
      break;
    case Then::kRequeue: {
      setStateLocked(e, t.to);
      e->pub.error.reset();
      e->pub.finishedAt.reset();
      base::MutexLock flk(e->files->mu);
      e->files->action.clear();
      break;
    }
  }
  out.changed.push_back(e);
}

apperr::Status Queue::applyTo(const std::string& id, Op op) {
  Applied out;
  {
    base::MutexLock lk(mu_);
    auto match = matchLocked(id);
    if (match.empty()) return apperr::Error::New(apperr::kNotFound, kNoLongerAvailable);
    for (auto& e : match) {
      Op itemOp = op == Op::kCancel && e->pub.id == id ? Op::kCancelItem : op;
      applyLocked(e, itemOp, out);
    }
    emitLocked(out.changed);
    scheduleLocked();
  }
  cancelAll(out.cancels);
  return {};
}

apperr::Status Queue::Pause(const std::string& id) { return applyTo(id, Op::kPause); }
apperr::Status Queue::Resume(const std::string& id) { return applyTo(id, Op::kResume); }
apperr::Status Queue::Cancel(const std::string& id) { return applyTo(id, Op::kCancel); }
apperr::Status Queue::Retry(const std::string& id) { return applyTo(id, Op::kRetry); }

void Queue::PauseAll(const std::string& sessionId) {
  Applied out;
  {
    base::MutexLock lk(mu_);
    // A copy: pausing takes items out of live_.
    std::vector<EntryPtr> live;
    for (auto& [seq, e] : live_)
      if (sessionId.empty() || e->pub.sessionId == sessionId) live.push_back(e);
    for (auto& e : live) applyLocked(e, Op::kPause, out);
    emitLocked(out.changed);
  }
  cancelAll(out.cancels);
}

void Queue::ResumeAll(const std::string& sessionId) {
  base::MutexLock lk(mu_);
  Applied out;
  for (auto& e : items_)
    if (sessionId.empty() || e->pub.sessionId == sessionId) applyLocked(e, Op::kResume, out);
  emitLocked(out.changed);
  scheduleLocked();
}

void Queue::ClearFinished(const std::string& sessionId) {
  base::MutexLock lk(mu_);
  std::vector<std::string> removed;
  std::set<std::string> batches;
  for (auto it = items_.begin(); it != items_.end();) {
    auto& e = *it;
    if ((sessionId.empty() || e->pub.sessionId == sessionId) && Over(e->state)) {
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
  const apperr::Error closed = apperr::Error::New(
      apperr::kSessionClosed, "The connection closed. Reconnect and retry the transfer.", true);
  Applied out;
  {
    base::MutexLock lk(mu_);
    // A copy: pausing takes items out of live_.
    std::vector<EntryPtr> live;
    for (auto& [seq, e] : live_)
      if (e->pub.sessionId == sessionId) live.push_back(e);
    for (auto& e : live) applyLocked(e, Op::kSessionClosed, out, closed);
    emitLocked(out.changed);
  }
  cancelAll(out.cancels);
}

void Queue::Close() {
  Applied out;
  {
    base::MutexLock lk(mu_);
    closed_ = true;
    for (auto& e : active_) applyLocked(e, Op::kClose, out);
  }
  cancelAll(out.cancels);
  // Ends the ticker's wait; the pool runs what was handed to it (runs end
  // at once on their ended contexts) and waits for every thread.
  close_();
  pool_.Close();
}

}  // namespace transfer
