/*
 * Runs queued jobs on detached threads that are started on demand and end after idling too long.
 * Submit, the workers and Close share the queue and counters under one mutex, which is released
 * while a job runs. Close waits for the thread count to reach zero, as detached threads cannot be
 * joined.
 */
#include "base/worker_pool.h"

#include <thread>

namespace base {

WorkerPool::WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleTimeout)
    : max_(maxThreads < 1 ? 1 : maxThreads), idle_(idleTimeout) {}

WorkerPool::~WorkerPool() { Close(); }

bool WorkerPool::Submit(std::function<void()> job) {
  base::MutexLock lk(mu_);
  if (closed_) return false;
  jobs_.push_back(std::move(job));
  // With two idle threads and a third job queued, 2 >= 3 fails, so a thread is started unless max_
  // is reached.
  if (idleThreads_ >= jobs_.size() || threads_ >= max_) {
    cv_.notify_one();
    return true;
  }
  ++threads_;
  std::thread([this] { Worker(); }).detach();
  return true;
}

void WorkerPool::Worker() {
  base::MutexLock lk(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (closed_) break;
      ++idleThreads_;
      const auto until = std::chrono::steady_clock::now() + idle_;
      while (jobs_.empty() && !closed_ && cv_.wait_until(lk.Native(), until) != std::cv_status::timeout) {
      }
      bool woke = !jobs_.empty() || closed_;
      --idleThreads_;
      if (!woke) break;  // idle too long
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.Unlock();
    job();
    job = nullptr;  // drop captures before taking the lock again
    lk.Lock();
  }
  --threads_;
  doneCv_.notify_all();
}

void WorkerPool::Close() {
  base::MutexLock lk(mu_);
  closed_ = true;
  cv_.notify_all();
  while (threads_ != 0) doneCv_.wait(lk.Native());
}

std::size_t WorkerPool::Threads() const {
  base::MutexLock lk(mu_);
  return threads_;
}

}  // namespace base
