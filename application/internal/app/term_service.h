// Terminals from the page: the socket endpoint, opening and closing shells.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/mutex.h"
#include "bridge/registry.h"
#include "session/session.h"
#include "term/server.h"
#include "term/terminal.h"

namespace app {

struct Endpoint {
  std::string url;
  std::string token;
};
void to_json(base::Json& j, const Endpoint& e);

class TermService {
 public:
  // onExit receives every terminal's exit once (the application emits it).
  TermService(session::Manager& sessions, term::Server& server,
              std::function<void(const term::ExitInfo&)> onExit)
      : sessions_(sessions), server_(server), onExit_(std::move(onExit)) {}

  apperr::Result<Endpoint> GetEndpoint();
  // Sizes travel as unsigned 16-bit numbers on the terminal socket, so the
  // page can open no larger terminal either; the bridge refuses anything
  // else before the call.
  apperr::Result<std::string> Open(const base::Context& ctx, std::string sessionId, uint16_t columns,
                                   uint16_t rows);
  apperr::Status Close(std::string termId);

  bridge::Service Bind();

 private:
  void Exited(const term::ExitInfo& info);

  session::Manager& sessions_;
  term::Server& server_;
  std::function<void(const term::ExitInfo&)> onExit_;
  base::Mutex mu_;
  std::map<std::string, std::weak_ptr<term::Terminal>> terms_ GUARDED_BY(mu_);
};

}  // namespace app
