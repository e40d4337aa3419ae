// The loopback server. One I/O thread runs the listener and every socket and
// never blocks; handlers are called on it. Sends may come from any thread:
// they go into the socket's outgoing queue, which the I/O thread writes one
// message at a time. A socket's mutex guards its queue and its dead flag
// only and is never held while a handler or a send's callback runs.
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
namespace {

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
std::string_view Std(beast::string_view v) { return {v.data(), v.size()}; }

class Socket;

}  // namespace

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

namespace {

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

// ---- HTTP ----

void Socket::ReadRequest() {
  io_->parser.emplace();
  io_->parser->body_limit(kMaxRequestBody);
  auto& stream = io_->ws.next_layer();
  stream.expires_after(srv_.options.headerTimeout);
  http::async_read(stream, io_->buffer, *io_->parser,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     self->OnRequest(ec);
                   });
}

void Socket::OnRequest(beast::error_code ec) {
  if (finished_) return;
  if (ec) return Finish();
  io_->request = io_->parser->release();
  const auto& req = io_->request;
  std::string_view target = Std(req.target());
  std::string path(target.substr(0, target.find_first_of("?#")));
  bool socketPath = srv_.IsSocketPath(path);
  if (!socketPath && !srv_.options.http) return Refuse(http::status::not_found, "not found");
  // With two, one check could read one value and the browser mean the other.
  if (req.count(http::field::host) > 1 || req.count(http::field::origin) > 1) {
    log_->Warn(srv_.Phrase("rejected repeated host or origin"));
    return Refuse(http::status::bad_request, "repeated header");
  }
  if (Std(req[http::field::host]) != srv_.host) {
    log_->Warn(srv_.Phrase("rejected host"), {{"host", Std(req[http::field::host])}});
    return Refuse(http::status::forbidden, "bad host");
  }
  if (!socketPath) return ServePlain(req, path);
  if (!srv_.OriginAllowed(Std(req[http::field::origin]))) {
    log_->Warn(srv_.Phrase("rejected origin"), {{"origin", Std(req[http::field::origin])}});
    return Refuse(http::status::forbidden, "bad origin");
  }
  if (!websocket::is_upgrade(req)) return Refuse(http::status::upgrade_required, "websocket only");
  Upgrade(path);
}

// Answers and hangs up: a refused client gets no second request.
void Socket::Refuse(http::status status, const char* body) {
  auto res = std::make_shared<http::response<http::string_body>>(status, 11);
  res->set(http::field::content_type, "text/plain; charset=utf-8");
  res->keep_alive(false);
  res->body() = body;
  res->prepare_payload();
  http::async_write(io_->ws.next_layer(), *res,
                    [self = shared_from_this(), res](beast::error_code, std::size_t) {
                      self->Finish();
                    });
}

void Socket::ServePlain(const http::request<http::string_body>& req, const std::string& path) {
  HttpRequest hreq{std::string(Std(req.method_string())), path};
  HttpResponse hres;
  srv_.options.http(hreq, hres);
  auto res = std::make_shared<http::response<http::string_body>>(
      static_cast<http::status>(hres.status), req.version());
  std::string length;
  for (const auto& [k, v] : hres.headers) {
    if (beast::iequals(k, "Content-Length"))
      length = v;
    else
      res->set(k, v);
  }
  res->body() = std::move(hres.body);
  res->keep_alive(req.keep_alive());
  if (req.method() == http::verb::head)
    res->content_length(std::strtoull(length.c_str(), nullptr, 10));  // a HEAD answer names the size only
  else
    res->prepare_payload();
  if (hres.status >= 400) res->keep_alive(false);  // a refusal ends the connection
  http::async_write(io_->ws.next_layer(), *res,
                    [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                      if (self->finished_) return;
                      if (ec || !res->keep_alive()) return self->Finish();
                      self->ReadRequest();
                    });
}

void Socket::Upgrade(const std::string& path) {
  path_ = path;
  auto& ws = io_->ws;
  ws.next_layer().expires_never();
  // Pings after a quiet spell and drops a page that answers nothing, so a
  // dead page cannot hold a sender for ever.
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(srv_.options.maxMessage);
  ws.auto_fragment(false);
  ws.async_accept(io_->request,
                  [self = shared_from_this()](beast::error_code ec) { self->OnAccepted(ec); });
}

