#include "app/app.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "app/csp.h"
#include "base/write_atomic.h"

namespace app {

apperr::Result<std::string> ResolveDataDir() {
  if (const char* dir = std::getenv("SHELLWICK_DATA_DIR"); dir && *dir) return std::string(dir);
  std::string config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    config = xdg;
  } else {
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
      home = h;
    } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
      home = pw->pw_dir;
    }
    if (home.empty())
      return apperr::Error::New(apperr::kInternal,
                                "Shellwick could not find your configuration folder. Set "
                                "SHELLWICK_DATA_DIR to a folder it may use.")
          .WithDetail("neither XDG_CONFIG_HOME nor HOME is an absolute path");
    config = home + "/.config";
  }
  return config + "/shellwick";
}

const std::vector<std::string>& EventNames() {
  static const std::vector<std::string> names{"session:state",      "session:log",
                                              "prompt:request",     "prompt:closed",
                                              "menu:command",       "files:dropped",
                                              "knownhosts:changed", "term:exit"};
  return names;
}

App::App(std::shared_ptr<base::Logger> log, std::string dataDir, std::unique_ptr<term::Server> terms)
    : log_(std::move(log)), dataDir_(std::move(dataDir)), events_(log_), diag_(log_), termServer_(std::move(terms)) {
  for (const auto& name : EventNames()) events_.Register(name);
  services_.Add(sessionSvc_.Bind());
  services_.Add(promptSvc_.Bind());
  services_.Add(termSvc_.Bind());
  services_.Add(hostKeySvc_.Bind());
  services_.Add(diag_.Bind());
}

void App::knownHostsChanged() {
  events_.Emit("knownhosts:changed", 0);
  // The sync engine, once it exists, is told here that local data changed.
}

App::~App() = default;

apperr::Result<std::unique_ptr<App>> App::New(int devServerPort,
                                              std::shared_ptr<base::Logger> log) {
  if (!log) log = base::DefaultLogger();

  auto dir = ResolveDataDir();
  if (!dir.ok()) return std::move(dir).error();
  if (auto st = base::MakeDirs(*dir); !st) return st.error();

  // The terminal socket is made first because the services hold it; a
  // socket that cannot listen stops the start like any other failure.
  auto terms = term::Server::New(WebviewOrigins(devServerPort), log);
  if (!terms.ok()) return std::move(terms).error();

  return std::unique_ptr<App>(new App(log, *dir, std::move(terms).value()));
}

void App::Attach(shell::Application* shell) {
  std::lock_guard lk(shellMu_);
  shell_ = shell;
}

apperr::Status App::OpenMainWindow(const shell::WindowOptions& options) {
  shell::Application* shell;
  {
    std::lock_guard lk(shellMu_);
    shell = shell_;
  }
  if (!shell)
    return apperr::Error::New(apperr::kInternal, apperr::kInternalMessage)
        .WithDetail("main window opened before the shell was attached");
  return shell->OpenWindow(options);
}

bool App::WriteClipboard(const std::string& text) {
  shell::Application* shell;
  {
    std::lock_guard lk(shellMu_);
    shell = shell_;
  }
  return shell && shell->SetClipboard(text);
}

void App::SessionLog(const std::string& id, const session::LogEntry& entry) {
  Emit("session:log", base::Json{{"id", id}, {"entry", entry}});
}

std::string App::ProfileOf(const std::string& sessionId) {
  std::lock_guard lk(mu_);
  auto it = sessionProfs_.find(sessionId);
  return it == sessionProfs_.end() ? "" : it->second;
}

bool App::currentEvent(const session::Info& info) {
  auto s = sessions_.Get(info.id);
  if (s.ok()) return (*s)->GetInfo().state == info.state;
  return info.state == session::State::Disconnected || info.state == session::State::Failed;
}

void App::SessionState(const session::Info& info) {
  if (!currentEvent(info)) return;
  // Channels of the session (file systems) are dropped here once they exist.
  Emit("session:state", SessionInfoJson(info, ProfileOf(info.id)));
  if (info.state == session::State::Disconnected || info.state == session::State::Failed) {
    std::lock_guard lk(mu_);
    sessionProfs_.erase(info.id);
  }
}

void App::Shutdown() {
  std::call_once(shutdownOnce_, [&] {
    log_->Info("shutting down");
    // Every session disconnects, in parallel, and is waited for; then the
    // terminal socket closes its connections with "going away".
    sessions_.Close();
    termServer_->Close();
  });
}

}  // namespace app
