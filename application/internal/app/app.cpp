#include "app/app.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "app/csp.h"
#include "base/write_atomic.h"
#include "fs/path.h"
#include "cloud/local_cache.h"
#include "profile/store.h"
#include "sftp/channel.h"
#include "snippet/store.h"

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

apperr::Status SecureDataDir(const std::string& dir, base::Logger& log) {
  auto refuse = [&](std::string message, std::string detail) {
    return apperr::Error::New(apperr::kPermissionDenied, std::move(message))
        .WithDetail(std::move(detail));
  };
  // One handle for the check and the change, so both are about the same folder.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return refuse("Shellwick could not open its data folder “" + dir +
                      "”. Check its permissions, or set SHELLWICK_DATA_DIR to a folder of your own.",
                  std::string("open: ") + std::strerror(errno));
  struct stat st {};
  apperr::Status result;
  if (fstat(fd, &st) != 0) {
    result = refuse("Shellwick could not check its data folder “" + dir + "”.",
                    std::string("fstat: ") + std::strerror(errno));
  } else if (st.st_uid != geteuid()) {
    result = refuse("Shellwick's data folder “" + dir +
                        "” belongs to another user. Set SHELLWICK_DATA_DIR to a folder of your own.",
                    "owner " + std::to_string(st.st_uid) + ", running as " + std::to_string(geteuid()));
  } else if ((st.st_mode & 077) != 0) {
    if (fchmod(fd, 0700) != 0) {
      result = refuse("Shellwick could not make its data folder “" + dir +
                          "” private. Allow only yourself to open it (mode 700) and start again.",
                      std::string("fchmod: ") + std::strerror(errno));
    } else {
      char was[8];
      std::snprintf(was, sizeof was, "%03o", static_cast<unsigned>(st.st_mode & 0777));
      log.Warn("made the data folder private", {{"folder", dir}, {"was", was}});
    }
  }
  close(fd);
  return result;
}

const std::vector<std::string>& EventNames() {
  static const std::vector<std::string> names{
      "session:state",    "session:log",      "prompt:request",   "prompt:closed",
      "menu:command",     "files:dropped",    "knownhosts:changed", "term:exit",
      "profiles:changed", "keychain:changed", "snippets:changed", "vault:revoked",
      "listing:updated",  "transfer:state",   "transfer:progress", "transfer:removed",
      "file:edited"};
  return names;
}

App::App(std::shared_ptr<base::Logger> log, std::string dataDir,
         std::shared_ptr<secretstore::Store> secrets, std::unique_ptr<profile::Store> profiles,
         std::unique_ptr<snippet::Store> snippets, std::unique_ptr<term::Server> terms)
    : log_(std::move(log)),
      dataDir_(std::move(dataDir)),
      secrets_(std::move(secrets)),
      profiles_(std::move(profiles)),
      snippets_(std::move(snippets)),
      events_(log_),
      termServer_(std::move(terms)),
      diag_(log_) {
  for (const auto& name : EventNames()) events_.Register(name);
  // The order the page's bindings expect; services not built yet are absent.
  services_.Add(sessionSvc_.Bind());
  services_.Add(promptSvc_.Bind());
  services_.Add(termSvc_.Bind());
  services_.Add(profileSvc_.Bind());
  services_.Add(keychainSvc_.Bind());
  services_.Add(snippetSvc_.Bind());
  // Open, OpenWith, Edit and EditWith sit under the file service's name.
  auto files = fsSvc_.Bind();
  for (auto& op : editSvc_.Operations()) files.operations.push_back(std::move(op));
  services_.Add(std::move(files));
  services_.Add(transferSvc_.Bind());
  services_.Add(hostKeySvc_.Bind());
  services_.Add(diag_.Bind());
}

void App::knownHostsChanged() {
  events_.Emit("knownhosts:changed", 0);
  // The sync engine, once it exists, is told here that local data changed.
}

// Sessions report while they close; everything they report to must still
// be there, so the orderly shutdown also runs here.
App::~App() { Shutdown(); }

