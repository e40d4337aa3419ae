// Native windows: GTK 3 windows that host the page in a WebKitGTK web view.
//
// Threads: every GTK and WebKit call runs on the thread that initialised GTK
// (the "main thread"). Other threads reach it only by queueing work there
// (PostToMain); nothing ever waits for the main thread, so no lock is held
// across such a wait.
//
// The page is served from shellwick://app/ by the asset handler. It posts its
// messages to the script-message handler "shellwick"; the program answers by
// running window.__shellwickReceive(text) in the page.
#include "shell/gtk_shell.h"

#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bridge/dispatcher.h"

namespace shell {

// ---------------------------------------------------------------------------
// Key-binding text. Pure string handling, kept free of GTK so it can be
// tested on its own.

namespace {

constexpr std::string_view kNamedKeys[] = {"tab",      "enter",  "escape", "space", "backspace",
                                           "delete",   "insert", "home",   "end",   "pageup",
                                           "pagedown", "up",     "down",   "left",  "right"};

// "return" and friends are other spellings of the names above.
constexpr std::pair<std::string_view, std::string_view> kKeyAliases[] = {
    {"return", "enter"}, {"esc", "escape"},    {"del", "delete"}, {"ins", "insert"},
    {"pgup", "pageup"},  {"pgdn", "pagedown"}, {"plus", "+"},     {"minus", "-"}};

bool IsFunctionKey(std::string_view k) {
  if (k.size() < 2 || k.size() > 3 || k[0] != 'f' || k[1] == '0') return false;
  int n = 0;
  for (char c : k.substr(1)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 24;
}

std::vector<std::string_view> SplitPlus(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = s.find('+', start);
    parts.push_back(s.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return parts;
}

}  // namespace

std::string KeyChord::Text() const {
  std::string out;
  if (ctrl) out += "ctrl+";
  if (shift) out += "shift+";
  if (alt) out += "alt+";
  if (key == "+")
    out += "plus";
  else if (key == "-")
    out += "minus";
  else
    out += key;
  return out;
}

apperr::Result<KeyChord> ParseKeyText(std::string_view text) {
  auto invalid = [&](const std::string& why) {
    return apperr::Error::New(apperr::kInvalidArgument, "This key combination is not valid.")
        .WithDetail("\"" + std::string(text) + "\": " + why);
  };

  std::string s;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c)))
      s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s.empty()) return invalid("no key");

  // A trailing "+" right after a separator (or alone) is the plus key.
  std::string_view rest = s;
  std::string keyFromPlus;
  if (s == "+") {
    keyFromPlus = "+";
    rest = {};
  } else if (s.size() >= 2 && s.compare(s.size() - 2, 2, "++") == 0) {
    keyFromPlus = "+";
    rest = std::string_view(s).substr(0, s.size() - 2);
  }

  KeyChord chord;
  std::string key = keyFromPlus;
  if (!rest.empty()) {
    for (std::string_view part : SplitPlus(rest)) {
      if (part.empty()) return invalid("empty part");
      bool* modifier = nullptr;
      if (part == "ctrl" || part == "control" || part == "cmdorctrl")
        modifier = &chord.ctrl;
      else if (part == "shift")
        modifier = &chord.shift;
      else if (part == "alt")
        modifier = &chord.alt;
      if (modifier) {
        if (*modifier) return invalid("modifier \"" + std::string(part) + "\" given twice");
        *modifier = true;
        continue;
      }
      if (!key.empty()) return invalid("more than one key");
      key = std::string(part);
    }
  }
  if (key.empty()) return invalid("no key");

  for (const auto& [alias, name] : kKeyAliases)
    if (key == alias) key = std::string(name);
  bool known =
      IsFunctionKey(key) ||
      std::find(std::begin(kNamedKeys), std::end(kNamedKeys), key) != std::end(kNamedKeys) ||
      (key.size() == 1 && key[0] > ' ' && key[0] < 0x7f);
  if (!known) return invalid("unknown key \"" + key + "\"");
  chord.key = std::move(key);
  return chord;
}

// ---------------------------------------------------------------------------
// The native shell.

