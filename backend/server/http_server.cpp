/*
 * Serves the API over HTTP/1.1, with several threads running one I/O context. The acceptor admits
 * a connection by client address and gives it its own strand, where Conn loops through reading a
 * request, calling Service::Handle and writing the reply. GET /v1/events instead turns the
 * connection into a chunked event stream registered with the Hub, driven by a write queue, a ping
 * timer and a read that watches for the client leaving. Hub calls come from other threads and are
 * posted to the strand, so the stream state needs no lock.
 */
#include "server/http_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <typename S>
constexpr bool kTls = std::is_same_v<S, TlsStream>;

// "application/json", with any parameters ("; charset=utf-8"), in any case.
bool IsJsonType(beast::string_view header) {
  std::string type(header.data(), header.size());
  // Without a ';' find gives npos and the whole value is kept. "Application/JSON ; charset=utf-8"
  // ends up as "application/json"; a missing header ends up empty and is refused.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.erase(0, 1);
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type == "application/json";
}

struct Shared {
  HttpOptions options;
  Service& service;
  Hub& hub;

  // Open connections by client address.
  std::mutex addressMu;
  std::map<std::string, int> perAddress;

  // Counts a new connection from ip; false when that address holds its
  // limit already.
  bool Admit(const std::string& ip) {
    std::lock_guard lk(addressMu);
    // Indexing creates a zero entry for a new address; if the limit is 0 that entry is erased
    // again, so refusals do not make the map grow.
    int& n = perAddress[ip];
    if (n >= options.maxPerAddress) {
      if (n == 0) perAddress.erase(ip);
      return false;
    }
    ++n;
    return true;
  }
  // Undoes one Admit. The entry goes when its count reaches zero, so the map holds just the
  // addresses with open connections.
  void Leave(const std::string& ip) {
    std::lock_guard lk(addressMu);
    auto it = perAddress.find(ip);
    if (it != perAddress.end() && --it->second <= 0) perAddress.erase(it);
  }
};

// One client connection: requests one at a time, or, after GET /v1/events,
// an event stream until either side ends it.
template <typename S>
class Conn : public Stream, public std::enable_shared_from_this<Conn<S>> {
 public:
  template <typename... A>
  Conn(Shared& shared, std::string ip, A&&... streamArgs)
      : shared_(shared), ip_(std::move(ip)), stream_(std::forward<A>(streamArgs)...),
        ping_(stream_.get_executor()) {}
  // Admitted by the acceptor (Shared::Admit).
  ~Conn() { shared_.Leave(ip_); }

