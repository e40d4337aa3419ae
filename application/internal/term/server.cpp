// The terminal socket server, on the loopback server's listener, checks and
// outgoing queue. The page's frames are read one at a time. Input,
// acknowledgements and resizes are handed to the terminals on the I/O thread
// (they never wait); the rest goes to the socket's own handler thread (a
// release may wait for a frame in flight to this very socket, so that work
// must stay off the I/O thread), which asks for the next frame when it is
// done. SendFrame waits until its frame is written or the socket has failed.
#include "term/server.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/mutex.h"
#include "loopback/server.h"
#include "term/frames.h"

namespace term {
namespace {

constexpr char kPath[] = "/term";
// How long Close waits for the pages to answer the close frame before it
// drops the connections.
constexpr auto kCloseGrace = std::chrono::seconds(1);

class Page;

}  // namespace

struct Server::Impl {
  explicit Impl(std::shared_ptr<base::Logger> log) : log(std::move(log)) {}

  const std::shared_ptr<base::Logger> log;
  std::unique_ptr<loopback::Server> socket;

  mutable base::Mutex mu;
  std::map<RawID, std::shared_ptr<SocketTerminal>> terms GUARDED_BY(mu);

  struct Handler {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  base::Mutex handlersMu;
  std::vector<Handler> handlers GUARDED_BY(handlersMu);
  std::once_flag closeOnce;

  std::shared_ptr<SocketTerminal> Lookup(const RawID& id) const {
    base::MutexLock lk(mu);
    auto it = terms.find(id);
    return it == terms.end() ? nullptr : it->second;
  }

  // I/O thread: a page has passed the token.
  std::shared_ptr<loopback::Handler> StartHandler(const std::shared_ptr<loopback::Connection>& conn);
  void DoClose();
};

namespace {

// The page on one authenticated socket. It is the terminal Output of that
// page; its messages wait in a one-message inbox for the handler thread.
class Page : public Output, public loopback::Handler, public std::enable_shared_from_this<Page> {
 public:
  Page(Server::Impl& srv, std::shared_ptr<loopback::Connection> conn) : srv_(srv), conn_(std::move(conn)) {}

  // I/O thread.
  void Message(bool text, std::string data) override;
  void Closed() override;

  void RunHandler();  // the handler thread's body

  apperr::Status SendFrame(std::string frame) override;

 private:
  struct Incoming {
    bool text;
    std::string data;
  };

  std::optional<Incoming> NextMessage();
  void Handle(const Incoming& msg);
  void HandleQuick(const Frame& frame);
  void ReleaseTerminal(const RawID& id, const std::shared_ptr<SocketTerminal>& t);

  Server::Impl& srv_;  // outlives every use: Close joins the handler threads
  const std::shared_ptr<loopback::Connection> conn_;

