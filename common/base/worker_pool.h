// Threads for jobs that may block for long (a bound call may wait minutes
// for an answer from the user), so the pool grows when every thread is busy
// instead of making the next job wait behind it; idle threads go away again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include "base/mutex.h"

namespace base {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t maxThreads = 256,
                      std::chrono::milliseconds idleTimeout = std::chrono::seconds(30));
  ~WorkerPool();  // Close
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues job; false once the pool is closed.
  bool Submit(std::function<void()> job);
  // Stops taking jobs, runs what is queued and waits for every thread.
  void Close();
  std::size_t Threads() const;

 private:
  void Worker();

  const std::size_t max_;
  const std::chrono::milliseconds idle_;
  mutable base::Mutex mu_;
  std::condition_variable cv_;      // work queued or closing
  std::condition_variable doneCv_;  // a thread exited
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::size_t threads_ GUARDED_BY(mu_) = 0;
  std::size_t idleThreads_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace base
