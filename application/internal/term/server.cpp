// The terminal socket server. One I/O thread runs the listener and every
// socket; it never blocks. Each authenticated socket gets its own handler
// thread, which reads the page's frames one at a time and calls into the
// terminals (a release may wait for a frame in flight to this very socket, so
// that work must stay off the I/O thread). Writes to a socket go through one
// outgoing queue, one message at a time, from the I/O thread.
#include "term/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/ids.h"
#include "term/frames.h"

namespace term {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;
constexpr std::size_t kMaxRequestBody = 4096;
// How long Close waits for the pages to answer the close frame before it
// drops the connections.
constexpr auto kCloseGrace = std::chrono::seconds(1);

// Beast's string_view is not std's in every Boost version.
std::string_view Std(beast::string_view v) { return {v.data(), v.size()}; }

class Conn;

}  // namespace

struct Server::Impl {
  Impl(std::vector<std::string> origins, std::shared_ptr<base::Logger> log, ServerOptions options)
      : origins(std::move(origins)), log(std::move(log)), options(options) {}

  // Declared first so that it outlives every I/O object below.
  net::io_context ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  net::steady_timer graceTimer{ioc};
  std::thread ioThread;

  mutable std::mutex originsMu;  // origins grow when browser mode starts serving
  std::vector<std::string> origins;
  const std::shared_ptr<base::Logger> log;
  const ServerOptions options;
  std::string token;
  std::string host;  // "127.0.0.1:PORT", the only Host header accepted
  unsigned short port = 0;

  // I/O thread only: every connection that has not finished yet.
  std::set<std::shared_ptr<Conn>> live;
  bool stopping = false;

  mutable std::mutex mu;  // guards terms and conns
  std::map<RawID, std::shared_ptr<SocketTerminal>> terms;
  std::set<std::shared_ptr<Conn>> conns;  // authenticated sockets

  struct Handler {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex handlersMu;  // guards handlers and all
  std::vector<Handler> handlers;
  // Every connection made, so that Close can free their sockets before the
  // I/O context goes even when a terminal still holds one.
  std::vector<std::weak_ptr<Conn>> all;

  std::once_flag closeOnce;
  std::mutex finishedMu;
  std::condition_variable finishedCv;
  bool allFinished = false;

  bool HostAllowed(std::string_view h) const { return h == host; }
  bool OriginAllowed(std::string_view o) const {
    std::lock_guard lk(originsMu);
    for (const auto& allowed : origins)
      if (o == allowed) return true;
    return false;
  }
  std::shared_ptr<SocketTerminal> Lookup(const RawID& id) const {
    std::lock_guard lk(mu);
    auto it = terms.find(id);
    return it == terms.end() ? nullptr : it->second;
  }

  void Accept();
  void StartHandler(const std::shared_ptr<Conn>& conn);
  void ConnFinished(const std::shared_ptr<Conn>& conn);
  void SignalFinished();
  void DoClose();
};

namespace {

// One TCP connection from the HTTP request to the end of its WebSocket. It is
// the terminal Output of the page on the other end.
class Conn : public Output, public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl& srv, tcp::socket socket)
      : srv_(srv),
        exec_(socket.get_executor()),
        io_(std::make_unique<Io>(std::move(socket))) {}

  void Start();                      // I/O thread
  void Shutdown();                   // I/O thread: close with 1001
  void Abort();                      // I/O thread: drop the connection now
  void Finish();                     // I/O thread: the connection has ended
  void FreeIo() { io_.reset(); }     // after the I/O thread has ended
  void RunHandler();                 // the handler thread's body

  apperr::Status SendFrame(std::string frame) override;

 private:
  enum class Phase { Http, Auth, Open, Refused };

  struct Io {
    explicit Io(tcp::socket s) : ws(std::move(s)), authTimer(ws.get_executor()) {}
    websocket::stream<beast::tcp_stream> ws;
    net::steady_timer authTimer;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    http::request<http::string_body> request;
  };

  // One message waiting in the outgoing queue.
  struct Outgoing {
    enum class Kind { Binary, Text, Close } kind;
    std::string data;
    websocket::close_reason reason;
    bool done = false;
    bool ok = false;
  };

