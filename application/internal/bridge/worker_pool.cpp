/*
 * Runs queued jobs in order of arrival on detached threads, started on demand up to a limit and
 * ended after an idle wait. Detached threads cannot be joined, so Close waits for their count to
 * reach zero.
 */
#include "bridge/worker_pool.h"

#include <thread>

namespace bridge {

WorkerPool::WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleTimeout)
    : max_(maxThreads < 1 ? 1 : maxThreads), idle_(idleTimeout) {}

WorkerPool::~WorkerPool() { Close(); }

bool WorkerPool::Submit(std::function<void()> job) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  jobs_.push_back(std::move(job));
  // The queue already includes the new job: one idle thread and two queued jobs start another
  // thread, unless the limit is reached.
  if (idleThreads_ >= jobs_.size() || threads_ >= max_) {
    cv_.notify_one();
    return true;
  }
  ++threads_;
  std::thread([this] { Worker(); }).detach();
  return true;
}

void WorkerPool::Worker() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (jobs_.empty()) {
      // Checked only on an empty queue, so jobs accepted before Close still run.
      if (closed_) break;
      ++idleThreads_;
      bool woke = cv_.wait_for(lk, idle_, [&] { return !jobs_.empty() || closed_; });
      --idleThreads_;
      if (!woke) break;  // idle too long
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job();
    job = nullptr;  // drop captures before taking the lock again
    lk.lock();
  }
  --threads_;
  doneCv_.notify_all();
}

// Must not be called from a job: its own thread is still counted, so the wait would never end.
void WorkerPool::Close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  cv_.notify_all();
  doneCv_.wait(lk, [&] { return threads_ == 0; });
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

}  // namespace bridge
