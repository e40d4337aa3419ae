// The HTTP(S) front of the sync server: Boost.Beast on a few I/O threads.
// Ordinary requests go to the Service; GET /v1/events becomes a
// server-sent event stream registered with the Hub. Plain HTTP is refused
// on any address but loopback.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "server/events.h"
#include "server/service.h"

namespace server {

struct HttpOptions {
  std::string listen = "127.0.0.1:0";  // host:port; port 0 picks a free one
  std::string tlsCert, tlsKey;         // PEM files; both or neither
  int threads = 2;
  std::size_t maxBody = 16u << 20;     // a larger request body is refused with 413
  std::chrono::seconds idleTimeout{60};  // per request, headers to body
  std::chrono::seconds headTimeout{10};  // a request's head (line and headers)
  // Connections one client address may hold at once (event streams
  // included); one more is closed at once. A device holds a few.
  int maxPerAddress = 64;
  std::chrono::seconds ping{25};         // comment lines that keep streams open
  std::size_t maxStreamBacklog = 1u << 20;  // a client that lets more pile up is dropped
};

class HttpServer {
 public:
  // Binds and starts serving. Errors are sentences for the operator.
  static Result<std::unique_ptr<HttpServer>> Start(const HttpOptions& o, Service& service, Hub& hub);
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:PORT" or "https://…", without a trailing "/".
  std::string BaseURL() const;
  int Port() const;
  // Stops accepting, ends every connection and joins the I/O threads.
  void Stop();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace server