  struct Message {
    bool text;
    std::string data;
  };

  // HTTP and authentication, on the I/O thread.
  void OnRequest(beast::error_code ec);
  void Reject(http::status status, const char* body);
  void OnAccepted(beast::error_code ec);
  void OnAuthMessage(beast::error_code ec);
  void RefuseAuth(const std::string& why);

  // Reading, on the I/O thread.
  void ReadNext();
  void OnRead(beast::error_code ec);
  void MarkDead();

  // The outgoing queue. Enqueue may be called from any thread.
  bool Enqueue(const std::shared_ptr<Outgoing>& item);
  void EnqueueClose(websocket::close_code code, const char* why);
  void WriteNext();  // I/O thread
  void OnWritten(const std::shared_ptr<Outgoing>& item, beast::error_code ec);

  // The handler thread.
  std::optional<Message> NextMessage();
  void Handle(const Message& msg);
  void ReleaseTerminal(const RawID& id, const std::shared_ptr<SocketTerminal>& t);

  Server::Impl& srv_;  // outlives every use: Close joins the threads that use it
  net::any_io_executor exec_;
  std::unique_ptr<Io> io_;

  // I/O thread only.
  Phase phase_ = Phase::Http;
  bool finished_ = false;

  // Shared between the I/O thread, the handler thread and senders.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Outgoing>> queue_;
  bool writerActive_ = false;  // a WriteNext is posted or a write is under way
  bool closeQueued_ = false;   // nothing may be written after the close frame
  bool dead_ = false;          // the connection is gone; every send fails
  std::optional<Message> inbox_;
  bool readEnded_ = false;
  std::map<RawID, std::shared_ptr<SocketTerminal>> attached_;
};

}  // namespace

// ---- HTTP and authentication ----

void Conn::Start() {
  io_->parser.emplace();
  io_->parser->body_limit(kMaxRequestBody);
  auto& stream = io_->ws.next_layer();
  stream.expires_after(srv_.options.headerTimeout);
  http::async_read(stream, io_->buffer, *io_->parser,
                   [self = shared_from_this()](beast::error_code ec, std::size_t) {
                     self->OnRequest(ec);
                   });
}

void Conn::OnRequest(beast::error_code ec) {
  if (finished_) return;
  if (ec) return Finish();
  io_->request = io_->parser->release();
  const auto& req = io_->request;
  std::string_view target = Std(req.target());
  if (target.substr(0, target.find('?')) != "/term") return Reject(http::status::not_found, "not found");
  if (!srv_.HostAllowed(Std(req[http::field::host]))) {
    srv_.log->Warn("term socket: rejected host", {{"host", Std(req[http::field::host])}});
    return Reject(http::status::forbidden, "bad host");
  }
  if (!srv_.OriginAllowed(Std(req[http::field::origin]))) {
    srv_.log->Warn("term socket: rejected origin", {{"origin", Std(req[http::field::origin])}});
    return Reject(http::status::forbidden, "bad origin");
  }
  if (!websocket::is_upgrade(req)) return Reject(http::status::upgrade_required, "websocket only");

  auto& ws = io_->ws;
  ws.next_layer().expires_never();
  // Pings after a quiet spell and drops a page that answers nothing, so a
  // dead page cannot hold a terminal's sender for ever.
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(kMaxMessage);
  ws.auto_fragment(false);
  ws.async_accept(io_->request,
                  [self = shared_from_this()](beast::error_code ec) { self->OnAccepted(ec); });
}

void Conn::Reject(http::status status, const char* body) {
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

void Conn::OnAccepted(beast::error_code ec) {
  if (finished_) return;
  if (ec) return Finish();
  phase_ = Phase::Auth;
  io_->authTimer.expires_after(srv_.options.authTimeout);
  io_->authTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec && self->phase_ == Phase::Auth) self->RefuseAuth("timed out waiting for the token");
  });
  ReadNext();
  if (srv_.stopping) Shutdown();
}

