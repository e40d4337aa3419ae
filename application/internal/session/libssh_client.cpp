#include "session/libssh_client.h"

#include "session/locale_env.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive is declared here

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace session {

using apperr::Error;

namespace {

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

// How long closing waits to hand the server its channel closes and the
// disconnect.
constexpr int kGoodbyeFlushMs = 200;

// Queued input joined into one channel write while it fits one SSH packet of
// a session channel (OpenSSH's default largest packet): many small SFTP
// requests then go out in one packet and one send instead of one each.
constexpr std::size_t kJoinInput = 32 * 1024;

class LibsshClient;

// One session channel: a shell, or a subsystem (its pty side unused). Its
// public side is used by terminal and SFTP threads; Service runs on the
// reactor thread only.
class LibsshShell : public ShellStream, public std::enable_shared_from_this<LibsshShell> {
 public:
  // stdoutOnly: a subsystem's channel, whose stdout is a protocol that its
  // diagnostics on stderr must not be mixed into; a shell's pty has no
  // separate stderr.
  LibsshShell(LibsshClient& client, ssh_channel ch, bool stdoutOnly)
      : client_(client), ch_(ch), stdoutOnly_(stdoutOnly) {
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
  bool Deliver(std::function<void(std::string_view)> onBytes) override;

  // Reactor side: moves queued input out and available output in. Returns
  // false once the channel is gone (it has then been freed).
  bool Service(ssh_session s);
  // The connection ended: nothing more will come.
  void ConnectionEnded() {
    {
      std::lock_guard lk(mu_);
      eof_ = true;
      ended_ = true;
    }
    cv_.notify_all();
    endedCv_.notify_all();
    FreeChannel();
    PassOn();
  }

 private:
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
    std::size_t take = 0;
    Receiver to;
    bool earlier = false;
    {
      std::lock_guard lk(mu_);
      to = receiver_;
      if (to) {
        earlier = Held() > 0;
      } else {
        std::size_t held = Held();
        take = held >= kReadAhead ? 0 : std::min<std::size_t>(len, kReadAhead - held);
        if (take) Append(data, take);
      }
    }
    if (to) {
      if (earlier) PassOn();  // output held from before Deliver goes first
      (*to)(std::string_view(data, len));
      return static_cast<int>(len);
    }
    if (take) cv_.notify_all();
    return static_cast<int>(take);
  }
  // Reactor thread: hands the receiver, once there is one, the output held
  // until then and, once, the end of the stream. Called without mu_, as the
  // receiver may write.
  void PassOn() {
    Receiver to;
    std::string held;
    bool end = false;
    {
      std::lock_guard lk(mu_);
      if (!receiver_) return;
      to = receiver_;
      held = in_.substr(inHead_);
      in_.clear();
      inHead_ = 0;
      if (eof_ && !endPassed_) end = endPassed_ = true;
    }
    if (!held.empty()) (*to)(held);
    if (end) (*to)(std::string_view());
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

  using Receiver = std::shared_ptr<const std::function<void(std::string_view)>>;

  LibsshClient& client_;
  ssh_channel ch_;
  const bool stdoutOnly_;
  ssh_channel_callbacks_struct callbacks_;
  Receiver receiver_;      // set once by Deliver; output then bypasses in_
  bool endPassed_ = false; // the receiver was told of the end
  bool lookedOnce_ = false; // output held in libssh from before the receiver was taken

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

class LibsshClient : public Client {
 public:
  LibsshClient(ssh_session s, int fd, int copy, std::string version)
      : s_(s), fd_(fd), copy_(copy), version_(std::move(version)) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~LibsshClient() override {
    if (s_) Release();
    if (wake_ >= 0) close(wake_);
  }

  Error Run() override;
  void Close() override {
    {
      std::lock_guard lk(mu_);
      closing_ = true;
    }
    Wake();
  }
  void SendKeepalive(std::function<void(std::optional<Error>)> done) override {
    {
      std::lock_guard lk(mu_);
      if (!closing_) {
        keepalives_.push_back(std::move(done));
        done = nullptr;
      }
    }
    if (done) {
      done(Error::Plain("connection closed"));
      return;
    }
    Wake();
  }
  std::string ServerVersion() const override { return version_; }
  apperr::Result<std::shared_ptr<ShellStream>> OpenShell(const base::Context& ctx, const std::string& termType,
                                                         int columns, int rows) override;
  apperr::Result<std::shared_ptr<ByteStream>> OpenSubsystem(const base::Context& ctx,
                                                            const std::string& name) override;

  // Makes the reactor look at queued work. On the reactor itself (output
  // passed on to a receiver that answers at once) it only asks for another
  // turn before sleeping: a write to the wake-up descriptor would cost a
  // system call and a wasted poll per reply.
  void Wake() {
    if (std::this_thread::get_id() == reactor_.load(std::memory_order_relaxed)) {
      anotherTurn_ = true;
      return;
    }
    // One write until the reactor has taken it: everything queued before it
    // looks at its queues again is served by that one turn.
    if (wakePending_.exchange(true)) return;
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

 private:
  // Runs fn on the reactor thread and waits for it (or for ctx to end).
  template <typename T>
  apperr::Result<T> OnReactor(const base::Context& ctx, std::function<apperr::Result<T>(ssh_session)> fn);
  // Opens a session channel and runs start on it (pty and shell, or a
  // subsystem); null with err filled on failure. Reactor thread.
  std::shared_ptr<LibsshShell> OpenChannelOnReactor(ssh_session s, const std::function<int(ssh_channel)>& start,
                                                    bool stdoutOnly, std::string* err);
  void Release() {
    FreeSession(s_, fd_, copy_, /*disconnect=*/true);
    s_ = nullptr;
    fd_ = copy_ = -1;
  }

  ssh_session s_;
  int fd_;    // the socket; polled here, closed last
  int copy_;  // libssh's copy of it (see HandSocket)
  int wake_ = -1;
  std::atomic<std::thread::id> reactor_{};  // the thread in Run
  bool anotherTurn_ = false;                // reactor thread only
  std::atomic<bool> wakePending_{false};    // written to wake_ and not yet taken
  std::string version_;
  std::mutex mu_;
  bool closing_ = false;
  bool ended_ = false;
  std::deque<std::function<void(std::optional<Error>)>> keepalives_;
  std::deque<std::function<void(std::optional<Error>)>> waiting_;
  std::deque<std::function<void(ssh_session)>> tasks_;
  std::vector<std::shared_ptr<LibsshShell>> shells_;  // reactor thread only
};

// ---- shell, terminal-thread side ----

apperr::Result<std::size_t> LibsshShell::Read(char* buf, std::size_t max) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return Held() > 0 || eof_; });
  std::size_t held = Held();
  if (held == 0) return std::size_t{0};
  std::size_t n = std::min(max, held);
  std::memcpy(buf, in_.data() + inHead_, n);
  inHead_ += n;
  if (inHead_ == in_.size()) {
    // Keep a read-ahead's worth of capacity, not a whole window's.
    if (in_.capacity() > 2 * kReadAhead) std::string().swap(in_);
    in_.clear();
    inHead_ = 0;
  }
  bool roomAgain = held >= kReadAhead && held - n < kReadAhead;
  lk.unlock();
  // Output the callback declined may be waiting inside libssh, which no
  // socket event will announce once the window is used up.
  if (roomAgain) client_.Wake();
  return n;
}

apperr::Status LibsshShell::Write(std::string data) {
  {
    std::lock_guard lk(mu_);
    if (ended_ || closeRequested_) return Error::Plain("the shell has ended");
    out_.push_back(std::move(data));
  }
  client_.Wake();
  return {};
}

apperr::Status LibsshShell::Resize(int columns, int rows) {
  {
    std::lock_guard lk(mu_);
    if (ended_) return Error::Plain("the shell has ended");
    resize_ = {columns, rows};
  }
  client_.Wake();
  return {};
}

bool LibsshShell::Deliver(std::function<void(std::string_view)> onBytes) {
  {
    std::lock_guard lk(mu_);
    if (receiver_) return false;
    receiver_ = std::make_shared<const std::function<void(std::string_view)>>(std::move(onBytes));
  }
  client_.Wake();  // output already held is passed on from the reactor
  return true;
}

void LibsshShell::Close() {
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    closeRequested_ = true;
  }
  client_.Wake();
}

// ---- shell, reactor side ----

bool LibsshShell::Service(ssh_session) {
  if (!ch_) return false;
  PassOn();
  bool close;
  std::optional<std::pair<int, int>> resize;
  {
    std::lock_guard lk(mu_);
    close = closeRequested_;
    resize.swap(resize_);
  }
  if (close) {
    ssh_channel_close(ch_);
    FreeChannel();
    {
      std::lock_guard lk(mu_);
      eof_ = true;
      ended_ = true;
    }
    cv_.notify_all();
    endedCv_.notify_all();
    PassOn();
    return false;
  }
  if (resize) ssh_channel_change_pty_size(ch_, resize->first, resize->second);

  // Input: write what the remote window takes.
  for (;;) {
    std::string chunk;
    {
      std::lock_guard lk(mu_);
      if (out_.empty()) break;
      chunk = out_.front().substr(outOffset_);
      for (std::size_t i = 1; i < out_.size() && chunk.size() + out_[i].size() <= kJoinInput; ++i)
        chunk += out_[i];
    }
    int n = ssh_channel_write(ch_, chunk.data(), static_cast<uint32_t>(chunk.size()));
    if (n == SSH_ERROR) {
      std::lock_guard lk(mu_);
      out_.clear();
      outOffset_ = 0;
      break;
    }
    std::lock_guard lk(mu_);
    for (std::size_t left = static_cast<std::size_t>(n); left > 0;) {
      std::size_t rest = out_.front().size() - outOffset_;
      if (left < rest) {
        outOffset_ += left;
        break;
      }
      left -= rest;
      out_.pop_front();
      outOffset_ = 0;
    }
    if (static_cast<std::size_t>(n) < chunk.size()) break;  // the window is full; try again on the next turn
  }

  // Output comes through OnData. What it declined (or what arrived before
  // the callbacks were set) waits in libssh: take all of it once there is
  // room, in one read, as a read re-grows the window (see kReadAhead).
  // With a receiver OnData takes everything, so after one look for what came
  // before the callbacks nothing waits there; the look costs a poll of the
  // socket per stream and turn, so it is not repeated.
  auto hasRoom = [&] {
    std::lock_guard lk(mu_);
    return Held() < kReadAhead;
  };
  bool lookInLibssh = true;
  {
    std::lock_guard lk(mu_);
    if (receiver_) {
      lookInLibssh = !lookedOnce_;
      lookedOnce_ = true;
    }
  }
  for (int stream = 0; lookInLibssh && stream < 2; stream++) {
    if (!hasRoom()) break;
    // With nothing buffered this handles pending packets (running OnData).
    int n = ssh_channel_poll(ch_, stream);
    if (n <= 0 || !hasRoom()) continue;
    std::unique_ptr<char[]> waiting(new char[static_cast<std::size_t>(n)]);
    int got = ssh_channel_read_nonblocking(ch_, waiting.get(), static_cast<uint32_t>(n), stream);
    if (got <= 0 || (stdoutOnly_ && stream == 1)) continue;
    {
      std::lock_guard lk(mu_);
      Append(waiting.get(), static_cast<std::size_t>(got));
    }
    cv_.notify_all();
    PassOn();
  }
  bool gone = ssh_channel_is_closed(ch_) || (ssh_channel_is_eof(ch_) && ssh_channel_poll(ch_, 0) <= 0 &&
                                              ssh_channel_poll(ch_, 1) <= 0);
  if (gone) {
    {
      std::lock_guard lk(mu_);
      eof_ = true;
    }
    cv_.notify_all();
    PassOn();
    if (ssh_channel_is_closed(ch_)) {
      FreeChannel();
      {
        std::lock_guard lk(mu_);
        ended_ = true;
      }
      cv_.notify_all();
      endedCv_.notify_all();
      return false;
    }
  }
  return true;
}

// ---- the reactor ----

template <typename T>
apperr::Result<T> LibsshClient::OnReactor(const base::Context& ctx,
                                          std::function<apperr::Result<T>(ssh_session)> fn) {
  auto done = std::make_shared<std::promise<apperr::Result<T>>>();
  auto result = done->get_future();
  {
    std::lock_guard lk(mu_);
    if (closing_ || ended_) return Error::Plain("connection closed");
    tasks_.push_back([fn = std::move(fn), done](ssh_session s) { done->set_value(fn(s)); });
  }
  Wake();
  while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (ctx.Done()) return *ctx.Err();
    std::lock_guard lk(mu_);
    if (ended_) break;
  }
  if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    return Error::Plain("connection closed");
  return result.get();
}

