// Sessions: one SSH connection each, with its states, channels, keep-alive
// and a log the user can read. The Manager creates and tracks them.
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "base/byte_stream.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "session/credentials.h"
#include "session/target.h"

namespace hostkey {
class Verifier;
}

namespace session {

// Anything opened on a session's connection: terminals, SFTP file systems.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual void Close() = 0;
  virtual std::string ID() const = 0;
  virtual std::string Kind() const = 0;  // "term", "sftp-browse"…
  // The connection dropped; the channel ends itself.
  virtual void SessionLost(const apperr::Error& err) = 0;
};

// Receives what sessions report; the application forwards it to the page.
class Events {
 public:
  virtual ~Events() = default;
  virtual void SessionLog(const std::string& id, const LogEntry& entry) = 0;
  virtual void SessionState(const Info& info) = 0;
};

// How a shell ended: its exit status and signal, or neither when the
// channel closed without reporting one.
struct ShellExit {
  bool hasStatus = false;
  int status = -1;
  std::string signal;
};

// The data of one session channel (a shell, a subsystem such as SFTP):
// thread-safe, the connection's own thread moves the bytes and runs a
// receiver given to Deliver. Close also ends a shell's Wait.
using ByteStream = base::ByteStream;

// An interactive shell on a pseudo-terminal.
class ShellStream : public ByteStream {
 public:
  virtual apperr::Status Resize(int columns, int rows) = 0;
  // Blocks until the shell has ended (or the stream was closed).
  virtual ShellExit Wait() = 0;
};

// An established, signed-in SSH connection. One thread (the one running
// Run) owns the underlying library session.
class Client {
 public:
  virtual ~Client() = default;
  // Serves the connection until it ends; returns what ended it (a Plain
  // "connection closed" when nothing went wrong).
  virtual apperr::Error Run() = 0;
  // Ends the connection; Run returns soon after. Any thread.
  virtual void Close() = 0;
  // Sends one keep-alive request; done gets nullopt when the server
  // answered (a refusal counts) or the transport error. Any thread.
  virtual void SendKeepalive(std::function<void(std::optional<apperr::Error>)> done) = 0;
  virtual std::string ServerVersion() const = 0;
  // Opens a session channel with a pseudo-terminal and starts the user's
  // shell. Fails when the server refuses or the context ends.
  virtual apperr::Result<std::shared_ptr<ShellStream>> OpenShell(const base::Context& ctx,
                                                                 const std::string& termType,
                                                                 int columns, int rows) = 0;
  // Opens a session channel and starts a subsystem on it ("sftp"). Fails
  // when the server refuses or the context ends.
  virtual apperr::Result<std::shared_ptr<ByteStream>> OpenSubsystem(const base::Context& ctx,
                                                                    const std::string& name) {
    (void)ctx;
    return apperr::Error::Plain("this connection cannot start the " + name + " subsystem");
  }
};

// The last 500 log lines, oldest first.
class RingLog {
 public:
  static constexpr std::size_t kSize = 500;
  void Add(LogEntry e);
  std::vector<LogEntry> Snapshot() const;

 private:
  mutable base::Mutex mu_;
  std::unique_ptr<std::array<LogEntry, kSize>> entries_ GUARDED_BY(mu_);  // allocated on first line
  std::size_t next_ GUARDED_BY(mu_) = 0;
  bool full_ GUARDED_BY(mu_) = false;
};

class Manager;
class Session;

// The session as connecting sees it: what to dial, whom to ask, where to
// log, and the few facts connecting settles. Nothing else of the session or
// its manager is in reach of a connector.
class Connecting {
 public:
  virtual Target GetTarget() const = 0;
  virtual const base::Context& Context() const = 0;
  // Questions to the user: passwords, passphrases, host keys.
  virtual Credentials& Creds() = 0;
  virtual hostkey::Verifier* Verifier() const = 0;
  // Path of the SSH agent's socket; empty when there is none.
  virtual std::string AgentSocket() const = 0;
  virtual void Logf(LogLevel level, std::string message) = 0;
  // The server's host key is trusted and sign-in begins.
  virtual void Authenticating() = 0;
  // The user name asked for at sign-in; the session's target shows it.
  virtual void SetUser(const std::string& user) = 0;
  virtual void SetServerVersion(std::string v) = 0;

 protected:
  ~Connecting() = default;
};

// Turns a session into a signed-in client (the real one dials with libssh).
using Connector = std::function<apperr::Result<std::unique_ptr<Client>>(Connecting&)>;

class Session : public std::enable_shared_from_this<Session>, private Connecting {
 public:
  Session(Manager& manager, std::string id, Target target, std::shared_ptr<Credentials> creds);
  ~Session();

  const std::string& ID() const { return id_; }
  Target GetTarget() const override;
  const base::Context& Context() const override { return tasks_.context(); }
  Info GetInfo() const;
  std::vector<LogEntry> Log() const { return log_.Snapshot(); }
  std::string ServerVersion() const;
  std::string String() const;
  // Blocks until the session is fully closed.
  void WaitDone() const;
  bool IsDone() const;

