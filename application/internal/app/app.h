// The application object: owns every long-lived component, receives their
// events, forwards them to the pages, and tears everything down in order.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "apperr/error.h"
#include "app/diag_service.h"
#include "dircache/dircache.h"
#include "app/fs_service.h"
#include "app/hostkey_service.h"
#include "app/keychain_service.h"
#include "app/profile_service.h"
#include "app/prompt_service.h"
#include "prompts/prompts.h"
#include "openwith/open_with.h"
#include "openwith/open_with_files.h"
#include "openwith/open_with_gio.h"
#include "openwith/remote_edit.h"
#include "app/remote_edit_service.h"
#include "app/session_service.h"
#include "app/snippet_service.h"
#include "app/term_service.h"
#include "app/transfer_service.h"
#include "app/vaults.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "bridge/events.h"
#include "bridge/registry.h"
#include "fs/local.h"
#include "keychain/keychain.h"
#include "session/session.h"
#include "sftp/channel.h"
#include "sftp/filesystem.h"
#include "shell/shell.h"
#include "transfer/copy.h"
#include "transfer/queue.h"

namespace profile {
class Store;
}
namespace snippet {
class Store;
}
namespace secretstore {
class Store;
}

namespace app {

// The data folder: SHELLWICK_DATA_DIR when set and not empty, else the
// per-user configuration folder joined with "shellwick".
apperr::Result<std::string> ResolveDataDir();

// Makes an existing data folder private: every saved host and key lives in
// it, so nobody but its owner may list or read it. A folder of this user
// with wider permissions is set to 0700 (and logged); one that belongs to
// another user, or that cannot be changed, stops the start (permission_denied).
apperr::Status SecureDataDir(const std::string& dir, base::Logger& log);

// Event names the program sends, registered with the shell at start.
const std::vector<std::string>& EventNames();

class App : public session::Events, public transfer::Events {
 public:
  // Builds the application in start-up order; the first failure is returned.
  // secrets holds the local cache key; the desktop keyring when null.
  static apperr::Result<std::unique_ptr<App>> New(int devServerPort,
                                                  std::shared_ptr<base::Logger> log = nullptr,
                                                  std::shared_ptr<secretstore::Store> secrets = nullptr);
  ~App();

  // The bound services, in the order the page's bindings expect.
  const bridge::Registry& Services() const { return services_; }
  bridge::Events& Events() { return events_; }
  // The terminal socket the pages stream terminals over.
  term::Server& Terms() { return *termServer_; }
  // The saved host a session was opened from; "" for quick connections.
  std::string ProfileOf(const std::string& sessionId);
  // Records that a session was opened from a saved host; when it is already
  // connected, runs the after-connect step (its "connected" event may have
  // been handled before the host was known).
  void SessionOpened(const std::shared_ptr<session::Session>& s, const std::string& profileId);

  // The account lost access to a shared vault: forget it here, drop its
  // identities and keys, disconnect the sessions that used it, tell the pages.
  VaultRevoked RevokeVault(const std::string& vaultId, const std::string& reason);

  // What sessions report, forwarded to the pages.
  void SessionLog(const std::string& id, const session::LogEntry& entry) override;
  void SessionState(const session::Info& info) override;
  // What the transfer queue reports, forwarded to the pages. Called with the
  // queue's lock held: nothing here calls back into the queue.
  void TransferState(const std::vector<transfer::Item>& items) override;
  void TransferProgress(const std::vector<transfer::Progress>& progress) override;
  void TransferRemoved(const std::vector<std::string>& ids) override;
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
  // Tests reach the components through this (app/app_internals_test.h);
  // the program itself only through the bound services.
  friend struct AppInternals;

  App(std::shared_ptr<base::Logger> log, std::string dataDir,
      std::shared_ptr<secretstore::Store> secrets, std::unique_ptr<profile::Store> profiles,
      std::unique_ptr<snippet::Store> snippets, std::unique_ptr<term::Server> terms);
  shell::Application* shellHandle();
  // After a saved host connected: stamp the identity's use and the host's
  // last connection, and learn the remote system. Failures are only logged.
  void afterConnect(const base::Context& ctx, const std::string& sessionId);
  // A state event is stale when the session has moved on since; stale ones
  // are dropped so the page never goes back to an old state.
  bool currentEvent(const session::Info& info);
  // The verifier's change callback; runs with none of the verifier's locks held.
  void knownHostsChanged();
  // Sessions verify host keys with hostKeys_, report to this object and find
  // the agent through SSH_AUTH_SOCK.
  session::ManagerOptions sessionOptions() {
    session::ManagerOptions o;
    o.verifier = &hostKeys_;
    o.events = this;
    o.agentSocket = session::AgentSocketFromEnvironment;
    return o;
  }

  transfer::Options transferOptions();