namespace {

constexpr const char* kScheme = "shellwick";
constexpr std::string_view kOrigin = "shellwick://app";
constexpr const char* kMessageHandler = "shellwick";
// GObject data key on each web view: its NativeWindow.
constexpr const char* kWindowData = "shellwick-window";
// Script world for the drop probe, so page scripts cannot change what it sees.
constexpr const char* kProbeWorld = "shellwick-native";
constexpr int kMaxCrashReloads = 3;

std::once_flag gInitOnce;
std::thread::id gMainThread;

bool OnMainThread() { return std::this_thread::get_id() == gMainThread; }

// Queues fn to run on the GTK main thread. Never blocks.
void PostToMain(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void RunOnMain(std::function<void()> fn) {
  if (OnMainThread())
    fn();
  else
    PostToMain(std::move(fn));
}

bool IsAppUri(std::string_view uri) {
  if (uri.substr(0, kOrigin.size()) != kOrigin) return false;
  return uri.size() == kOrigin.size() || uri[kOrigin.size()] == '/';
}

// The page address for a window's url ("/", "/#settings", "#settings").
apperr::Result<std::string> PageUri(const std::string& url) {
  if (url.empty()) return std::string(kOrigin) + "/";
  if (url[0] == '#') return std::string(kOrigin) + "/" + url;
  if (url[0] != '/' || url.rfind("//", 0) == 0)
    return apperr::Error::New(apperr::kInvalidArgument, "The window address is not valid.")
        .WithDetail("url must be a path within the page: " + url);
  return std::string(kOrigin) + url;
}

// Runs script in view and passes the JSON text of its value, or the error, to
// done (on the main thread). world is a script world name or nullptr for the
// page's own.
void Evaluate(WebKitWebView* view, const std::string& script, const char* world,
              std::function<void(apperr::Result<std::string>)> done) {
  auto* cb = new std::function<void(apperr::Result<std::string>)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view, script.data(), static_cast<gssize>(script.size()), world, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer p) {
        std::unique_ptr<std::function<void(apperr::Result<std::string>)>> done(
            static_cast<std::function<void(apperr::Result<std::string>)>*>(p));
        GError* err = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (!value) {
          std::string why = err ? err->message : "no result";
          g_clear_error(&err);
          (*done)(apperr::Error::Plain("script failed: " + why));
          return;
        }
        char* json = jsc_value_to_json(value, 0);
        std::string text = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*done)(std::move(text));
      },
      cb);
}

// One window's page as the dispatcher and the event hub see it. Send queues
// the message and schedules one flush on the main thread, which hands every
// queued message to the page in a single script run, in order.
class WindowPeer : public bridge::Peer, public std::enable_shared_from_this<WindowPeer> {
 public:
  explicit WindowPeer(std::string name) : name_(std::move(name)) {}

  std::string Window() const override { return name_; }

  void Send(std::string message) override {
    bool schedule;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      pending_.push_back(std::move(message));
      schedule = !flushQueued_;
      flushQueued_ = true;
    }
    if (schedule) {
      std::weak_ptr<WindowPeer> weak = weak_from_this();
      PostToMain([weak] {
        if (auto self = weak.lock()) self->Flush();
      });
    }
  }

  // Main thread only.
  void Bind(WebKitWebView* view) { view_ = view; }
  // Main thread only: the window is gone; later messages are dropped.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    pending_.clear();
    view_ = nullptr;
  }

 private:
  void Flush() {
    std::vector<std::string> batch;
    {
      std::lock_guard lk(mu_);
      batch.swap(pending_);
      flushQueued_ = false;
    }
    if (!view_ || batch.empty()) return;
    // A page that has not defined its receiver yet drops the messages; one
    // that throws on a message still gets the ones after it.
    std::string script =
        "(function(m){var r=window.__shellwickReceive;if(typeof r!=='function')return;"
        "for(var i=0;i<m.length;i++){try{r.call(window,m[i]);}catch(e){console.error(e);}}})([";
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (i) script += ',';
      script += base::Dump(base::Json(batch[i]));
    }
    script += "]);";
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  const std::string name_;
  std::mutex mu_;
  std::vector<std::string> pending_;
  bool flushQueued_ = false;
  bool closed_ = false;
  WebKitWebView* view_ = nullptr;  // main thread only
};

class NativeApplication;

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

NativeWindow* WindowOf(GtkWidget* view) {
  return static_cast<NativeWindow*>(g_object_get_data(G_OBJECT(view), kWindowData));
}

struct KeyBinding {
  KeyChord chord;
  std::vector<guint> keyvals;  // any of them is the key
  std::function<void(const std::string&)> callback;
};

