// Dialing, host-key verification and sign-in with libssh. The connection
// attempt runs on the session's first task; that thread then owns the
// libssh session for the connection's whole life (see LibsshClient).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <libssh/libssh.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>

#include "base/json.h"
#include "base/secret_bytes.h"
#include "base/text.h"
#include "hostkey/verifier.h"
#include "session/agent.h"
#include "session/attempt.h"
#include "session/libssh_client.h"
#include "session/session.h"
#include "sshkey/private_key.h"
#include "sshkey/public_key.h"

namespace session {

using apperr::Error;
using base::Wipe;
using sshkey::KeyPtr;
using sshkey::KeyTypeName;
namespace {

// ---- dialing ----

apperr::Result<int> Dial(const base::Context& ctx, const std::string& host, int port,
                         std::chrono::milliseconds timeout, std::string* remote) {
  // Tries the addresses in the order getaddrinfo lists them, IPv4 and IPv6 alike, and returns the
  // first one that connects. The caller owns the returned descriptor; remote is written only on
  // success.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Error::Plain("dial tcp: lookup " + host + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);

  // Cancelling the context writes to this eventfd, which ends the poll below at once; poll watches
  // descriptors and would not notice the context by itself.
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Error::Plain(std::string("eventfd: ") + std::strerror(errno));
  auto stop = ctx.OnDone([wake] {
    uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  });
  // One deadline is shared by all the addresses: with 10 seconds in total, a first address that is
  // refused after 4 leaves 6 for the next.
  auto deadline = Clock::now() + timeout;
  std::string lastErr = "no addresses";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    // On a non-blocking socket EINPROGRESS is the normal answer, and the real result is read from
    // SO_ERROR later. Any other error moves on to the next address.
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      lastErr = std::strerror(errno);
      close(fd);
      continue;
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        close(fd);
        close(wake);
        return Error::Wrap("dial tcp " + host + ":" + service + ": i/o timeout", Error::DeadlineExceeded());
      }
      int n = poll(p, 2, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (p[1].revents) {
      close(fd);
      close(wake);
      return *ctx.Err();
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    // A refused connection ends the poll as well. Its text is kept in lastErr, so if every address
    // fails the final error names the latest reason recorded.
    if (soerr != 0) {
      lastErr = std::strerror(soerr);
      close(fd);
      continue;
    }
    // The numeric address goes to the log and to the host-key verifier. IPv6 gets square brackets,
    // since its own colons would otherwise run into the port.
    char buf[INET6_ADDRSTRLEN] = "";
    if (ai->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    else
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
    *remote = (ai->ai_family == AF_INET6 ? "[" + std::string(buf) + "]" : std::string(buf)) + ":" + service;
    // Back to blocking mode: libssh waits with its own time-outs.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Without this, small writes such as single keystrokes could be held back to be merged with
    // later ones.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    close(wake);
    return fd;
  }
  close(wake);
  return Error::Plain("dial tcp " + host + ":" + service + ": connect: " + lastErr);
}

}  // namespace

// libssh adds the two options together, so 2500 ms left becomes 2 seconds and 500000 microseconds.
// With nothing left it returns false and leaves the options alone, and the caller has to give up.
bool Attempt::ArmTimeout() {
  auto left = budget_->Left();
  if (left.count() <= 0) return false;
  long sec = static_cast<long>(left.count() / 1000);
  long usec = static_cast<long>(left.count() % 1000) * 1000;
  ssh_options_set(ssh_, SSH_OPTIONS_TIMEOUT, &sec);
  ssh_options_set(ssh_, SSH_OPTIONS_TIMEOUT_USEC, &usec);
  return true;
}

// The context's error when the session was cancelled, a deadline when the
// budget ran out, else libssh's text with the kind: a refused sign-in when
// the server ended it for too many attempts, else the caller's kind.
Error Attempt::Failed(const char* what, const apperr::Code& kind) {
  // Cancelling shuts the socket, which libssh reports like any lost connection, so the context is
  // asked before libssh's text is used.
  if (auto err = ctx_.Err()) return *err;
  std::string text = ssh_get_error(ssh_);
  // A server that hung up is not a time-out, even if libssh waited it out.
  if (budget_->Left().count() <= 0 && ssh_is_connected(ssh_))
    return Error::Wrap(std::string(what) + ": " + text, Error::DeadlineExceeded());
  return Error::Plain(std::string(what) + ": " + text, ServerEndedSignIn(text) ? kSignInRefused : kind);
}

// Runs after the key exchange and before SignIn, so no password or key is offered to a server
// whose host key was turned down. A revoked key is refused without a question, a changed or
// unknown one is put to the user, and any other verdict passes straight through. An error returned
// here ends the attempt.
apperr::Status Attempt::CheckHostKey() {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(ssh_, &raw) != SSH_OK || !raw)
    return Error::Plain("ssh: handshake failed: no host key", kHandshakeFailed);
  KeyPtr key(raw);
  auto presented = sshkey::PublicKey::FromBlob(sshkey::PublicBlob(key.get()));
  if (!presented.ok())
    return Error::Plain("ssh: handshake failed", kHandshakeFailed).WithCause(presented.error());
  std::string addr = target_.Addr();
  auto* verifier = s_.Verifier();
  auto readFail = [](const Error& cause) {
    return Error::New(apperr::kConnectFailed, "We couldn't read Shellwick's known hosts file. Try again.")
        .WithCause(cause);
  };
  auto saveFail = [](const Error& cause) {
    return Error::New(apperr::kConnectFailed,
                      "We couldn't save the host key to Shellwick's known hosts file. Check that "
                      "Shellwick's data folder is writable, and then try again.")
        .WithCause(cause);
  };
  hostkey::Result check;
  if (verifier) {
    auto r = verifier->Check(addr, remote_, *presented);
    if (!r.ok()) return readFail(r.error());
    check = *r;
  } else {
    // With no verifier there is no record to compare with, so the key counts as unknown and the
    // user decides.
    check.Verdict = hostkey::Verdict::Unknown;
    check.Host = addr;
    check.KeyType = presented->Type();
    check.Fingerprint = presented->Fingerprint();
  }
  hostKeyType_ = check.KeyType;
  Log(LogLevel::Info, "host key " + check.KeyType + " " + check.Fingerprint + ": " + hostkey::VerdictName(check.Verdict));
  const std::string& host = check.Host;
  if (check.Verdict == hostkey::Verdict::Changed) {
    Log(LogLevel::Warn, "host key for " + host + " does not match the key on record");
    auto d = Asking(*budget_, [&] { return s_.Creds().ChangedHostKey(ctx_, target_, check); });
    if (!d.ok()) return d.error();
    if (*d == HostKeyDecision::Once) {
      if (verifier) verifier->AcceptOnce(addr, *presented);
      Log(LogLevel::Warn, "changed host key " + check.Fingerprint + " trusted until Shellwick exits");
    } else if (*d == HostKeyDecision::Store) {
      if (verifier) {
        // Storing comes before AcceptOnce: if the file cannot be written, the attempt fails and
        // the key is not accepted for this run either.
        if (auto st = verifier->Replace(addr, *presented); !st.ok()) return saveFail(st.error());
        verifier->AcceptOnce(addr, *presented);
      }
      Log(LogLevel::Warn, "replaced the stored host key for " + host + " with " + check.Fingerprint);
    } else {
      // Any decision other than Once or Store is a refusal, so an unexpected value stops the
      // connection instead of letting it through.
      return Error::New(apperr::kHostkeyChanged,
                        "The host key for " + host +
                            " has changed, so the connection was stopped to protect you. Verify the "
                            "new fingerprint with the server administrator before connecting again.")
          .WithDetail(check.Fingerprint);
    }
  } else if (check.Verdict == hostkey::Verdict::Revoked) {
    return Error::New(apperr::kHostkeyRevoked,
                      "The host key for " + host +
                          " has been revoked, so the connection was stopped. Contact the server "
                          "administrator before connecting again.")
        .WithDetail(check.Fingerprint);
  } else if (check.Verdict == hostkey::Verdict::Unknown) {
    auto d = Asking(*budget_, [&] { return s_.Creds().UnknownHostKey(ctx_, target_, check); });
    if (!d.ok()) return d.error();
    if (*d == HostKeyDecision::Store) {
      if (verifier) {
        // Same order as for a changed key: a failed save ends the attempt before the key is
        // accepted.
        if (auto st = verifier->Save(addr, *presented); !st.ok()) return saveFail(st.error());
        verifier->AcceptOnce(addr, *presented);
      }
    } else if (*d == HostKeyDecision::Once) {
      if (verifier) verifier->AcceptOnce(addr, *presented);
    } else {
      return Error::New(apperr::kHostkeyUnknown,
                        "The host key for " + host +
                            " has not been verified. Check its fingerprint with the server "
                            "administrator before connecting again. The fingerprint is " +
                            check.KeyType + " " + check.Fingerprint + ".");
    }
  }
  // Every refusal has returned by now, so the session moves on to its sign-in stage only once the
  // host key is settled.
  s_.Authenticating();
  return {};
}

// Dials, asks for a missing user name, sets up libssh, shakes hands, checks the host key, signs in
// and hands the session over, in that order. Each early return leaves the session and both
// descriptors to the destructor; only the last lines pass them on.
apperr::Result<std::unique_ptr<Client>> Attempt::Run() {
  std::string addr = target_.Addr();
  Log(LogLevel::Info, target_.user.empty() ? "connecting to " + addr
                                           : "connecting to " + addr + " as " + target_.user);
  // Port 0 means none was given, and 22 is the standard SSH port.
  int port = target_.port == 0 ? 22 : target_.port;
  auto fd = Dial(ctx_, target_.host, port, target_.connectTimeout, &remote_);
  if (!fd.ok()) return fd.error();
  fd_ = *fd;
  Log(LogLevel::Info, "TCP connected to " + remote_);
  // Created only now, so time spent connecting is not charged to it: with a connectTimeout of 10
  // seconds, the handshake and sign-in get a full 10 of their own, less nothing for questions to
  // the user.
  budget_ = std::make_unique<Budget>(target_.connectTimeout);
  // Cancelling the session shuts the socket: whatever libssh waits for ends.
  int sock = fd_;
  // Shut down, not closed: closing would free the descriptor number for reuse while libssh may
  // still be working with the connection. The callback holds only the number, not the attempt.
  stop_ = ctx_.OnDone([sock] { shutdown(sock, SHUT_RDWR); });

  if (target_.user.empty()) {
    // Asked after the TCP connection stands, so an unreachable host fails without bothering the
    // user, and before the libssh options, which need the name.
    auto user = Asking(*budget_, [&] { return s_.Creds().Username(ctx_, target_); });
    if (!user.ok()) return user.error();
    std::string u = TrimLine(*user);
    // A blank answer is treated as the user backing out, not as a name to try.
    if (u.empty()) return Error::New(apperr::kCanceled, apperr::kCanceledMessage);
    target_.user = u;
    s_.SetUser(u);
    Log(LogLevel::Info, "username " + u);
  }

  // Configuration: nothing from ~/.ssh, our own host-key decision.
  std::vector<std::string> recorded;
  // Read before the handshake, because the recorded key types decide the order in which algorithms
  // are offered to the server.
  if (auto* v = s_.Verifier()) {
    auto algos = v->HostKeyAlgorithms(addr);
    if (!algos.ok())
      return Error::New(apperr::kConnectFailed, "We couldn't read Shellwick's known hosts file. Try again.")
          .WithCause(algos.error());
    recorded = *algos;
  }
  ssh_ = ssh_new();
  if (!ssh_) return Error::Plain("ssh: out of memory");
  // Zero turns off the reading of the user's and the system's SSH configuration files, which could
  // otherwise change the host, port or user set below.
  int off = 0;
  ssh_options_set(ssh_, SSH_OPTIONS_PROCESS_CONFIG, &off);
  ssh_options_set(ssh_, SSH_OPTIONS_HOST, target_.host.c_str());
  ssh_options_set(ssh_, SSH_OPTIONS_PORT, &port);
  ssh_options_set(ssh_, SSH_OPTIONS_USER, target_.user.c_str());
  // Both lists are pointed at an empty file, which leaves CheckHostKey as the one place where a
  // host key is judged.
  ssh_options_set(ssh_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(ssh_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  // libssh looks for default identities below this directory, so pointing it away from the home
  // folder keeps keys lying there out of the sign-in.
  ssh_options_set(ssh_, SSH_OPTIONS_SSH_DIR, "/nonexistent-shellwick");
  // libssh works on a duplicate, so fd_ stays with the attempt. Both refer to the same connection,
  // which is why shutting down fd_ also ends libssh's waits on the copy.
  copy_ = HandSocket(ssh_, fd_);
  if (copy_ < 0) return Error::Plain(std::string("dup: ") + std::strerror(errno));
  {
    // Recorded key types first, then the library's defaults, so a server
    // that now only has another key type reaches the changed-key question.
    std::vector<std::string> order = recorded;
    // The first type in the client's list that the server also supports wins. With rsa-sha2-256 on
    // record, the list starts with it, goes on with ssh-ed25519 and does not repeat it at the end,
    // so a server that has both keys shows the one already known.
    for (const char* d : {"ssh-ed25519", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384",
                          "ecdsa-sha2-nistp256", "rsa-sha2-512", "rsa-sha2-256"})
      if (std::find(order.begin(), order.end(), d) == order.end()) order.push_back(d);
    std::string list;
    for (const auto& a : order) list += (list.empty() ? "" : ",") + a;
    ssh_options_set(ssh_, SSH_OPTIONS_HOSTKEYS, list.c_str());
  }

  if (!ArmTimeout()) return Failed("ssh: handshake failed", kHandshakeFailed);
  if (ssh_connect(ssh_) != SSH_OK) {
    // Comes first because a cancelled attempt fails here too, through its shut socket, and should
    // not be reported as a handshake problem.
    if (auto err = ctx_.Err()) return *err;
    std::string text = std::string("ssh: handshake failed: ") + ssh_get_error(ssh_);
    // Unlike Failed, this does not ask whether the connection still stands: a spent budget counts
    // as a time-out either way.
    if (budget_->Left().count() <= 0) return Error::Wrap(text, Error::DeadlineExceeded());
    return Error::Plain(text, kHandshakeFailed);
  }
  if (auto st = CheckHostKey(); !st.ok()) return st.error();
  // The result is held back until the banner is logged, so the server's message reaches the log
  // even when the sign-in was refused.
  auto st = SignIn();
  // The server's banner arrives during sign-in.
  if (char* banner = ssh_get_issue_banner(ssh_)) {
    Log(LogLevel::Info, "banner: " + TrimLine(banner));
    ssh_string_free_char(banner);
  }
  if (!st.ok()) return st.error();

  // The callback goes before the descriptor changes hands, so a later cancel cannot shut a number
  // this attempt no longer owns. A cancel that got in earlier has already shut the socket, hence
  // the last look at the context.
  stop_.Reset();
  if (auto err = ctx_.Err()) return *err;

  const char* version = ssh_get_serverbanner(ssh_);
  std::string v = version ? version : "";
  s_.SetServerVersion(v);
  Log(LogLevel::Info, "server version " + v);
  // Building a string from a null pointer is undefined, so a null or empty name is logged as
  // "implicit".
  auto str = [](const char* p) { return std::string(p && *p ? p : "implicit"); };
  Log(LogLevel::Info, "kex " + str(ssh_get_kex_algo(ssh_)) + ", host key " +
                          str(hostKeyType_.c_str()) + ", cipher " + str(ssh_get_cipher_out(ssh_)) +
                          "/" + str(ssh_get_cipher_in(ssh_)) + ", mac " + str(ssh_get_hmac_out(ssh_)) +
                          "/" + str(ssh_get_hmac_in(ssh_)));
  Log(LogLevel::Info, "authenticated as " + target_.user + " (" + lastMethod_ + ")");
  auto client = NewLibsshClient(ssh_, fd_, copy_, v);
  // The client owns the session and both descriptors from here. Clearing the members keeps the
  // destructor from releasing them a second time.
  ssh_ = nullptr;
  fd_ = copy_ = -1;
  return client;
}


apperr::Result<std::unique_ptr<Client>> ConnectWithLibssh(Connecting& s) {
  // The attempt lives on this stack frame, so whatever it still holds after a failure is released
  // before the caller sees the error.
  Attempt attempt(s, s.Context());
  return attempt.Run();
}

// Turns a failure into the error shown to the user, testing in order of precedence: a record found
// in the chain is returned as it is, without its wrappers, then cancelling, then time-out, then
// connection and sign-in trouble. The new errors keep the original as their cause.
Error ClassifyConnectError(const Error& err, const Target& t) {
  for (const Error* e = &err; e; e = e->Unwrap())
    if (e->IsRecord()) return *e;
  if (err.Is(Error::Kind::Canceled))
    return Error::New(apperr::kCanceled, apperr::kCanceledMessage).WithCause(err);
  if (err.Is(Error::Kind::DeadlineExceeded))
    return Error::New(apperr::kTimeout,
                      "The connection to " + t.Addr() +
                          " timed out. Check the address and your network, and then try again.",
                      true)
        .WithCause(err);
  std::string text = err.Text();
  // Only an error marked kSignInRefused gets past this branch. One marked kHandshakeFailed reached
  // a server that did not complete the SSH start, so its advice differs from that for a failed
  // dial, which carries neither mark.
  if (!err.HasCode(kSignInRefused)) {
    std::string msg = err.HasCode(kHandshakeFailed)
                          ? "We couldn't start an SSH session with " + t.Addr() +
                                ". Check that it's an SSH server, then try again."
                          : "We couldn't connect to " + t.Addr() +
                                ". Check the address and your network, then try again.";
    return Error::New(apperr::kConnectFailed, msg, true).WithDetail(text).WithCause(err);
  }
  // A server that hangs up after too many attempts ends here as well, since Failed marks that case
  // kSignInRefused whatever kind its caller passed.
  return Error::New(apperr::kAuthFailed,
                    "The server did not accept the sign-in details for " + t.String() +
                        ". Check the username, SSH key or password, and then try again.")
      .WithDetail(text)
      .WithCause(err);
}

}  // namespace session
