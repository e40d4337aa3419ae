// A mutex the compiler can reason about. Clang's thread-safety analysis
// (-Wthread-safety) checks that every field marked GUARDED_BY(mu_) is touched
// only with mu_ held and that functions marked REQUIRES(mu_) are called with
// it held; the clang build of `make test` fails on any warning. libstdc++'s
// std::mutex carries no annotations, so shared tables use base::Mutex and
// base::MutexLock instead. Under g++ the annotations expand to nothing.
//
// Waiting on a condition variable: keep the predicate in the locked scope so
// the analysis sees the lock held while it is evaluated:
//
//   base::MutexLock lk(mu_);
//   while (!done_) cv_.wait(lk.Native());
#pragma once

#include <mutex>

#if defined(__clang__)
#define SW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SW_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) SW_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY SW_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) SW_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) SW_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) SW_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) SW_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) SW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) SW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) SW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) SW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) SW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) SW_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) SW_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS SW_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope. Native() lends the underlying lock to a
// std::condition_variable; the wait gives the mutex back before it returns,
// so the analysis's view (held for the whole scope) stays true.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lk_(mu.mu_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Gives the mutex up early, or takes it again.
  void Unlock() RELEASE() { lk_.unlock(); }
  void Lock() ACQUIRE() { lk_.lock(); }

  std::unique_lock<std::mutex>& Native() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

}  // namespace base