std::shared_ptr<LibsshShell> LibsshClient::OpenChannelOnReactor(ssh_session s,
                                                              const std::function<int(ssh_channel)>& start,
                                                              bool stdoutOnly, std::string* err) {
  // Blocking for the few round trips of the set-up; the budget is the
  // session's time-out.
  long sec = 15;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
  ssh_set_blocking(s, 1);
  ssh_channel ch = ssh_channel_new(s);
  const char* what = "ssh: new channel";
  if (ch) {
    what = "ssh: open session channel";
    if (ssh_channel_open_session(ch) == SSH_OK) {
      what = nullptr;
      if (start(ch) != SSH_OK) what = "ssh: start the channel's program";
    }
  }
  if (what) {
    *err = std::string(what) + ": " + ssh_get_error(s);
    if (ch) {
      ssh_channel_close(ch);
      ssh_channel_free(ch);
    }
    ssh_set_blocking(s, 0);
    return nullptr;
  }
  ssh_set_blocking(s, 0);
  auto stream = std::make_shared<LibsshShell>(*this, ch, stdoutOnly);
  shells_.push_back(stream);
  return stream;
}

apperr::Result<std::shared_ptr<ShellStream>> LibsshClient::OpenShell(const base::Context& ctx,
                                                                     const std::string& termType,
                                                                     int columns, int rows) {
  return OnReactor<std::shared_ptr<ShellStream>>(
      ctx, [this, termType, columns, rows](ssh_session s) -> apperr::Result<std::shared_ptr<ShellStream>> {
        std::string err;
        auto sh = OpenChannelOnReactor(
            s,
            [&](ssh_channel ch) {
              int rc = ssh_channel_request_pty_size(ch, termType.c_str(), columns, rows);
              if (rc != SSH_OK) return rc;
              // A server that refuses environment requests (sshd without
              // AcceptEnv) still starts the shell, in its own locale.
              for (const auto& [name, value] : ShellLocale(environ))
                ssh_channel_request_env(ch, name.c_str(), value.c_str());
              return ssh_channel_request_shell(ch);
            },
            /*stdoutOnly=*/false, &err);
        if (!sh) return Error::Plain(err);
        return std::shared_ptr<ShellStream>(sh);
      });
}

