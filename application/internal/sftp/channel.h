// SFTP on a session: the client on its own "sftp" subsystem channel,
// registered with the session (closed with it, told when the connection
// drops).
#pragma once

#include <memory>
#include <string>

#include "apperr/error.h"
#include "base/context.h"
#include "session/session.h"
#include "sftp/client.h"

namespace sftp {

// The two kinds a session keeps: the panes' one, so that listings never
// queue behind long transfers, and the transfer queue's one.
inline const std::string kBrowse = "sftp-browse";
inline const std::string kTransfer = "sftp-xfer";

class SessionChannel : public session::Channel {
 public:
  // Starts the subsystem on a new channel of s and the client's handshake
  // on it. The session logs the opening and turns failures into records.
  static apperr::Result<std::shared_ptr<SessionChannel>> Open(session::Session& s, const std::string& kind);

  const std::shared_ptr<Client>& SFTP() const { return client_; }
  std::string SessionID() const { return sessionId_; }

  // Releases the channel from its session and closes the client.
  void Close() override;
  std::string ID() const override { return id_; }
  std::string Kind() const override { return kind_; }
  // Every request in flight, and every later one, fails with err.
  void SessionLost(const apperr::Error& err) override;

  SessionChannel(std::weak_ptr<session::Session> s, std::string sessionId, std::string kind,
                 std::shared_ptr<Client> client);

 private:
  std::weak_ptr<session::Session> session_;
  const std::string sessionId_;
  const std::string id_;
  const std::string kind_;
  const std::shared_ptr<Client> client_;
};

}  // namespace sftp
