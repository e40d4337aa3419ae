/*
 * Passes hub events between processes that share a PostgreSQL database. Start opens a connection
 * that is already listening, gives the hub a relay and starts the listener thread, in that order.
 * Going out, the relay calls Send, which packs a publish with EncodeRelay and notifies through db.
 * Coming in, Run reads the listening connection, unpacks with DecodeRelay and hands the result to
 * the local hub. After Start only the listener thread touches that connection; stopping and wake
 * are how the destructor reaches it.
 */
#include "server/instance_link.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include <spdlog/spdlog.h>

namespace server {
namespace {

constexpr const char* kChannel = "shellwick_events";

// Sixteen hex digits, so 64 random bits, drawn anew for each link. Run compares this id with a
// notification's sender.
std::string randomId() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 16; ++i) id.push_back(hex[rd() % 16]);
  return id;
}

// Must compare every field eventHead writes: events found equal here share one head, so a
// difference missed here would be lost on the way.
bool sameEvent(const wire::Event& a, const wire::Event& b) {
  return a.Type == b.Type && a.VaultID == b.VaultID && a.Revision == b.Revision &&
         a.Reason == b.Reason;
}

// Leaves out empty strings and revision 0, which DecodeRelay puts back as defaults. "to" is
// written even while empty, because DecodeRelay requires it.
wire::Json eventHead(const wire::Event& e) {
  wire::Json j{{"t", e.Type}};
  if (!e.VaultID.empty()) j["v"] = e.VaultID;
  if (e.Revision) j["r"] = e.Revision;
  if (!e.Reason.empty()) j["why"] = e.Reason;
  j["to"] = wire::Json::array();
  return j;
}

}  // namespace

// One notification: {"f": sender, "e": [{"t", "v"?, "r"?, "why"?, "to": [account ids]}],
// "s": [[session id, reason]]}. Neighbouring events that differ only in the
// account (one change told to every member) share one entry.
std::vector<std::string> EncodeRelay(
    const std::string& from, const std::vector<AccountEvent>& events,
    const std::vector<std::pair<std::string, std::string>>& revokedSessions,
    std::size_t maxBytes) {
  std::vector<std::string> out;
  wire::Json msg;
  // Bytes msg takes when dumped, kept as a running sum so that msg isn't dumped again for each
  // account. A message with a 16 character sender and nothing else starts at 38.
  std::size_t size = 0;
  auto fresh = [&] {
    msg = wire::Json{{"f", from}, {"e", wire::Json::array()}, {"s", wire::Json::array()}};
    size = msg.dump().size();
  };
  auto flush = [&] {
    if (!msg["e"].empty() || !msg["s"].empty()) out.push_back(msg.dump());
    fresh();
  };
  fresh();
  const wire::Event* last = nullptr;
  for (const auto& ae : events) {
    // The id, its two quotes and a comma: a 36 character id adds 39.
    std::size_t add = ae.accountId.size() + 3;
    bool join = last && sameEvent(*last, ae.event) && !msg["e"].empty();
    if (!join) add += eventHead(ae.event).dump().size() + 1;
    if (size + add > maxBytes) {
      // The new message has no entry to join, so the event's head is written again and add is
      // recomputed to include it.
      flush();
      join = false;
      add = ae.accountId.size() + 3 + eventHead(ae.event).dump().size() + 1;
    }
    if (!join) msg["e"].push_back(eventHead(ae.event));
    msg["e"].back()["to"].push_back(ae.accountId);
    size += add;
    // Points into events, which stays unchanged for the whole loop.
    last = &ae.event;
  }
  for (const auto& [sid, reason] : revokedSessions) {
    // The 8 covers two brackets, four quotes, the comma inside the pair and the one after it.
    // Sessions first fill the room left in the last event message.
    std::size_t add = sid.size() + reason.size() + 8;
    if (size + add > maxBytes) flush();
    msg["s"].push_back(wire::Json::array({sid, reason}));
    size += add;
  }
  // Sends the last, partly filled message. A publish with no events and no sessions yields no
  // messages at all.
  flush();
  return out;
}

// Appends one AccountEvent per id in "to", so an entry naming three accounts becomes three events.
// When it returns false the outputs may already be partly filled, and the caller must drop them.
bool DecodeRelay(const std::string& payload, std::string& from, std::vector<AccountEvent>& events,
                 std::vector<std::pair<std::string, std::string>>& revokedSessions) {
  // With exceptions off, bad JSON gives a discarded value, which the object test below turns away.
  auto j = wire::Json::parse(payload, nullptr, false);
  if (!j.is_object() || !j.contains("f") || !j["f"].is_string()) return false;
  try {
    from = j["f"].get<std::string>();
    for (const auto& e : j.value("e", wire::Json::array())) {
      wire::Event ev{e.at("t").get<std::string>(), e.value("v", ""), e.value("r", int64_t(0)),
                     e.value("why", "")};
      for (const auto& to : e.at("to")) events.push_back(AccountEvent{to.get<std::string>(), ev});
    }
    for (const auto& s : j.value("s", wire::Json::array()))
      revokedSessions.emplace_back(s.at(0).get<std::string>(), s.at(1).get<std::string>());
  } catch (const wire::Json::exception&) {
    return false;
  }
  return true;
}

struct InstanceLink::Impl {
  std::string url, self = randomId();
  Db& db;
  Hub& hub;
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // written to stop the listener
  std::atomic<bool> stopping{false};
  std::thread listener;