  // Starts a counted task; false once the session is closing.
  bool Go(std::function<void(const base::Context&)> task);

  using Opener = std::function<apperr::Result<std::shared_ptr<Channel>>(const base::Context&, Client&)>;
  apperr::Result<std::shared_ptr<Channel>> Open(const Opener& opener);
  void Release(const Channel& ch);
  std::shared_ptr<Channel> FindChannel(const std::string& id) const;

  void Disconnect();
  void DisconnectAsync();

  void Logf(LogLevel level, std::string message) override;

 private:
  friend class Manager;
  // Connecting, for the connector only.
  Credentials& Creds() override { return *creds_; }
  hostkey::Verifier* Verifier() const override;
  std::string AgentSocket() const override;
  void Authenticating() override { SetState(State::Authenticating); }
  void SetUser(const std::string& user) override;  // resends the state with the new target text
  void SetServerVersion(std::string v) override;

  void SetState(State s, std::optional<apperr::Error> err = std::nullopt);
  void Run(const base::Context& ctx);
  void Keepalive(const base::Context& ctx, std::shared_ptr<Client> client);
  void ConnectionLost(const apperr::Error& err);
  bool BeginClose();
  void FinishClose();
  Info InfoLocked() const REQUIRES(mu_);

  Manager& manager_;
  const std::string id_;
  std::shared_ptr<Credentials> creds_;
  RingLog log_;
  base::TaskGroup tasks_;

  mutable base::Mutex mu_;
  Target target_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
  State state_ GUARDED_BY(mu_) = State::Connecting;
  std::optional<apperr::Error> err_ GUARDED_BY(mu_);
  double latencyMs_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<Client> client_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Channel>> channels_ GUARDED_BY(mu_);
  std::string serverVersion_ GUARDED_BY(mu_);
  mutable std::condition_variable doneCv_;
  bool done_ GUARDED_BY(mu_) = false;
};

struct ManagerOptions {
  hostkey::Verifier* verifier = nullptr;
  Events* events = nullptr;
  // Path of the SSH agent's socket; empty when there is none.
  std::function<std::string()> agentSocket;
  // Replaceable for tests; the default connects with libssh.
  Connector connector;
  // Quick keep-alive probes after connecting, and their spacing.
  int quickProbes = 5;
  std::chrono::milliseconds quickProbeSpacing{1000};
};

class Manager {
 public:
  explicit Manager(ManagerOptions options);
  ~Manager();  // Close

  apperr::Result<std::shared_ptr<Session>> Connect(Target target, std::shared_ptr<Credentials> creds);
  apperr::Result<std::shared_ptr<Session>> Get(const std::string& id) const;
  std::vector<Info> List() const;
  // Disconnects every session in parallel and waits for all.
  void Close();

  hostkey::Verifier* Verifier() const { return opts_.verifier; }
  std::string AgentSocket() const { return opts_.agentSocket ? opts_.agentSocket() : ""; }
  const ManagerOptions& Options() const { return opts_; }

 private:
  friend class Session;
  void Remove(const std::string& id);
  Events& Sink() { return *opts_.events; }

  ManagerOptions opts_;
  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_ GUARDED_BY(mu_);
};

// The kind of a channel the server turned down while the connection stays
// up, carried in the record's chain so callers can tell it apart.
inline const apperr::Code kChannelRefused = "session.channel_refused";
// What the user reads when the server turns down another channel on a
// connection (its limit of sessions per connection is reached).
inline constexpr const char* kChannelRefusedMessage =
    "The server allows no more channels on this connection. Close another tab on this host, "
    "or open a second connection to it.";

// 12 bytes from a 24-character hex id; errors for any other text.
apperr::Result<std::array<unsigned char, 12>> ParseID(const std::string& id);

// The agent socket named by SSH_AUTH_SOCK.
std::string AgentSocketFromEnvironment();

// The real connector: dial, verify the host key, sign in (see connect.cpp).
apperr::Result<std::unique_ptr<Client>> ConnectWithLibssh(Connecting& s);
// Kinds of connection failure that ClassifyConnectError tells apart, set as
// the code of the plain error where the failure happens.
// The SSH handshake or the connection under it failed before sign-in ended.
inline const apperr::Code kHandshakeFailed = "session.handshake_failed";
// The server accepted none of the sign-in methods, or ended the connection
// after too many attempts.
inline const apperr::Code kSignInRefused = "session.sign_in_refused";
// The server ended an established connection and said why: the plain
// error's text is the server's reason.
inline const apperr::Code kServerEnded = "session.server_ended";

// Turns any connection failure into the user's record: records pass as they
// are, then cancellation, deadlines and the kinds above; anything else is a
// connection that could not be made.
apperr::Error ClassifyConnectError(const apperr::Error& err, const Target& t);

}  // namespace session
