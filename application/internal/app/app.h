// The application object: owns every long-lived component, receives their
// events, forwards them to the pages, and tears everything down in order.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "apperr/error.h"
#include "app/diag_service.h"
#include "app/hostkey_service.h"
#include "app/prompt_service.h"
#include "app/prompts.h"
#include "base/log.h"
#include "bridge/events.h"
#include "bridge/registry.h"
#include "session/session.h"
#include "shell/shell.h"

namespace app {

// The data folder: SHELLWICK_DATA_DIR when set and not empty, else the
// per-user configuration folder joined with "shellwick".
apperr::Result<std::string> ResolveDataDir();

// Event names the program sends, registered with the shell at start.
const std::vector<std::string>& EventNames();

class App : public session::Events {
 public:
  // Builds the application in start-up order; the first failure is returned.
  static apperr::Result<std::unique_ptr<App>> New(int devServerPort,
                                                  std::shared_ptr<base::Logger> log = nullptr);
  ~App();

  // The bound services, in the order the page's bindings expect.
  const bridge::Registry& Services() const { return services_; }
  bridge::Events& Events() { return events_; }
  // Questions waiting for the user.
  app::Prompts& Prompts() { return prompts_; }
  // The known-hosts verifier on known_hosts in the data folder.
  hostkey::Verifier& HostKeys() { return hostKeys_; }
  // The SSH sessions.
  session::Manager& Sessions() { return sessions_; }

  // What sessions report, forwarded to the pages.
  void SessionLog(const std::string& id, const session::LogEntry& entry) override;
  void SessionState(const session::Info& info) override;
  const std::string& DataDir() const { return dataDir_; }
  const std::shared_ptr<base::Logger>& Log() const { return log_; }

  // Stores the shell handle. Events sent before this reach no window.
  void Attach(shell::Application* shell);
  apperr::Status OpenMainWindow(const shell::WindowOptions& options);
  // Puts text on the clipboard through the shell; false before Attach.
  bool WriteClipboard(const std::string& text);
  // Tears the components down in order; runs once.
  void Shutdown();

  // Event sending, as the components use it.
  void Emit(const std::string& name, const base::Json& payload) { events_.Emit(name, payload); }
  void Notify(const std::string& name, const base::Json& payload) { events_.Notify(name, payload); }
  void EmitTo(const std::string& window, const std::string& name, const base::Json& payload) {
    events_.EmitTo(window, name, payload);
  }
  void EmitForSession(const std::string& session, const std::string& name,
                      const base::Json& payload) {
    events_.EmitForSession(session, name, payload);
  }

 private:
  App(std::shared_ptr<base::Logger> log, std::string dataDir);
  // The verifier's change callback; runs with none of the verifier's locks held.
  void knownHostsChanged();

  std::shared_ptr<base::Logger> log_;
  std::string dataDir_;
  bridge::Events events_;
  app::Prompts prompts_{events_};
  PromptService promptSvc_{prompts_};
  hostkey::Verifier hostKeys_{
      hostkey::Verifier::Options{dataDir_ + "/known_hosts", [this] { knownHostsChanged(); }}};
  HostKeyService hostKeySvc_{hostKeys_};
  session::Manager sessions_{session::ManagerOptions{&hostKeys_, this, session::AgentSocketFromEnvironment}};
  DiagService diag_;
  bridge::Registry services_;

  std::mutex shellMu_;
  shell::Application* shell_ = nullptr;
  std::once_flag shutdownOnce_;
};

}  // namespace app
