// Connecting hosts from the page: quick connections by address, the list of
// sessions, their logs, disconnecting.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/prompts.h"
#include "bridge/registry.h"
#include "session/session.h"

namespace app {

// "user@host:port" (user and port optional; IPv6 hosts in brackets).
apperr::Result<session::Target> ParseSpec(const std::string& text);

// The page's session record: the session's Info plus the saved host it was
// opened from (left out when empty).
base::Json SessionInfoJson(const session::Info& info, const std::string& profileId);

class SessionService {
 public:
  // profileOf: the saved host a session was opened from ("" for none).
  SessionService(session::Manager& sessions, Prompts& prompts,
                 std::function<std::string(const std::string&)> profileOf)
      : sessions_(sessions), prompts_(prompts), profileOf_(std::move(profileOf)) {}

  apperr::Result<std::string> QuickConnect(const base::Context& ctx, std::string text);
  apperr::Status Disconnect(std::string sessionId);
  apperr::Result<base::Json> List();
  apperr::Result<std::vector<session::LogEntry>> Log(std::string sessionId);
  apperr::Result<std::string> DefaultTarget();

  bridge::Service Bind();

 private:
  session::Manager& sessions_;
  Prompts& prompts_;
  std::function<std::string(const std::string&)> profileOf_;
};

}  // namespace app