  void Run() {
    // The handlers hold self, which keeps the connection alive while an operation is pending. When
    // the last handler and the hub's entry are gone, the destructor runs and gives the address its
    // slot back.
    auto self = this->shared_from_this();
    net::dispatch(stream_.get_executor(), [self] {
      if constexpr (kTls<S>) {
        beast::get_lowest_layer(self->stream_).expires_after(self->shared_.options.idleTimeout);
        self->stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
          if (ec) return;  // not TLS, or a failed handshake: drop quietly
          self->readRequest();
        });
      } else {
        self->readRequest();
      }
    });
  }

  // --- Stream: called from any thread ---
  void Send(const wire::Event& e) override {
    // The frame is built on the caller's thread; the queue is touched only in the posted handler,
    // on the strand.
    std::string frame = "data: " + wire::Encode(e) + "\n\n";
    auto self = this->shared_from_this();
    net::post(stream_.get_executor(), [self, frame = std::move(frame)]() mutable {
      self->queueFrame(std::move(frame));
    });
  }
  void Close() override {
    auto self = this->shared_from_this();
    net::post(stream_.get_executor(), [self] {
      // From here queueRaw refuses new data. If a write is under way, writeNext finishes the
      // stream once the queue is empty; otherwise it is finished now.
      self->closing_ = true;
      if (!self->writing_) self->finishStream();
    });
  }

 private:
  // The head must arrive within headTimeout, so half-sent requests cannot
  // hold connections; the body then has idleTimeout.
  void readRequest() {
    // A Beast parser handles one message, so each request needs a new one. buffer_ is kept,
    // because it may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(shared_.options.maxBody);
    parser_->header_limit(16 * 1024);
    beast::get_lowest_layer(stream_).expires_after(shared_.options.headTimeout);
    auto self = this->shared_from_this();
    http::async_read_header(stream_, buffer_, *parser_, [self](beast::error_code ec, std::size_t) {
      // A failed head goes straight to onRequest, which sorts out errors from both reads.
      if (ec) return self->onRequest(ec);
      beast::get_lowest_layer(self->stream_).expires_after(self->shared_.options.idleTimeout);
      http::async_read(self->stream_, self->buffer_, *self->parser_,
                       [self](beast::error_code ec2, std::size_t) { self->onRequest(ec2); });
    });
  }

  void onRequest(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      // The connection is not kept: part of the body may still be unread, and it would be taken
      // for the next request.
      return reply(Service::ErrorResponse(
                       Fail(413, "too_large", "The request is too large.")),
                   false);
    }
    // Other errors, such as a timeout or the client closing between requests, end the connection
    // without an answer.
    if (ec) return shutdown();
    auto& msg = parser_->get();
    Request r;
    r.method = std::string(msg.method_string());
    auto t = msg.target();
    // This view points into the parser, which the next readRequest replaces, so the parts are
    // copied into r.
    std::string_view target(t.data(), t.size());
    auto q = target.find('?');
    // "/v1/events?x=1" splits into path "/v1/events" and query "x=1"; without a '?' q is npos and
    // the whole target is the path.
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    auto a = msg[http::field::authorization];
    std::string_view auth(a.data(), a.size());
    // The length test requires at least one character after the scheme, so "Bearer " alone leaves
    // the token empty.
    if (auth.size() > 7 && (auth.substr(0, 7) == "Bearer " || auth.substr(0, 7) == "bearer "))
      r.bearer = std::string(auth.substr(7));
    r.ip = ip_;
    bool keepAlive = msg.keep_alive();
    if (r.method == "GET" && r.path == "/v1/events") return openStream(r.bearer);
    // A body is JSON sent as JSON: a browser sends text/plain and form
    // bodies to any site without asking it first, never application/json.
    if (!msg.body().empty() && !IsJsonType(msg[http::field::content_type])) {
      return reply(Service::ErrorResponse(Fail(415, "unsupported_media_type",
                                                "Send the request body as application/json.")),
                   keepAlive);
    }
    r.body = std::move(msg.body());
    // Handle runs right here and occupies this I/O thread until it returns, so the number of
    // threads limits how many requests run at once.
    reply(shared_.service.Handle(r), keepAlive);
  }

  void reply(const Response& out, bool keepAlive) {
    // async_write keeps a reference to the message, so the handler holds it by shared pointer
    // until the write is done.
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(http::int_to_status(unsigned(out.status)));
    res->set(http::field::cache_control, "no-store");
    if (!out.body.empty()) res->set(http::field::content_type, "application/json");
    res->body() = out.body;
    res->keep_alive(keepAlive);
    // Sets Content-Length from the body, so it must come after the body is in place.
    res->prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(shared_.options.idleTimeout);
    auto self = this->shared_from_this();
    http::async_write(stream_, *res, [self, res](beast::error_code ec, std::size_t) {
      if (ec || !res->keep_alive()) return self->shutdown();
      self->readRequest();
    });
  }

  void openStream(const std::string& bearer) {
    auto caller = shared_.service.OpenStream(bearer);
    if (!caller) return reply(Service::ErrorResponse(caller.error()), false);
    streaming_ = true;
    // A stream stays open for as long as the client wants it; liveness
    // comes from the pings and from reading the client's end.
    beast::get_lowest_layer(stream_).expires_never();
    // Registered first, so nothing published after the hello is missed;
    // events reach this strand only after this handler, so hello leads.
    shared_.hub.Add(caller->accountId, caller->sessionId, this->shared_from_this());
    // The head is written by hand through queueRaw because it is not part of the chunked body; the
    // event frames after it go through queueFrame.
    queueRaw(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    queueFrame("data: " + wire::Encode(caller->hello) + "\n\n");
    schedulePing();
    watchClient();
  }

  // Reads until the client goes away; anything it sends is discarded.
  void watchClient() {
    auto self = this->shared_from_this();
    // Reading is how a client that closes is noticed: the read fails and the stream ends.
    stream_.async_read_some(net::buffer(sink_), [self](beast::error_code ec, std::size_t) {
      if (ec) return self->endStream();
      self->watchClient();
    });
  }

  void schedulePing() {
    ping_.expires_after(shared_.options.ping);
    auto self = this->shared_from_this();
    ping_.async_wait([self](beast::error_code ec) {
      // The ended_ test is needed besides ec: a timer that had already fired when endStream
      // cancelled it still arrives here without an error.
      if (ec || self->ended_) return;
      // A line starting with ':' is a comment in an event stream, which clients ignore. Writing it
      // makes a dead connection show up as a failed write.
      self->queueFrame(": ping\n\n");
      self->schedulePing();
    });
  }

  void queueFrame(std::string frame) {
    char size[20];
    // A chunk is its length in hex, CRLF, the data and CRLF: the 8 bytes of ": ping\n\n" go out as
    // "8\r\n", the frame and "\r\n". The frame must not be empty, as a zero length ends the body.
    int n = std::snprintf(size, sizeof size, "%zx\r\n", frame.size());
    queueRaw(std::string(size, n) + frame + "\r\n");
  }

  void queueRaw(std::string bytes) {
    if (ended_ || closing_) return;
    // The backlog counts bytes accepted but not yet written, including the write in progress. A
    // client that reads too slowly is cut off instead of letting its queue grow without bound.
    backlog_ += bytes.size();
    if (backlog_ > shared_.options.maxStreamBacklog) {
      spdlog::warn("event stream dropped: client too slow ip={}", ip_);
      return endStream();
    }
    queue_.push_back(std::move(bytes));
    if (!writing_) writeNext();
  }

  void writeNext() {
    if (queue_.empty()) {
      writing_ = false;
      if (closing_) finishStream();
      return;
    }
    writing_ = true;
    auto self = this->shared_from_this();
    // One write runs at a time, so frames cannot mix on the wire. The buffer points into the front
    // string, which must stay until the handler pops it; push_back on a deque leaves it in place.
    net::async_write(stream_, net::buffer(queue_.front()), [self](beast::error_code ec, std::size_t n) {
      self->backlog_ -= n;
      self->queue_.pop_front();
      if (ec) return self->endStream();
      self->writeNext();
    });
  }

  // The last chunk after what is queued, then the connection ends.
  void finishStream() {
    if (ended_) return;
    // Runs in two passes. The first queues the zero-length chunk, clearing closing_ for a moment
    // because queueRaw would refuse it. When that chunk is written, writeNext finds the queue
    // empty and calls here again, and this time the stream ends.
    if (!sentLast_) {
      sentLast_ = true;
      closing_ = false;
      queueRaw("0\r\n\r\n");
      closing_ = true;
      return;
    }
    endStream();
  }

  void endStream() {
    // The read and the write can each report the end, so the first call wins and later ones return
    // here.
    if (ended_) return;
    ended_ = true;
    ping_.cancel();
    shared_.hub.Remove(this->shared_from_this());
    shutdown();
  }

  void shutdown() {
    beast::error_code ec;
    if constexpr (kTls<S>) {
      // The TLS goodbye waits for the peer, so it gets two seconds; this also puts a deadline back
      // on an event stream, which had none. The socket is closed whether or not the goodbye
      // worked.
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
      auto self = this->shared_from_this();
      stream_.async_shutdown([self](beast::error_code) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->stream_).socket().close(ignored);
      });
    } else {
      stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream_.socket().close(ec);
    }
  }

  Shared& shared_;
  std::string ip_;
  // Must stay declared before ping_, which is built from this stream's executor.
  S stream_;
  net::steady_timer ping_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // Event stream state; touched only on the connection's strand.
  bool streaming_ = false, writing_ = false, closing_ = false, sentLast_ = false, ended_ = false;
  std::deque<std::string> queue_;
  std::size_t backlog_ = 0;
  std::array<char, 512> sink_{};
};

