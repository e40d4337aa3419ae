// One connection attempt with libssh: the time budget it dials and signs
// in within, and the attempt itself. Dialing and the host-key check are in
// connect.cpp, the sign-in methods in sign_in.cpp. Private to the session
// module.
#pragma once

#include <libssh/libssh.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/text.h"
#include "session/libssh_client.h"
#include "session/session.h"
#include "sshkey/private_key.h"

namespace session {

using Clock = std::chrono::steady_clock;

// User names and banners lose the line breaks and blanks around them; a
// Unicode space is kept, it is part of what the server or user sent.
inline std::string TrimLine(std::string_view s) { return std::string(base::text::Trim(s, " \t\r\n")); }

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

// ---- signing in ----

// How one sign-in method ended. KeyChosen: the user answered the password
// question with a key, which is offered next.
enum class AuthOutcome { Success, Partial, Denied, KeyChosen };

// True when libssh's error text is the server ending the connection because
// of too many sign-in attempts. The server's own words in its disconnect
// message are the only sign of it: OpenSSH sends "Too many authentication
// failures", others capitalise differently.
inline bool ServerEndedSignIn(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("too many authentication") != std::string::npos;
}

// One connection attempt: owns the libssh session until it is handed to a
// LibsshClient.
class Attempt {
 public:
  Attempt(Connecting& s, const base::Context& ctx) : s_(s), ctx_(ctx), target_(s.GetTarget()) {}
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
  apperr::Error Failed(const char* what, const apperr::Code& kind = {});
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

  Connecting& s_;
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
  sshkey::KeyPtr chosenKey_;
};

}  // namespace session
