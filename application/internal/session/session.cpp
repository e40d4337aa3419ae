/*
 * Runs each SSH connection as a session whose work happens in counted tasks. Manager::Connect
 * registers a session and starts Run, which connects, publishes the client, starts the keep-alive
 * task and then serves the connection until it ends. A session's mu_ guards the state its threads
 * share, and is released before events are sent or channels and clients are closed. Closing goes
 * through BeginClose, which one caller wins, and then FinishClose, which cancels the tasks and
 * waits for them before the manager forgets the session.
 */
#include "session/session.h"

#include <cstdlib>
#include <thread>

#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"

namespace session {

using apperr::Error;

// ---- ring log ----

void RingLog::Add(LogEntry e) {
  base::MutexLock lk(mu_);
  if (!entries_) entries_ = std::make_unique<std::array<LogEntry, kSize>>();
  (*entries_)[next_] = std::move(e);
  // next_ is the slot to write and, once the ring has wrapped, also the oldest entry. The 500th
  // line fills slot 499, next_ returns to 0 and full_ stays set from then on.
  next_ = (next_ + 1) % kSize;
  if (next_ == 0) full_ = true;
}

std::vector<LogEntry> RingLog::Snapshot() const {
  base::MutexLock lk(mu_);
  std::vector<LogEntry> out;
  if (!entries_) return out;
  // After 502 lines next_ is 2: slots 2 to 499 come first, then the two newest from slots 0 and 1.
  if (full_) out.insert(out.end(), entries_->begin() + next_, entries_->end());
  out.insert(out.end(), entries_->begin(), entries_->begin() + next_);
  return out;
}

// ---- ids ----

apperr::Result<std::array<unsigned char, 12>> ParseID(const std::string& id) {
  if (id.size() != 24) return Error::Plain("bad id length");
  std::array<unsigned char, 12> out{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 12; ++i) {
    int hi = nibble(id[2 * i]), lo = nibble(id[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error::Plain("bad id: not hexadecimal");
    // "af" gives 10 << 4 | 15, which is 175.
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return out;
}

std::string AgentSocketFromEnvironment() {
  const char* s = std::getenv("SSH_AUTH_SOCK");
  return s ? s : "";
}

// ---- session ----

Session::Session(Manager& manager, std::string id, Target target, std::shared_ptr<Credentials> creds)
    : manager_(manager),
      id_(std::move(id)),
      creds_(std::move(creds)),
      tasks_(base::Context::Background().WithValue(kSessionKey, id_)),
      target_(std::move(target)) {}

Session::~Session() = default;

Target Session::GetTarget() const {
  base::MutexLock lk(mu_);
  return target_;
}

// Copies everything under one hold of mu_, so a report can't pair a new state with an old error.
Info Session::InfoLocked() const {
  Info i;
  i.id = id_;
  i.target = target_.String();
  i.state = state_;
  i.error = err_;
  i.latencyMs = latencyMs_;
  return i;
}

Info Session::GetInfo() const {
  base::MutexLock lk(mu_);
  return InfoLocked();
}

std::string Session::ServerVersion() const {
  base::MutexLock lk(mu_);
  return serverVersion_;
}

hostkey::Verifier* Session::Verifier() const { return manager_.Verifier(); }

std::string Session::AgentSocket() const { return manager_.AgentSocket(); }

void Session::SetServerVersion(std::string v) {
  base::MutexLock lk(mu_);
  serverVersion_ = std::move(v);
}

std::string Session::String() const { return "session " + id_ + " (" + GetTarget().String() + ")"; }

void Session::WaitDone() const {
  base::MutexLock lk(mu_);
  while (!done_) doneCv_.wait(lk.Native());
}

bool Session::IsDone() const {
  base::MutexLock lk(mu_);
  return done_;
}

bool Session::Go(std::function<void(const base::Context&)> task) {
  // Keep the session alive for as long as one of its tasks runs.
  auto self = shared_from_this();
  return tasks_.Go([self, task = std::move(task)](const base::Context& ctx) { task(ctx); });
}

void Session::Logf(LogLevel level, std::string message) {
  LogEntry e{base::NowMillis(), level, std::move(message)};
  // Stored before it is announced, so a sink that reads the session's log on this event finds the
  // entry.
  log_.Add(e);
  manager_.Sink().SessionLog(id_, e);
}

void Session::SetState(State s, std::optional<Error> err) {
  Info info;
  {
    base::MutexLock lk(mu_);
    // Once closing has begun, a connect attempt or a loss that ends late must not replace
    // Disconnected.
    if (closing_ && s != State::Disconnected) return;
    state_ = s;
    err_ = std::move(err);
    info = InfoLocked();
  }
  // Sent with mu_ released, so a sink that calls GetInfo doesn't lock it twice.
  manager_.Sink().SessionState(info);
}

void Session::SetUser(const std::string& user) {
  Info info;
  {
    base::MutexLock lk(mu_);
    target_.user = user;
    if (closing_) return;
    info = InfoLocked();
  }
  manager_.Sink().SessionState(info);
}

// The opener runs without mu_, as it may wait for the server, so the state is checked before and
// again after it. The local shared pointer keeps the client alive meanwhile, even if client_ is
// reset.
apperr::Result<std::shared_ptr<Channel>> Session::Open(const Opener& opener) {
  auto closed = [] {
    return Error::New(apperr::kSessionClosed, "This connection isn't open. Reconnect and try again.");
  };
  std::shared_ptr<Client> client;
  {
    base::MutexLock lk(mu_);
    if (state_ != State::Connected || !client_) return closed();
    client = client_;
  }
  auto opened = opener(Context(), *client);
  if (!opened.ok()) {
    Error rec = apperr::From(opened.error());
    if (rec.code() == apperr::kInternal)
      return Error::New(apperr::kChannelFailed,
                        "The server refused to open a new channel. Try again, or reconnect.")
          .WithCause(opened.error());
    return rec;
  }
  std::shared_ptr<Channel> ch = *opened;
  {
    base::MutexLock lk(mu_);
    // The channel isn't in channels_ yet, so no closing pass can find it and it has to be closed
    // here. mu_ is let go first, so that a Close which calls Release doesn't lock it twice.
    if (closing_ || state_ != State::Connected) {
      lk.Unlock();
      ch->Close();
      return closed();
    }
    channels_[ch->ID()] = ch;
  }
  Logf(LogLevel::Info, "opened " + ch->Kind() + " channel " + ch->ID());
  return ch;
}

void Session::Release(const Channel& ch) {
  bool had;
  {
    base::MutexLock lk(mu_);
    // A second Release, or one after the map was taken by ConnectionLost or FinishClose, erases
    // nothing and so logs nothing.
    had = channels_.erase(ch.ID()) > 0;
  }
  if (had) Logf(LogLevel::Info, "closed " + ch.Kind() + " channel " + ch.ID());
}

std::shared_ptr<Channel> Session::FindChannel(const std::string& id) const {
  base::MutexLock lk(mu_);
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second;
}

// Occupies its task for the whole life of the connection, since client->Run blocks until the end.
void Session::Run(const base::Context& ctx) {
  const auto& connector = manager_.Options().connector;
  auto result = connector ? connector(*this) : ConnectWithLibssh(*this);
  if (!result.ok()) {
    // The target is read afresh because sign-in may have changed the user name through SetUser.
    Error rec = ClassifyConnectError(result.error(), GetTarget());
    Logf(LogLevel::Error, "connect failed: " + result.error().Text());
    SetState(State::Failed, rec);
    return;
  }
  std::shared_ptr<Client> client(std::move(result).value().release());
  {
    base::MutexLock lk(mu_);
    // client_ was not set, so FinishClose can't reach this client and it must be closed here.
    if (closing_) {
      lk.Unlock();
      client->Close();
      client->Run();  // lets the owning thread release the connection
      return;
    }
    client_ = client;
    serverVersion_ = client->ServerVersion();
  }
  // Comes after client_ is set, so whoever hears of Connected can open a channel at once.
  SetState(State::Connected);
  Go([this, client](const base::Context& c) { Keepalive(c, client); });
  Error ended = client->Run();
  ConnectionLost(ended);
}

void Session::ConnectionLost(const Error& err) {
  std::map<std::string, std::shared_ptr<Channel>> taken;
  {
    base::MutexLock lk(mu_);
    // A user's disconnect also makes Run return, but closing_ is set before the client is closed,
    // so it isn't reported as a loss.
    if (closing_ || state_ != State::Connected) return;
    taken.swap(channels_);
    client_.reset();
  }
  std::string text = err.Text().empty() ? "connection closed" : err.Text();
  Logf(LogLevel::Error, "connection lost: " + text);
  std::string message = "The connection was lost. Check your network and reconnect to continue.";
  for (const Error* e = &err; e; e = e->Unwrap()) {
    if (e->IsRecord() || e->code() != kServerEnded) continue;
    // The server's text, escaped and kept short, is shown as its own words.
    std::string said = e->message().substr(0, 200);
    message = "The server ended the connection, saying " + base::text::Quote(said) + ". Reconnect to continue.";
    break;
  }
  Error rec = Error::New(apperr::kSessionLost, message, true).WithCause(err);
  for (auto& [id, ch] : taken) ch->SessionLost(rec);
  SetState(State::Lost, rec);
}

// Probes at once, then once per interval while no probe is unanswered. With an interval of 10
// seconds and a limit of 3, a first probe that gets no answer is counted as missed at 10, 20 and
// 30 seconds, and the third miss closes the client.
void Session::Keepalive(const base::Context& ctx, std::shared_ptr<Client> client) {
  using Clock = std::chrono::steady_clock;
  const Target t = GetTarget();
  const auto interval = t.keepaliveInterval;
  const int maxMissed = t.keepaliveMaxMissed;
  int quickBudget = manager_.Options().quickProbes;
  const auto quickSpacing = manager_.Options().quickProbeSpacing;

  // Replies land in a one-result slot the loop waits on.
  struct Slot {
    base::Mutex mu;
    std::condition_variable cv;
    // The outer optional tells whether a reply has come, the inner one whether it was a transport
    // error. A good reply is therefore an outer value holding nullopt.
    std::optional<std::optional<Error>> result GUARDED_BY(mu);
    uint64_t probe GUARDED_BY(mu) = 0;
  };
  // Shared because a reply callback may still run after this function has returned.
  auto slot = std::make_shared<Slot>();
  // Wakes the wait below when ctx ends instead of leaving it asleep until the next tick. Taking
  // the mutex keeps the notify from falling between the loop's check and its wait.
  auto wake = ctx.OnDone([slot] {
    base::MutexLock lk(slot->mu);
    slot->cv.notify_all();
  });

  bool outstanding = false;
  int missed = 0;
  Clock::time_point sentAt{}, nextTick{}, timerAt = Clock::time_point::max();
  uint64_t probeNo = 0;

  auto probe = [&] {
    nextTick = Clock::now() + interval;
    uint64_t n = ++probeNo;
    {
      // The slot is made ready before sending, since the reply may arrive on another thread before
      // SendKeepalive returns.
      base::MutexLock lk(slot->mu);
      slot->result.reset();
      slot->probe = n;
    }
    sentAt = Clock::now();
    outstanding = true;
    client->SendKeepalive([slot, n](std::optional<Error> err) {
      base::MutexLock lk(slot->mu);
      if (slot->probe != n) return;
      slot->result = std::move(err);
      slot->cv.notify_all();
    });
  };

  probe();
  for (;;) {
    std::optional<std::optional<Error>> reply;
    {
      base::MutexLock lk(slot->mu);
      // timerAt is the next quick probe, or the maximum time when none is planned.
      auto until = std::min(nextTick, timerAt);
      while (!ctx.Done() && !slot->result.has_value() &&
             slot->cv.wait_until(lk.Native(), until) != std::cv_status::timeout) {
      }
      if (ctx.Done()) return;
      if (slot->result) {
        reply = std::move(slot->result);
        // A moved-from optional still counts as holding a value, so without the reset the next
        // wait would return at once.
        slot->result.reset();
      }
    }
    auto now = Clock::now();
    if (reply) {
      outstanding = false;
      missed = 0;
      if (reply->has_value()) return;  // transport error: Run sees the end
      double ms = std::chrono::duration_cast<std::chrono::microseconds>(now - sentAt).count() / 1000.0;
      Info info;
      {
        base::MutexLock lk(mu_);
        if (closing_) return;
        if (state_ == State::Connected) {
          latencyMs_ = ms;
          info = InfoLocked();
        }
      }
      // The id stays empty when the state was no longer Connected, and then nothing is sent.
      if (!info.id.empty()) manager_.Sink().SessionState(info);
      // Each answer plans one quick probe until the budget is spent. With 5 probes and 1000 ms,
      // five follow the first one, each about a second after the previous answer.
      if (quickBudget > 0) {
        --quickBudget;
        timerAt = now + quickSpacing;
      }
      continue;
    }
    if (now >= timerAt) {
      timerAt = Clock::time_point::max();
      // A regular tick may have sent a probe already; the slot tracks one at a time, so the quick
      // one is dropped.
      if (!outstanding) probe();
      continue;
    }
    if (now >= nextTick) {
      if (outstanding) {
        ++missed;
        nextTick = now + interval;
        Logf(LogLevel::Warn,
             "keepalive: no reply (" + std::to_string(missed) + "/" + std::to_string(maxMissed) + ")");
        if (missed >= maxMissed) {
          // Makes client->Run return, after which the Run task reports the loss.
          client->Close();
          return;
        }
      } else {
        probe();
      }
    }
  }
}

// Tests and sets closing_ under one lock, so exactly one caller gets true. That caller must go on
// to FinishClose, or WaitDone would block forever.
bool Session::BeginClose() {
  {
    base::MutexLock lk(mu_);
    if (closing_) return false;
    closing_ = true;
  }
  SetState(State::Disconnected);
  return true;
}

void Session::FinishClose() {
  std::map<std::string, std::shared_ptr<Channel>> taken;
  std::shared_ptr<Client> client;
  {
    base::MutexLock lk(mu_);
    taken.swap(channels_);
    client = client_;
  }
  Logf(LogLevel::Info, "disconnecting");
  // Cancelling aborts a connection attempt, any open question and all tasks.
  tasks_.Cancel();
  for (auto& [id, ch] : taken) ch->Close();
  if (client) client->Close();
  // The client has to be closed before this wait, because the Run task returns only when the
  // connection ends.
  tasks_.Wait();
  {
    base::MutexLock lk(mu_);
    client_.reset();
  }
  // Must come before done_ is set: a thread waiting in Manager::Close may then return and let the
  // manager be destroyed.
  manager_.Remove(id_);
  {
    base::MutexLock lk(mu_);
    done_ = true;
  }
  doneCv_.notify_all();
}

// Must not be called from one of the session's own tasks, because the close waits for those tasks
// to end.
void Session::Disconnect() {
  if (BeginClose())
    FinishClose();
  else
    WaitDone();
}

void Session::DisconnectAsync() {
  if (!BeginClose()) return;
  // Keeps the session alive on the detached thread after the manager has dropped its own
  // reference.
  auto self = shared_from_this();
  std::thread([self] { self->FinishClose(); }).detach();
}

// ---- manager ----

Manager::Manager(ManagerOptions options) : opts_(std::move(options)) {}

// Sessions hold a plain reference to the manager, so they have to finish before it goes.
Manager::~Manager() { Close(); }

// Returns before the connection is made. Only bad arguments fail here; later failures arrive as a
// state event.
apperr::Result<std::shared_ptr<Session>> Manager::Connect(Target target,
                                                          std::shared_ptr<Credentials> creds) {
  if (target.host.empty())
    return Error::New(apperr::kInvalidArgument, "Enter a host name or IP address.");
  if (target.port == 0) target.port = 22;
  if (target.port < 1 || target.port > 65535)
    return Error::New(apperr::kInvalidArgument, "Port " + std::to_string(target.port) +
                                                    " isn't valid. Use a number from 1 to 65535.");
  if (target.methods.empty()) target.methods = {"agent", "publickey", "keyboard-interactive", "password"};
  // Zero or negative settings count as unset, so Keepalive can rely on a positive interval and
  // miss limit.
  if (target.connectTimeout.count() <= 0) target.connectTimeout = std::chrono::seconds(15);
  if (target.keepaliveInterval.count() <= 0) target.keepaliveInterval = std::chrono::seconds(10);
  if (target.keepaliveMaxMissed <= 0) target.keepaliveMaxMissed = 3;

  auto s = std::make_shared<Session>(*this, base::NewID(), std::move(target), std::move(creds));
  {
    base::MutexLock lk(mu_);
    sessions_[s->ID()] = s;
  }
  // Sent after registration, so a sink can look the id up, and before Run starts, so Connecting is
  // reported first.
  Sink().SessionState(s->GetInfo());
  // A raw pointer is enough, as Go holds a reference while the task runs.
  Session* raw = s.get();
  s->Go([raw](const base::Context& ctx) { raw->Run(ctx); });
  return s;
}

apperr::Result<std::shared_ptr<Session>> Manager::Get(const std::string& id) const {
  base::MutexLock lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end())
    return Error::New(apperr::kNotFound, "This connection has closed. Reconnect and try again.");
  return it->second;
}

std::vector<Info> Manager::List() const {
  // Copies the pointers first, so the manager's lock isn't held while waiting for a session's
  // lock.
  std::vector<std::shared_ptr<Session>> all;
  {
    base::MutexLock lk(mu_);
    for (auto& [id, s] : sessions_) all.push_back(s);
  }
  std::vector<Info> out;
  for (auto& s : all) out.push_back(s->GetInfo());
  return out;
}

void Manager::Close() {
  // Works on a copy because each Disconnect ends in Remove, which locks mu_ and erases from
  // sessions_.
  std::vector<std::shared_ptr<Session>> all;
  {
    base::MutexLock lk(mu_);
    for (auto& [id, s] : sessions_) all.push_back(s);
  }
  std::vector<std::thread> closers;
  for (auto& s : all) closers.emplace_back([s] { s->Disconnect(); });
  for (auto& t : closers) t.join();
}

void Manager::Remove(const std::string& id) {
  base::MutexLock lk(mu_);
  sessions_.erase(id);
}

}  // namespace session
