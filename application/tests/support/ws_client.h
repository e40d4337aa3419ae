// A page's side of the loopback sockets for tests and benchmarks: a
// WebSocket client with a time limit on every step, and raw HTTP requests
// written by hand for the cases a well-behaved client cannot produce.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct WsMessage {
  boost::beast::error_code ec;
  bool text = false;
  std::string data;
};

// Every operation runs on the client's own I/O context and gives up after
// ten seconds, so a broken server fails the test instead of hanging it.
class WsClient {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

  // Opens 127.0.0.1:port and upgrades at path with this Origin (none when
  // empty) and Host "127.0.0.1:port".
  boost::beast::error_code Connect(int port, const std::string& path, const std::string& origin);
  // Sends the token as text and expects "ok"; an error otherwise.
  boost::beast::error_code Authenticate(const std::string& token);
  boost::beast::error_code SendText(const std::string& s) { return Write(s, true); }
  boost::beast::error_code SendBinary(const std::string& s) { return Write(s, false); }
  WsMessage Read();
  boost::beast::error_code Close();
  boost::beast::websocket::close_reason Reason() const { return ws_.reason(); }
  // Hangs up without a close frame, like a page that crashed.
  void Drop();

  // For a client that goes on asynchronously (on its own thread running Context()).
  Stream& Socket() { return ws_; }
  boost::asio::io_context& Context() { return ioc_; }

 private:
  boost::beast::error_code Write(const std::string& s, bool text);
  template <typename Start>
  boost::beast::error_code Run(Start start);

  boost::asio::io_context ioc_;
  Stream ws_{ioc_};
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};

struct HttpExchange {
  std::vector<HttpAnswer> answers;
  bool closedByServer = false;  // false: still open when the time ran out
};

// A WebSocket upgrade request for path; every (name, value) pair becomes one
// header line, in order, so a header may be missing or repeated.
std::string UpgradeRequest(const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& headers);

// Writes request (one or more HTTP requests, as given) to 127.0.0.1:port and
// reads answers until the server hangs up, answers 101, or wait has passed
// since the last answer.
HttpExchange RawHttp(int port, const std::string& request,
                     std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace testsupport