void Conn::OnAuthMessage(beast::error_code ec) {
  if (ec) {
    RefuseAuth(ec.message());
    return Finish();
  }
  bool text = io_->ws.got_text();
  std::string msg = beast::buffers_to_string(io_->buffer.data());
  io_->buffer.consume(io_->buffer.size());
  if (!text || !base::ConstantTimeEquals(msg, srv_.token)) {
    RefuseAuth(text ? "bad token" : "expected text auth message");
    return ReadNext();  // drain until the page answers the close
  }
  io_->authTimer.cancel();
  phase_ = Phase::Open;
  auto ok = std::make_shared<Outgoing>();
  ok->kind = Outgoing::Kind::Text;
  ok->data = "ok";
  Enqueue(ok);
  srv_.StartHandler(shared_from_this());
}

// Logs the failure and sends 1008. The caller makes sure a read is pending,
// so that the page's answer to the close (or the drop) ends the connection.
void Conn::RefuseAuth(const std::string& why) {
  if (phase_ != Phase::Auth) return;
  phase_ = Phase::Refused;
  io_->authTimer.cancel();
  srv_.log->Warn("term socket: auth failed", {{"err", why}});
  EnqueueClose(websocket::close_code::policy_error, "unauthorized");
}

// ---- reading ----

void Conn::ReadNext() {
  {
    std::lock_guard lk(mu_);
    if (dead_) {
      readEnded_ = true;
      cv_.notify_all();
      return;
    }
  }
  io_->ws.async_read(io_->buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->OnRead(ec);
  });
}

void Conn::OnRead(beast::error_code ec) {
  if (finished_) return;
  switch (phase_) {
    case Phase::Auth:
      return OnAuthMessage(ec);
    case Phase::Refused:
      // Draining until the page answers the close.
      io_->buffer.consume(io_->buffer.size());
      if (ec) return Finish();
      return ReadNext();
    case Phase::Open: {
      if (ec) {
        // Drop the connection now so that no send waits on it; the handler
        // thread detaches the terminals and then finishes the connection.
        Abort();
        std::lock_guard lk(mu_);
        readEnded_ = true;
        cv_.notify_all();
        return;
      }
      Message msg{io_->ws.got_text(), beast::buffers_to_string(io_->buffer.data())};
      io_->buffer.consume(io_->buffer.size());
      std::lock_guard lk(mu_);
      inbox_ = std::move(msg);
      cv_.notify_all();
      return;
    }
    case Phase::Http:
      return;
  }
}

void Conn::MarkDead() {
  std::lock_guard lk(mu_);
  dead_ = true;
  for (auto& item : queue_) item->done = true;  // ok stays false
  queue_.clear();
  cv_.notify_all();
}