// The GDK key values a chord's key stands for, main keyboard and keypad.
std::vector<guint> KeyvalsFor(const std::string& key) {
  static const std::map<std::string, std::vector<guint>> named = {
      {"tab", {GDK_KEY_Tab, GDK_KEY_ISO_Left_Tab, GDK_KEY_KP_Tab}},
      {"enter", {GDK_KEY_Return, GDK_KEY_KP_Enter, GDK_KEY_ISO_Enter}},
      {"escape", {GDK_KEY_Escape}},
      {"space", {GDK_KEY_space, GDK_KEY_KP_Space}},
      {"backspace", {GDK_KEY_BackSpace}},
      {"delete", {GDK_KEY_Delete, GDK_KEY_KP_Delete}},
      {"insert", {GDK_KEY_Insert, GDK_KEY_KP_Insert}},
      {"home", {GDK_KEY_Home, GDK_KEY_KP_Home}},
      {"end", {GDK_KEY_End, GDK_KEY_KP_End}},
      {"pageup", {GDK_KEY_Page_Up, GDK_KEY_KP_Page_Up}},
      {"pagedown", {GDK_KEY_Page_Down, GDK_KEY_KP_Page_Down}},
      {"up", {GDK_KEY_Up, GDK_KEY_KP_Up}},
      {"down", {GDK_KEY_Down, GDK_KEY_KP_Down}},
      {"left", {GDK_KEY_Left, GDK_KEY_KP_Left}},
      {"right", {GDK_KEY_Right, GDK_KEY_KP_Right}},
      {"+", {GDK_KEY_plus, GDK_KEY_KP_Add}},
      {"-", {GDK_KEY_minus, GDK_KEY_KP_Subtract}},
  };
  if (auto it = named.find(key); it != named.end()) return it->second;
  if (key.size() >= 2 && key[0] == 'f')
    return {static_cast<guint>(GDK_KEY_F1 + std::atoi(key.c_str() + 1) - 1)};
  if (key.size() == 1) {
    std::vector<guint> keyvals{gdk_unicode_to_keyval(static_cast<guint32>(key[0]))};
    if (key[0] >= '0' && key[0] <= '9') keyvals.push_back(GDK_KEY_KP_0 + (key[0] - '0'));
    return keyvals;
  }
  return {};
}

bool IsZoomKey(guint keyval) {
  switch (keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
    case GDK_KEY_KP_Insert:
      return true;
    default:
      return false;
  }
}

// A drag from another program that carries a list of files. Drags that
// start in this program (the page's own, or a tab dragged between windows)
// and links dragged from a browser are left to the web view.
bool IsExternalFileDrag(GdkDragContext* ctx) {
  if (gtk_drag_get_source_widget(ctx)) return false;
  bool uris = false, link = false;
  for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(l->data));
    if (std::strcmp(name, "text/uri-list") == 0) uris = true;
    if (std::strcmp(name, "_NETSCAPE_URL") == 0 || std::strcmp(name, "text/x-moz-url") == 0)
      link = true;
    g_free(name);
  }
  return uris && !link;
}

bool TakesFileDrag(GtkWidget* view, GdkDragContext* ctx) {
  NativeWindow* w = WindowOf(view);
  return w && w->options.enableFileDrop && IsExternalFileDrag(ctx);
}

gboolean OnDragMotion(GtkWidget* view, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
  if (!TakesFileDrag(view, ctx)) return FALSE;  // WebKit's own handler runs next
  GdkDragAction action = (gdk_drag_context_get_actions(ctx) & GDK_ACTION_COPY)
                             ? GDK_ACTION_COPY
                             : gdk_drag_context_get_suggested_action(ctx);
  gdk_drag_status(ctx, action, time);
  return TRUE;
}

