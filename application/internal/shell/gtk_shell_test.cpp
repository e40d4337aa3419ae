// The native shell in real GTK windows with a real WebKitGTK page; runs
// under Xvfb (see application/tests/native_smoke.cmake). The page is a small
// test page served by the asset handler; the bound services are test ones.
//
// The drop tests drag with a second program, xtest_drag_source: a separate
// X client, as a file manager would be.
#include "shell/gtk_shell.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <libsoup/soup.h>
#ifdef SHELLWICK_XTEST
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
// Xlib's macro would rename apperr::Status.
#undef Status
#endif

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bridge/events.h"
#include "bridge/registry.h"

namespace shell {
namespace {

using base::Json;
using namespace std::chrono_literals;

// A page that records what reaches it: messages from the program, key
// presses, and drops the page itself handles. Its left strip is exactly
// 200 CSS pixels wide, so a drop probe that ignores the zoom lands on the
// wrong element.
const char kPage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><style>
  html, body { margin: 0; height: 100%; }
  #left { position: fixed; left: 0; top: 0; bottom: 0; width: 200px; }
  #right { position: fixed; left: 200px; top: 0; bottom: 0; right: 0; }
</style></head>
<body>
<div id="left" data-session-id="s1" data-drop-dir="/srv/in" title="a &quot;quoted&quot; title"></div>
<div id="right" data-side="right"></div>
<script>
  window.received = [];
  window.keys = [];
  window.__shellwickReceive = function (text) { window.received.push(text); };
  window.post = function (m) {
    window.webkit.messageHandlers.shellwick.postMessage(typeof m === 'string' ? m : JSON.stringify(m));
  };
  document.addEventListener('keydown', function (e) {
    window.keys.push((e.ctrlKey ? 'ctrl+' : '') + (e.shiftKey ? 'shift+' : '') + e.key.toLowerCase());
  });
  window.wheels = [];
  document.addEventListener('wheel', function (e) { window.wheels.push(e.ctrlKey); });
  document.addEventListener('dragover', function (e) { e.preventDefault(); });
  document.addEventListener('drop', function (e) {
    e.preventDefault();
    window.pageDrop = e.dataTransfer.getData('text/plain');
  });
</script>
</body></html>)";

// A frameless window's page: a 40 px title bar that asks the shell to move
// the window on a press and to maximise it on a double-click, as the real
// page does, and counters of what reached the page.
const char kFramePage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><style>
  html, body { margin: 0; height: 100%; }
  #title { position: fixed; left: 0; right: 0; top: 0; height: 40px; }
</style></head>
<body><div id="title"></div>
<script>
  window.post = function () {};
  window.downs = 0;
  window.doubles = 0;
  document.addEventListener('mousedown', function () { window.downs++; });
  var frame = window.webkit.messageHandlers.shellwickWindow;
  var title = document.getElementById('title');
  title.addEventListener('mousedown', function (e) { if (e.detail === 1) frame.postMessage('drag'); });
  title.addEventListener('dblclick', function () { window.doubles++; frame.postMessage('maximize'); });
</script>
</body></html>)";

// Runs the GTK main loop until ready() holds; false when time runs out.
bool SpinUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit = 15s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

void SpinFor(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  SpinUntil([&] { return std::chrono::steady_clock::now() >= until; }, d + 1s);
}

GtkWidget* ToplevelTitled(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && title == t) found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}

class NativeShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events_.Register("test:ev");

    bridge::Service svc;
    svc.name = "TestService";
    svc.operations.push_back(bridge::Bind<apperr::Result<std::string>, std::string>(
        "Echo", std::function<apperr::Result<std::string>(std::string)>(
                    [](std::string s) -> apperr::Result<std::string> { return "echo:" + s; })));
    svc.operations.push_back(bridge::Bind<apperr::Status, const base::Context&>(
        "Block", std::function<apperr::Status(const base::Context&)>(
                     [this](const base::Context& ctx) -> apperr::Status {
                       blockStarted_ = true;
                       ctx.Wait();
                       blockCanceled_ = true;
                       return apperr::Error::Canceled();
                     })));
    registry_.Add(std::move(svc));
  }

  AppOptions Options() {
    AppOptions o;
    o.name = "Shellwick test";
    o.services = &registry_;
    o.events = &events_;
    o.log = log_;
    o.assets = [this](const bridge::HttpRequest& req, bridge::HttpResponse& resp) {
      requests_.push_back(req.method + " " + req.path);
      if (req.path == "/" || req.path == "/frame") {
        resp.SetHeader("Content-Type", "text/html; charset=utf-8");
        resp.body = req.path == "/" ? kPage : kFramePage;
        return;
      }
      resp.status = 404;
      resp.SetHeader("Content-Type", "text/plain");
      resp.SetHeader("X-Test", "missing");
      resp.body = "no such file";
    };
    for (std::string chord : {"ctrl+shift+c", "ctrl+plus"})
      o.keyBindings[chord] = [this, chord](const std::string& window) {
        boundKeys_.push_back(chord + " in " + window);
      };
    o.onShutdown = [this] { ++shutdowns_; };
    o.onFilesDropped = [this](const std::string& window, const std::vector<std::string>& paths,
                              const std::map<std::string, std::string>& attrs) {
      drops_.push_back({window, paths, attrs});
    };
    return o;
  }

  static WindowOptions MainWindow() {
    WindowOptions w;
    w.name = "main";
    w.title = "shell test main";
    w.width = 640;
    w.height = 400;
    w.zoom = 1.25;
    w.disableZoomControl = true;
    w.enableFileDrop = true;
    return w;
  }

  // Builds the shell and opens the main window with the test page.
  void Start(WindowOptions w = MainWindow()) {
    auto created = NewNativeApplication(Options());
    ASSERT_TRUE(created.ok()) << created.error().Text();
    app_ = std::move(*created);
    auto st = app_->OpenWindow(w);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    ASSERT_TRUE(WaitForPage(w.name));
  }

  bool WaitForPage(const std::string& window) {
    return SpinUntil([&] {
      return Eval("typeof window.post === 'function' && document.readyState === 'complete'",
                  window) == "true";
    });
  }

  // The JSON text of a script's value in a window's page, or "<error: ...>".
  std::string Eval(const std::string& script, const std::string& window = "main") {
    std::optional<apperr::Result<std::string>> out;
    EvaluateInWindow(*app_, window, script,
                     [&](apperr::Result<std::string> r) { out = std::move(r); });
    if (!SpinUntil([&] { return out.has_value(); }, 10s)) return "<error: no answer>";
    return out->ok() ? out->value() : "<error: " + out->error().Text() + ">";
  }

  // The messages the page received, parsed from the exact text it got.
  Json Received() {
    Json out = Json::array();
    Json texts = Json::parse(Eval("window.received"), nullptr, /*allow_exceptions=*/false);
    if (!texts.is_array()) return out;
    for (const auto& text : texts) out.push_back(Json::parse(text.get<std::string>()));
    return out;
  }

  bool WaitForReceived(std::size_t n) {
    return SpinUntil([&] { return Received().size() >= n; });
  }

  std::shared_ptr<base::MemoryLogger> log_ = std::make_shared<base::MemoryLogger>();
  bridge::Events events_{log_};
  bridge::Registry registry_;
  std::unique_ptr<Application> app_;

  std::vector<std::string> requests_;
  std::vector<std::string> boundKeys_;
  int shutdowns_ = 0;
  struct Drop {
    std::string window;
    std::vector<std::string> paths;
    std::map<std::string, std::string> attrs;
  };
  std::vector<Drop> drops_;
  std::atomic<bool> blockStarted_{false}, blockCanceled_{false};
};

TEST_F(NativeShellTest, ServesTheAssetHandlersStatusHeadersAndBody) {
  Start();
  EXPECT_EQ(Eval("location.href"), "\"shellwick://app/\"");
  Eval(
      "fetch('/nothing/here?x=1').then(async r => { window.fetched ="
      " [r.status, r.headers.get('X-Test'), r.headers.get('Content-Type'), await r.text()]; })");
  ASSERT_TRUE(SpinUntil([&] { return Eval("window.fetched !== undefined") == "true"; }));
  EXPECT_EQ(Json::parse(Eval("window.fetched")),
            Json::parse(R"([404, "missing", "text/plain", "no such file"])"));
  // The handler sees the method and the path without the query.
  EXPECT_NE(std::find(requests_.begin(), requests_.end(), "GET /nothing/here"), requests_.end());
  EXPECT_NE(std::find(requests_.begin(), requests_.end(), "GET /"), requests_.end());
}

