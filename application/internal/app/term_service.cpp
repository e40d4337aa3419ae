/*
 * Opens and closes terminals on existing sessions and keeps the socket server's set in step with
 * them. A new terminal is entered in terms_ and the server by a callback, and Exited takes it out
 * of both.
 */
#include "app/term_service.h"

namespace app {

using apperr::Error;

void to_json(base::Json& j, const Endpoint& e) {
  j = base::Json::object();
  j["url"] = e.url;
  j["token"] = e.token;
}

apperr::Result<Endpoint> TermService::GetEndpoint() { return Endpoint{server_.URL(), server_.Token()}; }

apperr::Result<std::string> TermService::Open(const base::Context& ctx, std::string sessionId,
                                              uint16_t columns, uint16_t rows) {
  (void)ctx;  // the calling window joins the window bookkeeping when it exists
  auto s = sessions_.Get(sessionId);
  if (!s.ok()) return s.error();
  auto t = term::Terminal::Open(
      **s, columns, rows, "", [this](const term::ExitInfo& info) { Exited(info); },
      [this](const std::shared_ptr<term::Terminal>& made) {
        {
          // The lock covers only the map, so the server is called without it.
          base::MutexLock lk(mu_);
          terms_[made->ID()] = made;
        }
        server_.Add(made);
      });
  if (!t.ok()) return t.error();
  return (*t)->ID();
}

apperr::Status TermService::Close(std::string termId) {
  std::shared_ptr<term::Terminal> t;
  {
    base::MutexLock lk(mu_);
    auto it = terms_.find(termId);
    // The map holds weak pointers and doesn't keep a terminal alive; lock gives null once it is
    // gone.
    if (it != terms_.end()) t = it->second.lock();
  }
  if (!t || !server_.Get(termId))
    return Error::New(apperr::kNotFound, "This terminal has closed. Open a new one.");
  t->Close();
  return {};
}

void TermService::Exited(const term::ExitInfo& info) {
  // Both entries are removed before onExit_ runs, so a Close made from there finds nothing.
  server_.Remove(info.termId);
  {
    base::MutexLock lk(mu_);
    terms_.erase(info.termId);
  }
  if (onExit_) onExit_(info);
}

bridge::Service TermService::Bind() {
  return {"TermService",
          {bridge::Bind("Endpoint", this, &TermService::GetEndpoint),
           bridge::Bind("Open", this, &TermService::Open), bridge::Bind("Close", this, &TermService::Close)}};
}

}  // namespace app
