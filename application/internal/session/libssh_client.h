// The established connection: one reactor thread owns the libssh session and
// every channel on it; other threads post work and wait.
#pragma once

#include <memory>
#include <string>

#include "session/session.h"

struct ssh_session_struct;

namespace session {

// Takes over a connected, signed-in libssh session, its socket fd and
// libssh's copy of it (from HandSocket).
std::unique_ptr<Client> NewLibsshClient(ssh_session_struct* s, int fd, int copy, std::string serverVersion);

// libssh closes the socket it runs on by itself when the connection fails
// (end of file, a write error, the server's DISCONNECT), but not on
// ssh_disconnect of a socket it was handed. Closing that number again
// afterwards closes whatever another thread has opened under it since: a new
// connection's socket or wake-up descriptor, seen as its handshake stalling
// right after an old connection was cut. So libssh gets a copy of the socket
// (a dup), and the original stays ours to poll, shut down and close; it is
// never reused while we hold it.

// Gives s its own copy of fd; returns the copy's number, or -1 (errno set).
int HandSocket(ssh_session_struct* s, int fd);
// Disconnects (when asked) and frees s, closes libssh's copy if its number
// still names our socket, then closes fd. Any of them may be null / -1.
void FreeSession(ssh_session_struct* s, int fd, int copy, bool disconnect);

}  // namespace session
