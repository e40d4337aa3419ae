// Sends named events to the pages: to all windows, to one window, or to the
// windows that show a session. Sending never blocks and never fails: an
// event for a window that is not there is dropped.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "bridge/peer.h"

namespace bridge {

using base::Json;

// The page's side of an event: {"t":"ev","name":...,"payload":...}.
std::string EventMessage(const std::string& name, const Json& payload);

class Events {
 public:
  explicit Events(std::shared_ptr<base::Logger> log);

  // Names the program may send; anything else is a programming error that is
  // logged and dropped.
  void Register(const std::string& name);
  std::vector<std::string> Registered() const;

  void Attach(std::shared_ptr<Peer> peer);
  void Detach(const Peer* peer);
  // Names of the windows with at least one page attached.
  std::vector<std::string> Windows() const;

  // Called by Emit before sending one of the local-data events, so that a
  // local edit is pushed by sync.
  void SetLocalChangeHook(std::function<void()> hook);
  // Which windows show a session; empty means "every window".
  void SetSessionRouter(std::function<std::vector<std::string>(const std::string&)> router);

  // To every window; for "profiles:changed", "keychain:changed" and
  // "snippets:changed" the local-change hook runs first.
  void Emit(const std::string& name, const Json& payload);
  // To every window, without the local-change hook (changes applied by sync).
  void Notify(const std::string& name, const Json& payload);
  // To one window; nothing happens when no window has that name.
  void EmitTo(const std::string& window, const std::string& name, const Json& payload);
  // To the windows that show the session, else to every window.
  void EmitForSession(const std::string& session, const std::string& name, const Json& payload);

 private:
  bool Known(const std::string& name) const;
  std::vector<std::shared_ptr<Peer>> Peers() const;

  std::shared_ptr<base::Logger> log_;
  mutable base::Mutex mu_;
  std::set<std::string> names_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Peer>> peers_ GUARDED_BY(mu_);
  std::function<void()> localChanged_ GUARDED_BY(mu_);
  std::function<std::vector<std::string>(const std::string&)> router_ GUARDED_BY(mu_);
};

}  // namespace bridge
