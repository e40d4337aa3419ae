// Browser mode: the page is served on 127.0.0.1 and the bridge runs over a
// WebSocket at /bridge. One I/O thread runs every socket; bound calls run on
// the dispatcher's workers and post their replies back to the socket.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <deque>
#include <set>

#include "base/ids.h"
#include "bridge/dispatcher.h"
#include "shell/shell.h"

namespace shell {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;
constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;
constexpr auto kTokenTimeout = std::chrono::seconds(10);
constexpr auto kHttpTimeout = std::chrono::seconds(30);

class BrowserApplication;

// One browser page on the bridge socket; it is also the page's Peer.
class BridgeSocket : public bridge::Peer, public std::enable_shared_from_this<BridgeSocket> {
 public:
  BridgeSocket(BrowserApplication& app, tcp::socket socket)
      : app_(app), ws_(std::move(socket)), timer_(ws_.get_executor()) {}

  void Start(http::request<http::string_body> req);
  std::string Window() const override {
    std::lock_guard lk(nameMu_);
    return window_;
  }
  void Send(std::string message) override;
  // Closes with "going away"; runs on the I/O thread.
  void Shutdown();

 private:
  void ReadNext();
  void OnRead(beast::error_code ec);
  void HandleText(std::string text);
  void Write(std::string message);
  void WriteNext();
  void Fail(websocket::close_code code, const char* why);
  void Closed();

  BrowserApplication& app_;
  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  bool authed_ = false;
  bool closed_ = false;  // no more writes
  bool gone_ = false;    // detached from the program
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  mutable std::mutex nameMu_;
  std::string window_ = "main";
};

// One HTTP connection: page files, or the upgrade to the bridge socket.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(BrowserApplication& app, tcp::socket socket)
      : app_(app), stream_(std::move(socket)) {}
  void Start() { Read(); }

 private:
  void Read();
  void OnRead(beast::error_code ec);
  void Reply(http::response<http::string_body> res);

  BrowserApplication& app_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

class BrowserApplication : public Application {
 public:
  BrowserApplication(AppOptions options, ServeOptions serve)
      : options_(std::move(options)),
        serve_(std::move(serve)),
        log_(options_.log ? options_.log : base::DefaultLogger()),
        dispatcher_(*options_.services, log_),
        acceptor_(ioc_),
        signals_(ioc_, SIGINT, SIGTERM) {
    unsigned char raw[32];
    base::RandomBytes(raw, sizeof raw);
    token_ = base::HexEncode(raw, sizeof raw);
  }

  apperr::Status Listen() {
    beast::error_code ec;
    tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(serve_.port));
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
      return apperr::Error::New(apperr::kInternal,
                                "Shellwick could not listen on 127.0.0.1:" +
                                    std::to_string(serve_.port) +
                                    ". Choose another port with --port.")
          .WithDetail(ec.message());
    port_ = acceptor_.local_endpoint().port();
    host_ = "127.0.0.1:" + std::to_string(port_);
    origin_ = "http://" + host_;
    return {};
  }

  apperr::Status OpenWindow(const WindowOptions& options) override {
    if (options.name == "main") startUrl_ = options.url;
    return {};
  }

  apperr::Status Run() override {
    auto frag = startUrl_.find('#');
    std::string url = origin_ + "/?token=" + token_ +
                      (frag == std::string::npos ? "" : startUrl_.substr(frag));
    log_->Info("browser mode: serving", {{"address", origin_}});
    if (serve_.onListening) serve_.onListening(url);
    signals_.async_wait([this](beast::error_code ec, int) {
      if (!ec) Quit();
    });
    Accept();
    ioc_.run();
    if (options_.onShutdown) options_.onShutdown();
    dispatcher_.Close();
    for (const auto& s : Sockets()) options_.events->Detach(s.get());
    return {};
  }

