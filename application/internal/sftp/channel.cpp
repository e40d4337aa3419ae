/*
 * Ties an SFTP client to the session whose connection carries it. Open does its work inside the
 * session's own Open callback and returns the new channel through it, while Close and SessionLost
 * pass the end on to the client.
 */
#include "sftp/channel.h"

#include <chrono>

#include "base/ids.h"

namespace sftp {

using apperr::Error;
using apperr::Result;

namespace {

// The server has this long to start the subsystem and send its version.
constexpr auto kStartBudget = std::chrono::seconds(15);

}  // namespace

SessionChannel::SessionChannel(std::weak_ptr<session::Session> s, std::string sessionId, std::string kind,
                               std::shared_ptr<Client> client)
    : session_(std::move(s)),
      sessionId_(std::move(sessionId)),
      id_(base::NewID()),
      kind_(std::move(kind)),
      client_(std::move(client)) {}

Result<std::shared_ptr<SessionChannel>> SessionChannel::Open(session::Session& s, const std::string& kind) {
  std::shared_ptr<SessionChannel> made;
  auto opened = s.Open([&](const base::Context& sessionCtx,
                           session::Client& conn) -> Result<std::shared_ptr<session::Channel>> {
    // One deadline covers both the subsystem request and the version exchange, so a slow first
    // step leaves less time for the second.
    auto ctx = base::WithTimeout(sessionCtx, kStartBudget).first;
    auto stream = conn.OpenSubsystem(ctx, "sftp");
    if (!stream.ok()) return stream.error();
    auto client = Client::Start(ctx, *stream);
    if (!client.ok()) {
      (*stream)->Close();
      return client.error();
    }
    made = std::make_shared<SessionChannel>(s.weak_from_this(), s.ID(), kind, *client);
    return std::shared_ptr<session::Channel>(made);
  });
  if (!opened.ok()) return opened.error();
  return made;
}

void SessionChannel::Close() {
  // The session is held weakly: when it is already gone there is nothing to release, and the
  // client is still closed.
  if (auto s = session_.lock()) s->Release(*this);
  client_->Close();
}

void SessionChannel::SessionLost(const Error& err) { client_->Abort(err); }

}  // namespace sftp