TEST_F(NativeShellTest, OpensTheWindowAtItsRoute) {
  WindowOptions w = MainWindow();
  w.url = "/#settings";
  Start(w);
  EXPECT_EQ(Eval("location.href"), "\"shellwick://app/#settings\"");

  WindowOptions bad = MainWindow();
  bad.name = "other";
  bad.url = "https://example.com/";
  auto st = app_->OpenWindow(bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), apperr::kInvalidArgument);
}

TEST_F(NativeShellTest, BoundCallsAndEventsReachThePageInOrder) {
  Start();
  Eval(R"(post({t: 'call', id: 1, svc: 'TestService', m: 'Echo', args: ['hi']}))");
  Eval(R"(post({t: 'call', id: 2, svc: 'NoService', m: 'Echo', args: []}))");
  Eval(
      R"(post('not json at all'); post({t: 'call'}); window.webkit.messageHandlers.shellwick.postMessage(42))");
  ASSERT_TRUE(WaitForReceived(2)) << Received().dump();
  Json got = Received();
  std::map<int, Json> byId;
  for (const auto& m : got) byId[m["id"].get<int>()] = m;
  EXPECT_EQ(byId[1], Json::parse(R"({"t":"ret","id":1,"ok":"echo:hi"})"));
  EXPECT_EQ(byId[2]["err"]["code"], "not_found");

  // The page was attached to the event hub when it loaded. Events sent from
  // many threads at once arrive whole, each thread's in its own order.
  EXPECT_EQ(events_.Windows(), std::vector<std::string>{"main"});
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) events_.EmitTo("main", "test:ev", Json{{"t", t}, {"i", i}});
    });
  for (auto& s : senders) s.join();
  ASSERT_TRUE(WaitForReceived(2 + 200)) << Received().size();
  std::map<int, int> next;
  for (const auto& m : Received()) {
    if (m["t"] != "ev") continue;
    EXPECT_EQ(m["name"], "test:ev");
    int t = m["payload"]["t"], i = m["payload"]["i"];
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
  EXPECT_EQ(next, (std::map<int, int>{{0, 50}, {1, 50}, {2, 50}, {3, 50}}));
}

TEST_F(NativeShellTest, ClosingAWindowDetachesItsPageAndCancelsItsCalls) {
  Start();
  Eval(R"(post({t: 'call', id: 7, svc: 'TestService', m: 'Block', args: []}))");
  ASSERT_TRUE(SpinUntil([&] { return blockStarted_.load(); }));
  GtkWidget* win = ToplevelTitled("shell test main");
  ASSERT_NE(win, nullptr);
  gtk_widget_destroy(win);
  EXPECT_TRUE(SpinUntil([&] { return blockCanceled_.load(); }));
  EXPECT_TRUE(events_.Windows().empty());
  // Events for the closed window go nowhere, without failing.
  events_.EmitTo("main", "test:ev", Json::object());
  events_.Emit("test:ev", Json::object());
  auto gone = Eval("1");
  EXPECT_NE(gone.find("no window named main"), std::string::npos) << gone;
}

TEST_F(NativeShellTest, RunEndsOnQuitFromAnotherThreadAndRunsTheShutdownHookOnce) {
  Start();
  // A window opened from a worker thread is built on the main thread.
  std::thread opener([this] {
    WindowOptions w = MainWindow();
    w.name = "second";
    w.title = "shell test second";
    EXPECT_TRUE(app_->OpenWindow(w).ok());
  });
  opener.join();
  ASSERT_TRUE(WaitForPage("second"));

  std::thread quitter([this] {
    std::this_thread::sleep_for(200ms);
    app_->Quit();
  });
  auto st = app_->Run();
  quitter.join();
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(shutdowns_, 1);
  // Run closed the windows on its way out.
  EXPECT_TRUE(events_.Windows().empty());
  EXPECT_EQ(ToplevelTitled("shell test second"), nullptr);
  EXPECT_TRUE(app_->Run().ok());
  EXPECT_EQ(shutdowns_, 1);
}

