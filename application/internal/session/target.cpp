/*
 * Turns session targets, states, records and log entries into the text and JSON that leave the
 * session layer; String builds on Addr, and an Info's error goes through apperr::From before its
 * fields are written.
 */
#include "session/target.h"

namespace session {

std::string Target::Addr() const {
  int p = port == 0 ? 22 : port;
  // An IPv6 host's own colons would run into the port, hence the brackets: "::1" with port 0 gives
  // "[::1]:22".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(p);
  return host + ":" + std::to_string(p);
}

std::string Target::String() const { return user.empty() ? Addr() : user + "@" + Addr(); }

const char* StateName(State s) {
  switch (s) {
    case State::Connecting: return "connecting";
    case State::Authenticating: return "authenticating";
    case State::Connected: return "connected";
    case State::Lost: return "lost";
    case State::Failed: return "failed";
    case State::Disconnected: return "disconnected";
  }
  return "failed";
}

void to_json(base::Json& j, const Info& info) {
  j = base::Json::object();
  j["id"] = info.id;
  j["target"] = info.target;
  j["state"] = StateName(info.state);
  if (info.error) {
    apperr::Error rec = apperr::From(*info.error);
    j["error"] = base::Json{{"code", rec.code()}, {"message", rec.message()}, {"retryable", rec.retryable()}};
  }
  j["latencyMs"] = info.latencyMs;
}

void to_json(base::Json& j, const LogEntry& e) {
  static const char* kLevels[] = {"info", "warn", "error"};
  j = base::Json::object();
  j["time"] = base::FormatRFC3339Millis(base::FromUnixMillis(e.timeMs));
  // The enum's value is the index, so kLevels has to keep LogLevel's order.
  j["level"] = kLevels[static_cast<int>(e.level)];
  j["message"] = e.message;
}

}  // namespace session
