// The terminal socket: a WebSocket server on 127.0.0.1 through which each
// window's page streams all of its terminals. A page proves itself with the
// server's random token, then attaches, feeds and releases terminals with the
// binary frames of term/frames.h. The listener, the checks and the outgoing
// queue are the loopback server's (loopback/server.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "base/log.h"
#include "term/output.h"

namespace term {

struct ServerOptions {
  // Time a socket has after the upgrade to send the token.
  std::chrono::milliseconds authTimeout{5000};
  // Time a client has to send its request headers.
  std::chrono::milliseconds headerTimeout{5000};
};

class Server {
 public:
  // Makes the token and starts serving on 127.0.0.1 at a port the system
  // picks. origins: the page origins allowed to connect, compared exactly.
  // A null logger means the process default.
  static apperr::Result<std::unique_ptr<Server>> New(std::vector<std::string> origins,
                                                     std::shared_ptr<base::Logger> logger,
                                                     ServerOptions options = {});
  ~Server();  // closes
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string URL() const;     // "ws://127.0.0.1:PORT/term"
  std::string Origin() const;  // "ws://127.0.0.1:PORT"
  int Port() const;
  std::string Token() const;   // 64 lower-case hexadecimal characters
  // Lets one more page origin connect (browser mode's served address).
  void AllowOrigin(std::string origin);

  // Makes a terminal reachable from pages under its raw id.
  void Add(std::shared_ptr<SocketTerminal> terminal);
  // The terminal for a 24-character id; null when the id does not parse or
  // is not registered.
  std::shared_ptr<SocketTerminal> Get(std::string_view id) const;
  // Forgets a terminal; an id that does not parse is ignored.
  void Remove(std::string_view id);

  // Stops accepting, closes every socket with 1001 "shutting down" and waits
  // until all of them have ended. Safe to call more than once.
  void Close();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace term
