// A loopback HTTP/1.1 server for the client's tests that answers each
// request with whatever the test's handler returns, then closes the
// connection. It stands in for a server that misbehaves in ways the real
// one never does (oversized, truncated or undecodable answers, pages that
// do not advance, streams that end).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace client::testing {

struct Request {
  std::string method;
  std::string target;  // path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

class CannedServer {
 public:
  using Handler = std::function<Reply(const Request&)>;
  explicit CannedServer(Handler handler);
  ~CannedServer();

  // "http://127.0.0.1:PORT"
  std::string URL() const;
  std::vector<Request> Requests() const;
  // Replaces the handler for the requests that follow.
  void SetHandler(Handler handler);

 private:
  void Serve(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Request> requests_;
  std::vector<std::thread> conns_;
};

}  // namespace client::testing
