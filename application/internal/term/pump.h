// The output pump: batches a shell's output into frames for whichever
// front-end connection is attached, with acknowledgement-based flow control.
// A single echoed keystroke after a pause goes out at once; bulk output is
// coalesced into large frames, and the front end's acknowledgements set the
// pace so that a fast program cannot flood it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "base/byte_stream.h"
#include "base/context.h"
#include "base/mutex.h"
#include "term/output.h"

namespace term {

struct PumpConfig {
  // Output that arrives after at least this long without output is sent at
  // once (an echoed keystroke).
  std::chrono::steady_clock::duration quiet = std::chrono::milliseconds(8);
  // Otherwise buffered output is sent at the latest this long after its
  // first byte arrived.
  std::chrono::steady_clock::duration interval = std::chrono::milliseconds(8);
  // Largest payload of one frame and the size of one read; a full chunk is
  // sent at once.
  std::size_t chunkSize = 32768;
  // Reading stops while this much output waits to be sent.
  std::size_t maxPending = 262144;
  // Frames sent to the attached output and not yet acknowledged.
  int maxInflight = 2;
};

// Thread-safe. Output comes in through Take, which the stream calls on the
// thread that moves its bytes (see base::ByteStream::Deliver), or through
// ReadLoop for a stream that can only be read. FlushLoop runs on a thread of
// the caller's choosing until the pump is closed.
class Pump {
 public:
  Pump(RawID id, std::shared_ptr<base::ByteStream> stream, PumpConfig config = {});
  ~Pump();
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // Takes output into the pending buffer: as much as fits below
  // maxPending, and returns that much. The stream keeps the rest and offers
  // it again after Resume, which the pump calls once a frame has made room.
  // An empty view is the end of the stream. Never blocks.
  std::size_t Take(std::string_view bytes);
  // For a stream that cannot deliver: reads the output into the pending
  // buffer until the end of the stream or Close. Never holds the lock while
  // reading.
  void ReadLoop();
  // Frames and sends pending output until Close. ReadLoop sends an urgent
  // frame itself when no send is under way; one sender at a time, so frames
  // never overtake each other.
  void FlushLoop();

  // Output now flows to out (replacing any other output); nothing of it is
  // in flight yet.
  void Attach(std::shared_ptr<Output> out);
  // Stops sending to out when it is the attached output.
  void Detach(const Output* out);
  // Like Detach, and returns only when no frame is being sent to out.
  void Release(const Output* out);
  // One frame acknowledged by out; ignored unless out is attached.
  void Ack(const Output* out);

  // Ends both loops (ReadLoop at its next wait, or when its current read
  // returns). Nothing is sent after the frame under way, if any.
  void Close();

  // Done once all output has been sent and acknowledged after the end of
  // the stream.
  const base::Context& Idle() const { return idle_; }
  // Blocks until idle, timeout, or a or b is done; true when idle.
  bool WaitIdle(std::chrono::steady_clock::duration timeout, const base::Context& a,
                const base::Context& b) const;

 private:
  using Clock = std::chrono::steady_clock;

  // Adds output that arrived at now to the pending buffer; output after a
  // quiet spell starts an urgent batch.
  void AppendLocked(std::string_view bytes, Clock::time_point now) REQUIRES(mu_);
  // Wakes the flush loop; a wake-up that is already pending absorbs this one.
  void KickLocked() REQUIRES(mu_);
  // A frame may go out now: attached, room in flight, and a batch that is
  // urgent, due, final or a full chunk.
  bool ReadyLocked() const REQUIRES(mu_);
  // Takes the sender role and sends ready frames (one, or until none is
  // ready), unlocking around each send. False once closed.
  bool SendReadyLocked(bool oneFrame) REQUIRES(mu_);

  const RawID id_;
  const std::shared_ptr<base::ByteStream> stream_;
  const PumpConfig cfg_;

  base::Mutex mu_;
  std::condition_variable notFull_;  // ReadLoop waits here while the buffer is full
  std::condition_variable sent_;     // Release waits here for a send to finish
  std::condition_variable wake_;     // the flush loop waits here for a kick
  bool kicked_ GUARDED_BY(mu_) = false;

  // Output waiting to be framed; bytes leave from the front.
  std::string pending_ GUARDED_BY(mu_);
  Clock::time_point since_ GUARDED_BY(mu_);     // first byte of the current batch arrived
  Clock::time_point lastRead_ GUARDED_BY(mu_);  // meaningful once hasRead_
  bool hasRead_ GUARDED_BY(mu_) = false;
  bool urgent_ GUARDED_BY(mu_) = false;  // batch began after a quiet spell: send at once
  bool due_ GUARDED_BY(mu_) = false;     // batch has waited its interval: send now
  bool eof_ GUARDED_BY(mu_) = false;
  bool declined_ GUARDED_BY(mu_) = false;  // Take left output with the stream
  bool closed_ GUARDED_BY(mu_) = false;
  int inflight_ GUARDED_BY(mu_) = 0;
  std::uint32_t seq_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<Output> attached_ GUARDED_BY(mu_);
  bool sending_ GUARDED_BY(mu_) = false;  // a thread holds the sender role
  const Output* sendingTo_ GUARDED_BY(mu_) = nullptr;

  base::Context idle_;
  base::CancelFunc closeIdle_;
};

}  // namespace term