void Socket::OnAccepted(beast::error_code ec) {
  if (finished_) return;
  if (ec) return Finish();
  phase_ = Phase::Auth;
  io_->timer.expires_after(srv_.options.tokenTimeout);
  io_->timer.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec && self->phase_ == Phase::Auth) self->RefuseToken("timed out waiting for the token");
  });
  StartRead();
  if (srv_.stopping) Shutdown(srv_.closeReason);
}

// ---- the token and reading ----

void Socket::StartRead() {
  if (finished_ || readPending_) return;
  readPending_ = true;
  io_->ws.async_read(io_->buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->readPending_ = false;
    self->OnRead(ec);
  });
}

void Socket::OnRead(beast::error_code ec) {
  if (finished_) return;
  switch (phase_) {
    case Phase::Auth:
      return OnToken(ec);
    case Phase::Refused:
      // Draining until the page answers the close.
      io_->buffer.consume(io_->buffer.size());
      if (ec) return Finish();
      return StartRead();
    case Phase::Open: {
      if (ec) return Finish();
      bool text = io_->ws.got_text();
      std::string data = beast::buffers_to_string(io_->buffer.data());
      io_->buffer.consume(io_->buffer.size());
      handler_->Message(text, std::move(data));
      if (!srv_.options.pacedReads) StartRead();
      return;
    }
    case Phase::Http:
      return;
  }
}

void Socket::OnToken(beast::error_code ec) {
  if (ec) {
    RefuseToken(ec.message());
    return Finish();
  }
  bool text = io_->ws.got_text();
  std::string msg = beast::buffers_to_string(io_->buffer.data());
  io_->buffer.consume(io_->buffer.size());
  if (!text || !base::ConstantTimeEquals(msg, srv_.token)) {
    RefuseToken(text ? "bad token" : "expected text auth message");
    return StartRead();  // drain until the page answers the close
  }
  io_->timer.cancel();
  phase_ = Phase::Open;
  proven_ = true;
  srv_.Proven();
  Send(true, "ok", {});
  if (srv_.options.authenticated) handler_ = srv_.options.authenticated(shared_from_this());
  if (!handler_) return Finish();
  if (!srv_.options.pacedReads) StartRead();
}

// Logs the failure and sends 1008. The caller makes sure a read is pending,
// so that the page's answer to the close (or the drop) ends the connection.
void Socket::RefuseToken(const std::string& why) {
  if (phase_ != Phase::Auth) return;
  phase_ = Phase::Refused;
  io_->timer.cancel();
  log_->Warn(srv_.Phrase("auth failed"), {{"err", why}});
  EnqueueClose(websocket::close_code::policy_error, "unauthorized");
}

void Socket::ReadNext() {
  if (!srv_.options.pacedReads) return;
  {
    base::MutexLock lk(mu_);
    if (dead_) return;
  }
  net::post(exec_, [self = shared_from_this()] {
    if (self->phase_ == Phase::Open) self->StartRead();
  });
}

