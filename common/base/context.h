// Cancellation, deadlines and request-scoped values, passed down every call
// that may block so that the caller can always get its thread back.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "apperr/error.h"

namespace base {

using Clock = std::chrono::steady_clock;

namespace detail {
struct CtxState;
struct CtxValues;
}  // namespace detail

// Unregisters its callback when destroyed (or on Reset).
class StopCallback {
 public:
  StopCallback() = default;
  StopCallback(std::weak_ptr<detail::CtxState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  StopCallback(StopCallback&& o) noexcept { *this = std::move(o); }
  StopCallback& operator=(StopCallback&& o) noexcept;
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;
  ~StopCallback() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<detail::CtxState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that is never done. Also what a default-constructed one is.
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // Canceled or DeadlineExceeded once done; nothing before.
  std::optional<apperr::Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // The value stored under key by WithValue, or "" when absent.
  std::string Value(const std::string& key) const;
  Context WithValue(std::string key, std::string value) const;

  // Runs f once when the context becomes done, on the thread that ends it;
  // right away, on this thread, when it is done already. f must not block.
  [[nodiscard]] StopCallback OnDone(std::function<void()> f) const;

  // Blocks until done or until d has passed; true when done.
  bool WaitFor(Clock::duration d) const;
  // Blocks until done.
  void Wait() const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&,
                                                                Clock::time_point);
  std::shared_ptr<detail::CtxState> state_;  // null: never done
  std::shared_ptr<const detail::CtxValues> values_;
};

using CancelFunc = std::function<void()>;

// A child that is done when the parent is, or when cancel is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also done at the deadline (reported as DeadlineExceeded).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);

}  // namespace base
