#include "app/app.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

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
                                              "knownhosts:changed"};
  return names;
}

App::App(std::shared_ptr<base::Logger> log, std::string dataDir)
    : log_(std::move(log)), dataDir_(std::move(dataDir)), events_(log_), diag_(log_) {
  for (const auto& name : EventNames()) events_.Register(name);
  services_.Add(promptSvc_.Bind());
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
  (void)devServerPort;  // used by the terminal socket's allowed origins
  if (!log) log = base::DefaultLogger();

  auto dir = ResolveDataDir();
  if (!dir.ok()) return std::move(dir).error();
  if (auto st = base::MakeDirs(*dir); !st) return st.error();

  return std::unique_ptr<App>(new App(log, *dir));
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

void App::SessionState(const session::Info& info) {
  // The page's session record; profileId joins when saved hosts connect.
  base::Json j = info;
  j["profileId"] = "";
  Emit("session:state", j);
}

void App::Shutdown() {
  std::call_once(shutdownOnce_, [&] {
    log_->Info("shutting down");
    // Every session disconnects, in parallel, and is waited for.
    sessions_.Close();
  });
}

}  // namespace app
