// Joins server instances that share one PostgreSQL database, so an event
// raised on one reaches the event streams held by all: every instance
// LISTENs on one channel, and what its hub publishes after a commit goes out
// as NOTIFY. Payloads carry only the event records and whom they are for
// (a few hundred bytes), split so each stays far below PostgreSQL's 8000
// byte limit.
#pragma once

#include <memory>
#include <string>

#include "server/db.h"
#include "server/events.h"

namespace server {

class InstanceLink {
 public:
  // Connects the listener and sets the hub's relay; call before serving.
  // db is the same database, used to send notifications.
  static Result<std::unique_ptr<InstanceLink>> Start(const std::string& url, Db& db, Hub& hub);
  // Stops listening and unsets the relay: destroy it after the server has
  // stopped, while the hub still lives.
  ~InstanceLink();

  struct Impl;

 private:
  explicit InstanceLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The notifications that carry one publish, each under maxBytes; from
// names the sending instance so it can skip its own. Exposed for tests.
std::vector<std::string> EncodeRelay(
    const std::string& from, const std::vector<AccountEvent>& events,
    const std::vector<std::pair<std::string, std::string>>& revokedSessions,
    std::size_t maxBytes = 7000);
// Reads one notification; false when it is not one of ours.
bool DecodeRelay(const std::string& payload, std::string& from, std::vector<AccountEvent>& events,
                 std::vector<std::pair<std::string, std::string>>& revokedSessions);

}  // namespace server
