// Decodes the page's messages, runs bound calls on the worker pool and sends
// their replies. Both transports (native web view, browser WebSocket) feed it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "bridge/peer.h"
#include "bridge/registry.h"
#include "base/worker_pool.h"

namespace bridge {

// Replies as the page receives them.
std::string ReturnMessage(const Json& id, const Json& result);
std::string ErrorMessage(const Json& id, const apperr::Error& err);

class Dispatcher {
 public:
  Dispatcher(const Registry& registry, std::shared_ptr<base::Logger> log);
  ~Dispatcher();  // Close
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Handles one text message from peer: a call (answered later, from a
  // worker), a cancel, or anything else (ignored). Never throws.
  void HandleMessage(const std::shared_ptr<Peer>& peer, std::string_view text);
  // The page went away: cancel its calls; their replies are dropped.
  void PeerClosed(const Peer* peer);
  // Cancels every call in flight and waits for the workers.
  void Close();
  std::size_t InFlight() const;

 private:
  using CallKey = std::pair<const Peer*, std::string>;  // peer, dumped call id

  void StartCall(const std::shared_ptr<Peer>& peer, const Json& msg);

  const Registry& registry_;
  std::shared_ptr<base::Logger> log_;
  base::Context root_;
  base::CancelFunc cancelAll_;
  mutable base::Mutex mu_;
  std::map<CallKey, base::CancelFunc> inflight_ GUARDED_BY(mu_);
  base::WorkerPool pool_;
};

}  // namespace bridge
