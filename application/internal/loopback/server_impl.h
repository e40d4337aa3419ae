// The loopback server. One I/O thread runs the listener and every socket and
// never blocks; handlers are called on it. Sends may come from any thread:
// they go into the socket's outgoing queue, which the I/O thread writes one
// message at a time. A socket's mutex guards its queue and its dead flag
// only and is never held while a handler or a send's callback runs.
// Private to the loopback module: the server's state and one socket, shared
// by server.cpp (the listener and the public interface) and socket.cpp (a
// socket's HTTP request, token, reads and outgoing queue).
#pragma once

#include "loopback/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/ids.h"
#include "base/mutex.h"

namespace loopback {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Page requests carry no body worth more than this.
constexpr std::size_t kMaxRequestBody = 64 * 1024;
// Connections that have not shown the token yet (page files, upgrades under
// way). Past this the listener stops accepting until one of them ends, so a
// flood of idle connections cannot use up the process's descriptors.
constexpr int kMaxUnproven = 64;
// When the process is out of descriptors: the wait before the next accept,
// and the least time between two log lines about it.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
constexpr auto kResourceLogInterval = std::chrono::seconds(10);

// Beast's string_view is not std's in every Boost version.
inline std::string_view Std(beast::string_view v) { return {v.data(), v.size()}; }


class Socket;

struct Server::Impl {
  Impl(Options options, std::shared_ptr<base::Logger> log)
      : options(std::move(options)), log(std::move(log)), origins(this->options.origins) {}

  // Declared first so that it outlives every I/O object below.
  net::io_context ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  net::steady_timer graceTimer{ioc};
  net::steady_timer acceptTimer{ioc};
  std::thread ioThread;

  const Options options;
  const std::shared_ptr<base::Logger> log;
  std::string token;
  std::string host;  // "127.0.0.1:PORT"
  unsigned short port = 0;

  mutable base::Mutex originsMu;  // origins may grow while serving
  std::vector<std::string> origins GUARDED_BY(originsMu);

  // I/O thread only: every socket that has not finished yet.
  std::set<std::shared_ptr<Socket>> live;
  bool stopping = false;
  int unproven = 0;         // sockets in live that have not passed the token
  bool accepting = false;   // an accept (or its back-off) is under way
  std::chrono::steady_clock::time_point lastResourceLog{};
  unsigned long long resourceFailures = 0;  // since the last log line
  std::string closeReason;

  // Every socket made, so that Close can free their I/O objects before the
  // I/O context goes even when a handler still holds one.
  base::Mutex allMu;
  std::vector<std::weak_ptr<Socket>> all GUARDED_BY(allMu);

  std::once_flag closeOnce;
  base::Mutex finishedMu;
  std::condition_variable finishedCv;
  bool allFinished GUARDED_BY(finishedMu) = false;

  std::string Phrase(std::string_view what) const { return options.logName + ": " + std::string(what); }
  bool OriginAllowed(std::string_view o) const {
    base::MutexLock lk(originsMu);
    return std::find(origins.begin(), origins.end(), o) != origins.end();
  }
  bool IsSocketPath(std::string_view path) const {
    const auto& paths = options.socketPaths;
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  }

  void Accept();
  void OnAcceptFailed(const boost::system::error_code& ec);
  void Proven();  // a socket has passed the token or ended before it
  void SocketFinished(const std::shared_ptr<Socket>& s);
  void SignalFinished();
  void DoClose(const std::string& reason);
};

// One TCP connection from its first HTTP request to the end of its
// WebSocket, if it becomes one.
class Socket : public Connection, public std::enable_shared_from_this<Socket> {
 public:
  Socket(Server::Impl& srv, tcp::socket socket)
      : srv_(srv),
        log_(srv.log),
        maxQueuedBytes_(srv.options.maxQueuedBytes),
        exec_(socket.get_executor()),
        io_(std::make_unique<Io>(std::move(socket))) {}

  void Start() { ReadRequest(); }     // I/O thread
  void Shutdown(const std::string& reason);  // I/O thread: close with 1001
  void Finish();                      // I/O thread: the connection has ended
  void FreeIo() { io_.reset(); }      // after the I/O thread has ended

  const std::string& Path() const override { return path_; }
  bool Send(bool text, std::string data, std::function<void(bool)> done) override;
  void ReadNext() override;

 private:
  enum class Phase { Http, Auth, Open, Refused };

  struct Io {
    explicit Io(tcp::socket s) : ws(std::move(s)), timer(ws.get_executor()) {}
    websocket::stream<beast::tcp_stream> ws;
    net::steady_timer timer;  // the token's time limit, then a slow page's grace
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    http::request<http::string_body> request;
  };

  // One message waiting in the outgoing queue.
  struct Outgoing {
    enum class Kind { Binary, Text, Close } kind;
    std::string data;
    websocket::close_reason reason;
    std::function<void(bool)> done;  // taken under mu_ when called
  };

  // HTTP, on the I/O thread.
  void ReadRequest();
  void OnRequest(beast::error_code ec);
  void Refuse(http::status status, const char* body);
  void ServePlain(const http::request<http::string_body>& req, const std::string& path);
  void Upgrade(const std::string& path);
  void OnAccepted(beast::error_code ec);

  // The token and reading, on the I/O thread.
  void StartRead();
  void OnRead(beast::error_code ec);
  void OnToken(beast::error_code ec);
  void RefuseToken(const std::string& why);
  void Abort();

  // The outgoing queue. Enqueue may be called from any thread.
  bool Enqueue(std::shared_ptr<Outgoing> item);
  void EnqueueClose(websocket::close_code code, const char* why);
  // A page that lets too much wait: under mu_, drops what waits behind the
  // message being written and queues the close; returns the dropped sends.
  std::vector<std::function<void(bool)>> DropForSlowPage() REQUIRES(mu_);
  void TooSlow(std::vector<std::function<void(bool)>> dropped, std::size_t queued);
  void WriteNext();  // I/O thread
  void OnWritten(const std::shared_ptr<Outgoing>& item, beast::error_code ec);
  void MarkDead();

  Server::Impl& srv_;  // I/O thread only: Close ends every socket before the server goes
  const std::shared_ptr<base::Logger> log_;
  const std::size_t maxQueuedBytes_;
  net::any_io_executor exec_;
  std::unique_ptr<Io> io_;
  std::string path_;  // set before the handler exists, then read-only

  // I/O thread only.
  Phase phase_ = Phase::Http;
  bool finished_ = false;
  bool readPending_ = false;
  bool proven_ = false;  // counted out of the server's unproven sockets
  std::shared_ptr<Handler> handler_;

  // Shared between the I/O thread and senders.
  base::Mutex mu_;
  std::deque<std::shared_ptr<Outgoing>> queue_ GUARDED_BY(mu_);
  std::size_t queuedBytes_ GUARDED_BY(mu_) = 0;
  // A WriteNext is posted or a write is under way.
  bool writerActive_ GUARDED_BY(mu_) = false;
  // Nothing may be written after the close frame.
  bool closeQueued_ GUARDED_BY(mu_) = false;
  // The connection is gone; every send fails.
  bool dead_ GUARDED_BY(mu_) = false;
};

}  // namespace loopback
