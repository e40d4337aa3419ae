// A terminal: an interactive shell on a session, with a bounded input queue
// and an output pump towards whichever page socket is attached.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/json.h"
#include "base/mutex.h"
#include "session/session.h"
#include "term/output.h"
#include "term/pump.h"

namespace term {

// What the page hears when a terminal ends ("term:exit").
struct ExitInfo {
  std::string termId;
  int status = -1;     // -1 when the shell ended without reporting one
  std::string signal;  // left out when empty
  std::string reason;  // "exited", "closed" or "connection lost"
};
void to_json(base::Json& j, const ExitInfo& e);

inline constexpr std::size_t kInputQueueBlocks = 256;

class Terminal : public session::Channel,
                 public SocketTerminal,
                 public std::enable_shared_from_this<Terminal> {
 public:
  using ExitCallback = std::function<void(const ExitInfo&)>;
  // Called with the new terminal before its tasks start, so a shell that
  // exits at once still reports an exit for an id the caller knows.
  using Registrar = std::function<void(const std::shared_ptr<Terminal>&)>;

  // Opens a shell on the session. An empty terminal type is xterm-256color.
  static apperr::Result<std::shared_ptr<Terminal>> Open(session::Session& s, int columns, int rows,
                                                        std::string termType, ExitCallback onExit,
                                                        Registrar registrar = nullptr,
                                                        PumpConfig config = {});
  ~Terminal() override;

  // session::Channel
  void Close() override { Shutdown("closed"); }
  std::string ID() const override { return id_; }
  std::string Kind() const override { return "term"; }
  void SessionLost(const apperr::Error&) override { Shutdown("connection lost"); }

  // SocketTerminal
  RawID Raw() const override { return raw_; }
  bool Input(std::string bytes) override;
  apperr::Status Resize(int columns, int rows) override;
  void Attach(std::shared_ptr<Output> out) override { pump_->Attach(std::move(out)); }
  void Detach(const Output* out) override { pump_->Detach(out); }
  void Release(const Output* out) override { pump_->Release(out); }
  void Ack(const Output* out) override { pump_->Ack(out); }

  const std::string& SessionID() const { return sessionId_; }
  bool IsClosed() const { return closed_.Done(); }

 private:
  Terminal(session::Session& s, std::shared_ptr<session::ShellStream> shell, ExitCallback onExit,
           PumpConfig config);
  void InputLoop(const base::Context& ctx);
  void WaitLoop(const base::Context& ctx);
  // At most once: keeps the first reason, stops input, closes the channel.
  void Shutdown(const std::string& reason);

  session::Session& session_;
  const std::string sessionId_;
  std::string id_;
  RawID raw_{};
  std::shared_ptr<session::ShellStream> shell_;
  std::unique_ptr<Pump> pump_;
  ExitCallback onExit_;

  base::Mutex mu_;
  std::condition_variable inputCv_;
  std::deque<std::string> input_ GUARDED_BY(mu_);
  // One write to the shell at a time, so blocks keep their order whether
  // Input or the input loop writes them.
  bool writing_ GUARDED_BY(mu_) = false;
  bool inputEnded_ GUARDED_BY(mu_) = false;  // a write failed: the shell is gone
  std::string reason_ GUARDED_BY(mu_);
  base::Context closed_;  // done once shut down
  base::CancelFunc close_;
};

// The size rule shared by opening and resizing.
apperr::Status CheckSize(int columns, int rows);

}  // namespace term
