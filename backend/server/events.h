// Who holds an event stream, and delivery of events to them. Streams are
// registered per account and session; publishing copies the targets under
// the lock and hands each its frame outside it, and a stream's Send only
// queues, so a publisher never waits for a slow client.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wire/records.h"

namespace server {

// One open event stream (implemented by the HTTP layer).
class Stream {
 public:
  virtual ~Stream() = default;
  // Queues one event; never blocks.
  virtual void Send(const wire::Event& e) = 0;
  // Sends what is queued, then ends the stream.
  virtual void Close() = 0;
};

// An event for every stream of one account.
struct AccountEvent {
  std::string accountId;
  wire::Event event;
};

class Hub {
 public:
  void Add(const std::string& accountId, const std::string& sessionId,
           const std::shared_ptr<Stream>& s);
  void Remove(const std::shared_ptr<Stream>& s);

  void Publish(const std::vector<AccountEvent>& events);
  // Tells the session's streams why and closes them.
  void RevokeSession(const std::string& sessionId, const std::string& reason);

  // Events from another server instance sharing the database; the same as
  // Publish, but not passed on again.
  using Relay = std::function<void(const std::vector<AccountEvent>&,
                                   const std::vector<std::pair<std::string, std::string>>&)>;
  // Set once before serving: called with every local publish and session
  // revocation so other instances can deliver them too.
  void SetRelay(Relay r) { relay_ = std::move(r); }
  void Deliver(const std::vector<AccountEvent>& events,
               const std::vector<std::pair<std::string, std::string>>& revokedSessions);

  // Ends every stream (events may have been missed; their clients
  // reconnect and reconcile).
  void CloseAll();

  std::size_t Count();
  // Forgets every stream (the server that held them has stopped).
  void Clear();

 private:
  struct Entry {
    std::string accountId, sessionId;
    std::shared_ptr<Stream> stream;
  };
  std::mutex mu_;  // guards streams_
  std::multimap<std::string, Entry> streams_;  // by account id
  Relay relay_;
};

}  // namespace server
