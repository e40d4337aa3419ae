// Native windows: GTK 3 windows that host the page in a WebKitGTK web view.
// This file holds the application and its windows; gtk_private.h lists the
// files with the other parts and states the thread rules.
//
// The page is served from shellwick://app/ by the asset handler. It posts its
// messages to the script-message handler "shellwick"; the program answers by
// running window.__shellwickReceive(text) in the page.
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/env.h"
#include "shell/gtk_private.h"

namespace shell {

namespace native {

namespace {

constexpr const char* kMessageHandler = "shellwick";
constexpr int kMaxCrashReloads = 3;

std::once_flag gInitOnce;
std::thread::id gMainThread;

// Opens the GTK display once per process, preferring X11 (also under
// XWayland) so that window positions work.
bool InitGtk() {
  if (!g_get_prgname()) g_set_prgname("shellwick");
  gdk_set_allowed_backends("x11,*");
  return gtk_init_check(nullptr, nullptr);
}

// Whether a GPU can draw for the web process: a DRM render node it may
// open. Without one, WebKit's accelerated compositing runs on a software
// GL and costs memory and time for nothing.
bool HasRenderNode() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (!dir) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dir)) {
    if (g_str_has_prefix(name, "renderD") &&
        access((std::string("/dev/dri/") + name).c_str(), R_OK | W_OK) == 0) {
      found = true;
      break;
    }
  }
  g_dir_close(dir);
  return found;
}

// Settings for a page that is one application, served from memory: no
// media, audio, WebRTC, databases or back-forward cache.
WebKitSettings* NewPageSettings(bool devtools) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, devtools);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  if (!HasRenderNode()) {
    // The terminal then draws with the DOM renderer, which is the faster
    // one on a software rasteriser.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_webgl(settings, FALSE);
  }
  return settings;
}

}  // namespace

bool OnMainThread() { return std::this_thread::get_id() == gMainThread; }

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

NativeApplication::NativeApplication(AppOptions options, std::vector<KeyBinding> bindings)
    : options_(std::move(options)),
      log_(options_.log ? options_.log : base::DefaultLogger()),
      bindings_(std::move(bindings)),
      dispatcher_(*options_.services, log_),
      devtools_(std::getenv("SHELLWICK_DEVTOOLS") != nullptr) {
  context_ = webkit_web_context_new();
  // The page is served from memory; nothing is worth caching for later.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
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

NativeApplication::~NativeApplication() {
  for (guint source : signalSources_) g_source_remove(source);
  CloseAllWindows();
  dispatcher_.Close();
  g_object_unref(context_);
}

apperr::Status NativeApplication::OpenWindow(const WindowOptions& options) {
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

apperr::Status NativeApplication::Run() {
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

void NativeApplication::Quit() {
  quitRequested_ = true;
  std::weak_ptr<bool> alive = alive_;
  PostToMain([alive] {
    if (!alive.expired() && gtk_main_level() > 0) gtk_main_quit();
  });
}

bool NativeApplication::SetClipboard(const std::string& text) {
  RunOnMain([text] {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                           static_cast<gint>(text.size()));
  });
  return true;
}

WebKitWebView* NativeApplication::FindView(const std::string& name) const {
  auto it = windows_.find(name);
  return it == windows_.end() ? nullptr : it->second->view;
}

apperr::Status NativeApplication::CreateWindow(const WindowOptions& o, const std::string& uri) {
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
  g_signal_connect(w->content, signal.c_str(), G_CALLBACK(&NativeApplication::OnScriptMessage), w);
  webkit_user_content_manager_register_script_message_handler(w->content, kMessageHandler);

  WebKitSettings* settings = NewPageSettings(devtools_);
  w->view = WEBKIT_WEB_VIEW(g_object_new(FileDropWebViewType(), "web-context", context_,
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
  if (o.frameless) InstallWindowFrame(*w);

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

void NativeApplication::CloseAllWindows() {
  std::vector<GtkWidget*> open;
  for (const auto& [name, w] : windows_) open.push_back(w->window);
  for (GtkWidget* win : open) gtk_widget_destroy(win);  // OnWindowDestroyed erases each
}

gboolean NativeApplication::OnScroll(GtkWidget*, GdkEventScroll* ev, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  return w->options.disableZoomControl && (ev->state & GDK_CONTROL_MASK);
}

// Touchpad pinches zoom the page too.
gboolean NativeApplication::OnViewEvent(GtkWidget*, GdkEvent* ev, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  return w->options.disableZoomControl && ev->type == GDK_TOUCHPAD_PINCH;
}

void NativeApplication::OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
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

void NativeApplication::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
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
gboolean NativeApplication::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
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
gboolean NativeApplication::OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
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

void NativeApplication::OnWebProcessTerminated(WebKitWebView* view,
                                               WebKitWebProcessTerminationReason reason,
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

void NativeApplication::OnWindowDestroyed(GtkWidget*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  w->app->WindowClosed(w);
}

void NativeApplication::WindowClosed(NativeWindow* w) {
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

}  // namespace native

void PrepareNativeEnvironment() {
  if (native::HasRenderNode()) return;
  // Without a GPU, GL is Mesa's software driver, which maps libLLVM and its
  // relocated data (about 30 MB PSS) into every process that opens it. The
  // web process needs it for its EGL display; this process does not, but
  // three things load it here: GTK probes GLX when the display opens, WebKit
  // asks EGL for a GPU to hand the web process, and it checks EGL for the
  // DMA-BUF renderer, which hardware acceleration NEVER leaves unused.
  // /dev/null names no GPU, which is what that search would find.
  // Programs started from here get none of them (base::ChildEnvironment).
  base::SetOwnDefault("GDK_GL", "disable");
  base::SetOwnDefault("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  base::SetOwnDefault("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null");
}

apperr::Result<std::unique_ptr<Application>> NewNativeApplication(AppOptions options) {
  if (!options.services)
    return apperr::Error::New(apperr::kInternal, apperr::kInternalMessage)
        .WithDetail("native shell without services");
  std::vector<native::KeyBinding> bindings;
  for (const auto& [text, callback] : options.keyBindings) {
    auto chord = ParseKeyText(text);
    if (!chord.ok()) return chord.error();
    native::KeyBinding b{*chord, native::KeyvalsFor(chord->key), callback};
    bindings.push_back(std::move(b));
  }

  bool firstInit = false;
  std::call_once(native::gInitOnce, [&] {
    firstInit = true;
    native::gMainThread = std::this_thread::get_id();
  });
  if (!firstInit && !native::OnMainThread())
    return apperr::Error::New(apperr::kInternal, apperr::kInternalMessage)
        .WithDetail("native shell created off the GTK main thread");
  if (!native::InitGtk())
    return apperr::Error::New(apperr::kInternal,
                              "Shellwick could not open a window: no display is available. Run "
                              "it with --serve to use a browser instead.");
  if (firstInit && !options.name.empty()) g_set_application_name(options.name.c_str());
  return std::unique_ptr<Application>(
      std::make_unique<native::NativeApplication>(std::move(options), std::move(bindings)));
}

}  // namespace shell