TEST_F(NativeShellTest, RunEndsOnSigterm) {
  Start();
  g_timeout_add(
      300,
      [](gpointer) -> gboolean {
        raise(SIGTERM);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  EXPECT_TRUE(app_->Run().ok());
  EXPECT_EQ(shutdowns_, 1);
}

TEST_F(NativeShellTest, RunEndsWhenTheLastWindowCloses) {
  Start();
  g_timeout_add(
      300,
      [](gpointer) -> gboolean {
        if (GtkWidget* win = ToplevelTitled("shell test main")) gtk_widget_destroy(win);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  EXPECT_TRUE(app_->Run().ok());
  EXPECT_EQ(shutdowns_, 1);
}

TEST_F(NativeShellTest, ThePageCannotNavigateAway) {
  // A page elsewhere that would load fine.
  SoupServer* server = soup_server_new(nullptr, nullptr);
  int hits = 0;
  soup_server_add_handler(
      server, nullptr,
      [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer hits) {
        ++*static_cast<int*>(hits);
        soup_server_message_set_status(msg, 200, nullptr);
        soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_STATIC, "elsewhere", 9);
      },
      &hits, nullptr);
  ASSERT_TRUE(soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr));
  GSList* uris = soup_server_get_uris(server);
  char* elsewhere = g_uri_to_string(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

  Start();
  Eval(std::string("location.href = '") + elsewhere + "'");
  SpinFor(700ms);
  EXPECT_EQ(Eval("location.href"), "\"shellwick://app/\"");
  EXPECT_EQ(Eval("typeof window.post"), "\"function\"");
  EXPECT_EQ(hits, 0);
  int refusals = 0;
  for (const auto& line : log_->Lines())
    if (line.msg == "shell: refused to leave the page" && line.Field("scheme") == "http")
      ++refusals;
  EXPECT_EQ(refusals, 1);
  g_free(elsewhere);
  g_object_unref(server);
}

TEST_F(NativeShellTest, SetClipboardFromAnyThread) {
  Start();
  std::thread worker([this] { EXPECT_TRUE(app_->SetClipboard("copied from a worker")); });
  worker.join();
  std::string got;
  EXPECT_TRUE(SpinUntil([&] {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    got = text ? text : "";
    g_free(text);
    return got == "copied from a worker";
  })) << got;
}

// The file dialogs run on the GTK thread and answer the worker that asked:
// the chosen path when accepted, a cancelled choice otherwise.
TEST_F(NativeShellTest, FileDialogsAnswerTheWorkerThatAsked) {
  Start();
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("shell-dialogs-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  // Finds the dialog with this title once it is on screen.
  auto dialogTitled = [](const std::string& title) {
    GtkWidget* found = nullptr;
    EXPECT_TRUE(SpinUntil([&] {
      found = ToplevelTitled(title);
      return found != nullptr && gtk_widget_get_visible(found);
    })) << "no dialog titled " << title;
    return found;
  };

  std::atomic<bool> done{false};
  std::optional<apperr::Result<DialogChoice>> saved;
  std::thread saver([&] {
    SaveDialogOptions o;
    o.title = "Save the private key work";
    o.defaultFilename = "id_ed25519";
    o.defaultDirectory = dir.string();
    o.canCreateDirectories = true;
    saved.emplace(app_->SaveFileDialog(o));
    done = true;
  });
  GtkWidget* save = dialogTitled("Save the private key work");
  ASSERT_NE(save, nullptr);
  ASSERT_TRUE(GTK_IS_FILE_CHOOSER(save));
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(save)), GTK_FILE_CHOOSER_ACTION_SAVE);
  EXPECT_STREQ(gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(save)), "id_ed25519");
  // Pressing the dialog's own button, as a user would. The chooser ignores
  // it until it has loaded the folder, so press again until it answers.
  GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(save), GTK_RESPONSE_ACCEPT);
  ASSERT_NE(accept, nullptr);
  bool answered = false;
  for (int i = 0; i < 30 && !answered; ++i) {
    gtk_button_clicked(GTK_BUTTON(accept));
    answered = SpinUntil([&] { return done.load(); }, 500ms);
  }
  if (!answered) gtk_dialog_response(GTK_DIALOG(save), GTK_RESPONSE_CANCEL);  // never leave the worker waiting
  EXPECT_TRUE(answered);
  saver.join();
  ASSERT_TRUE(saved.has_value());
  ASSERT_TRUE(saved->ok()) << saved->error().Text();
  EXPECT_EQ(saved->value().path, (dir / "id_ed25519").string());

  done = false;
  std::optional<apperr::Result<DialogChoice>> chosen;
  std::thread opener([&] {
    OpenDialogOptions o;
    o.title = "Choose a private key";
    o.showHiddenFiles = true;
    chosen.emplace(app_->OpenFileDialog(o));
    done = true;
  });
  GtkWidget* open = dialogTitled("Choose a private key");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(open)), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_TRUE(gtk_file_chooser_get_show_hidden(GTK_FILE_CHOOSER(open)));
  gtk_dialog_response(GTK_DIALOG(open), GTK_RESPONSE_CANCEL);
  EXPECT_TRUE(SpinUntil([&] { return done.load(); }));
  opener.join();
  ASSERT_TRUE(chosen.has_value());
  ASSERT_TRUE(chosen->ok()) << chosen->error().Text();
  EXPECT_TRUE(chosen->value().cancelled()) << *chosen->value().path;
  std::filesystem::remove_all(dir);
}

