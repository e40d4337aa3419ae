/*
 * Runs each task on a detached thread and tracks it by a count, so waiting means waiting for
 * running_ to reach zero. A task must not call Close or Wait on its own group, since its own count
 * would never drop.
 */
#include "base/task_group.h"

#include <thread>

namespace base {

TaskGroup::TaskGroup(const Context& parent) {
  auto [c, cancel] = WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() { Close(); }

bool TaskGroup::Go(std::function<void(const Context&)> fn) {
  {
    base::MutexLock lk(mu_);
    if (closing_) return false;
    ++running_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn(ctx_);
    base::MutexLock lk(mu_);
    --running_;
    cv_.notify_all();  // under the lock: the group may be destroyed right after
  }).detach();
  return true;
}

void TaskGroup::Close() {
  Cancel();
  Wait();
}

void TaskGroup::Cancel() {
  {
    base::MutexLock lk(mu_);
    closing_ = true;
  }
  // Called without mu_ held, because OnDone callbacks run on this thread and may use the group.
  cancel_();
}

void TaskGroup::Wait() {
  base::MutexLock lk(mu_);
  while (running_ != 0) cv_.wait(lk.Native());
}

std::size_t TaskGroup::Running() const {
  base::MutexLock lk(mu_);
  return running_;
}

bool TaskGroup::Closing() const {
  base::MutexLock lk(mu_);
  return closing_;
}

}  // namespace base