gboolean OnDragDrop(GtkWidget* view, GdkDragContext* ctx, gint x, gint y, guint time, gpointer) {
  if (!TakesFileDrag(view, ctx)) return FALSE;
  NativeWindow* w = WindowOf(view);
  if (w->pendingDrop) g_object_unref(w->pendingDrop);
  w->pendingDrop = GDK_DRAG_CONTEXT(g_object_ref(ctx));
  w->dropX = x;
  w->dropY = y;
  gtk_drag_get_data(view, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void FilesDropped(NativeWindow& w, std::vector<std::string> paths);

void OnDragDataReceived(GtkWidget* view, GdkDragContext* ctx, gint, gint, GtkSelectionData* data,
                        guint, guint time, gpointer) {
  NativeWindow* w = WindowOf(view);
  if (!w || !w->pendingDrop || w->pendingDrop != ctx) return;  // WebKit's own data
  g_signal_stop_emission_by_name(view, "drag-data-received");
  g_object_unref(w->pendingDrop);
  w->pendingDrop = nullptr;

  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u && *u; ++u) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(*u, &host, nullptr);  // nullptr unless a file: URI
    bool local =
        path && (!host || g_str_equal(host, "localhost") || g_str_equal(host, g_get_host_name()));
    if (local) paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  g_strfreev(uris);
  gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
  FilesDropped(*w, std::move(paths));
}

// A web view whose drop handlers run before WebKit's, so they can take file
// drops while every other drag still reaches WebKit. Recent WebKitGTK
// connects its drag handlers with connect_after; older releases connected
// them plainly while constructing the view. Instance init runs before
// construction, so handlers connected there come first with either.
struct ShellwickWebView {
  WebKitWebView parent;
};
struct ShellwickWebViewClass {
  WebKitWebViewClass parentClass;
};
G_DEFINE_TYPE(ShellwickWebView, shellwick_web_view, WEBKIT_TYPE_WEB_VIEW)

void shellwick_web_view_class_init(ShellwickWebViewClass*) {}

void shellwick_web_view_init(ShellwickWebView* self) {
  g_signal_connect(self, "drag-motion", G_CALLBACK(OnDragMotion), nullptr);
  g_signal_connect(self, "drag-drop", G_CALLBACK(OnDragDrop), nullptr);
  g_signal_connect(self, "drag-data-received", G_CALLBACK(OnDragDataReceived), nullptr);
}

class NativeApplication final : public Application {
 public:
  NativeApplication(AppOptions options, std::vector<KeyBinding> bindings)
      : options_(std::move(options)),
        log_(options_.log ? options_.log : base::DefaultLogger()),
        bindings_(std::move(bindings)),
        dispatcher_(*options_.services, log_),
        devtools_(std::getenv("SHELLWICK_DEVTOOLS") != nullptr) {
    context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(
        context_, kScheme,
        [](WebKitURISchemeRequest* request, gpointer self) {
          static_cast<NativeApplication*>(self)->ServeAsset(request);
        },
        this, nullptr);
    // Ctrl+C in a terminal or a polite kill ends the program as Quit does,
    // so the shutdown hook still runs.
    for (int sig : {SIGINT, SIGTERM})
      signalSources_.push_back(g_unix_signal_add(
          sig,
          [](gpointer self) -> gboolean {
            static_cast<NativeApplication*>(self)->Quit();
            return G_SOURCE_CONTINUE;
          },
          this));
  }

  ~NativeApplication() override {
    for (guint source : signalSources_) g_source_remove(source);
    CloseAllWindows();
    dispatcher_.Close();
    g_object_unref(context_);
  }

  apperr::Status OpenWindow(const WindowOptions& options) override {
    if (options.name.empty())
      return apperr::Error::New(apperr::kInvalidArgument, "A window needs a name.");
    auto uri = PageUri(options.url);
    if (!uri.ok()) return uri.error();
    if (OnMainThread()) return CreateWindow(options, *uri);
    // From another thread: build it on the main thread; Run waits for it.
    ++pendingOpens_;
    std::weak_ptr<bool> alive = alive_;
    PostToMain([this, alive, options, uri = *uri] {
      if (alive.expired()) return;
      --pendingOpens_;
      auto st = CreateWindow(options, uri);
      if (!st.ok())
        log_->Error("shell: could not open window",
                    {{"window", options.name}, {"error", st.error().Text()}});
    });
    return apperr::Status::Ok();
  }

  apperr::Status Run() override {
    if (!OnMainThread())
      return apperr::Error::New(apperr::kInternal, apperr::kInternalMessage)
          .WithDetail("Run called off the GTK main thread");
    if (ran_) return apperr::Status::Ok();
    ran_ = true;
    if ((!windows_.empty() || pendingOpens_ > 0) && !quitRequested_) gtk_main();
    loopEnded_ = true;
    if (options_.onShutdown) options_.onShutdown();
    CloseAllWindows();
    dispatcher_.Close();
    return apperr::Status::Ok();
  }

  void Quit() override {
    quitRequested_ = true;
    std::weak_ptr<bool> alive = alive_;
    PostToMain([alive] {
      if (!alive.expired() && gtk_main_level() > 0) gtk_main_quit();
    });
  }

  apperr::Result<std::string> SaveFileDialog(const SaveDialogOptions& o) override {
    return RunFileChooser([o](GtkWindow* parent) {
      const std::string& title = o.title.empty() ? o.message : o.title;
      GtkFileChooserNative* d = gtk_file_chooser_native_new(
          title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
      GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      gtk_file_chooser_set_create_folders(fc, o.canCreateDirectories);
      gtk_file_chooser_set_show_hidden(fc, o.showHiddenFiles);
      if (!o.defaultDirectory.empty())
        gtk_file_chooser_set_current_folder(fc, o.defaultDirectory.c_str());
      if (!o.defaultFilename.empty()) gtk_file_chooser_set_current_name(fc, o.defaultFilename.c_str());
      return d;
    });
  }

  apperr::Result<std::string> OpenFileDialog(const OpenDialogOptions& o) override {
    return RunFileChooser([o](GtkWindow* parent) {
      GtkFileChooserAction action = o.canChooseDirectories && !o.canChooseFiles
                                        ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                        : GTK_FILE_CHOOSER_ACTION_OPEN;
      GtkFileChooserNative* d =
          gtk_file_chooser_native_new(o.title.c_str(), parent, action, nullptr, nullptr);
      GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
      gtk_file_chooser_set_create_folders(fc, o.canCreateDirectories);
      gtk_file_chooser_set_show_hidden(fc, o.showHiddenFiles);
      if (!o.defaultDirectory.empty())
        gtk_file_chooser_set_current_folder(fc, o.defaultDirectory.c_str());
      return d;
    });
  }

  bool SetClipboard(const std::string& text) override {
    RunOnMain([text] {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                             static_cast<gint>(text.size()));
    });
    return true;
  }

  // Main thread only.
  WebKitWebView* FindView(const std::string& name) const {
    auto it = windows_.find(name);
    return it == windows_.end() ? nullptr : it->second->view;
  }
  std::weak_ptr<bool> AliveToken() const { return alive_; }

  // Asks the page for the attributes of the element under the drop point,
  // then hands everything to the files-dropped handler. A drop of links
  // without local files goes nowhere.
  void DeliverDrop(NativeWindow& w, std::vector<std::string> paths) {
    if (paths.empty()) {
      log_->Debug("shell: ignored a drop without local files", {{"window", w.options.name}});
      return;
    }
    // Drop coordinates are in widget pixels; the page measures in CSS
    // pixels, which the zoom level scales.
    double zoom = webkit_web_view_get_zoom_level(w.view);
    if (zoom <= 0) zoom = 1;
    std::string script =
        "(function(x,y){var e=document.elementFromPoint(x,y),a={};"
        "if(e&&e.attributes)for(var i=0;i<e.attributes.length;i++)"
        "a[e.attributes[i].name]=String(e.attributes[i].value);return a;})(" +
        std::to_string(std::lround(w.dropX / zoom)) + "," +
        std::to_string(std::lround(w.dropY / zoom)) + ")";
    std::weak_ptr<bool> alive = alive_;
    std::string window = w.options.name;
    Evaluate(w.view, script, kProbeWorld,
             [this, alive, window, paths = std::move(paths)](apperr::Result<std::string> r) {
               if (alive.expired()) return;
               std::map<std::string, std::string> attrs;
               if (r.ok()) {
                 auto parsed = base::Parse(*r);
                 if (parsed.ok() && parsed->is_object())
                   for (const auto& [k, v] : parsed->items())
                     if (v.is_string()) attrs[k] = v.get<std::string>();
               } else {
                 log_->Warn("shell: could not read the drop target",
                            {{"window", window}, {"error", r.error().Text()}});
               }
               if (options_.onFilesDropped) options_.onFilesDropped(window, paths, attrs);
             });
  }

 private:
  apperr::Status CreateWindow(const WindowOptions& o, const std::string& uri) {
    if (auto it = windows_.find(o.name); it != windows_.end()) {
      gtk_window_present(GTK_WINDOW(it->second->window));
      return apperr::Status::Ok();
    }
    auto owned = std::make_unique<NativeWindow>();
    NativeWindow* w = owned.get();
    w->app = this;
    w->options = o;
    w->peer = std::make_shared<WindowPeer>(o.name);

    w->content = webkit_user_content_manager_new();
    std::string signal = std::string("script-message-received::") + kMessageHandler;
    g_signal_connect(w->content, signal.c_str(), G_CALLBACK(&NativeApplication::OnScriptMessage),
                     w);
    webkit_user_content_manager_register_script_message_handler(w->content, kMessageHandler);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, devtools_);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, devtools_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    w->view = WEBKIT_WEB_VIEW(g_object_new(shellwick_web_view_get_type(), "web-context", context_,
                                           "user-content-manager", w->content, "settings", settings,
                                           nullptr));
    g_object_unref(settings);
    g_object_set_data(G_OBJECT(w->view), kWindowData, w);
    w->peer->Bind(w->view);

    GdkRGBA bg{o.bgRed / 255.0, o.bgGreen / 255.0, o.bgBlue / 255.0, o.bgAlpha / 255.0};
    webkit_web_view_set_background_color(w->view, &bg);
    webkit_web_view_set_zoom_level(w->view, o.zoom > 0 ? o.zoom : 1.0);

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w->window);
    gtk_window_set_title(win, o.title.c_str());
    gtk_window_set_default_size(win, o.width, o.height);
    if (o.minWidth > 0 || o.minHeight > 0) {
      GdkGeometry geometry{};
      geometry.min_width = std::max(o.minWidth, 1);
      geometry.min_height = std::max(o.minHeight, 1);
      gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (o.frameless) gtk_window_set_decorated(win, FALSE);
    if (o.bgAlpha < 255) {
      // A see-through page needs a window that can show what is behind it.
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w->window))) {
        gtk_widget_set_visual(w->window, rgba);
        gtk_widget_set_app_paintable(w->window, TRUE);
      }
    }
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

    g_signal_connect(w->window, "key-press-event", G_CALLBACK(&NativeApplication::OnKeyPress), w);
    g_signal_connect(w->window, "destroy", G_CALLBACK(&NativeApplication::OnWindowDestroyed), w);
    g_signal_connect(w->view, "scroll-event", G_CALLBACK(&NativeApplication::OnScroll), w);
    g_signal_connect(w->view, "event", G_CALLBACK(&NativeApplication::OnViewEvent), w);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&NativeApplication::OnLoadChanged), w);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&NativeApplication::OnDecidePolicy), w);
    g_signal_connect(w->view, "context-menu", G_CALLBACK(&NativeApplication::OnContextMenu), w);
    g_signal_connect(w->view, "web-process-terminated",
                     G_CALLBACK(&NativeApplication::OnWebProcessTerminated), w);

    windows_.emplace(o.name, std::move(owned));
    webkit_web_view_load_uri(w->view, uri.c_str());
    gtk_widget_show_all(w->window);
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    return apperr::Status::Ok();
  }

  void CloseAllWindows() {
    std::vector<GtkWidget*> open;
    for (const auto& [name, w] : windows_) open.push_back(w->window);
    for (GtkWidget* win : open) gtk_widget_destroy(win);  // OnWindowDestroyed erases each
  }

  void ServeAsset(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || !IsAppUri(uri)) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    bridge::HttpRequest req;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method && *method ? method : "GET";
    const char* path = webkit_uri_scheme_request_get_path(request);
    req.path = path && *path ? path : "/";

    bridge::HttpResponse resp;
    try {
      options_.assets(req, resp);
    } catch (const std::exception& e) {
      log_->Error("shell: asset handler failed", {{"path", req.path}, {"error", e.what()}});
      resp = bridge::HttpResponse{};
      resp.status = 500;
    }

    auto* body = new std::string(std::move(resp.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(resp.status), nullptr);
    if (std::string type = resp.Header("Content-Type"); !type.empty())
      webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : resp.headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  bool HandleKey(NativeWindow& w, GdkEventKey* ev) {
    const guint mods = ev->state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK);
    // The key as typed ("C" with shift, lowered to "c") and as printed on the
    // key cap (so "ctrl+shift+1" matches although shift+1 types "!").
    const guint typed = gdk_keyval_to_lower(ev->keyval);
    guint unshifted = 0;
    gdk_keymap_translate_keyboard_state(
        gdk_keymap_get_for_display(gtk_widget_get_display(w.window)), ev->hardware_keycode,
        static_cast<GdkModifierType>(ev->state & GDK_MOD2_MASK), ev->group, &unshifted, nullptr,
        nullptr, nullptr);
    auto has = [](const std::vector<guint>& keyvals, guint k) {
      return std::find(keyvals.begin(), keyvals.end(), k) != keyvals.end();
    };
    for (const auto& b : bindings_) {
      guint want = (b.chord.ctrl ? GDK_CONTROL_MASK : 0) | (b.chord.shift ? GDK_SHIFT_MASK : 0) |
                   (b.chord.alt ? GDK_MOD1_MASK : 0);
      // A symbol that needs shift to be typed ("ctrl+plus" on most layouts)
      // matches with or without shift, unless the binding names shift.
      bool symbol =
          b.chord.key.size() == 1 && !std::isalnum(static_cast<unsigned char>(b.chord.key[0]));
      bool typedHit =
          has(b.keyvals, typed) &&
          (mods == want || (symbol && !b.chord.shift && (mods & ~GDK_SHIFT_MASK) == want));
      bool keyCapHit = has(b.keyvals, unshifted) && mods == want;
      if (!typedHit && !keyCapHit) continue;
      std::string window = w.options.name;
      auto callback = b.callback;  // the callback may close this window
      callback(window);
      return true;
    }
    if (devtools_ && ((typed == GDK_KEY_F12 && mods == 0) ||
                      (typed == GDK_KEY_i && mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK)))) {
      webkit_web_inspector_show(webkit_web_view_get_inspector(w.view));
      return true;
    }
    if (w.options.disableZoomControl && (mods & GDK_CONTROL_MASK) &&
        (IsZoomKey(typed) || IsZoomKey(unshifted)))
      return true;
    return false;
  }

  static gboolean OnKeyPress(GtkWidget*, GdkEventKey* ev, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    return w->app->HandleKey(*w, ev);
  }

  static gboolean OnScroll(GtkWidget*, GdkEventScroll* ev, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    return w->options.disableZoomControl && (ev->state & GDK_CONTROL_MASK);
  }

  // Touchpad pinches zoom the page too.
  static gboolean OnViewEvent(GtkWidget*, GdkEvent* ev, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    return w->options.disableZoomControl && ev->type == GDK_TOUCHPAD_PINCH;
  }

  static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
      w->app->log_->Debug("shell: ignored a page message that is not text",
                          {{"window", w->options.name}});
      return;
    }
    char* text = jsc_value_to_string(value);
    w->app->dispatcher_.HandleMessage(w->peer, text ? text : "");
    g_free(text);
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    NativeApplication* app = w->app;
    if (event == WEBKIT_LOAD_STARTED && w->attached) {
      // A reload: the old page's calls have nobody to answer to.
      app->dispatcher_.PeerClosed(w->peer.get());
    } else if (event == WEBKIT_LOAD_COMMITTED && !w->attached) {
      if (app->options_.events) app->options_.events->Attach(w->peer);
      w->attached = true;
    }
  }

  // The page stays on its own origin: anything else is refused.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* w = static_cast<NativeWindow*>(data);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view target = uri ? uri : "";
    bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                   (IsAppUri(target) || target.rfind("about:", 0) == 0);
    if (allowed) return FALSE;
    // Only the scheme is logged: the rest of an address may be private.
    std::string_view scheme = target.substr(0, target.find(':'));
    w->app->log_->Info("shell: refused to leave the page",
                       {{"window", w->options.name}, {"scheme", scheme}});
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Without developer tools the page's context menu keeps only its editing
  // entries (no reload, back, open link...).
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                WebKitHitTestResult*, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    if (w->app->devtools_) return FALSE;
    static const WebKitContextMenuAction keep[] = {WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                                   WEBKIT_CONTEXT_MENU_ACTION_CUT,
                                                   WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                                                   WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
                                                   WEBKIT_CONTEXT_MENU_ACTION_DELETE,
                                                   WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
                                                   WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
                                                   WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS,
                                                   WEBKIT_CONTEXT_MENU_ACTION_UNICODE,
                                                   WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
                                                   WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND,
                                                   WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
                                                   WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING};
    std::vector<WebKitContextMenuItem*> remove;
    bool lastWasSeparator = true;  // drops leading and doubled separators
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
      if (webkit_context_menu_item_is_separator(item)) {
        if (lastWasSeparator) remove.push_back(item);
        lastWasSeparator = true;
        continue;
      }
      auto action = webkit_context_menu_item_get_stock_action(item);
      if (std::find(std::begin(keep), std::end(keep), action) == std::end(keep)) {
        remove.push_back(item);
      } else {
        lastWasSeparator = false;
      }
    }
    for (auto* item : remove) webkit_context_menu_remove(menu, item);
    // A separator left at the end.
    guint n = webkit_context_menu_get_n_items(menu);
    if (n > 0) {
      auto* last = webkit_context_menu_get_item_at_position(menu, n - 1);
      if (webkit_context_menu_item_is_separator(last)) webkit_context_menu_remove(menu, last);
    }
    return webkit_context_menu_get_n_items(menu) == 0;  // nothing left: no menu
  }

  static void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                     gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    w->app->dispatcher_.PeerClosed(w->peer.get());
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    bool reload = w->crashReloads < kMaxCrashReloads;
    w->app->log_->Error(
        "shell: page process ended",
        {{"window", w->options.name},
         {"reason", reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash"},
         {"reload", reload}});
    if (reload) {
      ++w->crashReloads;
      webkit_web_view_reload(view);
    }
  }

  static void OnWindowDestroyed(GtkWidget*, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    w->app->WindowClosed(w);
  }

  void WindowClosed(NativeWindow* w) {
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_signal_handlers_disconnect_by_data(w->window, w);
    g_signal_handlers_disconnect_by_data(w->content, w);
    g_object_set_data(G_OBJECT(w->view), kWindowData, nullptr);
    if (w->pendingDrop) g_object_unref(w->pendingDrop);
    if (w->attached && options_.events) options_.events->Detach(w->peer.get());
    dispatcher_.PeerClosed(w->peer.get());
    w->peer->Close();
    g_object_unref(w->content);
    windows_.erase(w->options.name);  // w is gone from here on
    if (windows_.empty() && pendingOpens_ == 0 && gtk_main_level() > 0) gtk_main_quit();
  }

  // The answer of one file dialog, handed from the main thread to the
  // waiting caller.
  struct ChooserAnswer {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool accepted = false;
    std::string path;
  };
  static void Answer(ChooserAnswer& a, bool accepted, std::string path) {
    std::lock_guard lk(a.mu);
    a.done = true;
    a.accepted = accepted;
    a.path = std::move(path);
    a.cv.notify_all();
  }

  // The window a dialog belongs to: the focused one, else the main one.
  GtkWindow* DialogParent() const {
    GtkWindow* fallback = nullptr;
    for (const auto& [name, w] : windows_) {
      if (!w->window) continue;
      if (gtk_window_is_active(GTK_WINDOW(w->window))) return GTK_WINDOW(w->window);
      if (!fallback || name == "main") fallback = GTK_WINDOW(w->window);
    }
    return fallback;
  }

  // Shows a native file chooser on the main thread and blocks the calling
  // worker until the user answers or the event loop ends.
  apperr::Result<std::string> RunFileChooser(
      std::function<GtkFileChooserNative*(GtkWindow* parent)> make) {
    if (OnMainThread())
      return apperr::Error::Plain("file dialogs are opened from worker threads only");
    auto answer = std::make_shared<ChooserAnswer>();
    std::weak_ptr<bool> alive = alive_;
    PostToMain([this, alive, answer, make = std::move(make)] {
      if (alive.expired()) return Answer(*answer, false, "");
      GtkFileChooserNative* dialog = make(DialogParent());
      gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
      g_signal_connect_data(
          dialog, "response",
          G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
            auto& a = **static_cast<std::shared_ptr<ChooserAnswer>*>(p);
            std::string path;
            if (response == GTK_RESPONSE_ACCEPT) {
              if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                path = f;
                g_free(f);
              }
            }
            Answer(a, response == GTK_RESPONSE_ACCEPT, std::move(path));
            g_object_unref(d);
          }),
          new std::shared_ptr<ChooserAnswer>(answer),
          [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<ChooserAnswer>*>(p); },
          GConnectFlags(0));
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    std::unique_lock lk(answer->mu);
    while (!answer->done) {
      // Once the loop has ended no answer can come; the shutdown must not
      // wait for this worker.
      if (loopEnded_ || quitRequested_)
        return apperr::Error::Plain("the file dialog was closed because Shellwick is quitting");
      answer->cv.wait_for(lk, std::chrono::milliseconds(200));
    }
    if (!answer->accepted) return apperr::Error::Plain(std::string("file dialog ") + kDialogCancelled);
    return answer->path;
  }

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

