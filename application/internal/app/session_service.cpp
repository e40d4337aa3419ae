#include "app/session_service.h"

#include <cstdio>
#include <cstdlib>

namespace app {

using apperr::Error;

namespace {

std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Double-quoted, with quotes, backslashes and control characters escaped.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Splits "host:port" / "[v6]:port" like a network address; false when
// there is no port to split off.
bool SplitHostPort(const std::string& rest, std::string& host, std::string& port) {
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return false;
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
    return port.find(':') == std::string::npos;
  }
  auto colon = rest.find(':');
  if (colon == std::string::npos || rest.find(':', colon + 1) != std::string::npos) return false;
  host = rest.substr(0, colon);
  port = rest.substr(colon + 1);
  return true;
}

}  // namespace

apperr::Result<session::Target> ParseSpec(const std::string& text) {
  const Error notValid =
      Error::New(apperr::kInvalidArgument, "The connection address is not valid. Use host, host:port or user@host:port.");
  std::string t = Trim(text);
  auto at = t.rfind('@');
  if (at != std::string::npos && (at == 0 || at == t.size() - 1)) return notValid;
  session::Target target;
  target.port = 22;
  std::string rest = t;
  if (at != std::string::npos) {
    target.user = t.substr(0, at);
    rest = t.substr(at + 1);
  }
  std::string host, port;
  if (SplitHostPort(rest, host, port)) {
    bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    int value = digits ? std::atoi(port.c_str()) : 0;
    if (!digits || value < 1 || value > 65535)
      return Error::New(apperr::kInvalidArgument,
                        "Port " + Quote(port) + " isn't a number. Use a number from 1 to 65535.");
    target.port = value;
  } else {
    host = rest;
    if (!host.empty() && host.front() == '[') host.erase(0, 1);
    if (!host.empty() && host.back() == ']') host.pop_back();
  }
  if (host.empty()) return notValid;
  if (host.find_first_of(" /@") != std::string::npos)
    return Error::New(apperr::kInvalidArgument, "Enter a host name or IP address.");
  target.host = host;
  return target;
}

base::Json SessionInfoJson(const session::Info& info, const std::string& profileId) {
  base::Json j = info;
  base::SetIfNotEmpty(j, "profileId", profileId);
  return j;
}

apperr::Result<std::string> SessionService::QuickConnect(const base::Context& ctx, std::string text) {
  auto target = ParseSpec(text);
  if (!target.ok()) return target.error();
  target->methods = {"agent", "keyboard-interactive", "password"};
  auto creds = std::make_shared<UICredentials>(prompts_, "");
  auto s = sessions_.Connect(*target, creds);
  if (!s.ok()) return s.error();
  (void)ctx;  // the calling window joins the window bookkeeping when it exists
  return (*s)->ID();
}

apperr::Status SessionService::Disconnect(std::string sessionId) {
  auto s = sessions_.Get(sessionId);
  if (!s.ok()) return s.error();
  (*s)->DisconnectAsync();
  return {};
}

apperr::Result<base::Json> SessionService::List() {
  base::Json out = base::Json::array();
  for (const auto& info : sessions_.List()) out.push_back(SessionInfoJson(info, profileOf_(info.id)));
  return out;
}

apperr::Result<std::vector<session::LogEntry>> SessionService::Log(std::string sessionId) {
  auto s = sessions_.Get(sessionId);
  if (!s.ok()) return s.error();
  return (*s)->Log();
}

apperr::Result<std::string> SessionService::DefaultTarget() {
  const char* t = std::getenv("SHELLWICK_TARGET");
  return std::string(t ? t : "");
}

bridge::Service SessionService::Bind() {
  return {"SessionService",
          {bridge::Bind("QuickConnect", this, &SessionService::QuickConnect),
           bridge::Bind("Disconnect", this, &SessionService::Disconnect),
           bridge::Bind("List", this, &SessionService::List),
           bridge::Bind("Log", this, &SessionService::Log),
           bridge::Bind("DefaultTarget", this, &SessionService::DefaultTarget)}};
}

}  // namespace app
