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
#include "session/libssh_client.h"
#include "session/session.h"
#include "sshkey/private_key.h"
#include "sshkey/public_key.h"

namespace session {

using apperr::Error;
using base::Wipe;
using sshkey::KeyPtr;
using sshkey::KeyTypeName;
using Clock = std::chrono::steady_clock;

namespace {

// User names and banners lose the line breaks and blanks around them; a
// Unicode space is kept, it is part of what the server or user sent.
std::string TrimLine(std::string_view s) { return std::string(base::text::Trim(s, " \t\r\n")); }

// ---- the time budget ----

// Network time allowed for the handshake and sign-in; paused while the user
// is being asked something.
class Budget {
 public:
  explicit Budget(std::chrono::milliseconds total) : remaining_(total), start_(Clock::now()) {}
  void Pause() {
    std::lock_guard lk(mu_);
    if (paused_) return;
    remaining_ -= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
    paused_ = true;
  }
  void Resume() {
    std::lock_guard lk(mu_);
    if (!paused_) return;
    paused_ = false;
    start_ = Clock::now();
  }
  // What is left of the budget right now.
  std::chrono::milliseconds Left() const {
    std::lock_guard lk(mu_);
    auto left = remaining_;
    if (!paused_) left -= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
    return left;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::milliseconds remaining_;
  Clock::time_point start_;
  bool paused_ = false;
};

// Runs a question to the user with the budget paused.
template <typename F>
auto Asking(Budget& budget, F&& f) {
  budget.Pause();
  auto r = f();
  budget.Resume();
  return r;
}

// ---- dialing ----

apperr::Result<int> Dial(const base::Context& ctx, const std::string& host, int port,
                         std::chrono::milliseconds timeout, std::string* remote) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Error::Plain("dial tcp: lookup " + host + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);

  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Error::Plain(std::string("eventfd: ") + std::strerror(errno));
  auto stop = ctx.OnDone([wake] {
    uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  });
  auto deadline = Clock::now() + timeout;
  std::string lastErr = "no addresses";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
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
    if (soerr != 0) {
      lastErr = std::strerror(soerr);
      close(fd);
      continue;
    }
    char buf[INET6_ADDRSTRLEN] = "";
    if (ai->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    else
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
    *remote = (ai->ai_family == AF_INET6 ? "[" + std::string(buf) + "]" : std::string(buf)) + ":" + service;
    // Back to blocking mode: libssh waits with its own time-outs.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    close(wake);
    return fd;
  }
  close(wake);
  return Error::Plain("dial tcp " + host + ":" + service + ": connect: " + lastErr);
}

// ---- signing in ----

// How one sign-in method ended. KeyChosen: the user answered the password
// question with a key, which is offered next.
enum class AuthOutcome { Success, Partial, Denied, KeyChosen };

// True when libssh's error text is the server ending the connection because
// of too many sign-in attempts. The server's own words in its disconnect
// message are the only sign of it: OpenSSH sends "Too many authentication
// failures", others capitalise differently.
bool ServerEndedSignIn(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("too many authentication") != std::string::npos;
}

// One connection attempt: owns the libssh session until it is handed to a
// LibsshClient.
class Attempt {
 public:
  Attempt(Session& s, const base::Context& ctx) : s_(s), ctx_(ctx), target_(s.GetTarget()) {}
  ~Attempt() {
    stop_.Reset();
    FreeSession(ssh_, fd_, copy_, /*disconnect=*/false);
  }

  apperr::Result<std::unique_ptr<Client>> Run();

 private:
  void Log(LogLevel l, std::string m) { s_.Logf(l, std::move(m)); }
  // Sets libssh's time-out to what is left of the budget.
  bool ArmTimeout();
  // A failed libssh call of the given kind (a code, or none).
  Error Failed(const char* what, const apperr::Code& kind = {});
  apperr::Status CheckHostKey();
  apperr::Status SignIn();
  // Each method returns its outcome or the error that failed it.
  apperr::Result<AuthOutcome> Publickey(bool useAgent, bool useTargetKeys);
  apperr::Result<AuthOutcome> OfferKey(ssh_key key);
  apperr::Result<AuthOutcome> Password();
  apperr::Result<AuthOutcome> KeyboardInteractive();
  apperr::Result<AuthOutcome> FromAuthCode(int rc);
  apperr::Result<ssh_key> ParseKey(const std::string& bytes, const std::string& name);
  apperr::Result<ssh_key> LoadKeyFile(const std::string& path);