void FilesDropped(NativeWindow& w, std::vector<std::string> paths) {
  w.app->DeliverDrop(w, std::move(paths));
}

// Opens the GTK display once per process, preferring X11 (also under
// XWayland) so that window positions work.
bool InitGtk() {
  if (!g_get_prgname()) g_set_prgname("shellwick");
  gdk_set_allowed_backends("x11,*");
  return gtk_init_check(nullptr, nullptr);
}

}  // namespace

apperr::Result<std::unique_ptr<Application>> NewNativeApplication(AppOptions options) {
  if (!options.services)
    return apperr::Error::New(apperr::kInternal, apperr::kInternalMessage)
        .WithDetail("native shell without services");
  std::vector<KeyBinding> bindings;
  for (const auto& [text, callback] : options.keyBindings) {
    auto chord = ParseKeyText(text);
    if (!chord.ok()) return chord.error();
    KeyBinding b{*chord, KeyvalsFor(chord->key), callback};
    bindings.push_back(std::move(b));
  }

  bool firstInit = false;
  std::call_once(gInitOnce, [&] {
    firstInit = true;
    gMainThread = std::this_thread::get_id();
  });
  if (!firstInit && !OnMainThread())
    return apperr::Error::New(apperr::kInternal, apperr::kInternalMessage)
        .WithDetail("native shell created off the GTK main thread");
  if (!InitGtk())
    return apperr::Error::New(apperr::kInternal,
                              "Shellwick could not open a window: no display is available. Run "
                              "it with --serve to use a browser instead.");
  if (firstInit && !options.name.empty()) g_set_application_name(options.name.c_str());
  return std::unique_ptr<Application>(
      std::make_unique<NativeApplication>(std::move(options), std::move(bindings)));
}

