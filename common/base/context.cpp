/*
 * Implements cancellable contexts. A Context is a handle on a shared state that ends once, by
 * cancel, by deadline or because its parent ended, plus a linked list of values. WithCancel gives
 * the child its own state and registers a callback on the parent, so an ending travels down but
 * not up. States end through Finish, which wakes waiters and runs callbacks with its lock
 * released. One detached thread watches the deadlines and holds the states weakly. A Context
 * without a state never ends.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {
namespace detail {

struct CtxValues {
  std::string key, value;
  std::shared_ptr<const CtxValues> next;
};

struct CtxState : std::enable_shared_from_this<CtxState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  apperr::Error::Kind reason = apperr::Error::Kind::Canceled;
  std::optional<Clock::time_point> deadline;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  StopCallback parentLink;  // unregistered when this context ends first

  // Ends the context; callbacks run outside the lock.
  void Finish(apperr::Error::Kind why) {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard lk(mu);
      // The first ending wins: a cancel after the deadline leaves the reason as it was and runs
      // nothing twice.
      if (done) return;
      done = true;
      reason = why;
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, f] : run) f();
    // The link is moved out under the lock but reset after it, so this lock is not held while
    // Reset takes the parent's mutex.
    StopCallback link;
    {
      std::lock_guard lk(mu);
      link = std::move(parentLink);
    }
    link.Reset();
  }
};

// One thread for all deadlines: sleeps until the earliest one.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static auto* t = new DeadlineTimer();  // lives for the whole process
    return *t;
  }
  void Add(Clock::time_point when, std::weak_ptr<CtxState> s) {
    bool earliest;
    {
      std::lock_guard lk(mu_);
      earliest = queue_.emplace(when, std::move(s)) == queue_.begin();
      if (!started_) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    // The timer thread sleeps until the earliest deadline; a later one
    // changes nothing for it, so it is not woken (a wake-up per call was
    // about 6% of a small-file transfer's futex calls).
    if (earliest) cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (Clock::now() < it->first) {
        // Only this thread erases entries, so the key stays valid while the wait releases the
        // lock. After a wake the loop starts over, as an earlier deadline may now be in front.
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto s = it->second.lock();
      queue_.erase(it);
      // Finish runs callbacks, and one that creates a context with a deadline enters Add, which
      // needs mu_.
      lk.unlock();
      if (s) s->Finish(apperr::Error::Kind::DeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<CtxState>> queue_;
  bool started_ = false;
};

}  // namespace detail

StopCallback& StopCallback::operator=(StopCallback&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void StopCallback::Reset() {
  if (id_ == 0) return;
  // Once Finish has swapped the map out, erase finds nothing. s is declared before the lock, so
  // the state outlives its locked mutex even if the erased callback held the last other reference.
  if (auto s = state_.lock()) {
    std::lock_guard lk(s->mu);
    s->callbacks.erase(id_);
  }
  id_ = 0;
  state_.reset();
}

Context::Context() = default;

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return state_->done;
}

std::optional<apperr::Error> Context::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  if (!state_->done) return std::nullopt;
  if (state_->reason == apperr::Error::Kind::DeadlineExceeded)
    return apperr::Error::DeadlineExceeded();
  return apperr::Error::Canceled();
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

std::string Context::Value(const std::string& key) const {
  // The newest entry is at the front, so an inner value hides an outer one with the same key. An
  // unset key and an empty value look alike to the caller.
  for (auto* v = values_.get(); v; v = v->next.get())
    if (v->key == key) return v->value;
  return "";
}

Context Context::WithValue(std::string key, std::string value) const {
  Context c = *this;
  c.values_ = std::make_shared<const detail::CtxValues>(
      detail::CtxValues{std::move(key), std::move(value), values_});
  return c;
}

StopCallback Context::OnDone(std::function<void()> f) const {
  if (!state_) return {};
  {
    std::lock_guard lk(state_->mu);
    if (!state_->done) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(f));
      return StopCallback(state_, id);
    }
  }
  // Called with the lock released, because f may use this context; the link made in WithCancel
  // does so through Err.
  f();
  return {};
}

bool Context::WaitFor(Clock::duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, d, [&] { return state_->done; });
}

void Context::Wait() const {
  if (!state_) {
    // Never done: block forever, as asked.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
  }
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  Context child = parent;
  auto s = std::make_shared<detail::CtxState>();
  if (parent.state_) {
    std::lock_guard lk(parent.state_->mu);
    s->deadline = parent.state_->deadline;
  }
  child.state_ = s;
  std::weak_ptr<detail::CtxState> weak = s;
  // The parent stores this callback, which holds the child weakly, so a long-lived parent does not
  // keep dropped children alive. If the parent has already ended, it runs inside OnDone and the
  // child is returned finished, with the parent's reason.
  auto link = parent.OnDone([weak, p = parent] {
    if (auto c = weak.lock()) {
      auto err = p.Err();
      c->Finish(err && err->kind() == apperr::Error::Kind::DeadlineExceeded
                    ? apperr::Error::Kind::DeadlineExceeded
                    : apperr::Error::Kind::Canceled);
    }
  });
  {
    std::lock_guard lk(s->mu);
    // The child may have ended since the link was made. The link then stays local and unregisters
    // when it goes out of scope.
    if (!s->done) s->parentLink = std::move(link);
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Finish(apperr::Error::Kind::Canceled);
  };
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [child, cancel] = WithCancel(parent);
  {
    std::lock_guard lk(child.state_->mu);
    if (child.state_->deadline && *child.state_->deadline <= deadline)
      return {child, cancel};  // the parent's deadline comes first anyway
    child.state_->deadline = deadline;
  }
  // A deadline already past ends the child before it is returned, without a trip through the timer
  // thread. The block above has released the mutex that Finish takes.
  if (Clock::now() >= deadline)
    child.state_->Finish(apperr::Error::Kind::DeadlineExceeded);
  else
    detail::DeadlineTimer::Get().Add(deadline, child.state_);
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

}  // namespace base