apperr::Result<std::shared_ptr<ByteStream>> LibsshClient::OpenSubsystem(const base::Context& ctx,
                                                                        const std::string& name) {
  return OnReactor<std::shared_ptr<ByteStream>>(
      ctx, [this, name](ssh_session s) -> apperr::Result<std::shared_ptr<ByteStream>> {
        std::string err;
        auto stream = OpenChannelOnReactor(
            s, [&](ssh_channel ch) { return ssh_channel_request_subsystem(ch, name.c_str()); },
            /*stdoutOnly=*/true, &err);
        if (!stream) return Error::Plain(err);
        return std::shared_ptr<ByteStream>(stream);
      });
}

Error LibsshClient::Run() {
  reactor_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  ssh_set_blocking(s_, 0);
  ssh_event event = ssh_event_new();
  ssh_event_add_session(event, s_);
  Error ended = Error::Plain("connection closed");
  for (;;) {
    std::deque<std::function<void(std::optional<Error>)>> sends;
    std::deque<std::function<void(ssh_session)>> tasks;
    {
      std::lock_guard lk(mu_);
      if (closing_) break;
      sends.swap(keepalives_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t(s_);
    for (auto& done : sends) {
      // libssh keeps one global request's state; a second call after a
      // reply collects it, so the request below always goes out.
      ssh_send_keepalive(s_);
      ssh_send_keepalive(s_);
      if (!ssh_is_connected(s_)) {
        done(Error::Plain(ssh_get_error(s_)));
        continue;
      }
      std::lock_guard lk(mu_);
      waiting_.push_back(std::move(done));
    }
    // Channels first: data may already sit in libssh's buffers.
    for (auto it = shells_.begin(); it != shells_.end();)
      it = (*it)->Service(s_) ? it + 1 : shells_.erase(it);

    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (ssh_get_poll_flags(s_) & SSH_WRITE_PENDING) p[0].events |= POLLOUT;
    int n = poll(p, 2, anotherTurn_ ? 0 : 1000);
    anotherTurn_ = false;
    if (n < 0 && errno != EINTR) {
      ended = Error::Plain(std::string("poll: ") + std::strerror(errno));
      break;
    }
    if (p[1].revents) {
      // Taken, then cleared, and both before the queues are looked at: a
      // wake-up asked for after the read is written again, and one whose
      // write this read took is served by this turn.
      uint64_t v;
      (void)!read(wake_, &v, sizeof v);
      wakePending_.store(false);
    }
    if (p[0].revents) {
      // Anything from the server after a probe answers it: libssh 0.10
      // does not expose the reply to a global request.
      std::deque<std::function<void(std::optional<Error>)>> answered;
      {
        std::lock_guard lk(mu_);
        answered.swap(waiting_);
      }
      if (ssh_event_dopoll(event, 0) == SSH_ERROR || !ssh_is_connected(s_)) {
        const char* why = ssh_get_error(s_);
        ended = Error::Plain(why && *why ? why : "connection closed");
        for (auto& d : answered) d(ended);
        break;
      }
      for (auto& d : answered) d(std::nullopt);
    }
  }
  for (auto& sh : shells_) sh->ConnectionEnded();
  shells_.clear();
  // libssh writes a packet only once its poll has seen the socket writable
  // since the previous write; without these the channel closes and the
  // disconnect stay in its buffer, and the server sees a dropped connection.
  // Handling the server's messages can write too (a window adjust, say) and
  // use up that mark, so messages still arriving are taken in first and the
  // last poll finds nothing to read. Bounded: a peer that stopped reading,
  // or never stops writing, must not hold up closing.
  const auto goodbyeBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGoodbyeFlushMs);
  for (int round = 0; round < 8 && ssh_is_connected(s_); ++round) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(goodbyeBy - std::chrono::steady_clock::now());
    ssh_blocking_flush(s_, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    pollfd p{fd_, POLLIN, 0};
    const bool moreToRead = poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
    ssh_event_dopoll(event, 0);
    if (!moreToRead || left.count() <= 0) break;
  }
  ssh_event_remove_session(event, s_);
  ssh_event_free(event);
  Release();
  std::deque<std::function<void(std::optional<Error>)>> left;
  std::deque<std::function<void(ssh_session)>> tasks;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    ended_ = true;
    left.swap(waiting_);
    for (auto& k : keepalives_) left.push_back(std::move(k));
    keepalives_.clear();
    tasks.swap(tasks_);
  }
  for (auto& d : left) d(ended);
  // Work posted too late runs against no session and fails cleanly.
  (void)tasks;
  return ended;
}

}  // namespace

int HandSocket(ssh_session s, int fd) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy >= 0) ssh_options_set(s, SSH_OPTIONS_FD, &copy);
  return copy;
}

void FreeSession(ssh_session s, int fd, int copy, bool disconnect) {
  if (s) {
    if (disconnect) ssh_disconnect(s);
    ssh_free(s);
  }
  // Bytes left unread at close make the kernel reset the connection rather
  // than end it after what was sent; the server then logs a reset.
  if (disconnect && fd >= 0) {
    char sink[16 * 1024];
    for (int i = 0; i < 64 && recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
  }
  // libssh may have closed its copy (or never taken it): the number is ours
  // to close only while it still names the same socket, which no other file
  // can, since the original is still open.
  if (copy >= 0 && fd >= 0) {
    struct stat a {}, b {};
    if (fstat(copy, &a) == 0 && fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) close(copy);
  }
  if (fd >= 0) close(fd);
}

std::unique_ptr<Client> NewLibsshClient(ssh_session_struct* s, int fd, int copy, std::string serverVersion) {
  return std::make_unique<LibsshClient>(s, fd, copy, std::move(serverVersion));
}

}  // namespace session
