// The transfer queue: every copy between this computer and a server. A
// request becomes a batch of one item per file; items run in the order they
// were queued, at most a few per session at a time, never two writers of one
// destination at once; the user pauses, resumes, cancels and retries single
// items or whole batches. The queue lives in memory only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/worker_pool.h"
#include "fs/fs.h"
#include "transfer/gauge.h"
#include "transfer/job.h"
#include "transfer/types.h"

namespace transfer {

// The session's transfer file system (the remote side of every item).
using RemoteResolver = std::function<apperr::Result<std::shared_ptr<fs::FS>>(
    const base::Context& ctx, const std::string& sessionId)>;

struct Options {
  std::shared_ptr<fs::FS> local;
  RemoteResolver remote;
  Events* events = nullptr;  // must outlive the queue
  Asker asker;               // none: a conflict fails the item
  std::shared_ptr<Engine> engine;
  int concurrency = 4;
  std::chrono::milliseconds tick{100};  // progress interval
};

// The one destination an item writes: a download's local path alone (two
// sessions downloading into one file still collide), an upload's path on
// its session's server.
std::string TargetKey(const std::string& sessionId, const std::string& direction,
                       const std::string& dst);

// The per-session limit SetConcurrency keeps: 1 to 16.
int ClampConcurrency(int n);

enum class State : uint8_t;  // state.h
enum class Op : uint8_t;

// Thread-safe. Events are sent with the queue's lock held (see Events).
class Queue {
 public:
  explicit Queue(Options options);
  ~Queue();  // Close

  // Expands the request and queues its items; returns the batch id. ctx
  // limits the expansion. Nothing is queued when it fails.
  apperr::Result<std::string> Enqueue(const base::Context& ctx, const Request& request);

  // Each takes an item id or a batch id; not_found when nothing matches.
  apperr::Status Pause(const std::string& id);
  apperr::Status Resume(const std::string& id);
  apperr::Status Cancel(const std::string& id);
  apperr::Status Retry(const std::string& id);

  // For one session, or all when sessionId is empty.
  void PauseAll(const std::string& sessionId);
  void ResumeAll(const std::string& sessionId);
  void ClearFinished(const std::string& sessionId);

  void SetConcurrency(int n);
  // Every item in queue order.
  std::vector<Item> Snapshot();

  // The session failed or was disconnected: its queued items pause, its
  // running ones fail with session_closed.
  void SessionClosed(const std::string& sessionId);
  // Program exit: running items stop and stay "paused" with their partial
  // files; waits for every task. Nothing starts afterwards.
  void Close();

 private:
  struct Entry;
  using EntryPtr = std::shared_ptr<Entry>;
  // What an operation left to do once the lock is released.
  struct Applied {
    std::vector<EntryPtr> changed;          // items whose state changed, to report
    std::vector<base::CancelFunc> cancels;  // runs to stop; a run's stop callbacks close streams
  };

  // Starts what may start now.
  void schedule();
  void scheduleLocked() REQUIRES(mu_);
  void startLocked(const EntryPtr& e) REQUIRES(mu_);
  void run(EntryPtr e, base::Context ctx, Job job);
  void tick();
  // Runs fn on the pool; false once closing. At the end of a run, the first
  // fn is kept for the calling thread to run next instead.
  bool goLocked(std::function<void()> fn) REQUIRES(mu_);

  // Does to e what the transition table says for op; cause is the error a
  // run stopped to fail ends with.
  void applyLocked(const EntryPtr& e, Op op, Applied& out,
                   const std::optional<apperr::Error>& cause = {}) REQUIRES(mu_);
  // Pause, Resume, Cancel and Retry of an item or batch id.
  apperr::Status applyTo(const std::string& id, Op op);
  // Marks an item's partial file for removal once no other item holds its
  // destination.
  void discardLocked(const EntryPtr& e) REQUIRES(mu_);
  // Sets the state and keeps live_ (queued and running items) in step.
  void setStateLocked(const EntryPtr& e, State state) REQUIRES(mu_);
  // The item starts writing its destination: other items of it lose their
  // claim on a shared partial file.
  void takeOverLocked(const EntryPtr& e) REQUIRES(mu_);
  void emitLocked(const std::vector<EntryPtr>& changed) REQUIRES(mu_);
  Item publicLocked(const Entry& e) const REQUIRES(mu_);
  std::vector<EntryPtr> matchLocked(const std::string& id) REQUIRES(mu_);
  apperr::Result<std::shared_ptr<fs::FS>> fsFor(const base::Context& ctx,
                                                const std::string& sessionId, bool remote);

  // Job callbacks.
  apperr::Result<Decision> ask(const base::Context& ctx, const EntryPtr& e, const Conflict& c);
  bool rename(const EntryPtr& e, const std::string& newDst);

  const Options opt_;
  base::Mutex mu_;
  std::vector<EntryPtr> items_ GUARDED_BY(mu_);
  std::map<uint64_t, EntryPtr> live_ GUARDED_BY(mu_);  // queued or running, by sequence
  std::map<std::string, int> liveSessions_ GUARDED_BY(mu_);  // live_ items per session
  std::set<EntryPtr> active_ GUARDED_BY(mu_);
  // Every item (in items_) by its destination's TargetKey.
  std::map<std::string, std::set<Entry*>> byTarget_ GUARDED_BY(mu_);
  std::map<std::string, int> targets_ GUARDED_BY(mu_);  // holders per target key
  std::map<std::string, int> running_ GUARDED_BY(mu_);  // running items per session
  std::map<std::string, std::string> always_ GUARDED_BY(mu_);  // batch → "for all" answer
  std::vector<EntryPtr> discards_ GUARDED_BY(mu_);  // leftovers waiting for their key
  uint64_t nextSeq_ GUARDED_BY(mu_) = 0;
  int limit_ GUARDED_BY(mu_);
  bool ticking_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;

  // The ask slot: one conflict question open at a time across the queue.
  base::Mutex askMu_;
  std::condition_variable askCv_;
  bool asking_ GUARDED_BY(askMu_) = false;

  // Ends at Close: the parent of every run's context, and the ticker's.
  base::Context closing_;
  base::CancelFunc close_;
  // Runs, removals of leftovers and the ticker; Close waits for all of them.
  base::WorkerPool pool_;
};

}  // namespace transfer