  Session& s_;
  base::Context ctx_;
  Target target_;
  std::unique_ptr<Budget> budget_;
  ssh_session ssh_ = nullptr;
  int fd_ = -1;
  int copy_ = -1;  // libssh's copy of fd_
  base::StopCallback stop_;
  std::string remote_;       // the dialled address, "ip:port"
  std::string hostKeyType_;  // the server's host key type, for the log
  std::string lastMethod_ = "none";
  // The key picked in the password question instead of a password.
  int chosenStage_ = 0;
  std::string chosenLabel_;
  KeyPtr chosenKey_;
};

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
  if (auto err = ctx_.Err()) return *err;
  std::string text = ssh_get_error(ssh_);
  // A server that hung up is not a time-out, even if libssh waited it out.
  if (budget_->Left().count() <= 0 && ssh_is_connected(ssh_))
    return Error::Wrap(std::string(what) + ": " + text, Error::DeadlineExceeded());
  return Error::Plain(std::string(what) + ": " + text, ServerEndedSignIn(text) ? kSignInRefused : kind);
}

apperr::Status Attempt::CheckHostKey() {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(ssh_, &raw) != SSH_OK || !raw)
    return Error::Plain("ssh: handshake failed: no host key", kHandshakeFailed);
  KeyPtr key(raw);
  auto presented = sshkey::PublicKey::FromBlob(sshkey::PublicBlob(key.get()));
  if (!presented.ok())
    return Error::Plain("ssh: handshake failed", kHandshakeFailed).WithCause(presented.error());
  std::string addr = target_.Addr();
  auto* verifier = s_.Owner().Verifier();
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
        if (auto st = verifier->Replace(addr, *presented); !st.ok()) return saveFail(st.error());
        verifier->AcceptOnce(addr, *presented);
      }
      Log(LogLevel::Warn, "replaced the stored host key for " + host + " with " + check.Fingerprint);
    } else {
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
  s_.SetState(State::Authenticating);
  return {};
}

apperr::Result<AuthOutcome> Attempt::FromAuthCode(int rc) {
  switch (rc) {
    case SSH_AUTH_SUCCESS: return AuthOutcome::Success;
    case SSH_AUTH_PARTIAL: return AuthOutcome::Partial;
    case SSH_AUTH_DENIED: return AuthOutcome::Denied;
    default: return Failed("ssh: sign-in");
  }
}

apperr::Result<AuthOutcome> Attempt::OfferKey(ssh_key key) {
  if (!ArmTimeout()) return Failed("ssh: sign-in");
  return FromAuthCode(ssh_userauth_publickey(ssh_, nullptr, key));
}

apperr::Result<ssh_key> Attempt::ParseKey(const std::string& bytes, const std::string& name) {
  auto parsed = sshkey::ImportPrivateKey(ctx_, bytes, std::nullopt);
  if (!parsed.ok() && parsed.error().HasCode(sshkey::kPassphraseNeeded)) {
    auto pass = Asking(*budget_, [&] { return s_.Creds().Passphrase(ctx_, name); });
    if (!pass.ok()) return pass.error();
    std::string secret = std::move(pass).value();
    parsed = sshkey::ImportPrivateKey(ctx_, bytes, secret);
    Wipe(secret);
  }
  if (!parsed.ok()) return parsed.error();
  return std::move(parsed).value().release();
}

apperr::Result<ssh_key> Attempt::LoadKeyFile(const std::string& path) {
  auto bytes = sshkey::ReadKeyFile(path);
  if (!bytes.ok()) return bytes.error();
  auto key = ParseKey(*bytes, path);
  Wipe(*bytes);
  return key;
}