// Feeds a key press and release to a window the way GDK delivers them, with
// the hardware key code of the key that types keyval.
void SendKey(GtkWidget* win, guint keyval, GdkModifierType mods) {
  GdkDisplay* display = gtk_widget_get_display(win);
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  ASSERT_TRUE(
      gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n));
  guint16 keycode = keys[0].keycode;
  g_free(keys);
  GdkDevice* keyboard =
      gdk_device_get_associated_device(gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* ev = gdk_event_new(type);
    ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(win)));
    ev->key.send_event = FALSE;
    ev->key.time = GDK_CURRENT_TIME;
    ev->key.state = mods;
    ev->key.keyval = keyval;
    ev->key.hardware_keycode = keycode;
    ev->key.length = 0;
    ev->key.string = g_strdup("");
    gdk_event_set_device(
        ev, keyboard ? keyboard : gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  }
}

TEST_F(NativeShellTest, KeyBindingsAndZoomKeys) {
  Start();
  GtkWidget* win = ToplevelTitled("shell test main");
  ASSERT_NE(win, nullptr);
  auto ctrlShift = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  SendKey(win, GDK_KEY_C, ctrlShift);             // a binding, as typed with shift held
  SendKey(win, GDK_KEY_plus, ctrlShift);          // "ctrl+plus": shift is how "+" is typed
  SendKey(win, GDK_KEY_equal, GDK_CONTROL_MASK);  // zoom in: swallowed
  SendKey(win, GDK_KEY_0, GDK_CONTROL_MASK);      // zoom reset: swallowed
  SendKey(win, GDK_KEY_c, GDK_CONTROL_MASK);      // not bound: the page gets it
  ASSERT_TRUE(SpinUntil([&] { return Eval("window.keys.length") == "1"; })) << Eval("window.keys");
  SpinFor(200ms);
  EXPECT_EQ(boundKeys_, (std::vector<std::string>{"ctrl+shift+c in main", "ctrl+plus in main"}));
  EXPECT_EQ(Json::parse(Eval("window.keys")), Json::parse(R"(["ctrl+c"])"));
}

TEST_F(NativeShellTest, CtrlScrollDoesNotReachThePage) {
  Start();
  GtkWidget* win = ToplevelTitled("shell test main");
  ASSERT_NE(win, nullptr);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(win));
  auto scroll = [&](GdkModifierType mods) {
    GdkEvent* ev = gdk_event_new(GDK_SCROLL);
    // Scroll events go to the widget under the pointer: the web view.
    GtkWidget* view = gtk_bin_get_child(GTK_BIN(win));
    ev->scroll.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
    ev->scroll.time = GDK_CURRENT_TIME;
    ev->scroll.x = ev->scroll.y = 100;
    ev->scroll.state = mods;
    ev->scroll.direction = GDK_SCROLL_DOWN;
    gdk_event_set_device(ev, gdk_seat_get_pointer(seat));
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  };
  auto plain = static_cast<GdkModifierType>(0);
  // Plain scrolling until the page hears it: from then on it gets every one.
  ASSERT_TRUE(SpinUntil([&] {
    scroll(plain);
    SpinFor(50ms);
    return Eval("window.wheels.length > 0") == "true";
  }));
  std::string before = Eval("window.wheels.length");
  scroll(GDK_CONTROL_MASK);  // the zoom gesture: swallowed
  scroll(plain);             // a marker after it
  ASSERT_TRUE(SpinUntil([&] { return Eval("window.wheels.length") != before; }));
  SpinFor(200ms);
  EXPECT_EQ(Eval("window.wheels.indexOf(true)"), "-1") << Eval("window.wheels");
}

