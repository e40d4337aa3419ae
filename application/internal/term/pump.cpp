#include "term/pump.h"

#include "term/frames.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace term {

Pump::Pump(RawID id, std::shared_ptr<base::ByteStream> stream, PumpConfig config)
    : id_(id), stream_(std::move(stream)), cfg_(config) {
  pending_.reserve(cfg_.maxPending);
  std::tie(idle_, closeIdle_) = base::WithCancel(base::Context::Background());
}

Pump::~Pump() = default;

void Pump::KickLocked() {
  kicked_ = true;
  wake_.notify_one();
}

void Pump::AppendLocked(std::string_view bytes, Clock::time_point now) {
  if (pending_.empty()) {
    since_ = now;
    if (!hasRead_ || now - lastRead_ >= cfg_.quiet) urgent_ = true;
  }
  pending_.append(bytes.data(), bytes.size());
  lastRead_ = now;
  hasRead_ = true;
}

std::size_t Pump::Take(std::string_view bytes) {
  const auto now = Clock::now();
  base::MutexLock lk(mu_);
  if (bytes.empty()) {
    eof_ = true;
    KickLocked();
    return 0;
  }
  // Closed: nobody sends any more, so the output is let go rather than
  // left to stop the shell.
  if (closed_) return bytes.size();
  const std::size_t room = pending_.size() < cfg_.maxPending ? cfg_.maxPending - pending_.size() : 0;
  const std::size_t n = std::min(room, bytes.size());
  if (n < bytes.size()) declined_ = true;
  if (n > 0) {
    AppendLocked(bytes.substr(0, n), now);
    // The flush loop sends it: this runs on the connection's thread, which
    // must never wait for the page.
    KickLocked();
  }
  return n;
}

void Pump::ReadLoop() {
  auto buf = std::make_unique<char[]>(cfg_.chunkSize);
  for (;;) {
    std::size_t room = 0;
    {
      base::MutexLock lk(mu_);
      while (!closed_ && pending_.size() >= cfg_.maxPending) notFull_.wait(lk.Native());
      if (closed_) return;
      // The buffer only shrinks while unlocked, so this room stays free.
      room = std::min(cfg_.chunkSize, cfg_.maxPending - pending_.size());
    }

    apperr::Result<std::size_t> got = stream_->Read(buf.get(), room);
    const auto now = Clock::now();
    const bool end = !got.ok() || *got == 0;
    const std::size_t n = got.ok() ? std::min(*got, room) : 0;

    base::MutexLock lk(mu_);
    if (n > 0) AppendLocked(std::string_view(buf.get(), n), now);
    if (end) eof_ = true;
    // An echo after a quiet spell goes out from this thread, which is
    // already awake, rather than waiting for the flush loop to wake.
    if (urgent_ && !sending_) {
      if (!SendReadyLocked(/*oneFrame=*/true)) return;
    }
    // Only what is left over is the flush loop's business.
    if (!pending_.empty() || eof_) KickLocked();
    if (end) return;
  }
}

bool Pump::ReadyLocked() const {
  return attached_ && !pending_.empty() && inflight_ < cfg_.maxInflight &&
         (urgent_ || due_ || eof_ || pending_.size() >= cfg_.chunkSize);
}

bool Pump::SendReadyLocked(bool oneFrame) {
  // The caller's scoped lock stays the owner; the mutex is only lent out
  // around each send and held again before anything returns.
  if (closed_) return false;
  while (!sending_ && ReadyLocked()) {
    const std::size_t n = std::min(cfg_.chunkSize, pending_.size());
    std::string frame = EncodeFrame(Op::Output, id_, ++seq_, std::string_view(pending_.data(), n));
    pending_.erase(0, n);

    urgent_ = false;
    if (pending_.empty()) due_ = false;
    ++inflight_;
    std::shared_ptr<Output> out = attached_;
    sending_ = true;
    sendingTo_ = out.get();
    notFull_.notify_one();
    const bool resume = declined_;
    declined_ = false;

    mu_.unlock();
    // Output the stream kept for want of room is offered again now.
    if (resume) stream_->Resume();
    apperr::Status st = out->SendFrame(std::move(frame));
    mu_.lock();
    sending_ = false;
    sendingTo_ = nullptr;
    sent_.notify_all();
    if (!st.ok() && attached_ == out) {
      attached_.reset();
      inflight_ = 0;
    }
    // Let go of the output outside the lock: this may be its last owner.
    mu_.unlock();
    out.reset();
    mu_.lock();

    if (closed_) return false;
    if (oneFrame) break;
  }
  return true;
}

