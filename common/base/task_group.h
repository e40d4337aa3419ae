// Counted background tasks that can be cancelled and waited for together.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "base/context.h"
#include "base/mutex.h"

namespace base {

// Starting checks the closing flag and counts under one lock, so Close never
// misses a task that slipped in while it was shutting down.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context());
  ~TaskGroup();  // closes
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on its own thread with the group's context. False (and fn is not
  // run) once the group is closing.
  bool Go(std::function<void(const Context&)> fn);
  // Cancels the group's context and waits until every task has returned.
  // Safe to call more than once, and from several threads.
  void Close();
  // Refuses new tasks and cancels the running ones without waiting.
  void Cancel();
  // Waits for the running tasks without cancelling them.
  void Wait();

  const Context& context() const { return ctx_; }
  std::size_t Running() const;
  bool Closing() const;

 private:
  Context ctx_;
  CancelFunc cancel_;
  mutable base::Mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;
};

}  // namespace base