bool splitHostPort(const std::string& s, std::string& host, std::string& port) {
  // The last colon is the separator, so IPv6 hosts need brackets: "[::1]:8443" gives host "::1"
  // and port "8443". host and port may be overwritten even when the result is false.
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !host.empty() && !port.empty();
}

}  // namespace

struct HttpServer::Impl {
  // Members are destroyed in reverse order, so the I/O context, with the handlers that keep
  // connections alive, goes before tls and shared. A connection's destructor still uses shared.
  Shared shared;
  std::optional<ssl::context> tls;  // outlives the connections that use it
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  net::steady_timer acceptTimer{ioc};
  std::chrono::steady_clock::time_point lastAcceptLog{};
  std::vector<std::thread> threads;
  std::string base;
  int port = 0;
  bool stopped = false;

  Impl(const HttpOptions& o, Service& s, Hub& h) : shared{o, s, h}, ioc(std::max(1, o.threads)) {}

  void accept() {
    // A strand per connection keeps its handlers from running at the same time on different
    // threads.
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket sock) {
      // Closing the acceptor ends the pending accept with this error, which ends the accept loop.
      if (ec == net::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors (or memory), accept fails at once for as long
        // as the connection waits: trying again at once would spin, so wait
        // a little, and say so once per interval.
        auto now = std::chrono::steady_clock::now();
        if (now - lastAcceptLog >= std::chrono::seconds(10)) {
          lastAcceptLog = now;
          spdlog::warn("accept failed: {}", ec.message());
        }
        acceptTimer.expires_after(std::chrono::milliseconds(100));
        acceptTimer.async_wait([this](beast::error_code e) {
          if (e != net::error::operation_aborted) accept();
        });
        return;
      }
      beast::error_code e2;
      auto ep = sock.remote_endpoint(e2);
      // If the peer's address cannot be read, the connection is counted under the empty name,
      // together with others like it.
      std::string ip = e2 ? "" : ep.address().to_string();
      // An admitted connection must become a Conn, because its destructor is what releases the
      // slot.
      if (!shared.Admit(ip)) {
        sock.close(e2);  // this address holds its limit of connections
      } else if (tls) {
        std::make_shared<Conn<TlsStream>>(shared, ip, std::move(sock), *tls)->Run();
      } else {
        std::make_shared<Conn<PlainStream>>(shared, ip, std::move(sock))->Run();
      }
      accept();
    });
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() { Stop(); }