#ifdef SHELLWICK_XTEST

// The real pointer, moved and pressed through XTest as a user would.
class Pointer {
 public:
  explicit Pointer(GtkWidget* w) : display_(gdk_x11_display_get_xdisplay(gtk_widget_get_display(w))) {}
  void MoveTo(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XFlush(display_);
    SpinFor(30ms);
  }
  void Button(bool down) {
    XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
    XFlush(display_);
    SpinFor(30ms);
  }
  // Presses at one root point, moves to another in steps, releases.
  void Drag(int x0, int y0, int x1, int y1) {
    MoveTo(x0, y0);
    Button(true);
    SpinFor(150ms);  // the page's answer to the press arrives meanwhile
    for (int i = 1; i <= 10; i++) MoveTo(x0 + (x1 - x0) * i / 10, y0 + (y1 - y0) * i / 10);
    Button(false);
    SpinFor(150ms);
  }

 private:
  Display* display_;
};

struct Geometry {
  int x, y, width, height;
};

Geometry GeometryOf(GtkWidget* win) {
  Geometry g{};
  gdk_window_get_origin(gtk_widget_get_window(win), &g.x, &g.y);
  g.width = gtk_widget_get_allocated_width(win);
  g.height = gtk_widget_get_allocated_height(win);
  return g;
}

class FramelessWindowTest : public NativeShellTest {
 protected:
  void SetUp() override {
    NativeShellTest::SetUp();
    WindowOptions w = MainWindow();
    w.url = "/frame";
    w.frameless = true;
    w.zoom = 1.0;
    Start(w);
    win_ = ToplevelTitled("shell test main");
    ASSERT_NE(win_, nullptr);
    ASSERT_FALSE(gtk_window_get_decorated(GTK_WINDOW(win_)));
    // Mapped and placed before the pointer goes near it.
    ASSERT_TRUE(SpinUntil([&] { return GeometryOf(win_).width == 640; }));
  }
  GtkWidget* win_ = nullptr;
};

TEST_F(FramelessWindowTest, MovesWhenItsTitleBarIsDragged) {
  Geometry before = GeometryOf(win_);
  Pointer(win_).Drag(before.x + 300, before.y + 20, before.x + 420, before.y + 100);
  ASSERT_TRUE(SpinUntil([&] { return GeometryOf(win_).x != before.x; }, 3s));
  Geometry after = GeometryOf(win_);
  EXPECT_NEAR(after.x - before.x, 120, 4);
  EXPECT_NEAR(after.y - before.y, 80, 4);
  EXPECT_EQ(after.width, before.width);
  EXPECT_EQ(Eval("window.downs"), "1");  // the press still reached the page
}

TEST_F(FramelessWindowTest, ABodyPressDoesNotMoveIt) {
  Geometry before = GeometryOf(win_);
  Pointer(win_).Drag(before.x + 300, before.y + 200, before.x + 420, before.y + 260);
  SpinFor(300ms);
  Geometry after = GeometryOf(win_);
  EXPECT_EQ(after.x, before.x);
  EXPECT_EQ(after.y, before.y);
  EXPECT_EQ(Eval("window.downs"), "1");
}

TEST_F(FramelessWindowTest, ResizesFromItsEdgesAndCorners) {
  Geometry before = GeometryOf(win_);
  Pointer pointer(win_);
  // The bottom-right corner: both sizes grow, the position stays.
  pointer.Drag(before.x + before.width - 2, before.y + before.height - 2,
               before.x + before.width + 78, before.y + before.height + 48);
  ASSERT_TRUE(SpinUntil([&] { return GeometryOf(win_).width != before.width; }, 3s));
  Geometry corner = GeometryOf(win_);
  EXPECT_NEAR(corner.width - before.width, 80, 4);
  EXPECT_NEAR(corner.height - before.height, 50, 4);
  EXPECT_EQ(corner.x, before.x);
  // The left edge: the width grows to the left. Without a window manager the
  // window sits at the screen's corner, so it first moves where there is room.
  gtk_window_move(GTK_WINDOW(win_), 200, 150);
  ASSERT_TRUE(SpinUntil([&] { return GeometryOf(win_).x == 200; }, 3s));
  corner = GeometryOf(win_);
  pointer.Drag(corner.x + 2, corner.y + 200, corner.x - 38, corner.y + 200);
  ASSERT_TRUE(SpinUntil([&] { return GeometryOf(win_).x != corner.x; }, 3s));
  Geometry left = GeometryOf(win_);
  EXPECT_NEAR(corner.x - left.x, 40, 4);
  EXPECT_NEAR(left.width - corner.width, 40, 4);
  EXPECT_EQ(left.height, corner.height);
  // The band belongs to the window: the page saw none of these presses.
  EXPECT_EQ(Eval("window.downs"), "0");
}

