// The application object: owns every long-lived component, receives their
// events, forwards them to the pages, and tears everything down in order.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "apperr/error.h"
#include "app/diag_service.h"
#include "base/log.h"
#include "bridge/events.h"
#include "bridge/registry.h"
#include "shell/shell.h"

namespace app {

// The data folder: SHELLWICK_DATA_DIR when set and not empty, else the
// per-user configuration folder joined with "shellwick".
apperr::Result<std::string> ResolveDataDir();

// Event names the program sends, registered with the shell at start.
const std::vector<std::string>& EventNames();

class App {
 public:
  // Builds the application in start-up order; the first failure is returned.
  static apperr::Result<std::unique_ptr<App>> New(int devServerPort,
                                                  std::shared_ptr<base::Logger> log = nullptr);
  ~App();

  // The bound services, in the order the page's bindings expect.
  const bridge::Registry& Services() const { return services_; }
  bridge::Events& Events() { return events_; }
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

  std::shared_ptr<base::Logger> log_;
  std::string dataDir_;
  bridge::Events events_;
  DiagService diag_;
  bridge::Registry services_;

  std::mutex shellMu_;
  shell::Application* shell_ = nullptr;
  std::once_flag shutdownOnce_;
};

}  // namespace app
