// The listener, the server's shutdown and its public interface.
#include "loopback/server_impl.h"

namespace loopback {

// ---- the server ----

void Server::Impl::Accept() {
  // Called after each accept, back-off and Proven; the flags keep at most one accept or back-off
  // under way. At 64 unproven sockets it starts none, and the Proven that brings the count to 63
  // resumes it.
  if (accepting || stopping || !acceptor.is_open() || unproven >= kMaxUnproven) return;
  accepting = true;
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    accepting = false;
    // Closing the acceptor completes the pending accept with an error, which must end the loop
    // here instead of being logged and retried.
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
  // The constants below are errno values, so a number from another error category is turned into
  // 0, which matches none of them.
  int v = ec.category() == boost::system::system_category() ? ec.value() : 0;
  bool exhausted = v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
  if (!exhausted) {
    log->Warn(Phrase("accept failed"), {{"err", ec.message()}});
    return Accept();
  }
  ++resourceFailures;
  auto now = std::chrono::steady_clock::now();
  // The zero time means nothing has been logged yet, so the first failure is reported at once.
  // After that, at one try per 100 ms, about 100 failures share each line, 10 s apart.
  if (lastResourceLog == std::chrono::steady_clock::time_point{} || now - lastResourceLog >= kResourceLogInterval) {
    log->Warn(Phrase("accept failed"), {{"err", ec.message()}, {"failures", resourceFailures}});
    lastResourceLog = now;
    resourceFailures = 0;
  }
  // Stays set through the wait, so that a Proven in the meantime cannot start an accept before the
  // back-off is over.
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

// The work is posted to the I/O thread, which owns live and stopping, while the caller blocks
// until SignalFinished. Called on that thread, from a handler or a send's callback, it would wait
// for itself for ever.
void Server::Impl::DoClose(const std::string& reason) {
  if (!ioThread.joinable()) return;
  net::post(ioc, [this, reason] {
    stopping = true;
    closeReason = reason;
    beast::error_code ignored;
    acceptor.close(ignored);
    acceptTimer.cancel();
    if (live.empty()) return SignalFinished();
    // Walks a copy, because a socket still in its HTTP phase finishes inside Shutdown and erases
    // itself from live.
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
  // With port 0 the real port is known only after the bind. host must be complete before serving
  // starts, since OnRequest compares every Host header with it.
  impl->port = impl->acceptor.local_endpoint().port();
  impl->host = "127.0.0.1:" + std::to_string(impl->port);

  // The guard keeps run() from returning when nothing is pending. Accept touches state of the I/O
  // thread, so it is called before that thread exists.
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
  // A second caller that comes during the first close blocks until it is done; its own reason is
  // ignored.
  std::call_once(impl_->closeOnce, [&] { impl_->DoClose(reason); });
}

}  // namespace loopback
