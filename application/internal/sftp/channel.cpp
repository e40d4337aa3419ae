#include "sftp/channel.h"

#include <chrono>
#include <vector>

#include "base/ids.h"

namespace sftp {

using apperr::Error;
using apperr::Result;

namespace {

// The session channel's bytes as the client's stream.
class ChannelStream : public Stream {
 public:
  explicit ChannelStream(std::shared_ptr<session::ByteStream> s) : s_(std::move(s)) {}
  Result<std::size_t> Read(char* buf, std::size_t max) override { return s_->Read(buf, max); }
  apperr::Status Write(std::string data) override { return s_->Write(std::move(data)); }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<session::ByteStream> s_;
};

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
    auto ctx = base::WithTimeout(sessionCtx, kStartBudget).first;
    auto stream = conn.OpenSubsystem(ctx, "sftp");
    if (!stream.ok()) return stream.error();
    auto client = Client::Start(ctx, std::make_shared<ChannelStream>(*stream));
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
  if (auto s = session_.lock()) s->Release(*this);
  client_->Close();
}

void SessionChannel::SessionLost(const Error& err) { client_->Abort(err); }

Channels::~Channels() {
  std::vector<std::shared_ptr<SessionChannel>> all;
  {
    base::MutexLock lk(mu_);
    for (auto& [key, ch] : open_) all.push_back(ch);
    open_.clear();
  }
  for (auto& ch : all) ch->Close();
}

Result<std::shared_ptr<SessionChannel>> Channels::For(const std::string& sessionId, const std::string& kind) {
  auto key = std::make_pair(sessionId, kind);
  {
    base::MutexLock lk(mu_);
    if (auto it = open_.find(key); it != open_.end()) return it->second;
  }
  auto s = sessions_.Get(sessionId);
  if (!s.ok()) return s.error();
  auto opened = SessionChannel::Open(**s, kind);
  if (!opened.ok()) return opened.error();
  std::shared_ptr<SessionChannel> kept;
  {
    base::MutexLock lk(mu_);
    auto [it, inserted] = open_.emplace(key, *opened);
    if (inserted) return *opened;
    kept = it->second;
  }
  // Another caller opened one meanwhile: that one stays.
  (*opened)->Close();
  return kept;
}

void Channels::Drop(const std::string& sessionId) {
  std::vector<std::shared_ptr<SessionChannel>> dropped;
  {
    base::MutexLock lk(mu_);
    for (auto it = open_.begin(); it != open_.end();) {
      if (it->first.first == sessionId) {
        dropped.push_back(it->second);
        it = open_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& ch : dropped) ch->Close();
}

}  // namespace sftp