void Pump::FlushLoop() {
  // A one-shot timer: when armed, the loop stops waiting at timerAt.
  bool timerArmed = false;
  Clock::time_point timerAt;
  Clock::time_point timerBatch;  // since_ of the batch the timer is for
  bool idleClosed = false;

  base::MutexLock lk(mu_);
  for (;;) {
    if (closed_) return;

    if (!SendReadyLocked(/*oneFrame=*/false)) return;
    // The read loop may have sent the batch the timer was armed for.
    if (pending_.empty() || since_ != timerBatch) timerArmed = false;

    if (!pending_.empty() && !due_ && !urgent_ && !timerArmed) {
      timerArmed = true;
      timerBatch = since_;
      timerAt = since_ + cfg_.interval;
    }

    if (!idleClosed && eof_ && pending_.empty() && inflight_ == 0 && !sending_) {
      idleClosed = true;
      closeIdle_();  // wakes only WaitIdle's own waiters, never this lock
    }

    if (timerArmed) {
      while (!kicked_ && wake_.wait_until(lk.Native(), timerAt) != std::cv_status::timeout) {
      }
      if (Clock::now() >= timerAt) {
        timerArmed = false;
        if (!pending_.empty()) due_ = true;
      }
    } else {
      while (!kicked_) wake_.wait(lk.Native());
    }
    kicked_ = false;
  }
}

void Pump::Attach(std::shared_ptr<Output> out) {
  std::shared_ptr<Output> previous;
  {
    base::MutexLock lk(mu_);
    previous = std::move(attached_);
    attached_ = std::move(out);
    inflight_ = 0;
    KickLocked();
  }
  // previous is let go of here, outside the lock.
}

void Pump::Detach(const Output* out) {
  std::shared_ptr<Output> previous;
  {
    base::MutexLock lk(mu_);
    if (!attached_ || attached_.get() != out) return;
    previous = std::move(attached_);
    inflight_ = 0;
    // Nothing in flight any more may complete the drain after the end.
    KickLocked();
  }
}

void Pump::Release(const Output* out) {
  Detach(out);
  base::MutexLock lk(mu_);
  while (sendingTo_ == out) sent_.wait(lk.Native());
}

void Pump::Ack(const Output* out) {
  base::MutexLock lk(mu_);
  if (attached_ && attached_.get() == out && inflight_ > 0) --inflight_;
  // An acknowledgement matters to the flush loop only when output waits for
  // the room it frees, or for the end (idle needs nothing in flight).
  if (!pending_.empty() || eof_) KickLocked();
}

void Pump::Close() {
  bool resume;
  {
    base::MutexLock lk(mu_);
    closed_ = true;
    notFull_.notify_all();
    KickLocked();
    resume = declined_;
    declined_ = false;
  }
  // Output the stream kept back is let go now (Take takes all once closed),
  // so a shell blocked on a full channel can finish.
  if (resume) stream_->Resume();
}

namespace {
// Woken by whichever of several signals fires first. Shared with the
// callbacks so that one running late never touches a finished wait.
struct Wakeup {
  base::Mutex mu;
  std::condition_variable cv;
  bool woken GUARDED_BY(mu) = false;
  void Fire() {
    {
      base::MutexLock lk(mu);
      woken = true;
    }
    cv.notify_all();
  }
};
}  // namespace

bool Pump::WaitIdle(std::chrono::steady_clock::duration timeout, const base::Context& a,
                    const base::Context& b) const {
  auto w = std::make_shared<Wakeup>();
  auto fire = [w] { w->Fire(); };
  base::StopCallback onIdle = idle_.OnDone(fire);
  base::StopCallback onA = a.OnDone(fire);
  base::StopCallback onB = b.OnDone(fire);
  {
    base::MutexLock lk(w->mu);
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!w->woken && w->cv.wait_until(lk.Native(), until) != std::cv_status::timeout) {
    }
  }
  return idle_.Done();
}

}  // namespace term