apperr::Result<AuthOutcome> Attempt::Publickey(bool useAgent, bool useTargetKeys) {
  lastMethod_ = "publickey";
  Log(LogLevel::Info, "auth: trying publickey");
  int offered = 0;
  std::optional<Error> lastErr;
  auto offer = [&](ssh_key key) -> std::optional<AuthOutcome> {
    ++offered;
    auto r = OfferKey(key);
    if (!r.ok()) {
      lastErr = r.error();
      return AuthOutcome::Denied;
    }
    if (*r != AuthOutcome::Denied) return *r;
    return std::nullopt;
  };
  if (useTargetKeys) {
    for (const auto& signer : target_.signers) {
      Log(LogLevel::Info, "auth: offering identity key " + signer->KeyType() + " " + signer->Fingerprint());
      if (auto r = offer(signer->Key())) return *r;
      if (lastErr) return *lastErr;
    }
  }
  if (useAgent) {
    std::string sock = s_.Owner().AgentSocket();
    auto fd = DialAgent(sock);
    if (!fd.ok()) {
      Log(LogLevel::Info, "auth: agent unavailable: " + fd.error().Text());
    } else {
      auto keys = ListAgentKeys(*fd);
      close(*fd);
      if (!keys.ok()) {
        Log(LogLevel::Warn, "auth: agent: " + keys.error().Text());
      } else {
        Log(LogLevel::Info, "auth: agent offered " + std::to_string(keys->size()) + " key(s)");
        if (!keys->empty()) {
          offered += static_cast<int>(keys->size());
          ssh_options_set(ssh_, SSH_OPTIONS_IDENTITY_AGENT, sock.c_str());
          if (!ArmTimeout()) return Failed("ssh: sign-in");
          auto r = FromAuthCode(ssh_userauth_agent(ssh_, nullptr));
          if (!r.ok()) return r.error();
          if (*r != AuthOutcome::Denied) return *r;
          if (!ssh_is_connected(ssh_)) return Failed("ssh: sign-in");
        }
      }
    }
  }
  if (useTargetKeys) {
    for (const auto& path : target_.identityFiles) {
      auto key = LoadKeyFile(path);
      if (!key.ok()) {
        if (ctx_.Done()) return *ctx_.Err();
        Log(LogLevel::Warn, "auth: key " + path + ": " + key.error().Text());
        continue;
      }
      KeyPtr owned(*key);
      Log(LogLevel::Info, "auth: offering key " + path + " (" + KeyTypeName(owned.get()) + ")");
      if (auto r = offer(owned.get())) return *r;
      if (lastErr) return *lastErr;
    }
  }
  if (offered == 0) return NoCredential();
  return AuthOutcome::Denied;
}

apperr::Result<AuthOutcome> Attempt::Password() {
  for (;;) {
    lastMethod_ = "password";
    Log(LogLevel::Info, "auth: trying password");
    auto answer = Asking(*budget_, [&] { return s_.Creds().Password(ctx_, target_); });
    if (!answer.ok()) return answer.error();
    PasswordAnswer a = std::move(answer).value();
    if (a.key.empty() && a.keyFile.empty()) {
      if (!ArmTimeout()) {
        Wipe(a.password);
        return Failed("ssh: sign-in");
      }
      int rc = ssh_userauth_password(ssh_, nullptr, a.password.c_str());
      Wipe(a.password);
      return FromAuthCode(rc);
    }
    std::string label;
    apperr::Result<ssh_key> key = Error::Plain("no key");
    if (!a.key.empty()) {
      label = "the pasted key";
      key = ParseKey(a.key, "pasted key");
      Wipe(a.key);
    } else {
      label = "the key file " + a.keyFile;
      key = LoadKeyFile(a.keyFile);
    }
    Wipe(a.password);
    if (!key.ok()) {
      if (IsNoCredential(key.error())) {
        Log(LogLevel::Info, "auth: " + label + " skipped: " + key.error().Text());
        continue;
      }
      if (ctx_.Done()) return *ctx_.Err();
      return Error::New(apperr::kAuthFailed,
                        "We couldn't read " + label +
                            ". Paste a private key (not a .pub public key) or choose a private key "
                            "file, then try again.")
          .WithCause(key.error());
    }
    chosenKey_.reset(*key);
    chosenLabel_ = label;
    chosenStage_ = 1;
    Log(LogLevel::Info, "auth: user chose " + label);
    return AuthOutcome::KeyChosen;
  }
}