TEST_F(FramelessWindowTest, ADoubleClickOnTheTitleBarReachesThePageWithoutMoving) {
  Geometry before = GeometryOf(win_);
  Pointer pointer(win_);
  pointer.MoveTo(before.x + 300, before.y + 20);
  for (int i = 0; i < 2; i++) {
    pointer.Button(true);
    pointer.Button(false);
  }
  ASSERT_TRUE(SpinUntil([&] { return Eval("window.doubles") == "1"; }, 3s)) << Eval("window.doubles");
  SpinFor(200ms);
  // With a window manager the message maximises the window; Xvfb has none to
  // ask, so only the path up to the request is seen here.
  EXPECT_EQ(GeometryOf(win_).x, before.x);
}

TEST_F(FramelessWindowTest, ClosesWhenThePageAsks) {
  Eval("window.webkit.messageHandlers.shellwickWindow.postMessage('close')");
  EXPECT_TRUE(SpinUntil([&] { return ToplevelTitled("shell test main") == nullptr; }, 5s));
}

#endif  // SHELLWICK_XTEST

// --without-display: what starting the shell without a display gives.
int RunWithoutDisplay() {
  bridge::Registry registry;
  AppOptions o;
  o.services = &registry;
  auto created = NewNativeApplication(std::move(o));
  if (created.ok()) return 10;
  std::printf("%s|%s\n", created.error().code().c_str(), created.error().message().c_str());
  return 0;
}

TEST(NativeShellStart, WithoutADisplayIsAnErrorRecord) {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
  g_subprocess_launcher_unsetenv(launcher, "DISPLAY");
  g_subprocess_launcher_unsetenv(launcher, "WAYLAND_DISPLAY");
  GError* err = nullptr;
  GSubprocess* proc =
      g_subprocess_launcher_spawn(launcher, &err, "/proc/self/exe", "--without-display", nullptr);
  g_object_unref(launcher);
  ASSERT_NE(proc, nullptr) << err->message;
  char* out = nullptr;
  ASSERT_TRUE(g_subprocess_communicate_utf8(proc, nullptr, nullptr, &out, nullptr, &err));
  EXPECT_TRUE(g_subprocess_get_if_exited(proc) && g_subprocess_get_exit_status(proc) == 0);
  EXPECT_EQ(std::string(out ? out : ""),
            "internal|Shellwick could not open a window: no display is available. Run it with "
            "--serve to use a browser instead.\n");
  g_free(out);
  g_object_unref(proc);
}

#ifdef SHELLWICK_DRAG_SOURCE

// Drags from a separate process, as a file manager or an editor would.
class DragSource {
 public:
  // kind: "files" or "text"; the drag runs from the source window to the
  // root-window point (toX, toY).
  DragSource(const std::string& kind, int toX, int toY) {
    std::string x = std::to_string(toX), y = std::to_string(toY);
    const char* argv[] = {SHELLWICK_DRAG_SOURCE, kind.c_str(), x.c_str(), y.c_str(), nullptr};
    GError* err = nullptr;
    proc_ = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_NONE, &err);
    if (!proc_) {
      ADD_FAILURE() << "could not start the drag source: " << err->message;
      g_clear_error(&err);
      return;
    }
    g_subprocess_wait_async(
        proc_, nullptr,
        [](GObject*, GAsyncResult*, gpointer done) { *static_cast<bool*>(done) = true; }, &exited_);
  }
  ~DragSource() {
    if (!proc_) return;
    if (!exited_) {
      g_subprocess_force_exit(proc_);
      SpinUntil([&] { return exited_; }, 5s);
    }
    g_object_unref(proc_);
  }
  // The exit is noticed while the main loop runs.
  bool Finished() const { return !proc_ || exited_; }
  bool Succeeded() const {
    return proc_ && exited_ && g_subprocess_get_if_exited(proc_) &&
           g_subprocess_get_exit_status(proc_) == 0;
  }

 private:
  GSubprocess* proc_ = nullptr;
  bool exited_ = false;
};