void Socket::Abort() {
  MarkDead();
  beast::error_code ignored;
  beast::get_lowest_layer(io_->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(io_->ws).close();
}

void Socket::Shutdown(const std::string& reason) {
  switch (phase_) {
    case Phase::Http:
      return Finish();
    case Phase::Auth:
      phase_ = Phase::Refused;
      io_->timer.cancel();
      [[fallthrough]];
    case Phase::Open:
      return EnqueueClose(websocket::close_code::going_away, reason.c_str());
    case Phase::Refused:
      return;
  }
}

void Socket::Finish() {
  if (finished_) return;
  finished_ = true;
  Abort();
  io_->timer.cancel();
  if (auto handler = std::move(handler_)) handler->Closed();
  if (!std::exchange(proven_, true)) srv_.Proven();
  srv_.SocketFinished(shared_from_this());
}

// ---- writing ----

bool Socket::Send(bool text, std::string data, std::function<void(bool)> done) {
  auto item = std::make_shared<Outgoing>();
  item->kind = text ? Outgoing::Kind::Text : Outgoing::Kind::Binary;
  item->data = std::move(data);
  item->done = std::move(done);
  return Enqueue(std::move(item));
}

bool Socket::Enqueue(std::shared_ptr<Outgoing> item) {
  bool kick = false;
  {
    base::MutexLock lk(mu_);
    if (dead_ || closeQueued_) return false;
    if (item->kind == Outgoing::Kind::Close) {
      closeQueued_ = true;
    } else if (maxQueuedBytes_ && !queue_.empty() &&
               queuedBytes_ - queue_.front()->data.size() + item->data.size() > maxQueuedBytes_) {
      std::size_t queued = queuedBytes_ + item->data.size();
      auto dropped = DropForSlowPage();
      lk.Unlock();
      TooSlow(std::move(dropped), queued);
      return false;
    }
    queuedBytes_ += item->data.size();
    queue_.push_back(std::move(item));
    if (!writerActive_) writerActive_ = kick = true;
  }
  if (kick) net::post(exec_, [self = shared_from_this()] { self->WriteNext(); });
  return true;
}

void Socket::EnqueueClose(websocket::close_code code, const char* why) {
  auto item = std::make_shared<Outgoing>();
  item->kind = Outgoing::Kind::Close;
  item->reason = websocket::close_reason(code, why);
  Enqueue(std::move(item));
}

std::vector<std::function<void(bool)>> Socket::DropForSlowPage() {
  // The front message may be on its way; the rest is dropped at once.
  std::vector<std::function<void(bool)>> dropped;
  while (queue_.size() > 1) {
    queuedBytes_ -= queue_.back()->data.size();
    if (queue_.back()->done) dropped.push_back(std::move(queue_.back()->done));
    queue_.pop_back();
  }
  auto close = std::make_shared<Outgoing>();
  close->kind = Outgoing::Kind::Close;
  close->reason = websocket::close_reason(websocket::close_code::try_again_later, "too slow");
  queue_.push_back(std::move(close));
  closeQueued_ = true;
  return dropped;
}

// Fails the dropped sends, says why, and ends the socket after the grace
// time if the page does not answer the close by then.
void Socket::TooSlow(std::vector<std::function<void(bool)>> dropped, std::size_t queued) {
  log_->Warn(srv_.Phrase("page too slow, closing its socket"), {{"queued", static_cast<unsigned long long>(queued)}});
  for (const auto& done : dropped) done(false);
  net::post(exec_, [self = shared_from_this(), grace = srv_.options.closeGrace] {
    if (self->finished_) return;
    self->io_->timer.expires_after(grace);
    self->io_->timer.async_wait([self](beast::error_code ec) {
      if (!ec) self->Finish();
    });
  });
}

void Socket::WriteNext() {
  std::shared_ptr<Outgoing> item;
  {
    base::MutexLock lk(mu_);
    if (dead_ || queue_.empty()) {
      writerActive_ = false;
      return;
    }
    item = queue_.front();
  }
  auto& ws = io_->ws;
  if (item->kind == Outgoing::Kind::Close) {
    ws.async_close(item->reason, [self = shared_from_this(), item](beast::error_code ec) {
      self->OnWritten(item, ec);
    });
    return;
  }
  ws.text(item->kind == Outgoing::Kind::Text);
  ws.async_write(net::buffer(item->data),
                 [self = shared_from_this(), item](beast::error_code ec, std::size_t) {
                   self->OnWritten(item, ec);
                 });
}

void Socket::OnWritten(const std::shared_ptr<Outgoing>& item, beast::error_code ec) {
  std::function<void(bool)> done;
  {
    base::MutexLock lk(mu_);
    if (!queue_.empty() && queue_.front() == item) {
      queuedBytes_ -= item->data.size();
      queue_.pop_front();
    }
    done = std::move(item->done);
  }
  if (done) done(!ec);
  if (finished_) return;
  // A failed message means the connection is broken. After the close frame
  // the pending read sees the page's answer; without one nothing would.
  if (item->kind == Outgoing::Kind::Close ? !readPending_ : bool(ec)) return Finish();
  WriteNext();
}

void Socket::MarkDead() {
  std::vector<std::function<void(bool)>> dropped;
  {
    base::MutexLock lk(mu_);
    dead_ = true;
    for (auto& item : queue_)
      if (item->done) dropped.push_back(std::move(item->done));
    queue_.clear();
    queuedBytes_ = 0;
  }
  for (const auto& done : dropped) done(false);
}

}  // namespace

// ---- the server ----

void Server::Impl::Accept() {
  if (accepting || stopping || !acceptor.is_open() || unproven >= kMaxUnproven) return;
  accepting = true;
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    accepting = false;
    if (!acceptor.is_open() || stopping) return;
    if (ec) return OnAcceptFailed(ec);
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // echo must not wait
    auto s = std::make_shared<Socket>(*this, std::move(socket));
    live.insert(s);
    ++unproven;
    {
      base::MutexLock lk(allMu);
      std::erase_if(all, [](const std::weak_ptr<Socket>& w) { return w.expired(); });
      all.push_back(s);
    }
    s->Start();
    Accept();
  });
}

