// What a session connects to, and the session record the page sees.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "base/json.h"

namespace sshkey {
class Signer;
}

namespace session {

// Context value carrying the id of the session a task works for.
inline constexpr const char* kSessionKey = "session";

struct Target {
  std::string host;
  int port = 0;  // 0 means 22
  std::string user;
  std::vector<std::string> methods;  // "agent", "publickey", "keyboard-interactive", "password"
  std::vector<std::string> identityFiles;
  std::vector<std::shared_ptr<const sshkey::Signer>> signers;  // in-memory keys from the keychain
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::milliseconds keepaliveInterval{0};
  int keepaliveMaxMissed = 0;

  // "host:port", with an IPv6 host in brackets.
  std::string Addr() const;
  // "user@" + Addr() when there is a user.
  std::string String() const;
};

enum class State { Connecting, Authenticating, Connected, Lost, Failed, Disconnected };
const char* StateName(State s);

struct Info {
  std::string id;
  std::string target;
  State state = State::Connecting;
  std::optional<apperr::Error> error;
  double latencyMs = 0;
};
void to_json(base::Json& j, const Info& info);

enum class LogLevel { Info, Warn, Error };

struct LogEntry {
  int64_t timeMs = 0;  // written as RFC 3339 with milliseconds
  LogLevel level = LogLevel::Info;
  std::string message;
};
void to_json(base::Json& j, const LogEntry& e);

}  // namespace session
