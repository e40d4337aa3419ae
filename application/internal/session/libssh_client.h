// The established connection: one reactor thread owns the libssh session and
// every channel on it; other threads post work and wait.
#pragma once

#include <memory>
#include <string>

#include "session/session.h"

struct ssh_session_struct;

namespace session {

// Takes over a connected, signed-in libssh session and its socket.
std::unique_ptr<Client> NewLibsshClient(ssh_session_struct* s, int fd, std::string serverVersion);

}  // namespace session
