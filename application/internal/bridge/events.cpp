/*
 * Delivers named events to the attached pages. Each send checks the name against the registered
 * set, builds the JSON text once and walks a copy of the peer list. One mutex guards the names,
 * the peers and both callbacks, but it is released before the hook, the router, the logger or a
 * peer is called, so slow or re-entrant code there does not run under the lock.
 */
#include "bridge/events.h"

#include <algorithm>

namespace bridge {

std::string EventMessage(const std::string& name, const Json& payload) {
  Json m;
  m["t"] = "ev";
  m["name"] = name;
  m["payload"] = payload;
  return base::Dump(m);
}

Events::Events(std::shared_ptr<base::Logger> log) : log_(std::move(log)) {}

void Events::Register(const std::string& name) {
  base::MutexLock lk(mu_);
  names_.insert(name);
}

std::vector<std::string> Events::Registered() const {
  base::MutexLock lk(mu_);
  return {names_.begin(), names_.end()};
}

void Events::Attach(std::shared_ptr<Peer> peer) {
  base::MutexLock lk(mu_);
  peers_.push_back(std::move(peer));
}

void Events::Detach(const Peer* peer) {
  base::MutexLock lk(mu_);
  peers_.erase(std::remove_if(peers_.begin(), peers_.end(),
                              [&](const auto& p) { return p.get() == peer; }),
               peers_.end());
}

// The set sorts the names and merges duplicates: two pages that both report "main" give one entry.
std::vector<std::string> Events::Windows() const {
  std::set<std::string> names;
  for (const auto& p : Peers()) names.insert(p->Window());
  return {names.begin(), names.end()};
}

void Events::SetLocalChangeHook(std::function<void()> hook) {
  base::MutexLock lk(mu_);
  localChanged_ = std::move(hook);
}

void Events::SetSessionRouter(
    std::function<std::vector<std::string>(const std::string&)> router) {
  base::MutexLock lk(mu_);
  router_ = std::move(router);
}

bool Events::Known(const std::string& name) const {
  bool known;
  {
    base::MutexLock lk(mu_);
    known = names_.count(name) > 0;
  }
  if (!known) log_->Warn("bridge: dropped unregistered event", {{"event", name}});
  return known;
}

// Returns a copy that shares ownership, so a peer detached during a send loop stays alive until
// the loop ends and may still be sent that message.
std::vector<std::shared_ptr<Peer>> Events::Peers() const {
  base::MutexLock lk(mu_);
  return peers_;
}

void Events::Emit(const std::string& name, const Json& payload) {
  if (name == "profiles:changed" || name == "keychain:changed" || name == "snippets:changed") {
    // Copied under the lock and run after it, so the hook may itself call Notify or Attach.
    std::function<void()> hook;
    {
      base::MutexLock lk(mu_);
      hook = localChanged_;
    }
    if (hook) hook();
  }
  Notify(name, payload);
}

void Events::Notify(const std::string& name, const Json& payload) {
  if (!Known(name)) return;
  std::string msg = EventMessage(name, payload);
  for (const auto& p : Peers()) p->Send(msg);
}

void Events::EmitTo(const std::string& window, const std::string& name, const Json& payload) {
  if (!Known(name)) return;
  std::string msg = EventMessage(name, payload);
  for (const auto& p : Peers())
    if (p->Window() == window) p->Send(msg);
}

void Events::EmitForSession(const std::string& session, const std::string& name,
                            const Json& payload) {
  if (!Known(name)) return;
  std::function<std::vector<std::string>(const std::string&)> router;
  {
    base::MutexLock lk(mu_);
    router = router_;
  }
  // Stays empty when no router is set or it names no window; no peer then matches and the fallback
  // below sends to all.
  std::vector<std::string> windows;
  if (router) windows = router(session);
  std::string msg = EventMessage(name, payload);
  // One snapshot serves both loops. If the router answers "w2" but no attached peer has that name,
  // sent stays false and these same peers all get the event.
  auto peers = Peers();
  bool sent = false;
  for (const auto& p : peers) {
    if (std::find(windows.begin(), windows.end(), p->Window()) != windows.end()) {
      p->Send(msg);
      sent = true;
    }
  }
  // Nobody shows the session any more: every window hears it.
  if (!sent)
    for (const auto& p : peers) p->Send(msg);
}

}  // namespace bridge