// The root-window point at widget coordinates (x, y) of a window.
std::pair<int, int> RootPoint(GtkWidget* win, int x, int y) {
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(win), &ox, &oy);
  return {ox + x, oy + y};
}

TEST_F(NativeShellTest, FileDropReportsLocalPathsAndTheElementUnderTheDrop) {
  Start();
  GtkWidget* win = ToplevelTitled("shell test main");
  ASSERT_NE(win, nullptr);
  // 230 window pixels at zoom 1.25 are 184 CSS pixels: inside the 200 px
  // wide left strip.
  auto [x, y] = RootPoint(win, 230, 150);
  DragSource source("files", x, y);
  ASSERT_TRUE(SpinUntil([&] { return !drops_.empty() && source.Finished(); }, 20s))
      << "drops: " << drops_.size();
  EXPECT_TRUE(source.Succeeded());
  ASSERT_EQ(drops_.size(), 1u);
  EXPECT_EQ(drops_[0].window, "main");
  // file: URIs become local paths (escapes decoded); other URIs are left out.
  EXPECT_EQ(drops_[0].paths, (std::vector<std::string>{"/tmp/drop test/a b.txt", "/etc/hostname"}));
  EXPECT_EQ(drops_[0].attrs, (std::map<std::string, std::string>{{"id", "left"},
                                                                 {"data-session-id", "s1"},
                                                                 {"data-drop-dir", "/srv/in"},
                                                                 {"title", "a \"quoted\" title"}}));
  // The page never saw the drop.
  EXPECT_EQ(Eval("window.pageDrop === undefined"), "true");
}

TEST_F(NativeShellTest, OtherDragsStillReachThePage) {
  Start();
  GtkWidget* win = ToplevelTitled("shell test main");
  ASSERT_NE(win, nullptr);
  auto [x, y] = RootPoint(win, 400, 150);
  DragSource source("text", x, y);
  ASSERT_TRUE(SpinUntil([&] { return source.Finished(); }, 20s));
  EXPECT_TRUE(source.Succeeded());
  ASSERT_TRUE(SpinUntil([&] { return Eval("window.pageDrop !== undefined") == "true"; }, 5s));
  EXPECT_EQ(Eval("window.pageDrop"), "\"dragged text\"");
  EXPECT_TRUE(drops_.empty());
}

TEST_F(NativeShellTest, FileDropsAreLeftToThePageWhenNotEnabled) {
  WindowOptions w = MainWindow();
  w.enableFileDrop = false;
  Start(w);
  GtkWidget* win = ToplevelTitled("shell test main");
  ASSERT_NE(win, nullptr);
  auto [x, y] = RootPoint(win, 230, 150);
  DragSource source("files", x, y);
  ASSERT_TRUE(SpinUntil([&] { return source.Finished(); }, 20s));
  SpinFor(300ms);
  EXPECT_TRUE(drops_.empty());
  // And the web view did not navigate to the dropped file.
  EXPECT_EQ(Eval("location.href"), "\"shellwick://app/\"");
}

#else

TEST_F(NativeShellTest, FileDrops) {
  GTEST_SKIP() << "built without XTest (libxtst-dev): no drag source for the drop tests";
}

#endif  // SHELLWICK_DRAG_SOURCE

}  // namespace
}  // namespace shell

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--without-display") == 0)
    return shell::RunWithoutDisplay();
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("DISPLAY") && !GTEST_FLAG_GET(list_tests)) {
    std::fprintf(stderr, "shell_native_test needs a display; run it under xvfb-run\n");
    return 1;
  }
  // The web views keep their storage and caches under fresh folders, not the
  // user's.
  std::string scratch = (std::filesystem::temp_directory_path() / "shell-test-XXXXXX").string();
  if (!g_mkdtemp(scratch.data())) return 1;
  for (const char* var : {"XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    std::string dir = scratch + "/" + var;
    std::filesystem::create_directories(dir);
    setenv(var, dir.c_str(), 1);
  }
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return rc;
}