  void Quit() override {
    net::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      signals_.cancel(ec);
      for (const auto& s : Sockets()) s->Shutdown();
      // Give the close frames a moment, then stop whatever is left.
      auto timer = std::make_shared<net::steady_timer>(ioc_, std::chrono::milliseconds(300));
      timer->async_wait([this, timer](beast::error_code) { ioc_.stop(); });
    });
  }

  bool SetClipboard(const std::string&) override { return false; }

  // Checks shared by page requests and the socket upgrade.
  bool HostAllowed(beast::string_view host) const { return host == host_; }
  bool OriginAllowed(beast::string_view origin) const { return origin == origin_; }
  bool TokenMatches(std::string_view t) const { return base::ConstantTimeEquals(t, token_); }

  bridge::Dispatcher& Dispatcher() { return dispatcher_; }
  bridge::Events& Events() { return *options_.events; }
  const bridge::AssetHandler& Assets() const { return options_.assets; }
  base::Logger& Log() { return *log_; }

  void AddSocket(const std::shared_ptr<BridgeSocket>& s) {
    std::lock_guard lk(mu_);
    sockets_.insert(s);
  }
  void RemoveSocket(const std::shared_ptr<BridgeSocket>& s) {
    std::lock_guard lk(mu_);
    sockets_.erase(s);
  }

 private:
  std::vector<std::shared_ptr<BridgeSocket>> Sockets() {
    std::lock_guard lk(mu_);
    return {sockets_.begin(), sockets_.end()};
  }

  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec != net::error::operation_aborted)
          log_->Warn("browser mode: accept failed", {{"error", ec.message()}});
        if (!acceptor_.is_open()) return;
      } else {
        std::make_shared<HttpConnection>(*this, std::move(socket))->Start();
      }
      Accept();
    });
  }

  AppOptions options_;
  ServeOptions serve_;
  std::shared_ptr<base::Logger> log_;
  bridge::Dispatcher dispatcher_;
  net::io_context ioc_{1};
  tcp::acceptor acceptor_;
  net::signal_set signals_;
  std::string token_;
  unsigned short port_ = 0;
  std::string host_, origin_;
  std::string startUrl_ = "/";
  std::mutex mu_;
  std::set<std::shared_ptr<BridgeSocket>> sockets_;
};

http::response<http::string_body> PlainResponse(http::status status, unsigned version,
                                                const std::string& body) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = body;
  res.prepare_payload();
  return res;
}

void HttpConnection::Read() {
  parser_.emplace();
  parser_->body_limit(64 * 1024);
  stream_.expires_after(kHttpTimeout);
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     self->OnRead(ec);
                   });
}

void HttpConnection::OnRead(beast::error_code ec) {
  if (ec) {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    return;
  }
  auto req = parser_->release();
  if (!app_.HostAllowed(req[http::field::host])) {
    app_.Log().Warn("browser mode: rejected host");
    return Reply(PlainResponse(http::status::forbidden, req.version(), "forbidden: host\n"));
  }
  std::string target(req.target());
  std::string path = target.substr(0, target.find_first_of("?#"));
  if (path == "/bridge") {
    if (!websocket::is_upgrade(req))
      return Reply(PlainResponse(http::status::bad_request, req.version(), "websocket only\n"));
    if (!app_.OriginAllowed(req[http::field::origin])) {
      app_.Log().Warn("browser mode: rejected origin");
      return Reply(PlainResponse(http::status::forbidden, req.version(), "forbidden: origin\n"));
    }
    stream_.expires_never();
    std::make_shared<BridgeSocket>(app_, stream_.release_socket())->Start(std::move(req));
    return;
  }
  bridge::HttpRequest areq;
  areq.method = std::string(req.method_string());
  areq.path = path;
  bridge::HttpResponse ares;
  app_.Assets()(areq, ares);
  http::response<http::string_body> res{static_cast<http::status>(ares.status), req.version()};
  for (const auto& [k, v] : ares.headers)
    if (!beast::iequals(k, "Content-Length")) res.set(k, v);
  res.body() = std::move(ares.body);
  res.keep_alive(req.keep_alive());
  if (req.method() == http::verb::head) {
    std::string len = ares.Header("Content-Length");
    res.content_length(len.empty() ? 0 : std::stoull(len));
  } else {
    res.prepare_payload();
  }
  Reply(std::move(res));
}

void HttpConnection::Reply(http::response<http::string_body> res) {
  auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
  http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, std::size_t) {
    if (ec || !sp->keep_alive()) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    self->Read();
  });
}