  Impl(std::string u, Db& d, Hub& h) : url(std::move(u)), db(d), hub(h) {}
  ~Impl() {
    // Set before the wake-up, so that the listener finds it true when poll returns. The eventfd is
    // never read back, so it stays readable and later polls return at once too.
    stopping = true;
    uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
    // Not joinable when Start failed to connect. Otherwise this waits for the thread, even through
    // a connection attempt in progress, and only then may wake be closed.
    if (listener.joinable()) listener.join();
    close(wake);
  }

  // Called by the hub after a commit, on the request's thread: one short
  // transaction per notification (NOTIFY is delivered when it commits).
  void Send(const std::vector<AccountEvent>& events,
            const std::vector<std::pair<std::string, std::string>>& revoked) {
    for (const auto& payload : EncodeRelay(self, events, revoked)) {
      // Only failures the transaction calls retryable are tried again, three attempts in all. Each
      // break leaves just this loop, so the next payload still gets its turn.
      for (int attempt = 0; attempt < 3; ++attempt) {
        auto tx = db.Begin();
        if (!tx) {
          spdlog::error("event relay failed detail={}", tx.error().detail);
          break;
        }
        // The function rather than the NOTIFY statement, which takes no bound parameters.
        auto r = (*tx)->Query("SELECT pg_notify($1, $2)", {std::string(kChannel), payload});
        Status st = r ? (*tx)->Commit() : Status(std::move(r).error());
        if (st) break;
        if (!(*tx)->Retryable()) {
          spdlog::error("event relay failed detail={}", st.error().detail);
          break;
        }
      }
    }
  }

  // Returns a connection that already listens, or null. The caller owns it and must call PQfinish.
  PGconn* Connect() {
    PGconn* pg = PQconnectdb(url.c_str());
    if (PQstatus(pg) == CONNECTION_OK) {
      std::string sql = std::string("LISTEN ") + kChannel;
      PGresult* res = PQexec(pg, sql.c_str());
      bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
      PQclear(res);
      if (ok) return pg;
    }
    // The message belongs to pg, so it is logged before PQfinish frees it; a failed connection
    // needs PQfinish as well.
    spdlog::warn("event listener cannot connect detail={}", PQerrorMessage(pg));
    PQfinish(pg);
    return nullptr;
  }

  // Waits for the socket or the stop signal; false when stopping.
  bool Wait(int fd, int timeoutMs) {
    // With fd -1 only wake is polled, which makes this a sleep that stopping can cut short.
    pollfd fds[2] = {{wake, POLLIN, 0}, {fd, POLLIN, 0}};
    poll(fds, fd >= 0 ? 2 : 1, timeoutMs);
    return !stopping;
  }

  // Takes over pg and closes it on the way out. A null pg means disconnected and sends the loop
  // through the reconnect branch.
  void Run(PGconn* pg) {
    int backoffMs = 100;
    while (!stopping) {
      if (!pg) {
        if (!Wait(-1, backoffMs)) break;
        // Waits run 100, 200, 400, 800, 1600, 3200, then 5000 ms until a connection succeeds.
        backoffMs = std::min(backoffMs * 2, 5000);
        pg = Connect();
        if (!pg) continue;
        // Notifications sent while we were away are lost: ending the local
        // streams makes their clients reconnect, and a new stream's hello
        // has them reconcile with the database.
        spdlog::warn("event listener reconnected; closing local event streams");
        // Connect has already issued LISTEN, so events raised while clients come back are not
        // missed.
        hub.CloseAll();
        backoffMs = 100;
      }
      // A timeout falls through as well: PQconsumeInput with nothing to read is not an error.
      if (!Wait(PQsocket(pg), 30000)) break;
      if (!PQconsumeInput(pg)) {
        spdlog::warn("event listener lost its connection detail={}", PQerrorMessage(pg));
        PQfinish(pg);
        pg = nullptr;
        continue;
      }
      // PQnotifies only hands out what PQconsumeInput has read, and one read may bring several, so
      // drain them before waiting again.
      while (PGnotify* n = PQnotifies(pg)) {
        std::string from;
        std::vector<AccountEvent> events;
        std::vector<std::pair<std::string, std::string>> revoked;
        // PostgreSQL notifies every listening session, this instance's own included, hence the
        // sender check.
        if (DecodeRelay(n->extra, from, events, revoked) && from != self)
          hub.Deliver(events, revoked);
        PQfreemem(n);
      }
    }
    if (pg) PQfinish(pg);
  }
};

InstanceLink::InstanceLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The relay holds a bare pointer to Impl, so it is unset before Impl goes.
InstanceLink::~InstanceLink() {
  impl_->hub.SetRelay({});
  impl_.reset();
}

Result<std::unique_ptr<InstanceLink>> InstanceLink::Start(const std::string& url, Db& db, Hub& hub) {
  auto impl = std::make_unique<Impl>(url, db, hub);
  // Connecting here, not on the thread, lets a bad URL fail the start.
  PGconn* pg = impl->Connect();
  if (!pg) return Unavailable("the event listener cannot connect to PostgreSQL");
  // Stays valid when impl moves into the InstanceLink, since the object itself doesn't move.
  Impl* p = impl.get();
  hub.SetRelay([p](const std::vector<AccountEvent>& events,
                   const std::vector<std::pair<std::string, std::string>>& revoked) {
    p->Send(events, revoked);
  });
  p->listener = std::thread([p, pg] { p->Run(pg); });
  return std::unique_ptr<InstanceLink>(new InstanceLink(std::move(impl)));
}

}  // namespace server
