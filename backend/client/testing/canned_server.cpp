/*
 * Listens on a loopback port, reads one request from each connection, records it and writes back
 * what the handler returns. The constructor starts an acceptor thread, which gives each accepted
 * socket its own thread running Serve; the destructor joins them all. The test and these threads
 * run side by side, so mu_ guards the handler, the recorded requests and the list of threads.
 */
#include "client/testing/canned_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace client::testing {

CannedServer::CannedServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one; getsockname reads it back for
  // URL().
  bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listenFd_, 64);
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;  // closed by the destructor
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

CannedServer::~CannedServer() {
  // On Linux, shutdown wakes the acceptor blocked in accept4; close alone would leave it waiting
  // and the join below would hang.
  shutdown(listenFd_, SHUT_RDWR);
  close(listenFd_);
  acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(mu_);
    // The acceptor has ended, so no thread can be added after the swap. The joins run without the
    // lock because Serve takes it.
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
}

std::string CannedServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<Request> CannedServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void CannedServer::SetHandler(Handler handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

void CannedServer::Serve(int fd) {
  std::string in;
  char buf[16384];
  std::size_t headEnd;
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      close(fd);
      return;
    }
    in.append(buf, static_cast<std::size_t>(n));
  }
  Request req;
  std::string head = in.substr(0, headEnd);
  std::size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  req.method = first.substr(0, first.find(' '));
  // For "GET /v1?x=1 HTTP/1.1" the method has 3 characters and the last space is at 11, so the
  // target is 7 characters from position 4.
  req.target = first.substr(req.method.size() + 1, first.rfind(' ') - req.method.size() - 1);
  std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers[name] = value;
    }
    at = end + 2;
  }
  std::size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end())
    length = std::stoul(it->second);
  req.body = in.substr(headEnd + 4);
  while (req.body.size() < length) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  Handler handler;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    // The handler runs on a copy outside the lock, so it may itself call Requests or SetHandler.
    handler = handler_;
  }
  Reply reply = handler(req);
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Canned\r\nContent-Type: " +
                    reply.contentType + "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                    "\r\nConnection: close\r\n\r\n" + reply.body;
  for (std::size_t sent = 0; sent < out.size();) {
    ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the client stopped reading
    sent += static_cast<std::size_t>(n);
  }
  close(fd);
}

}  // namespace client::testing
