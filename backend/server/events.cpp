/*
 * Keeps the open event streams in one multimap and routes account events and session revocations
 * to them. Publish and RevokeSession deliver locally through Deliver, then hand the same data to
 * the relay if one is set; Deliver itself does not relay, so instances do not echo each other's
 * events.
 */
#include "server/events.h"

#include <algorithm>

namespace server {

void Hub::Add(const std::string& accountId, const std::string& sessionId,
              const std::shared_ptr<Stream>& s) {
  std::lock_guard<std::mutex> lock(mu_);
  streams_.emplace(accountId, Entry{accountId, sessionId, s});
}

void Hub::Remove(const std::shared_ptr<Stream>& s) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (it->second.stream == s) it = streams_.erase(it);
    else ++it;
  }
}

std::size_t Hub::Count() {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_.size();
}

void Hub::Clear() {
  // Swapping the map out means the streams are released after the lock, so no stream destructor
  // runs while mu_ is held.
  std::multimap<std::string, Entry> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old.swap(streams_);
  }
}

void Hub::CloseAll() {
  std::vector<std::shared_ptr<Stream>> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [account, entry] : streams_) all.push_back(entry.stream);
  }
  for (auto& s : all) s->Close();
}

void Hub::Publish(const std::vector<AccountEvent>& events) {
  if (events.empty()) return;
  Deliver(events, {});
  if (relay_) relay_(events, {});
}

void Hub::RevokeSession(const std::string& sessionId, const std::string& reason) {
  Deliver({}, {{sessionId, reason}});
  if (relay_) relay_({}, {{sessionId, reason}});
}

void Hub::Deliver(const std::vector<AccountEvent>& events,
                  const std::vector<std::pair<std::string, std::string>>& revokedSessions) {
  // The shared pointers keep the targets alive after the lock is dropped, even if Remove runs
  // meanwhile. The event pointers refer to the caller's vector, which outlives this call.
  std::vector<std::pair<std::shared_ptr<Stream>, const wire::Event*>> sends;
  std::vector<std::pair<std::shared_ptr<Stream>, std::string>> closes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& e : events) {
      auto [from, to] = streams_.equal_range(e.accountId);
      for (auto it = from; it != to; ++it) sends.emplace_back(it->second.stream, &e.event);
    }
    for (const auto& [sessionId, reason] : revokedSessions)
      for (auto& [account, entry] : streams_)
        if (entry.sessionId == sessionId) closes.emplace_back(entry.stream, reason);
  }
  for (auto& [s, e] : sends) s->Send(*e);
  for (auto& [s, reason] : closes) {
    s->Send(wire::Event{"session.revoked", "", 0, reason});
    s->Close();
  }
}

}  // namespace server