void BridgeSocket::Start(http::request<http::string_body> req) {
  ws_.read_message_max(kMaxMessage);
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  app_.AddSocket(shared_from_this());
  ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return self->Closed();
    self->timer_.expires_after(kTokenTimeout);
    self->timer_.async_wait([self](beast::error_code ec) {
      if (!ec && !self->authed_) self->Fail(websocket::close_code::policy_error, "token timeout");
    });
    self->ReadNext();
  });
}

void BridgeSocket::ReadNext() {
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->OnRead(ec);
  });
}

void BridgeSocket::OnRead(beast::error_code ec) {
  if (ec) return Closed();
  bool text = ws_.got_text();
  std::string msg = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  if (!authed_) {
    if (!text || !app_.TokenMatches(msg)) {
      app_.Log().Warn("browser mode: rejected bridge token");
      return Fail(websocket::close_code::policy_error, "bad token");
    }
    authed_ = true;
    timer_.cancel();
    app_.Events().Attach(shared_from_this());
    Write("ok");
  } else if (text) {
    HandleText(std::move(msg));
  }
  ReadNext();
}

void BridgeSocket::HandleText(std::string text) {
  // The transport's own message: the page names its window.
  if (text.find("\"hello\"") != std::string::npos) {
    auto parsed = base::Parse(text);
    if (parsed.ok() && parsed->is_object() && parsed->value("t", "") == "hello") {
      auto w = parsed->find("window");
      if (w != parsed->end() && w->is_string() && !w->get<std::string>().empty() &&
          w->get<std::string>().size() <= 128) {
        std::lock_guard lk(nameMu_);
        window_ = w->get<std::string>();
      }
      return;
    }
  }
  app_.Dispatcher().HandleMessage(shared_from_this(), text);
}

void BridgeSocket::Send(std::string message) {
  net::post(ws_.get_executor(), [self = shared_from_this(), m = std::move(message)]() mutable {
    self->Write(std::move(m));
  });
}

void BridgeSocket::Write(std::string message) {
  if (closed_) return;
  queuedBytes_ += message.size();
  if (queuedBytes_ > kMaxQueuedBytes) {
    app_.Log().Warn("browser mode: page too slow, closing its socket");
    return Fail(websocket::close_code::try_again_later, "too slow");
  }
  queue_.push_back(std::move(message));
  if (queue_.size() == 1) WriteNext();
}

void BridgeSocket::WriteNext() {
  ws_.text(true);
  ws_.async_write(net::buffer(queue_.front()),
                  [self = shared_from_this()](beast::error_code ec, std::size_t) {
                    if (ec) return self->Closed();
                    if (self->closed_) return;  // Fail dropped the queue
                    self->queuedBytes_ -= self->queue_.front().size();
                    self->queue_.pop_front();
                    if (!self->queue_.empty()) self->WriteNext();
                  });
}

void BridgeSocket::Fail(websocket::close_code code, const char* why) {
  if (closed_) return;
  closed_ = true;
  queue_.clear();
  ws_.async_close(websocket::close_reason(code, why),
                  [self = shared_from_this()](beast::error_code) { self->Closed(); });
}

void BridgeSocket::Shutdown() {
  net::post(ws_.get_executor(),
            [self = shared_from_this()] { self->Fail(websocket::close_code::going_away, "shutdown"); });
}

void BridgeSocket::Closed() {
  if (gone_) return;
  gone_ = true;
  closed_ = true;
  timer_.cancel();
  auto self = shared_from_this();
  app_.Events().Detach(this);
  app_.Dispatcher().PeerClosed(this);
  app_.RemoveSocket(self);
}

}  // namespace

apperr::Result<std::unique_ptr<Application>> NewBrowserApplication(AppOptions options,
                                                                   ServeOptions serve) {
  if (!options.services || !options.events || !options.assets)
    return apperr::Error::New(apperr::kInternal, apperr::kInternalMessage)
        .WithDetail("browser mode needs services, events and assets");
  auto app = std::make_unique<BrowserApplication>(std::move(options), std::move(serve));
  if (auto st = app->Listen(); !st) return st.error();
  return std::unique_ptr<Application>(std::move(app));
}

}  // namespace shell
