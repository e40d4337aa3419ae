// A small client of the SSH agent protocol: enough to list the agent's keys
// (libssh 0.10 signs with the agent itself but cannot list its keys).
#pragma once

#include <string>
#include <vector>

#include "apperr/error.h"

namespace session {

struct AgentKey {
  std::string blob;
  std::string comment;
};

// Connects to the agent's Unix socket; the fd or an error.
apperr::Result<int> DialAgent(const std::string& socketPath);
// Asks the agent for its identities over a connected socket.
apperr::Result<std::vector<AgentKey>> ListAgentKeys(int fd);
// Decodes an identities answer (the message body after its type byte).
apperr::Result<std::vector<AgentKey>> ParseIdentitiesAnswer(const std::string& body);

}  // namespace session