Result<std::unique_ptr<HttpServer>> HttpServer::Start(const HttpOptions& o, Service& service, Hub& hub) {
  auto impl = std::make_unique<Impl>(o, service, hub);
  std::string host, port;
  if (!splitHostPort(o.listen, host, port))
    return Fail(400, "invalid_option", "The listen address must be HOST:PORT, for example 127.0.0.1:8443.");
  beast::error_code ec;
  auto addr = net::ip::make_address(host, ec);
  if (ec) return Fail(400, "invalid_option", "The listen address must be an IP address, not " + host + ".");
  if (o.tlsCert.empty() != o.tlsKey.empty())
    return Fail(400, "invalid_option", "Give both --tls-cert and --tls-key, or neither.");
  if (o.tlsCert.empty() && !addr.is_loopback())
    return Fail(400, "invalid_option",
                "Plain HTTP is only served on loopback addresses; give --tls-cert and --tls-key to listen on " +
                    host + ".");
  if (!o.tlsCert.empty()) {
    impl->tls.emplace(ssl::context::tls_server);
    impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    impl->tls->use_certificate_chain_file(o.tlsCert, ec);
    if (!ec) impl->tls->use_private_key_file(o.tlsKey, ssl::context::pem, ec);
    if (ec) return Fail(400, "invalid_option", "The TLS certificate or key could not be loaded: " + ec.message() + ".");
  }
  int portNum = 0;
  try {
    portNum = std::stoi(port);
  } catch (...) {
    portNum = -1;
  }
  if (portNum < 0 || portNum > 65535) return Fail(400, "invalid_option", "The port must be a number from 0 to 65535.");
  tcp::endpoint ep(addr, static_cast<unsigned short>(portNum));
  auto& acc = impl->acceptor;
  // The steps run in order while ec is clear, so the message reports the first one that failed.
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Fail(500, "listen_failed", "Could not listen on " + o.listen + ": " + ec.message() + ".");
  // With port 0 the system picks a free port, so the real number is read back for Port and
  // BaseURL.
  impl->port = acc.local_endpoint().port();
  std::string shownHost = addr.is_v6() ? "[" + host + "]" : host;
  impl->base = std::string(o.tlsCert.empty() ? "http://" : "https://") + shownHost + ":" + std::to_string(impl->port);
  // This comes before the threads start: run returns at once when the context has no work, and the
  // pending accept provides it.
  impl->accept();
  for (int i = 0; i < std::max(1, o.threads); ++i) impl->threads.emplace_back([p = impl.get()] { p->ioc.run(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::BaseURL() const { return impl_->base; }
int HttpServer::Port() const { return impl_->port; }

void HttpServer::Stop() {
  // The destructor calls Stop as well, so a second call must do nothing.
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  net::post(impl_->ioc, [p = impl_.get()] {
    beast::error_code ec;
    p->acceptor.close(ec);
    p->acceptTimer.cancel();
  });
  // Makes run return without finishing pending operations, so queued stream data may be lost. The
  // threads are joined next, so Stop must not be called from one of them.
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  // The streams belong to this server's I/O context: let them go before it.
  impl_->shared.hub.Clear();
}

}  // namespace server
