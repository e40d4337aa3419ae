/*
 * Runs the calls a page sends as JSON text and answers with "ret" messages that carry either ok or
 * err. HandleMessage parses on the caller's thread, StartCall finds the operation and records its
 * cancel function in inflight_, and a pool task runs the handler and replies. mu_ guards
 * inflight_, whose entries also decide whether a reply is still wanted. Call contexts descend from
 * root_, which Close cancels.
 */
#include "bridge/dispatcher.h"

namespace bridge {

std::string ReturnMessage(const Json& id, const Json& result) {
  Json m;
  m["t"] = "ret";
  m["id"] = id;
  m["ok"] = result;
  return base::Dump(m);
}

std::string ErrorMessage(const Json& id, const apperr::Error& err) {
  Json m;
  m["t"] = "ret";
  m["id"] = id;
  // Marshal returns text; parsing it back nests the record as an object instead of a quoted
  // string.
  m["err"] = Json::parse(apperr::Marshal(err));
  return base::Dump(m);
}

Dispatcher::Dispatcher(const Registry& registry, std::shared_ptr<base::Logger> log)
    : registry_(registry), log_(std::move(log)) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  root_ = ctx;
  cancelAll_ = cancel;
}

Dispatcher::~Dispatcher() { Close(); }

void Dispatcher::HandleMessage(const std::shared_ptr<Peer>& peer, std::string_view text) {
  auto parsed = base::Parse(text);
  if (!parsed.ok()) {
    log_->Debug("bridge: ignored malformed message",
                {{"window", peer->Window()}, {"err", parsed.error().detail()}});
    return;
  }
  if (!parsed->is_object()) {
    log_->Debug("bridge: ignored message that is not an object", {{"window", peer->Window()}});
    return;
  }
  const Json& msg = *parsed;
  auto t = msg.find("t");
  if (t == msg.end() || !t->is_string()) {
    log_->Debug("bridge: ignored message without type", {{"window", peer->Window()}});
    return;
  }
  const auto& type = t->get_ref<const std::string&>();
  if (type == "call") {
    StartCall(peer, msg);
  } else if (type == "cancel") {
    auto id = msg.find("id");
    if (id == msg.end()) return;
    base::CancelFunc cancel;
    {
      base::MutexLock lk(mu_);
      // The key pairs the page with the id's JSON text, so two pages may both use 7, and 7 and "7"
      // are different calls. An id no longer in flight is ignored.
      auto it = inflight_.find({peer.get(), base::Dump(*id)});
      if (it != inflight_.end()) cancel = it->second;
    }
    if (cancel) cancel();
  }
  // "hello" belongs to the transport; anything else is ignored.
}

void Dispatcher::StartCall(const std::shared_ptr<Peer>& peer, const Json& msg) {
  auto idIt = msg.find("id");
  // Without a usable id no reply could be matched to the call, so it is only logged. Later
  // refusals are sent to the page.
  if (idIt == msg.end() || !(idIt->is_number_integer() || idIt->is_string())) {
    log_->Debug("bridge: ignored call without id", {{"window", peer->Window()}});
    return;
  }
  Json id = *idIt;
  auto svc = msg.find("svc");
  auto m = msg.find("m");
  if (svc == msg.end() || !svc->is_string() || m == msg.end() || !m->is_string()) {
    peer->Send(ErrorMessage(id, BadArguments("call without service or operation name")));
    return;
  }
  const Operation* op = registry_.Find(svc->get<std::string>(), m->get<std::string>());
  if (!op) {
    peer->Send(ErrorMessage(
        id, apperr::Error::New(apperr::kNotFound,
                               "Shellwick does not offer this operation. Reload the window and "
                               "try again.")
                .WithDetail(svc->get<std::string>() + "." + m->get<std::string>())));
    return;
  }
  Json args = Json::array();
  if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) args = *a;

  CallKey key{peer.get(), base::Dump(id)};
  // Not a structured binding: clang 14, which builds the fuzz targets,
  // cannot capture one in the lambda below.
  auto made = base::WithCancel(root_);
  const base::Context& callCtx = made.first;
  base::CancelFunc cancel = made.second;
  {
    base::MutexLock lk(mu_);
    // An id can be used again once its call is answered, because the entry is erased before the
    // reply is sent.
    if (inflight_.count(key)) {
      peer->Send(ErrorMessage(id, BadArguments("call id already in use")));
      cancel();
      return;
    }
    inflight_.emplace(key, cancel);
  }
  base::Context ctx = callCtx.WithValue(kWindowKey, peer->Window());
  std::string name = svc->get<std::string>() + "." + m->get<std::string>();
  auto run = [this, peer, op, ctx, args = std::move(args), id, key, cancel, name] {
    // Stands when the call was cancelled while queued; the handler is then not started.
    apperr::Result<Json> result = apperr::Error::Canceled();
    if (!ctx.Done()) {
      try {
        result = op->handler(ctx, args);
      } catch (const std::exception& e) {
        result = apperr::Error::Plain(std::string("exception in bound call: ") + e.what());
      }
    }
    bool stillWanted;
    {
      base::MutexLock lk(mu_);
      // A missing entry means PeerClosed took it, so nothing is sent. A cancel message leaves the
      // entry in place, and that call still answers.
      stillWanted = inflight_.erase(key) > 0;
    }
    cancel();
    if (!result.ok()) {
      const auto& err = result.error();
      auto rec = apperr::From(err);
      if (rec.code() == apperr::kInternal)
        log_->Error("bridge: call failed", {{"op", name}, {"error", err.Text()}});
      if (stillWanted) peer->Send(ErrorMessage(id, err));
      return;
    }
    if (stillWanted) peer->Send(ReturnMessage(id, result.value()));
  };
  // A refused task never runs, so the entry it would have erased is removed here.
  if (!pool_.Submit(std::move(run))) {
    {
      base::MutexLock lk(mu_);
      inflight_.erase(key);
    }
    peer->Send(ErrorMessage(id, apperr::Error::Canceled()));
  }
}

void Dispatcher::PeerClosed(const Peer* peer) {
  std::vector<base::CancelFunc> cancels;
  {
    base::MutexLock lk(mu_);
    for (auto it = inflight_.begin(); it != inflight_.end();) {
      if (it->first.first == peer) {
        cancels.push_back(it->second);
        it = inflight_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Cancelling can run OnDone callbacks, so it waits until mu_ is released.
  for (auto& c : cancels) c();
}

void Dispatcher::Close() {
  // Cancelling first tells waiting handlers to stop and makes queued calls skip theirs.
  cancelAll_();
  pool_.Close();
}

std::size_t Dispatcher::InFlight() const {
  base::MutexLock lk(mu_);
  return inflight_.size();
}

}  // namespace bridge