apperr::Result<std::unique_ptr<App>> App::New(int devServerPort, std::shared_ptr<base::Logger> log,
                                              std::shared_ptr<secretstore::Store> secrets) {
  if (!log) log = base::DefaultLogger();
  if (!secrets) secrets = secretstore::NewOsStore();

  auto dir = ResolveDataDir();
  if (!dir.ok()) return std::move(dir).error();
  if (auto st = base::MakeDirs(*dir); !st) return st.error();
  if (auto st = SecureDataDir(*dir, *log); !st) return st.error();

  auto profiles = profile::Store::Open(*dir + "/profiles.json", log);
  if (!profiles.ok()) return std::move(profiles).error();
  auto snippets = snippet::Store::Open(*dir + "/snippets.json", log);
  if (!snippets.ok()) return std::move(snippets).error();

  // The terminal socket exists before the application object because the
  // terminal service holds it; a socket that cannot listen stops the start
  // like any other failure.
  auto terms = term::Server::New(WebviewOrigins(devServerPort), log);
  if (!terms.ok()) return std::move(terms).error();

  std::unique_ptr<App> app(new App(log, *dir, secrets, std::move(profiles).value(),
                                   std::move(snippets).value(), std::move(terms).value()));
  // What the sync engine does when it is created: fetch or create the local
  // cache key and seal the hosts and snippets files with it.
  cloud::ensureCache({app->secrets_.get(), app->profiles_.get(), app->snippets_.get(), log.get()});
  return app;
}

void App::Attach(shell::Application* shell) {
  base::MutexLock lk(shellMu_);
  shell_ = shell;
}

shell::Application* App::shellHandle() {
  base::MutexLock lk(shellMu_);
  return shell_;
}

apperr::Status App::OpenMainWindow(const shell::WindowOptions& options) {
  shell::Application* shell;
  {
    base::MutexLock lk(shellMu_);
    shell = shell_;
  }
  if (!shell)
    return apperr::Error::New(apperr::kInternal, apperr::kInternalMessage)
        .WithDetail("main window opened before the shell was attached");
  return shell->OpenWindow(options);
}

bool App::WriteClipboard(const std::string& text) {
  shell::Application* shell = shellHandle();
  return shell && shell->SetClipboard(text);
}

void App::SessionLog(const std::string& id, const session::LogEntry& entry) {
  Emit("session:log", base::Json{{"id", id}, {"entry", entry}});
}

std::string App::ProfileOf(const std::string& sessionId) {
  base::MutexLock lk(mu_);
  auto it = sessionProfs_.find(sessionId);
  return it == sessionProfs_.end() ? "" : it->second;
}

bool App::currentEvent(const session::Info& info) {
  auto s = sessions_.Get(info.id);
  if (s.ok()) return (*s)->GetInfo().state == info.state;
  return info.state == session::State::Disconnected || info.state == session::State::Failed;
}

void App::SessionOpened(const std::shared_ptr<session::Session>& s, const std::string& profileId) {
  {
    base::MutexLock lk(mu_);
    sessionProfs_[s->ID()] = profileId;
  }
  if (s->GetInfo().state == session::State::Connected) {
    std::string id = s->ID();
    background_.Go([this, id](const base::Context& ctx) { afterConnect(ctx, id); });
  }
}

namespace {

// What the system probe may spend on the server's files.
constexpr auto kProbeBudget = std::chrono::seconds(15);

// One read of up to 4,096 bytes from the start of a remote file; "" on any
// failure.
std::string readRemoteHead(const base::Context& ctx, fs::FS& files, const std::string& path) {
  auto f = files.Open(ctx, path);
  if (!f.ok()) return "";
  std::string head(4096, '\0');
  auto n = (*f)->Read(head.data(), head.size());
  (void)(*f)->Close();
  head.resize(n.ok() ? *n : 0);
  return head;
}

}  // namespace