// Out of descriptors (or memory), accept fails at once for as long as the
// connection waits, so trying again at once would spin: wait a little, and
// say so in the log once per interval, not once per try.
void Server::Impl::OnAcceptFailed(const boost::system::error_code& ec) {
  int v = ec.category() == boost::system::system_category() ? ec.value() : 0;
  bool exhausted = v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
  if (!exhausted) {
    log->Warn(Phrase("accept failed"), {{"err", ec.message()}});
    return Accept();
  }
  ++resourceFailures;
  auto now = std::chrono::steady_clock::now();
  if (lastResourceLog == std::chrono::steady_clock::time_point{} || now - lastResourceLog >= kResourceLogInterval) {
    log->Warn(Phrase("accept failed"), {{"err", ec.message()}, {"failures", resourceFailures}});
    lastResourceLog = now;
    resourceFailures = 0;
  }
  accepting = true;
  acceptTimer.expires_after(kAcceptBackoff);
  acceptTimer.async_wait([this](beast::error_code ec) {
    accepting = false;
    if (!ec) Accept();
  });
}

void Server::Impl::Proven() {
  --unproven;
  Accept();  // resumes a listener that stopped at the cap
}

void Server::Impl::SocketFinished(const std::shared_ptr<Socket>& s) {
  live.erase(s);
  if (stopping && live.empty()) SignalFinished();
}

void Server::Impl::SignalFinished() {
  graceTimer.cancel();
  base::MutexLock lk(finishedMu);
  allFinished = true;
  finishedCv.notify_all();
}

void Server::Impl::DoClose(const std::string& reason) {
  if (!ioThread.joinable()) return;
  net::post(ioc, [this, reason] {
    stopping = true;
    closeReason = reason;
    beast::error_code ignored;
    acceptor.close(ignored);
    acceptTimer.cancel();
    if (live.empty()) return SignalFinished();
    for (const auto& s : std::vector(live.begin(), live.end())) s->Shutdown(reason);
    if (live.empty()) return;  // Shutdown already signalled
    graceTimer.expires_after(options.closeGrace);
    graceTimer.async_wait([this](beast::error_code ec) {
      if (ec) return;
      for (const auto& s : std::vector(live.begin(), live.end())) s->Finish();
    });
  });
  {
    base::MutexLock lk(finishedMu);
    while (!allFinished) finishedCv.wait(lk.Native());
  }
  work.reset();
  ioc.stop();
  ioThread.join();
  // Handlers may still hold a socket; its I/O objects must not outlive the
  // I/O context.
  base::MutexLock lk(allMu);
  for (auto& w : all)
    if (auto s = w.lock()) s->FreeIo();
  all.clear();
}

// ---- public interface ----

apperr::Result<std::unique_ptr<Server>> Server::New(Options options, std::shared_ptr<base::Logger> logger) {
  if (!logger) logger = base::DefaultLogger();
  auto impl = std::make_shared<Impl>(std::move(options), std::move(logger));
  unsigned char raw[32];
  base::RandomBytes(raw, sizeof raw);
  impl->token = base::HexEncode(raw, sizeof raw);

  beast::error_code ec;
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(impl->options.port));
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec && impl->options.reuseAddress) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return apperr::Error::New(apperr::kInternal, impl->options.listenFailure)
        .WithDetail("listen on 127.0.0.1:" + std::to_string(impl->options.port) + ": " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  impl->host = "127.0.0.1:" + std::to_string(impl->port);

  impl->work.emplace(impl->ioc.get_executor());
  impl->Accept();
  impl->ioThread = std::thread([ioc = &impl->ioc] { ioc->run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

int Server::Port() const { return impl_->port; }
std::string Server::Host() const { return impl_->host; }
std::string Server::Token() const { return impl_->token; }

void Server::AllowOrigin(std::string origin) {
  base::MutexLock lk(impl_->originsMu);
  impl_->origins.push_back(std::move(origin));
}

void Server::Close(const std::string& reason) {
  std::call_once(impl_->closeOnce, [&] { impl_->DoClose(reason); });
}

}  // namespace loopback