apperr::Result<AuthOutcome> Attempt::KeyboardInteractive() {
  lastMethod_ = "keyboard-interactive";
  Log(LogLevel::Info, "auth: trying keyboard-interactive");
  for (;;) {
    if (!ArmTimeout()) return Failed("ssh: sign-in");
    int rc = ssh_userauth_kbdint(ssh_, nullptr, nullptr);
    if (rc != SSH_AUTH_INFO) return FromAuthCode(rc);
    int n = ssh_userauth_kbdint_getnprompts(ssh_);
    if (n < 0 || n > 64) return Failed("ssh: keyboard-interactive");
    if (n == 0) continue;  // nothing to ask: answer with no answers
    std::string name = ssh_userauth_kbdint_getname(ssh_) ? ssh_userauth_kbdint_getname(ssh_) : "";
    std::string instruction =
        ssh_userauth_kbdint_getinstruction(ssh_) ? ssh_userauth_kbdint_getinstruction(ssh_) : "";
    std::vector<std::string> questions;
    std::vector<bool> echo;
    for (int i = 0; i < n; ++i) {
      char e = 0;
      const char* q = ssh_userauth_kbdint_getprompt(ssh_, static_cast<unsigned>(i), &e);
      questions.emplace_back(q ? q : "");
      echo.push_back(e != 0);
    }
    auto answers = Asking(*budget_, [&] {
      return s_.Creds().KeyboardInteractive(ctx_, target_, name, instruction, questions, echo);
    });
    if (!answers.ok()) return answers.error();
    if (answers->size() != questions.size()) return Error::Plain("keyboard-interactive: wrong number of answers");
    for (int i = 0; i < n; ++i) {
      ssh_userauth_kbdint_setanswer(ssh_, static_cast<unsigned>(i), (*answers)[static_cast<size_t>(i)].c_str());
      Wipe((*answers)[static_cast<size_t>(i)]);
    }
  }
}