void App::afterConnect(const base::Context& ctx, const std::string& sessionId) {
  const std::string profileId = ProfileOf(sessionId);
  if (profileId.empty()) return;  // quick connections change no host
  auto p = profiles_->Get(profileId);
  if (p.ok() && p->auth == profile::kAuthIdentity && !p->identityId.empty() &&
      keychain_.Touch(p->identityId))
    Emit("keychain:changed", KeychainPayload(data_));

  if (auto st = profiles_->SetLastConnected(profileId, base::NowMillis()); !st)
    log_->Warn("saving last connected time", {{"err", st.error().Text()}});
  else
    Emit("profiles:changed", ProfilesPayload(data_));

  // Learning the system writes to the host; not for vaults this device may
  // only view.
  if (p.ok() && data_.vaults && !p->vaultId.empty() && !data_.vaults->CanWrite(p->vaultId).ok())
    return;
  std::string version;
  if (auto s = sessions_.Get(sessionId); s.ok()) version = (*s)->ServerVersion();
  // The system's own files say best; without SFTP the server's version
  // string is all there is.
  HeadReader readHead;
  auto probeCtx = base::WithTimeout(ctx, kProbeBudget).first;
  if (auto ch = fileSystems_.For(sessionId, sftp::kBrowse); ch.ok())
    readHead = [&probeCtx, files = *ch](const std::string& path) {
      return readRemoteHead(probeCtx, *files, path);
    };
  else
    log_->Info("no SFTP for the system probe", {{"session", sessionId}, {"err", ch.error().Text()}});
  std::string os = OSFromRemote(readHead, version);
  if (os.empty()) return;
  if (auto st = profiles_->SetOS(profileId, os); !st)
    log_->Warn("saving OS hint", {{"err", st.error().Text()}});
  else
    Emit("profiles:changed", ProfilesPayload(data_));
}

VaultRevoked App::RevokeVault(const std::string& vaultId, const std::string& reason) {
  auto snap = profiles_->Snapshot();
  VaultRevoked result;
  result.vaultId = vaultId;
  result.reason = reason;
  bool known = false;
  for (const auto& v : snap.vaults)
    if (v.id == vaultId) result.name = v.name, known = true;

  // Judged before anything is removed: afterwards the keys and identities
  // that tie hosts of other vaults to this one are gone.
  std::set<std::string> hosts;
  for (const auto& p : snap.profiles)
    if (profileUsesVault(keychain_, vaultId, p)) hosts.insert(p.id);

  if (known) {
    if (auto st = profiles_->ForgetVault(vaultId); !st)
      log_->Error("forgetting a revoked vault", {{"vault", vaultId}, {"err", st.error().Text()}});
    Emit("profiles:changed", ProfilesPayload(data_));
  }
  int removed = keychain_.DeleteVault(vaultId);
  removed += pruneHostPasswords(data_);
  if (removed > 0) Emit("keychain:changed", KeychainPayload(data_));

  {
    base::MutexLock lk(mu_);
    for (const auto& [sessionId, profileId] : sessionProfs_)
      if (hosts.count(profileId)) result.sessions.push_back(sessionId);
  }
  for (const auto& id : result.sessions)
    if (auto s = sessions_.Get(id); s.ok()) (*s)->DisconnectAsync();

  Emit("vault:revoked", result);
  return result;
}

void App::SessionState(const session::Info& info) {
  if (!currentEvent(info)) return;
  if (info.state == session::State::Lost || info.state == session::State::Failed ||
      info.state == session::State::Disconnected) {
    // A session that ended for good stops its transfers first, so running
    // items fail as "connection closed" rather than with whatever error the
    // closing channel gives; a lost one may come back and keeps its items.
    if (info.state != session::State::Lost) transfers_.SessionClosed(info.id);
    // The session's file systems close and its listings go; the page's
    // later calls on them get "out of date".
    fileSystems_.Drop(info.id);
    fsSvc_.ReleaseSession(info.id);
    dirCache_.Drop(info.id);
  }
  if (info.state == session::State::Connected) {
    std::string id = info.id;
    background_.Go([this, id](const base::Context& ctx) { afterConnect(ctx, id); });
  }
  Emit("session:state", SessionInfoJson(info, ProfileOf(info.id)));
  if (info.state == session::State::Disconnected || info.state == session::State::Failed) {
    // Closing copies waits for their watchers: not on the session's thread.
    std::string id = info.id;
    background_.Go([this, id](const base::Context&) { edits_.CloseSession(id); });
    base::MutexLock lk(mu_);
    sessionProfs_.erase(info.id);
  }
}