void Conn::Abort() {
  MarkDead();
  beast::error_code ignored;
  beast::get_lowest_layer(io_->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(io_->ws).close();
}

void Conn::Shutdown() {
  switch (phase_) {
    case Phase::Http:
      return Finish();
    case Phase::Auth:
      phase_ = Phase::Refused;
      io_->authTimer.cancel();
      [[fallthrough]];
    case Phase::Open:
      return EnqueueClose(websocket::close_code::going_away, "shutting down");
    case Phase::Refused:
      return;
  }
}

void Conn::Finish() {
  if (finished_) return;
  finished_ = true;
  Abort();
  io_->authTimer.cancel();
  {
    std::lock_guard lk(mu_);
    readEnded_ = true;
    cv_.notify_all();
  }
  srv_.ConnFinished(shared_from_this());
}

// ---- writing ----

bool Conn::Enqueue(const std::shared_ptr<Outgoing>& item) {
  bool kick = false;
  {
    std::lock_guard lk(mu_);
    if (dead_ || closeQueued_) return false;
    if (item->kind == Outgoing::Kind::Close) closeQueued_ = true;
    queue_.push_back(item);
    if (!writerActive_) writerActive_ = kick = true;
  }
  if (kick) net::post(exec_, [self = shared_from_this()] { self->WriteNext(); });
  return true;
}

void Conn::EnqueueClose(websocket::close_code code, const char* why) {
  auto item = std::make_shared<Outgoing>();
  item->kind = Outgoing::Kind::Close;
  item->reason = websocket::close_reason(code, why);
  Enqueue(item);
}

void Conn::WriteNext() {
  std::shared_ptr<Outgoing> item;
  {
    std::lock_guard lk(mu_);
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

void Conn::OnWritten(const std::shared_ptr<Outgoing>& item, beast::error_code ec) {
  {
    std::lock_guard lk(mu_);
    if (!queue_.empty() && queue_.front() == item) queue_.pop_front();
    item->done = true;
    item->ok = !ec;
    cv_.notify_all();
  }
  // A failed frame means the connection is broken; a failed close only means
  // the page went first, and the read sees that.
  if (ec && item->kind != Outgoing::Kind::Close && !finished_) Abort();
  WriteNext();
}

apperr::Status Conn::SendFrame(std::string frame) {
  auto item = std::make_shared<Outgoing>();
  item->kind = Outgoing::Kind::Binary;
  item->data = std::move(frame);
  if (!Enqueue(item)) return apperr::Error::Plain("terminal socket is closed");
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return item->done; });
  if (!item->ok) return apperr::Error::Plain("terminal socket write failed");
  return {};
}

// ---- the handler thread ----

std::optional<Conn::Message> Conn::NextMessage() {
  {
    std::lock_guard lk(mu_);
    if (readEnded_) return std::nullopt;
  }
  net::post(exec_, [self = shared_from_this()] {
    if (!self->finished_) self->ReadNext();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return inbox_.has_value() || readEnded_; });
  if (!inbox_) return std::nullopt;
  Message msg = std::move(*inbox_);
  inbox_.reset();
  return msg;
}

void Conn::RunHandler() {
  while (auto msg = NextMessage()) Handle(*msg);

  {
    std::lock_guard lk(srv_.mu);
    srv_.conns.erase(shared_from_this());
  }
  std::map<RawID, std::shared_ptr<SocketTerminal>> attached;
  {
    std::lock_guard lk(mu_);
    attached.swap(attached_);
  }
  for (auto& [id, t] : attached) t->Detach(this);
  net::post(exec_, [self = shared_from_this()] { self->Finish(); });
}

void Conn::Handle(const Message& msg) {
  if (msg.text) return;
  auto frame = DecodeFrame(msg.data);
  if (!frame) return;
  auto t = srv_.Lookup(frame->id);
  if (frame->op == Op::Release) return ReleaseTerminal(frame->id, t);
  if (!t) return;
  switch (frame->op) {
    case Op::Input:
      if (frame->payload.empty()) return;
      if (!t->Input(std::string(frame->payload)))
        srv_.log->Warn("term input dropped",
                       {{"term", t->ID()}, {"bytes", static_cast<unsigned long>(frame->payload.size())}});
      return;
    case Op::Ack:
      return t->Ack(this);
    case Op::Resize:
      if (auto size = DecodeResize(frame->payload)) (void)t->Resize(size->columns, size->rows);
      return;
    case Op::Attach: {
      {
        std::lock_guard lk(mu_);
        attached_[frame->id] = t;
      }
      t->Attach(shared_from_this());
      return;
    }
    default:
      return;
  }
}

// Stops the terminal's output to this socket and confirms, even for a
// terminal that does not exist, so the page never waits in vain.
void Conn::ReleaseTerminal(const RawID& id, const std::shared_ptr<SocketTerminal>& t) {
  {
    std::lock_guard lk(mu_);
    attached_.erase(id);
  }
  if (t) t->Release(this);
  // Waiting for the write keeps a page that floods releases from growing
  // the queue; a failure means the socket is ending anyway.
  (void)SendFrame(EncodeFrame(Op::Release, id, 0));
}

// ---- the server ----

void Server::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (!acceptor.is_open() || stopping) return;
      log->Warn("term socket: accept failed", {{"err", ec.message()}});
    } else if (!stopping) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);  // echo must not wait
      auto conn = std::make_shared<Conn>(*this, std::move(socket));
      live.insert(conn);
      {
        std::lock_guard lk(handlersMu);
        std::erase_if(all, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
        all.push_back(conn);
      }
      conn->Start();
    }
    if (acceptor.is_open()) Accept();
  });
}

