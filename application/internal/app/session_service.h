// Connecting hosts from the page: quick connections by address, the list of
// sessions, their logs, disconnecting.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "prompts/prompts.h"
#include "app/vaults.h"
#include "bridge/registry.h"
#include "session/session.h"

namespace profile {
struct Profile;
}

namespace app {

// "user@host:port" (user and port optional; IPv6 hosts in brackets).
apperr::Result<session::Target> ParseSpec(const std::string& text);

// The page's session record: the session's Info plus the saved host it was
// opened from (left out when empty).
base::Json SessionInfoJson(const session::Info& info, const std::string& profileId);

inline constexpr const char* kNoUsernameMessage =
    "This host has no username. Edit the host and set one.";

// Turns a saved host's sign-in choice into the target's user, methods, key
// file or in-memory keys and the asker's saved password. Every failure is
// reported before anything touches the network, naming the host.
apperr::Status applyAuth(session::Target& target, prompts::UICredentials& asker, const profile::Profile& p,
                         const LocalData& data);

// The remote system guessed from the server's SSH version string: "ubuntu",
// "debian", "raspbian", "freebsd", "openbsd", "netbsd", "windows" or "".
std::string OSFromServerVersion(const std::string& version);

// Reads the head (at most 4,096 bytes) of a remote file; "" on any failure.
using HeadReader = std::function<std::string(const std::string& path)>;
// The remote system from its own files: the ID of os-release, else "macos"
// or "linux" from their marks; else, or when readHead is empty (no SFTP),
// from the server's version string.
std::string OSFromRemote(const HeadReader& readHead, const std::string& version);

class SessionService {
 public:
  // profileOf: the saved host a session was opened from ("" for none).
  // opened: a session was started from a saved host.
  using OpenedFn =
      std::function<void(const std::shared_ptr<session::Session>&, const std::string& profileId)>;
  SessionService(session::Manager& sessions, prompts::Prompts& prompts, const LocalData& data,
                 std::function<std::string(const std::string&)> profileOf, OpenedFn opened)
      : sessions_(sessions),
        prompts_(prompts),
        data_(data),
        profileOf_(std::move(profileOf)),
        opened_(std::move(opened)) {}

  // Connects a saved host.
  apperr::Result<std::string> Connect(const base::Context& ctx, std::string profileId);
  apperr::Result<std::string> QuickConnect(const base::Context& ctx, std::string text);
  apperr::Status Disconnect(std::string sessionId);
  apperr::Result<base::Json> List();
  apperr::Result<std::vector<session::LogEntry>> Log(std::string sessionId);
  apperr::Result<std::string> DefaultTarget();

  bridge::Service Bind();

 private:
  apperr::Result<std::string> start(const base::Context& ctx, const std::string& profileId,
                                    std::shared_ptr<prompts::UICredentials> asker, session::Target target);

  session::Manager& sessions_;
  prompts::Prompts& prompts_;
  const LocalData& data_;
  std::function<std::string(const std::string&)> profileOf_;
  OpenedFn opened_;
};

}  // namespace app