  base::Mutex mu_;
  std::condition_variable inboxCv_;  // the handler: a message came, or the end
  std::condition_variable sentCv_;   // senders: a frame was written or failed
  std::optional<Incoming> inbox_ GUARDED_BY(mu_);
  bool readEnded_ GUARDED_BY(mu_) = false;
  std::map<RawID, std::shared_ptr<SocketTerminal>> attached_ GUARDED_BY(mu_);
};

void Page::Message(bool text, std::string data) {
  // Keystrokes, acknowledgements and resizes only queue work for other
  // threads and never wait, so they are handled here: a keystroke never
  // waits for the handler thread, nor does the next read.
  // What may wait (attach, release) goes to the handler thread, and the
  // next read is asked for only after it, so messages keep their order.
  if (!text) {
    auto frame = DecodeFrame(data);
    if (frame && (frame->op == Op::Input || frame->op == Op::Ack || frame->op == Op::Resize)) {
      HandleQuick(*frame);
      conn_->ReadNext();
      return;
    }
  }
  base::MutexLock lk(mu_);
  inbox_ = Incoming{text, std::move(data)};
  inboxCv_.notify_all();
}

void Page::Closed() {
  base::MutexLock lk(mu_);
  readEnded_ = true;
  inboxCv_.notify_all();
}

apperr::Status Page::SendFrame(std::string frame) {
  struct Result {
    bool done = false, written = false;
  };
  auto result = std::make_shared<Result>();
  bool queued = conn_->Send(false, std::move(frame), [self = shared_from_this(), result](bool written) {
    base::MutexLock lk(self->mu_);
    result->done = true;
    result->written = written;
    self->sentCv_.notify_all();
  });
  if (!queued) return apperr::Error::Plain("terminal socket is closed");
  base::MutexLock lk(mu_);
  while (!result->done) sentCv_.wait(lk.Native());
  if (!result->written) return apperr::Error::Plain("terminal socket write failed");
  return {};
}

// ---- the handler thread ----

std::optional<Page::Incoming> Page::NextMessage() {
  {
    base::MutexLock lk(mu_);
    if (readEnded_) return std::nullopt;
  }
  conn_->ReadNext();
  base::MutexLock lk(mu_);
  while (!inbox_.has_value() && !readEnded_) inboxCv_.wait(lk.Native());
  if (!inbox_) return std::nullopt;
  Incoming msg = std::move(*inbox_);
  inbox_.reset();
  return msg;
}

void Page::RunHandler() {
  while (auto msg = NextMessage()) Handle(*msg);
  std::map<RawID, std::shared_ptr<SocketTerminal>> attached;
  {
    base::MutexLock lk(mu_);
    attached.swap(attached_);
  }
  for (auto& [id, t] : attached) t->Detach(this);
}

void Page::Handle(const Incoming& msg) {
  if (msg.text) return;
  auto frame = DecodeFrame(msg.data);
  if (!frame) return;
  // Input, acknowledgements and resizes never get here (see Message).
  auto t = srv_.Lookup(frame->id);
  if (frame->op == Op::Release) return ReleaseTerminal(frame->id, t);
  if (!t || frame->op != Op::Attach) return;
  {
    base::MutexLock lk(mu_);
    attached_[frame->id] = t;
  }
  t->Attach(shared_from_this());
}

// Input, acknowledgement or resize: none of them waits. Any thread.
void Page::HandleQuick(const Frame& frame) {
  auto t = srv_.Lookup(frame.id);
  if (!t) return;
  switch (frame.op) {
    case Op::Input:
      if (frame.payload.empty()) return;
      if (!t->Input(std::string(frame.payload)))
        srv_.log->Warn("term input dropped",
                       {{"term", t->ID()}, {"bytes", static_cast<unsigned long>(frame.payload.size())}});
      return;
    case Op::Ack:
      return t->Ack(this);
    case Op::Resize:
      if (auto size = DecodeResize(frame.payload)) (void)t->Resize(size->columns, size->rows);
      return;
    default:
      return;
  }
}

// Stops the terminal's output to this socket and confirms, even for a
// terminal that does not exist, so the page never waits in vain.
void Page::ReleaseTerminal(const RawID& id, const std::shared_ptr<SocketTerminal>& t) {
  {
    base::MutexLock lk(mu_);
    attached_.erase(id);
  }
  if (t) t->Release(this);
  // Waiting for the write keeps a page that floods releases from growing
  // the queue; a failure means the socket is ending anyway.
  (void)SendFrame(EncodeFrame(Op::Release, id, 0));
}

}  // namespace

// ---- the server ----

std::shared_ptr<loopback::Handler> Server::Impl::StartHandler(
    const std::shared_ptr<loopback::Connection>& conn) {
  auto page = std::make_shared<Page>(*this, conn);
  base::MutexLock lk(handlersMu);
  // Join the threads of sockets that have ended; they are already done.
  std::erase_if(handlers, [](Handler& h) {
    if (!h.done->load()) return false;
    h.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    handlers.push_back({std::thread([page, done] {
                          page->RunHandler();
                          done->store(true);
                        }),
                        done});
  } catch (const std::system_error& e) {
    log->Error("term socket: cannot start handler", {{"err", e.what()}});
    return nullptr;  // the socket is dropped
  }
  return page;
}

void Server::Impl::DoClose() {
  // Every page is told Closed before this returns, so the handler threads
  // finish what they are doing and end.
  socket->Close("shutting down");
  std::vector<Handler> toJoin;
  {
    base::MutexLock lk(handlersMu);
    toJoin.swap(handlers);
  }
  for (auto& h : toJoin) h.thread.join();
}

// ---- public interface ----

void Server::AllowOrigin(std::string origin) { impl_->socket->AllowOrigin(std::move(origin)); }

apperr::Result<std::unique_ptr<Server>> Server::New(std::vector<std::string> origins,
                                                    std::shared_ptr<base::Logger> logger,
                                                    ServerOptions options) {
  if (!logger) logger = base::DefaultLogger();
  auto impl = std::make_shared<Impl>(logger);
  loopback::Options lo;
  lo.socketPaths = {kPath};
  lo.origins = std::move(origins);
  lo.logName = "term socket";
  lo.listenFailure = "Shellwick could not start its terminal connection. Restart Shellwick and try again.";
  lo.tokenTimeout = options.authTimeout;
  lo.headerTimeout = options.headerTimeout;
  lo.closeGrace = kCloseGrace;
  // Frames are read one at a time by the handler thread. SendFrame waits, so
  // each sender has one frame queued at most; the queue's bound still ends a
  // page that many terminals' senders wait on.
  lo.pacedReads = true;
  lo.authenticated = [impl = impl.get()](const std::shared_ptr<loopback::Connection>& conn) {
    return impl->StartHandler(conn);
  };
  auto socket = loopback::Server::New(std::move(lo), std::move(logger));
  if (!socket.ok()) return socket.error();
  impl->socket = std::move(socket).value();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

std::string Server::URL() const { return "ws://" + impl_->socket->Host() + kPath; }
std::string Server::Origin() const { return "ws://" + impl_->socket->Host(); }
int Server::Port() const { return impl_->socket->Port(); }
std::string Server::Token() const { return impl_->socket->Token(); }

void Server::Add(std::shared_ptr<SocketTerminal> terminal) {
  if (!terminal) return;
  RawID id = terminal->Raw();
  base::MutexLock lk(impl_->mu);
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
  base::MutexLock lk(impl_->mu);
  impl_->terms.erase(*raw);
}

void Server::Close() {
  std::call_once(impl_->closeOnce, [this] { impl_->DoClose(); });
}

}  // namespace term