apperr::Status Attempt::SignIn() {
  // The methods, in the target's order: one public-key method for the first
  // of "agent" and "publickey".
  bool hasAgent = std::find(target_.methods.begin(), target_.methods.end(), "agent") != target_.methods.end();
  bool hasKeys = std::find(target_.methods.begin(), target_.methods.end(), "publickey") != target_.methods.end();
  std::vector<std::string> methods;
  for (const auto& m : target_.methods) {
    std::string name = (m == "agent") ? "publickey" : m;
    if (name != "publickey" && name != "password" && name != "keyboard-interactive") continue;
    if (std::find(methods.begin(), methods.end(), name) == methods.end()) methods.push_back(name);
  }

  if (!ArmTimeout()) return Failed("ssh: sign-in");
  int rc = ssh_userauth_none(ssh_, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return {};
  if (rc == SSH_AUTH_ERROR) return Failed("ssh: handshake failed", kHandshakeFailed);
  std::vector<std::string> tried{"none"};
  std::optional<Error> lastErr;
  for (;;) {
    // The chosen key goes next when the password step handed over to it.
    if (chosenStage_ == 1) {
      chosenStage_ = 2;
      lastMethod_ = "publickey";
      Log(LogLevel::Info, "auth: offering key " + chosenLabel_ + " (" + KeyTypeName(chosenKey_.get()) + ")");
      auto r = OfferKey(chosenKey_.get());
      if (!r.ok()) return r.error();
      if (*r == AuthOutcome::Success) return {};
      if (*r == AuthOutcome::Partial) continue;
      chosenStage_ = 3;
    }
    if (chosenStage_ == 3) {
      return Error::New(apperr::kAuthFailed,
                        "The server didn't accept " + chosenLabel_ +
                            ". Check that its public key is in ~/.ssh/authorized_keys for " +
                            target_.user + " on the server, then try again.");
    }
    int allowed = ssh_userauth_list(ssh_, nullptr);
    auto allows = [&](const std::string& m) {
      if (m == "publickey") return (allowed & SSH_AUTH_METHOD_PUBLICKEY) != 0;
      if (m == "password") return (allowed & SSH_AUTH_METHOD_PASSWORD) != 0;
      return (allowed & SSH_AUTH_METHOD_INTERACTIVE) != 0;
    };
    std::string next;
    for (const auto& m : methods)
      if (std::find(tried.begin(), tried.end(), m) == tried.end() && allows(m)) {
        next = m;
        break;
      }
    if (next.empty()) {
      if (lastErr) return *lastErr;
      std::string list;
      for (const auto& t : tried) list += (list.empty() ? "" : " ") + t;
      return Error::Plain("ssh: sign-in refused: attempted methods [" + list +
                              "], no supported methods remain",
                          kSignInRefused);
    }
    tried.push_back(next);
    apperr::Result<AuthOutcome> r = AuthOutcome::Denied;
    if (next == "publickey") r = Publickey(hasAgent, hasKeys);
    else if (next == "password") r = Password();
    else r = KeyboardInteractive();
    if (ctx_.Done()) return *ctx_.Err();
    if (!r.ok()) {
      // A record the user must see ends sign-in; other failures only fail the method.
      if (r.error().IsRecord() && r.error().code() == apperr::kAuthFailed) return r.error();
      if (!ssh_is_connected(ssh_)) return Failed("ssh: handshake failed", kHandshakeFailed);
      lastErr = r.error();
      continue;
    }
    if (*r == AuthOutcome::KeyChosen) continue;
    if (*r == AuthOutcome::Success) return {};
    if (*r == AuthOutcome::Partial) {
      // Two-step sign-in: the methods still allowed go on.
      lastErr.reset();
      continue;
    }
    lastErr.reset();
    if (!ssh_is_connected(ssh_)) return Failed("ssh: handshake failed", kHandshakeFailed);
  }
}

apperr::Result<std::unique_ptr<Client>> Attempt::Run() {
  std::string addr = target_.Addr();
  Log(LogLevel::Info, target_.user.empty() ? "connecting to " + addr
                                           : "connecting to " + addr + " as " + target_.user);
  int port = target_.port == 0 ? 22 : target_.port;
  auto fd = Dial(ctx_, target_.host, port, target_.connectTimeout, &remote_);
  if (!fd.ok()) return fd.error();
  fd_ = *fd;
  Log(LogLevel::Info, "TCP connected to " + remote_);
  budget_ = std::make_unique<Budget>(target_.connectTimeout);
  // Cancelling the session shuts the socket: whatever libssh waits for ends.
  int sock = fd_;
  stop_ = ctx_.OnDone([sock] { shutdown(sock, SHUT_RDWR); });

  if (target_.user.empty()) {
    auto user = Asking(*budget_, [&] { return s_.Creds().Username(ctx_, target_); });
    if (!user.ok()) return user.error();
    std::string u = TrimLine(*user);
    if (u.empty()) return Error::New(apperr::kCanceled, apperr::kCanceledMessage);
    target_.user = u;
    s_.SetUser(u);
    Log(LogLevel::Info, "username " + u);
  }

  // Configuration: nothing from ~/.ssh, our own host-key decision.
  std::vector<std::string> recorded;
  if (auto* v = s_.Owner().Verifier()) {
    auto algos = v->HostKeyAlgorithms(addr);
    if (!algos.ok())
      return Error::New(apperr::kConnectFailed, "We couldn't read Shellwick's known hosts file. Try again.")
          .WithCause(algos.error());
    recorded = *algos;
  }
  ssh_ = ssh_new();
  if (!ssh_) return Error::Plain("ssh: out of memory");
  int off = 0;
  ssh_options_set(ssh_, SSH_OPTIONS_PROCESS_CONFIG, &off);
  ssh_options_set(ssh_, SSH_OPTIONS_HOST, target_.host.c_str());
  ssh_options_set(ssh_, SSH_OPTIONS_PORT, &port);
  ssh_options_set(ssh_, SSH_OPTIONS_USER, target_.user.c_str());
  ssh_options_set(ssh_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(ssh_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(ssh_, SSH_OPTIONS_SSH_DIR, "/nonexistent-shellwick");
  copy_ = HandSocket(ssh_, fd_);
  if (copy_ < 0) return Error::Plain(std::string("dup: ") + std::strerror(errno));
  {
    // Recorded key types first, then the library's defaults, so a server
    // that now only has another key type reaches the changed-key question.
    std::vector<std::string> order = recorded;
    for (const char* d : {"ssh-ed25519", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp384",
                          "ecdsa-sha2-nistp256", "rsa-sha2-512", "rsa-sha2-256"})
      if (std::find(order.begin(), order.end(), d) == order.end()) order.push_back(d);
    std::string list;
    for (const auto& a : order) list += (list.empty() ? "" : ",") + a;
    ssh_options_set(ssh_, SSH_OPTIONS_HOSTKEYS, list.c_str());
  }

  if (!ArmTimeout()) return Failed("ssh: handshake failed", kHandshakeFailed);
  if (ssh_connect(ssh_) != SSH_OK) {
    if (auto err = ctx_.Err()) return *err;
    std::string text = std::string("ssh: handshake failed: ") + ssh_get_error(ssh_);
    if (budget_->Left().count() <= 0) return Error::Wrap(text, Error::DeadlineExceeded());
    return Error::Plain(text, kHandshakeFailed);
  }
  if (auto st = CheckHostKey(); !st.ok()) return st.error();
  auto st = SignIn();
  // The server's banner arrives during sign-in.
  if (char* banner = ssh_get_issue_banner(ssh_)) {
    Log(LogLevel::Info, "banner: " + TrimLine(banner));
    ssh_string_free_char(banner);
  }
  if (!st.ok()) return st.error();

  stop_.Reset();
  if (auto err = ctx_.Err()) return *err;

  const char* version = ssh_get_serverbanner(ssh_);
  std::string v = version ? version : "";
  s_.SetServerVersion(v);
  Log(LogLevel::Info, "server version " + v);
  auto str = [](const char* p) { return std::string(p && *p ? p : "implicit"); };
  Log(LogLevel::Info, "kex " + str(ssh_get_kex_algo(ssh_)) + ", host key " +
                          str(hostKeyType_.c_str()) + ", cipher " + str(ssh_get_cipher_out(ssh_)) +
                          "/" + str(ssh_get_cipher_in(ssh_)) + ", mac " + str(ssh_get_hmac_out(ssh_)) +
                          "/" + str(ssh_get_hmac_in(ssh_)));
  Log(LogLevel::Info, "authenticated as " + target_.user + " (" + lastMethod_ + ")");
  auto client = NewLibsshClient(ssh_, fd_, copy_, v);
  ssh_ = nullptr;
  fd_ = copy_ = -1;
  return client;
}

}  // namespace

apperr::Result<std::unique_ptr<Client>> ConnectWithLibssh(Session& s) {
  Attempt attempt(s, s.Context());
  return attempt.Run();
}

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
  if (!err.HasCode(kSignInRefused)) {
    std::string msg = err.HasCode(kHandshakeFailed)
                          ? "We couldn't start an SSH session with " + t.Addr() +
                                ". Check that it's an SSH server, then try again."
                          : "We couldn't connect to " + t.Addr() +
                                ". Check the address and your network, then try again.";
    return Error::New(apperr::kConnectFailed, msg, true).WithDetail(text).WithCause(err);
  }
  return Error::New(apperr::kAuthFailed,
                    "The server did not accept the sign-in details for " + t.String() +
                        ". Check the username, SSH key or password, and then try again.")
      .WithDetail(text)
      .WithCause(err);
}

}  // namespace session
