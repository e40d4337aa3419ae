// The loopback WebSocket server the page sockets stand on: a listener on
// 127.0.0.1, the exact Host and Origin checks, the token a socket must send
// first, the message limits and the outgoing queue. What a socket carries
// once it has passed the token belongs to a Handler; the terminal socket and
// browser mode's bridge are two such handlers. Networking stays inside
// server.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apperr/error.h"
#include "base/log.h"

namespace loopback {

// A plain HTTP request on a path that is not a socket, after the Host check.
struct HttpRequest {
  std::string method;  // "GET", "HEAD", …
  std::string path;    // without query or fragment
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is set by the server
  std::string body;
};

// Answers page files and the like; runs on the I/O thread.
using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

// One WebSocket that has passed the token. Thread-safe.
class Connection {
 public:
  virtual ~Connection() = default;
  // The socket's path ("/term", "/bridge").
  virtual const std::string& Path() const = 0;
  // Queues one message. False when the socket is closing or closed (done is
  // then never called). Otherwise done, when given, runs exactly once on the
  // I/O thread or the thread that ended the socket, with whether the message
  // was written.
  virtual bool Send(bool text, std::string data, std::function<void(bool written)> done = {}) = 0;
  // With Options::pacedReads: reads one more message. Without, messages are
  // read as they come and this does nothing.
  virtual void ReadNext() = 0;
};

// What a page's socket does after the token. Called on the I/O thread, never
// concurrently for one socket.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Message(bool text, std::string data) = 0;
  // The socket has ended (closed by either side or broken); sends fail from
  // now on. Called once, last.
  virtual void Closed() = 0;
};

struct Options {
  // Paths served as WebSocket, matched without the query.
  std::vector<std::string> socketPaths;
  // Page origins allowed to open a socket, compared exactly.
  std::vector<std::string> origins;
  // Plain HTTP for every other path; without it they get 404.
  HttpHandler http;
  // Makes the handler of a socket that has just passed the token ("ok" is
  // already queued). Null refuses the socket with 1011.
  std::function<std::shared_ptr<Handler>(const std::shared_ptr<Connection>&)> authenticated;

  // Starts the log phrases ("term socket", "browser mode").
  std::string logName = "loopback";
  // The sentence the user sees when the port cannot be opened.
  std::string listenFailure = "Shellwick could not open its local connection.";
  int port = 0;  // 0: the system chooses
  bool reuseAddress = false;

  // Time a socket has after the upgrade to send the token.
  std::chrono::milliseconds tokenTimeout{5000};
  // Time a client has to send (the next) request's headers.
  std::chrono::milliseconds headerTimeout{5000};
  // How long Close waits for pages to answer the close frame.
  std::chrono::milliseconds closeGrace{1000};
  // Largest message a page may send; a larger one ends its socket.
  std::size_t maxMessage = 16 * 1024 * 1024;
  // Bytes that may wait for a page behind the message being written. A page
  // that lets more pile up is too slow: what waits is dropped (those sends
  // fail) and its socket closed with 1013.
  std::size_t maxQueuedBytes = 4 * 1024 * 1024;
  // The handler asks for every message with Connection::ReadNext (a handler
  // that works off the I/O thread and must not be flooded).
  bool pacedReads = false;
};

class Server {
 public:
  // Makes the token and starts serving on 127.0.0.1 on its own I/O thread.
  // A null logger means the process default.
  static apperr::Result<std::unique_ptr<Server>> New(Options options,
                                                     std::shared_ptr<base::Logger> logger);
  ~Server();  // closes
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const;
  std::string Host() const;   // "127.0.0.1:PORT", the only Host header accepted
  std::string Token() const;  // 64 lower-case hexadecimal characters
  // Lets one more page origin open a socket.
  void AllowOrigin(std::string origin);

  // Stops accepting, closes every socket with 1001 and reason, waits until
  // all of them have ended (pages that do not answer are dropped after the
  // grace time), and stops the I/O thread. Every handler has been told
  // Closed when it returns. Safe to call more than once.
  void Close(const std::string& reason = "shutting down");

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace loopback
