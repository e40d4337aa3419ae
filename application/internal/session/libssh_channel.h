// One session channel of a libssh connection, as the rest of the program
// sees it (a shell, or a subsystem such as SFTP), and the reactor side that
// moves its bytes. Private to the session module.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "session/session.h"

namespace session {

// Output taken ahead from a channel. The channel's data callback takes no
// more than this; what it declines stays in libssh's channel buffer, and
// SSH flow control then stops the server.
//
// Why the callback: libssh 0.10 re-grows a channel's receive window
// (WINDOW_ADJUST to 1.28 MB) whenever ssh_channel_read serves a read and the
// window is below half of that, however much it already buffers, so reading
// in small pieces behind a slow reader let the server send on without end.
// When packets arrive it grows the window only while the window plus what it
// buffers stays below that half, and a data callback that returns less than
// it was given leaves the rest buffered; so libssh holds at most about the
// window plus half of it (~1.9 MB).
//
// Declined bytes reach no callback until more data arrives, which it will not
// once the window is used up; they are taken with ssh_channel_read when there
// is room again, all at once, so that read's re-grown window is the only
// one: after it libssh buffers at most one window again while the reader
// works through what was taken. Per shell this keeps about two windows plus
// the read-ahead (measured behind a slow reader: 1.28 MB in libssh, 1.34 MB
// taken), however long the stream.
constexpr std::size_t kReadAhead = 64 * 1024;

// Queued input joined into one channel write while it fits one SSH packet of
// a session channel (OpenSSH's default largest packet): many small SFTP
// requests then go out in one packet and one send instead of one each.
constexpr std::size_t kJoinInput = 32 * 1024;

// The connection's thread as a channel reaches it.
class Reactor {
 public:
  // Makes the reactor look at queued work (input, a resize, a close, room
  // for output). Any thread.
  virtual void Wake() = 0;

 protected:
  ~Reactor() = default;
};

// One session channel: a shell, or a subsystem (its pty side unused). Its
// public side is used by terminal and SFTP threads; Service runs on the
// reactor thread only.
class LibsshShell : public ShellStream, public std::enable_shared_from_this<LibsshShell> {
 public:
  // stdoutOnly: a subsystem's channel, whose stdout is a protocol that its
  // diagnostics on stderr must not be mixed into; a shell's pty has no
  // separate stderr.
  LibsshShell(Reactor& reactor, ssh_channel ch, bool stdoutOnly)
      : reactor_(reactor), ch_(ch), stdoutOnly_(stdoutOnly) {
    std::memset(&callbacks_, 0, sizeof callbacks_);
    callbacks_.userdata = this;
    callbacks_.channel_exit_status_function = [](ssh_session, ssh_channel, int status, void* self) {
      auto* sh = static_cast<LibsshShell*>(self);
      std::lock_guard lk(sh->mu_);
      sh->exit_.hasStatus = true;
      sh->exit_.status = status;
    };
    callbacks_.channel_exit_signal_function = [](ssh_session, ssh_channel, const char* signal, int,
                                                 const char*, const char*, void* self) {
      auto* sh = static_cast<LibsshShell*>(self);
      std::lock_guard lk(sh->mu_);
      sh->exit_.hasStatus = true;
      sh->exit_.status = -1;
      sh->exit_.signal = signal ? signal : "";
    };
    callbacks_.channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len, int isStderr,
                                          void* self) -> int {
      return static_cast<LibsshShell*>(self)->OnData(static_cast<const char*>(data), len, isStderr != 0);
    };
    ssh_callbacks_init(&callbacks_);
    ssh_set_channel_callbacks(ch_, &callbacks_);
  }

  apperr::Result<std::size_t> Read(char* buf, std::size_t max) override;
  apperr::Status Write(std::string data) override;
  apperr::Status Resize(int columns, int rows) override;
  ShellExit Wait() override {
    std::unique_lock lk(mu_);
    endedCv_.wait(lk, [&] { return ended_; });
    return exit_;
  }
  void Close() override;
  bool Deliver(ByteStream::Receiver onBytes) override;
  void Resume() override;

  // Reactor side: moves queued input out and available output in. Returns
  // false once the channel is gone (it has then been freed).
  bool Service(ssh_session s);
  // The connection ended: nothing more will come.
  void ConnectionEnded() {
    MarkEnded();
    FreeChannel();
    PassOn();
  }