void Server::Impl::StartHandler(const std::shared_ptr<Conn>& conn) {
  {
    std::lock_guard lk(mu);
    conns.insert(conn);
  }
  std::lock_guard lk(handlersMu);
  // Join the threads of sockets that have ended; they are already done.
  std::erase_if(handlers, [](Handler& h) {
    if (!h.done->load()) return false;
    h.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    handlers.push_back({std::thread([conn, done] {
                          conn->RunHandler();
                          done->store(true);
                        }),
                        done});
  } catch (const std::system_error& e) {
    log->Error("term socket: cannot start handler", {{"err", e.what()}});
    {
      std::lock_guard lk2(mu);
      conns.erase(conn);
    }
    conn->Finish();
  }
}

void Server::Impl::ConnFinished(const std::shared_ptr<Conn>& conn) {
  live.erase(conn);
  if (stopping && live.empty()) SignalFinished();
}

void Server::Impl::SignalFinished() {
  graceTimer.cancel();
  std::lock_guard lk(finishedMu);
  allFinished = true;
  finishedCv.notify_all();
}

void Server::Impl::DoClose() {
  if (!ioThread.joinable()) return;
  net::post(ioc, [this] {
    stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    if (live.empty()) return SignalFinished();
    for (const auto& c : std::vector(live.begin(), live.end())) c->Shutdown();
    if (live.empty()) return;  // Shutdown already signalled
    graceTimer.expires_after(kCloseGrace);
    graceTimer.async_wait([this](beast::error_code ec) {
      if (ec) return;
      for (const auto& c : std::vector(live.begin(), live.end())) c->Abort();
    });
  });
  {
    std::unique_lock lk(finishedMu);
    finishedCv.wait(lk, [&] { return allFinished; });
  }
  std::vector<Handler> toJoin;
  {
    std::lock_guard lk(handlersMu);
    toJoin.swap(handlers);
  }
  for (auto& h : toJoin) h.thread.join();
  work.reset();
  ioc.stop();
  ioThread.join();
  // Terminals may still hold a connection as their output; its socket must
  // not outlive the I/O context.
  std::lock_guard lk(handlersMu);
  for (auto& w : all)
    if (auto c = w.lock()) c->FreeIo();
  all.clear();
}

// ---- public interface ----

void Server::AllowOrigin(std::string origin) {
  std::lock_guard lk(impl_->originsMu);
  impl_->origins.push_back(std::move(origin));
}

apperr::Result<std::unique_ptr<Server>> Server::New(std::vector<std::string> origins,
                                                    std::shared_ptr<base::Logger> logger,
                                                    ServerOptions options) {
  if (!logger) logger = base::DefaultLogger();
  auto impl = std::make_shared<Impl>(std::move(origins), std::move(logger), options);
  unsigned char raw[32];
  base::RandomBytes(raw, sizeof raw);
  impl->token = base::HexEncode(raw, sizeof raw);

  beast::error_code ec;
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return apperr::Error::New(apperr::kInternal,
                              "Shellwick could not start its terminal connection. Restart "
                              "Shellwick and try again.")
        .WithDetail("listen on 127.0.0.1: " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  impl->host = "127.0.0.1:" + std::to_string(impl->port);

  impl->work.emplace(impl->ioc.get_executor());
  impl->Accept();
  impl->ioThread = std::thread([ioc = &impl->ioc] { ioc->run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

std::string Server::URL() const { return "ws://" + impl_->host + "/term"; }
std::string Server::Origin() const { return "ws://" + impl_->host; }
int Server::Port() const { return impl_->port; }
std::string Server::Token() const { return impl_->token; }

void Server::Add(std::shared_ptr<SocketTerminal> terminal) {
  if (!terminal) return;
  RawID id = terminal->Raw();
  std::lock_guard lk(impl_->mu);
  impl_->terms[id] = std::move(terminal);
}

std::shared_ptr<SocketTerminal> Server::Get(std::string_view id) const {
  auto raw = ParseRawID(id);
  if (!raw) return nullptr;
  return impl_->Lookup(*raw);
}

void Server::Remove(std::string_view id) {
  auto raw = ParseRawID(id);
  if (!raw) return;
  std::lock_guard lk(impl_->mu);
  impl_->terms.erase(*raw);
}

void Server::Close() {
  std::call_once(impl_->closeOnce, [this] { impl_->DoClose(); });
}

}  // namespace term