apperr::Result<std::shared_ptr<fs::FS>> App::transferFS(const std::string& sessionId) {
  auto xfer = fileSystems_.For(sessionId, sftp::kTransfer);
  if (!xfer.ok()) return std::move(xfer).error();
  return std::shared_ptr<fs::FS>(std::move(*xfer));
}

transfer::Options App::transferOptions() {
  transfer::Options o;
  o.local = std::make_shared<fs::Local>();
  o.remote = [this](const base::Context&, const std::string& sessionId) { return transferFS(sessionId); };
  o.events = this;
  o.asker = [this](const base::Context& ctx,
                   const transfer::Conflict& c) -> apperr::Result<transfer::Decision> {
    auto info = [](const transfer::FileInfo& f) { return prompts::FileInfo{f.name, f.dir, f.size, f.modTime}; };
    auto d = prompts::AskFileExists(prompts_, ctx,
                           {c.itemId, c.batchId, c.sessionId, c.direction, info(c.source), info(c.target)});
    if (!d.ok()) return std::move(d).error();
    return transfer::Decision{d->action, d->name, d->always};
  };
  // Downloads are marked with the server address they came from.
  o.engine = std::make_shared<transfer::CopyEngine>(
      [this](const std::string& sessionId, const std::string& path) -> std::string {
        auto s = sessions_.Get(sessionId);
        if (!s.ok()) return "";
        auto t = (*s)->GetTarget();
        return transfer::OriginURL(t.user, t.host, t.port ? t.port : 22, path);
      });
  return o;
}

void App::TransferState(const std::vector<transfer::Item>& items) {
  // The remote-edit manager hands anything slow to its own tasks: the
  // queue's lock is held here.
  for (const auto& item : items) edits_.TransferState(item);
  for (const auto& [session, folder] : UploadTouchedFolders(items)) dirCache_.Forget(session, folder);
  Emit("transfer:state", items);
}

void App::TransferProgress(const std::vector<transfer::Progress>& progress) {
  Emit("transfer:progress", progress);
}

void App::TransferRemoved(const std::vector<std::string>& ids) {
  edits_.TransferRemoved(ids);
  Emit("transfer:removed", ids);
}
openwith::EditManager::Options App::editOptions() {
  openwith::EditManager::Options o;
  o.transferFS = [this](const base::Context&, const std::string& sessionId) { return transferFS(sessionId); };
  o.enqueue = [this](const transfer::Request& r) { return transfers_.Enqueue(base::Context(), r); };
  o.open = [this](const base::Context& ctx, const std::string& path, bool edit, bool choose) {
    return edit ? opener_.EditFile(ctx, path, choose) : opener_.OpenFile(ctx, path, choose);
  };
  o.emit = [this](const openwith::FileEdited& e) {
    log_->Info("file not opened or saved", {{"session", e.sessionId}, {"error", e.error}});
    Emit("file:edited", e);
  };
  return o;
}

apperr::Result<bool> App::confirmRun(const base::Context& ctx, const std::string& title,
                                     const std::string& message) {
  prompts::PromptRequest req;
  req.kind = "run-program";
  req.title = title;
  req.message = message;
  auto answer = prompts_.Ask(ctx, std::move(req));
  if (!answer.ok()) return std::move(answer).error();
  return answer->has_value() && (*answer)->choice == "open";
}

void App::Shutdown() {
  std::call_once(shutdownOnce_, [&] {
    log_->Info("shutting down");
    // Edited copies first, while the queue can still say which saves went
    // up; a copy with changes not on the server is kept and reported.
    edits_.CloseAll();
    // Running transfers stop and stay "paused" with their partial files,
    // while the sessions they use are still there.
    transfers_.Close();
    // Every session disconnects, in parallel, and is waited for; then the
    // after-connect steps end; then the terminal socket closes its
    // connections with "going away".
    sessions_.Close();
    background_.Close();
    termServer_->Close();
  });
}

}  // namespace app
