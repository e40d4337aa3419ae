#include "session/libssh_client.h"

#include "session/libssh_channel.h"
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

// How long closing waits to hand the server its channel closes and the
// disconnect.
constexpr int kGoodbyeFlushMs = 200;

// A channel that could not be opened: the server's refusal is the user's
// record (the connection and its other channels go on), anything else the
// library's text.
Error ChannelError(const std::string& text, bool refused) {
  if (!refused) return Error::Plain(text);
  return Error::New(apperr::kChannelFailed, kChannelRefusedMessage).WithCause(Error::Plain(text, kChannelRefused));
}

class LibsshClient : public Client, public Reactor {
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
  void Wake() override {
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
  // subsystem); null with err filled on failure, and refused set when the
  // server turned the channel down while the connection stays up. Reactor
  // thread.
  std::shared_ptr<LibsshShell> OpenChannelOnReactor(ssh_session s, const std::function<int(ssh_channel)>& start,
                                                    bool stdoutOnly, std::string* err, bool* refused);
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
                                                              bool stdoutOnly, std::string* err, bool* refused) {
  // Blocking for the few round trips of the set-up; the budget is the
  // session's time-out.
  long sec = 15;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
  ssh_set_blocking(s, 1);
  ssh_channel ch = ssh_channel_new(s);
  const char* what = "ssh: new channel";
  bool opened = false;
  if (ch) {
    what = "ssh: open session channel";
    if (ssh_channel_open_session(ch) == SSH_OK) {
      opened = true;
      what = nullptr;
      if (start(ch) != SSH_OK) what = "ssh: start the channel's program";
    }
  }
  if (what) {
    *err = std::string(what) + ": " + ssh_get_error(s);
    *refused = ch && !opened && ssh_is_connected(s);
    if (ch) {
      // A channel the server never opened has no remote number yet: closing
      // it would send EOF and close under another live channel's number,
      // so it is only freed.
      if (opened) ssh_channel_close(ch);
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
        bool refused = false;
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
            /*stdoutOnly=*/false, &err, &refused);
        if (!sh) return ChannelError(err, refused);
        return std::shared_ptr<ShellStream>(sh);
      });
}

apperr::Result<std::shared_ptr<ByteStream>> LibsshClient::OpenSubsystem(const base::Context& ctx,
                                                                        const std::string& name) {
  return OnReactor<std::shared_ptr<ByteStream>>(
      ctx, [this, name](ssh_session s) -> apperr::Result<std::shared_ptr<ByteStream>> {
        std::string err;
        bool refused = false;
        auto stream = OpenChannelOnReactor(
            s, [&](ssh_channel ch) { return ssh_channel_request_subsystem(ch, name.c_str()); },
            /*stdoutOnly=*/true, &err, &refused);
        if (!stream) return ChannelError(err, refused);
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
        // The server's own words when it said why it ended the connection;
        // else libssh's account of the failure.
        const char* said = ssh_get_disconnect_message(s_);
        const char* why = ssh_get_error(s_);
        ended = said && *said ? Error::Plain(said, kServerEnded)
                              : Error::Plain(why && *why ? why : "connection closed");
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