 private:
  // Nothing more will come and the channel is closed: wakes readers and
  // the shell's Wait.
  void MarkEnded() {
    {
      std::lock_guard lk(mu_);
      eof_ = true;
      ended_ = true;
    }
    cv_.notify_all();
    endedCv_.notify_all();
  }
  void FreeChannel() {
    if (ch_) {
      // libssh keeps a channel the server has not closed yet, and may still
      // run its callbacks; this object may be gone by then.
      ssh_remove_channel_callbacks(ch_, &callbacks_);
      ssh_channel_free(ch_);
      ch_ = nullptr;
    }
  }
  // Reactor thread, while libssh handles packets: stdout or stderr data,
  // everything libssh buffers for that stream, oldest first. Takes what fits
  // in the read-ahead; the rest stays in libssh.
  int OnData(const char* data, uint32_t len, bool isStderr) {
    if (isStderr && stdoutOnly_) return static_cast<int>(len);
    std::lock_guard pass(passMu_);
    ReceiverRef to;
    {
      std::lock_guard lk(mu_);
      to = receiver_;
      if (!to) {
        std::size_t take = TakeAheadLocked(data, len);
        if (take) cv_.notify_all();
        return static_cast<int>(take);
      }
    }
    // Output held from before goes first; while the receiver leaves some of
    // it, new output waits behind it.
    std::size_t took = PassOnLocked() ? std::min<std::size_t>((*to)(std::string_view(data, len)), len) : 0;
    if (took == len) return static_cast<int>(len);
    std::lock_guard lk(mu_);
    took += TakeAheadLocked(data + took, len - took);
    if (took < len) inLibssh_ = true;
    return static_cast<int>(took);
  }
  // Takes what fits of data into the read-ahead; returns how much. With mu_
  // held.
  std::size_t TakeAheadLocked(const char* data, std::size_t len) {
    std::size_t held = Held();
    std::size_t take = held >= kReadAhead ? 0 : std::min(len, kReadAhead - held);
    if (take) Append(data, take);
    return take;
  }
  // Hands the receiver, once there is one, the output held until then and,
  // once everything is taken, the end of the stream. Called without mu_, as
  // the receiver may write. Returns true when nothing is held any more.
  bool PassOn() {
    std::lock_guard pass(passMu_);
    return PassOnLocked();
  }
  // PassOn with passMu_ held.
  bool PassOnLocked() {
    ReceiverRef to;
    std::string held;
    {
      std::lock_guard lk(mu_);
      if (!receiver_) return Held() == 0;
      to = receiver_;
      if (Held() == 0 && (!eof_ || endPassed_)) return true;
      held = in_.substr(inHead_);
    }
    std::size_t took = held.empty() ? 0 : std::min((*to)(held), held.size());
    bool end = false;
    bool empty;
    {
      std::lock_guard lk(mu_);
      // Only this thread adds to the read-ahead while there is a receiver.
      inHead_ += took;
      if (inHead_ == in_.size()) {
        in_.clear();
        inHead_ = 0;
      }
      empty = Held() == 0;
      if (empty && eof_ && !endPassed_) end = endPassed_ = true;
    }
    if (end) (*to)(std::string_view());
    return empty;
  }
  // Bytes taken from the channel and not yet read. With mu_ held.
  std::size_t Held() const { return in_.size() - inHead_; }
  // Appends to the read-ahead, dropping what was read first. With mu_ held.
  void Append(const char* data, std::size_t n) {
    if (inHead_ > 0 && inHead_ >= in_.size() / 2) {
      in_.erase(0, inHead_);
      inHead_ = 0;
    }
    in_.append(data, n);
  }

  using ReceiverRef = std::shared_ptr<const ByteStream::Receiver>;

  Reactor& reactor_;
  ssh_channel ch_;
  const bool stdoutOnly_;
  ssh_channel_callbacks_struct callbacks_;
  // Serialises the receiver's calls: the reactor makes them, and Resume
  // once the channel is gone and the reactor no longer serves it.
  std::mutex passMu_;
  ReceiverRef receiver_;    // set once by Deliver; in_ then holds only what it declined
  bool endPassed_ = false; // the receiver was told of the end
  // Output may wait in libssh: what arrived before the callbacks were set,
  // or what OnData declined since the last look.
  bool inLibssh_ = true;

  std::mutex mu_;
  std::condition_variable cv_;       // readers: output arrived or the end
  std::condition_variable endedCv_;  // Wait: the channel closed; apart from cv_ so
                                     // that output does not wake the waiter too
  std::string in_;                 // output taken from the channel; unread from inHead_ on
  std::size_t inHead_ = 0;
  std::deque<std::string> out_;    // input for the shell
  std::size_t outOffset_ = 0;      // bytes of out_.front() already written
  std::optional<std::pair<int, int>> resize_;
  bool eof_ = false;               // no more output will come
  bool ended_ = false;             // the channel is closed
  bool closeRequested_ = false;
  ShellExit exit_;
};

}  // namespace session