void EvaluateInWindow(Application& app, const std::string& window, const std::string& script,
                      std::function<void(apperr::Result<std::string>)> done) {
  auto* native = dynamic_cast<NativeApplication*>(&app);
  if (!native) {
    done(apperr::Error::Plain("not a native shell"));
    return;
  }
  std::weak_ptr<bool> alive = native->AliveToken();
  RunOnMain([native, alive, window, script, done = std::move(done)] {
    if (alive.expired()) return done(apperr::Error::Plain("the application has closed"));
    WebKitWebView* view = native->FindView(window);
    if (!view) return done(apperr::Error::Plain("no window named " + window));
    Evaluate(view, script, nullptr, done);
  });
}

void SnapshotWindowToPng(Application& app, const std::string& window, const std::string& path,
                         std::function<void(apperr::Status)> done) {
  auto* native = dynamic_cast<NativeApplication*>(&app);
  if (!native) {
    done(apperr::Error::Plain("not a native shell"));
    return;
  }
  std::weak_ptr<bool> alive = native->AliveToken();
  RunOnMain([native, alive, window, path, done = std::move(done)] {
    if (alive.expired()) return done(apperr::Error::Plain("the application has closed"));
    WebKitWebView* view = native->FindView(window);
    if (!view) return done(apperr::Error::Plain("no window named " + window));
    struct Request {
      std::string path;
      std::function<void(apperr::Status)> done;
    };
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer p) {
          std::unique_ptr<Request> req(static_cast<Request*>(p));
          GError* err = nullptr;
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
          if (!surface) {
            std::string why = err ? err->message : "no image";
            g_clear_error(&err);
            return req->done(apperr::Error::Plain("snapshot failed: " + why));
          }
          cairo_status_t st = cairo_surface_write_to_png(surface, req->path.c_str());
          cairo_surface_destroy(surface);
          if (st != CAIRO_STATUS_SUCCESS)
            return req->done(apperr::Error::Plain(std::string("could not write the PNG: ") +
                                                  cairo_status_to_string(st)));
          req->done(apperr::Status::Ok());
        },
        new Request{path, std::move(done)});
  });
}

}  // namespace shell