  std::shared_ptr<base::Logger> log_;
  std::string dataDir_;
  std::shared_ptr<secretstore::Store> secrets_;
  std::unique_ptr<profile::Store> profiles_;
  std::unique_ptr<snippet::Store> snippets_;
  keychain::Store keychain_;
  bridge::Events events_;
  prompts::Prompts prompts_{events_};
  PromptService promptSvc_{prompts_};
  hostkey::Verifier hostKeys_{
      hostkey::Verifier::Options{dataDir_ + "/known_hosts", [this] { knownHostsChanged(); }}};
  HostKeyService hostKeySvc_{hostKeys_};
  std::unique_ptr<term::Server> termServer_;
  session::Manager sessions_{sessionOptions()};
  // Each session's browsing and transfer SFTP file systems, opened on first
  // use, dropped when the session ends.
  sftp::FileSystems fileSystems_{sessions_};
  openwith::EditManager::Options editOptions();
  // Asks the user before a downloaded program or script runs; true only for
  // "Open anyway".
  apperr::Result<bool> confirmRun(const base::Context& ctx, const std::string& title,
                                  const std::string& message);
  // The session's transfer SFTP file system, opened on first use.
  apperr::Result<std::shared_ptr<fs::FS>> transferFS(const std::string& sessionId);
  base::Mutex mu_;  // guards sessionProfs_
  std::map<std::string, std::string> sessionProfs_ GUARDED_BY(mu_);
  // The stores as the data services see them. Vault permissions come from
  // the sync engine; without one (a null VaultAccess) nothing is asked.
  LocalData data_{profiles_.get(), &keychain_, nullptr,
                  [this](const std::string& name, const base::Json& payload) { Emit(name, payload); }};
  SessionService sessionSvc_{
      sessions_, prompts_, data_, [this](const std::string& id) { return ProfileOf(id); },
      [this](const std::shared_ptr<session::Session>& s, const std::string& profileId) {
        SessionOpened(s, profileId);
      }};
  TermService termSvc_{sessions_, *termServer_, [this](const term::ExitInfo& e) { Emit("term:exit", e); }};
  ProfileService profileSvc_{data_};
  KeychainService keychainSvc_{data_, [this] { return shellHandle(); },
                               [this](const std::string& text) { return WriteClipboard(text); }};
  SnippetService snippetSvc_{*snippets_, data_.emit};
  // Open folder listings of the file panes; remote panes list through the
  // session's browsing file system.
  fs::Listings listings_;
  // The remote directory cache; its background work runs as counted tasks
  // of the session, and resolved links refresh the open listings.
  dircache::DirCache dirCache_{
      [this](const std::string& sessionId, std::function<void(const base::Context&)> fn) {
        auto s = sessions_.Get(sessionId);
        return s.ok() && (*s)->Go(std::move(fn));
      },
      [this](const std::string& sessionId, const std::string& key, uint64_t gen,
             const std::vector<fs::Entry>& entries) {
        fsSvc_.ReplaceListings(sessionId, key, gen, entries);
      }};
  FSService fsSvc_{listings_, dirCache_, [this] { return shellHandle(); },
                   std::make_shared<fs::Local>(),
                   [this](const base::Context&, const std::string& sessionId)
                       -> apperr::Result<std::shared_ptr<fs::FS>> {
                     auto browse = fileSystems_.For(sessionId, sftp::kBrowse);
                     if (!browse.ok()) return std::move(browse).error();
                     return std::shared_ptr<fs::FS>(std::move(*browse));
                   },
                   [this](const std::string& name, const base::Json& payload) { Emit(name, payload); }};
  // The transfer queue: copies run over each session's transfer file
  // system, conflicts are asked through the prompts, and every state change
  // comes back here.
  transfer::Queue transfers_{transferOptions()};
  TransferService transferSvc_{transfers_};
  DiagService diag_;
  // Opening files in local apps: the apps remembered per kind of file
  // (loaded on first use), the desktop's launcher, and the remote-edit
  // manager whose downloads and uploads go through the transfer queue.
  openwith::OpenWithStore openWith_{dataDir_ + "/open-with.json"};
  openwith::OpenWithStore editWith_{dataDir_ + "/edit-with.json"};
  std::unique_ptr<openwith::Launcher> launcher_ = openwith::NewGioLauncher();
  openwith::LocalOpener opener_{*launcher_, openWith_, editWith_, [this] { return shellHandle(); },
                      [this](const base::Context& ctx, const std::string& title,
                             const std::string& message) { return confirmRun(ctx, title, message); }};
  openwith::EditManager edits_{editOptions()};
  RemoteEditService editSvc_{opener_, edits_};
  bridge::Registry services_;

  base::Mutex shellMu_;
  shell::Application* shell_ GUARDED_BY(shellMu_) = nullptr;
  std::once_flag shutdownOnce_;
  // After-connect steps; closed (cancelled and waited for) at shutdown,
  // and destroyed first, before anything they use.
  base::TaskGroup background_;
};

}  // namespace app
