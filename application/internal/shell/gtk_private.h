// The native shell's own declarations, shared by its files and by nothing
// else; the only shell header that pulls in GTK and WebKit.
//
//   gtk_shell.cpp         the application, its windows and their signals
//   gtk_window_peer.cpp   a window's page as the dispatcher and events see it
//   gtk_keys.cpp          key presses: application bindings, zoom keys
//   gtk_drops.cpp         files dropped from other programs
//   gtk_dialogs.cpp       the native file dialogs and application chooser
//   gtk_asset_scheme.cpp  shellwick://app/, the page's own origin
//   gtk_page_probe.cpp    scripts and snapshots in a window's page
//
// Threads: every GTK and WebKit call runs on the thread that initialised GTK
// (the "main thread"). Other threads reach it only by queueing work there
// (PostToMain); nothing ever waits for the main thread, so no lock is held
// across such a wait.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "bridge/dispatcher.h"
#include "shell/keys.h"
#include "shell/shell.h"

namespace shell::native {

// ---- main thread (gtk_shell.cpp)

bool OnMainThread();
// Queues fn to run on the GTK main thread. Never blocks.
void PostToMain(std::function<void()> fn);
// Runs fn now when called on the main thread, else queues it there.
void RunOnMain(std::function<void()> fn);

// ---- the page's origin (gtk_asset_scheme.cpp)

inline constexpr const char* kScheme = "shellwick";
inline constexpr std::string_view kOrigin = "shellwick://app";

// Whether uri lies within the page's origin.
bool IsAppUri(std::string_view uri);
// The page address for a window's url ("/", "/#settings", "#settings").
apperr::Result<std::string> PageUri(const std::string& url);

// ---- scripts in a page (gtk_page_probe.cpp)

// Runs script in view and passes the JSON text of its value, or the error, to
// done (on the main thread). world is a script world name or nullptr for the
// page's own.
void Evaluate(WebKitWebView* view, const std::string& script, const char* world,
              std::function<void(apperr::Result<std::string>)> done);

// ---- window peer (gtk_window_peer.cpp)

// One window's page as the dispatcher and the event hub see it. Send queues
// the message and schedules one flush on the main thread, which hands every
// queued message to the page in a single script run, in order.
class WindowPeer : public bridge::Peer, public std::enable_shared_from_this<WindowPeer> {
 public:
  explicit WindowPeer(std::string name) : name_(std::move(name)) {}

  std::string Window() const override { return name_; }
  // Any thread.
  void Send(std::string message) override;

  // Main thread only.
  void Bind(WebKitWebView* view) { view_ = view; }
  // Main thread only: the window is gone; later messages are dropped.
  void Close();

 private:
  void Flush();

  const std::string name_;
  std::mutex mu_;
  std::vector<std::string> pending_;
  bool flushQueued_ = false;
  bool closed_ = false;
  WebKitWebView* view_ = nullptr;  // main thread only
};

// ---- windows (gtk_shell.cpp)

class NativeApplication;

// GObject data key on each web view: its NativeWindow.
inline constexpr const char* kWindowData = "shellwick-window";

// A window and its web view; lives on the main thread only.
struct NativeWindow {
  NativeApplication* app = nullptr;
  WindowOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::shared_ptr<WindowPeer> peer;
  bool attached = false;  // the peer is attached to the event hub
  int crashReloads = 0;
  // A file drop whose list of files is being fetched from the drag source.
  GdkDragContext* pendingDrop = nullptr;
  int dropX = 0, dropY = 0;
};

inline NativeWindow* WindowOf(GtkWidget* view) {
  return static_cast<NativeWindow*>(g_object_get_data(G_OBJECT(view), kWindowData));
}

// ---- key bindings (gtk_keys.cpp)

struct KeyBinding {
  KeyChord chord;
  std::vector<guint> keyvals;  // any of them is the key
  std::function<void(const std::string&)> callback;
};

// The GDK key values a chord's key stands for, main keyboard and keypad.
std::vector<guint> KeyvalsFor(const std::string& key);

// ---- file drops (gtk_drops.cpp)

// The web view type of every window: its drop handlers run before WebKit's,
// so they take file drops from other programs while every other drag still
// reaches WebKit.
GType FileDropWebViewType();

// ---- frameless windows (gtk_frame.cpp)

// Lets a frameless window move, resize, maximise, minimise and close: its
// border resizes it, and the page's title bar asks for the rest through the
// "shellwickWindow" message handler. Call once the window holds its view.
void InstallWindowFrame(NativeWindow& w);

// ---- the application

class NativeApplication final : public Application {
 public:
  NativeApplication(AppOptions options, std::vector<KeyBinding> bindings);
  ~NativeApplication() override;

  apperr::Status OpenWindow(const WindowOptions& options) override;
  apperr::Status Run() override;
  void Quit() override;
  bool SetClipboard(const std::string& text) override;
  apperr::Result<DialogChoice> SaveFileDialog(const SaveDialogOptions& o) override;
  apperr::Result<DialogChoice> OpenFileDialog(const OpenDialogOptions& o) override;
  apperr::Result<AppChoice> ChooseApp(const AppChooserOptions& o) override;

  // Main thread only.
  WebKitWebView* FindView(const std::string& name) const;
  std::weak_ptr<bool> AliveToken() const { return alive_; }

  // Asks the page for the attributes of the element under the drop point,
  // then hands everything to the files-dropped handler. A drop of links
  // without local files goes nowhere.
  void DeliverDrop(NativeWindow& w, std::vector<std::string> paths);

 private:
  apperr::Status CreateWindow(const WindowOptions& o, const std::string& uri);
  void CloseAllWindows();
  void WindowClosed(NativeWindow* w);

  void ServeAsset(WebKitURISchemeRequest* request);
  bool HandleKey(NativeWindow& w, GdkEventKey* ev);

  // The window a dialog belongs to: the focused one, else the main one.
  GtkWindow* DialogParent() const;
  // Shows a native file chooser on the main thread and blocks the calling
  // worker until the user answers or the event loop ends.
  apperr::Result<DialogChoice> RunFileChooser(
      std::function<GtkFileChooserNative*(GtkWindow* parent)> make);
  // Runs show on the main thread and blocks the calling worker until show's
  // dialog hands its answer over, or the event loop ends.
  template <typename T>
  apperr::Result<T> RunDialog(std::function<void(GtkWindow* parent,
                                                 std::function<void(T)> answer)> show);

  // Signal handlers; data is the NativeWindow.
  static gboolean OnKeyPress(GtkWidget*, GdkEventKey* ev, gpointer data);
  static gboolean OnScroll(GtkWidget*, GdkEventScroll* ev, gpointer data);
  static gboolean OnViewEvent(GtkWidget*, GdkEvent* ev, gpointer data);
  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer data);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data);
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                WebKitHitTestResult*, gpointer data);
  static void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                     gpointer data);
  static void OnWindowDestroyed(GtkWidget*, gpointer data);

  AppOptions options_;
  std::shared_ptr<base::Logger> log_;
  std::vector<KeyBinding> bindings_;
  bridge::Dispatcher dispatcher_;
  const bool devtools_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<NativeWindow>> windows_;  // main thread only
  std::vector<guint> signalSources_;
  std::atomic<int> pendingOpens_{0};
  std::atomic<bool> quitRequested_{false};
  std::atomic<bool> loopEnded_{false};
  bool ran_ = false;
  // Work queued for the main thread checks this before touching the
  // application, which may have been destroyed in the meantime.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace shell::native
