// A page's socket: its HTTP request, the upgrade, the token, its reads and
// its outgoing queue. Runs on the server's I/O thread, except Send.
#include "loopback/server_impl.h"

namespace loopback {

// ---- HTTP ----

void Socket::ReadRequest() {
  // A parser takes a single message, so each request on a kept connection needs a new one. The
  // buffer is kept, as it may already hold the start of the next request.
  io_->parser.emplace();
  io_->parser->body_limit(kMaxRequestBody);
  auto& stream = io_->ws.next_layer();
  // This deadline stays on the stream while the answer is written too, until the next ReadRequest
  // renews it or Upgrade lifts it.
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
  // "/term?x=1" becomes "/term"; with neither mark, find_first_of returns npos and the whole
  // target is kept.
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
  // async_write only refers to the response, so the completion handler holds res to keep it alive
  // until the write ends.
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
  // The handler's Content-Length is set aside: a HEAD answer has no body to measure and takes its
  // size from it, while for other methods prepare_payload counts the body.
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
  // The WebSocket stream keeps its own time limits from here on; the header deadline left on the
  // TCP stream would cut an open socket after a few seconds.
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
  // The phase check covers a timer that has already expired while its callback still waits behind
  // the token's read: cancel can no longer stop it, but the phase has moved on.
  io_->timer.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec && self->phase_ == Phase::Auth) self->RefuseToken("timed out waiting for the token");
  });
  StartRead();
  if (srv_.stopping) Shutdown(srv_.closeReason);
}

// ---- the token and reading ----

void Socket::StartRead() {
  // The stream allows one read at a time, so a request during a pending read is dropped: two
  // ReadNext calls that run while one read waits bring one message, not two.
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
      // async_read appends to the buffer, so a message must be consumed before the next read
      // starts, or the two would run together.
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
  // Queued before the handler is made, so that nothing the handler sends can reach the page ahead
  // of the "ok".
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
  // phase_ and readPending_ belong to the I/O thread, so the check and the read are posted there,
  // whichever thread the handler calls from.
  net::post(exec_, [self = shared_from_this()] {
    if (self->phase_ == Phase::Open) self->StartRead();
  });
}

void Socket::Abort() {
  // New sends are refused and queued ones failed before the connection goes. Closing it makes
  // pending reads and writes complete with an error, and their callbacks stop at finished_.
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
      // A token that arrives from now on is drained by OnRead instead of opening the socket while
      // the server closes.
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
  // A failed read or write, a timer and Shutdown can each lead here for the same socket; the first
  // call does the work.
  if (finished_) return;
  finished_ = true;
  Abort();
  io_->timer.cancel();
  // Moving the handler out drops the socket's reference to it, which would keep both alive if the
  // handler holds the Connection.
  if (auto handler = std::move(handler_)) handler->Closed();
  // A socket that passed the token was counted out in OnToken; the exchange counts out the others
  // here, so unproven falls once per socket.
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
    // A close is exempt from the limit. For a message, only the bytes behind the front count: with
    // a 4 MiB limit, a 10 MiB front, 3 MiB waiting and 2 MiB new, 13 - 10 + 2 = 5 MiB is too much.
    // An empty queue takes a message of any size.
    if (item->kind == Outgoing::Kind::Close) {
      closeQueued_ = true;
    } else if (maxQueuedBytes_ && !queue_.empty() &&
               queuedBytes_ - queue_.front()->data.size() + item->data.size() > maxQueuedBytes_) {
      std::size_t queued = queuedBytes_ + item->data.size();
      auto dropped = DropForSlowPage();
      // TooSlow runs callbacks that may call Send and lock mu_ again, so the lock goes first. The
      // refused message's own done is not among them; its sender gets false.
      lk.Unlock();
      TooSlow(std::move(dropped), queued);
      return false;
    }
    queuedBytes_ += item->data.size();
    queue_.push_back(std::move(item));
    // Set under the same lock as the push, so that of several senders only one posts WriteNext;
    // two writers would start overlapping writes.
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
  // Pushed directly, because Enqueue would lock mu_ again. No WriteNext is posted: a queue that is
  // not empty already has an active writer, which reaches the close after the front message.
  queue_.push_back(std::move(close));
  closeQueued_ = true;
  return dropped;
}

// Fails the dropped sends, says why, and ends the socket after the grace
// time if the page does not answer the close by then.
void Socket::TooSlow(std::vector<std::function<void(bool)>> dropped, std::size_t queued) {
  log_->Warn(srv_.Phrase("page too slow, closing its socket"), {{"queued", static_cast<unsigned long long>(queued)}});
  for (const auto& done : dropped) done(false);
  // The close may be stuck behind a message the page never reads, so this timer bounds the wait.
  // It is the token's timer, idle once the socket is open, and is set on the I/O thread.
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
    // The item stays in front while it is written, so Enqueue can tell it from what waits. The
    // callbacks share it, which keeps its data alive if MarkDead clears the queue.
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
    // MarkDead may have emptied the queue and zeroed the count during the write; subtracting again
    // would wrap the unsigned count. It has then taken done as well, so the callback still runs
    // once.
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
  // After a close frame this finds the queue empty, since closeQueued_ turns later sends away, and
  // just clears writerActive_.
  WriteNext();
}

void Socket::MarkDead() {
  std::vector<std::function<void(bool)>> dropped;
  {
    base::MutexLock lk(mu_);
    // Set in the same locked step that empties the queue, so no message can slip in afterwards and
    // wait for a writer that never comes.
    dead_ = true;
    for (auto& item : queue_)
      if (item->done) dropped.push_back(std::move(item->done));
    queue_.clear();
    queuedBytes_ = 0;
  }
  // Run without the lock, as a callback may call Send, which then finds dead_ and returns false.
  for (const auto& done : dropped) done(false);
}

}  // namespace loopback
