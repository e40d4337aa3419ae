// Native window smoke test: opens the real main window with the real page and
// services, waits until the page has had a bound call answered (it then sets
// document.body.dataset.bridge = "ready"), and saves a screenshot.
//
//   native_smoke OUT.png
//
// Exits 0 when the page reported ready and a non-empty PNG was written;
// non-zero with a message otherwise, at the latest after 60 seconds. Needs a
// display (the test runs it under xvfb-run).
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/app.h"
#include "app/entry.h"
#include "assets/assets.h"
#include "shell/gtk_shell.h"
#include "secretstore/store.h"

namespace {

constexpr guint kPollMs = 250;
constexpr guint kTimeoutSeconds = 60;

struct Smoke {
  shell::Application* shell = nullptr;
  std::string png;
  int exitCode = 1;
  bool finished = false;
  bool snapshotting = false;
  bool pollInFlight = false;
  guint pollSource = 0, timeoutSource = 0;
  std::string lastState;  // what the page said last, for the timeout message

  void Finish(int code, const std::string& message) {
    if (finished) return;
    finished = true;
    exitCode = code;
    std::fprintf(code == 0 ? stdout : stderr, "native_smoke: %s\n", message.c_str());
    shell->Quit();
  }
};

void TakeSnapshot(Smoke* s) {
  s->snapshotting = true;
  shell::SnapshotWindowToPng(*s->shell, "main", s->png, [s](apperr::Status st) {
    if (!st.ok()) return s->Finish(1, "could not save the screenshot: " + st.error().Text());
    std::error_code ec;
    auto size = std::filesystem::file_size(s->png, ec);
    if (ec || size == 0) return s->Finish(1, "the screenshot " + s->png + " is missing or empty");
    s->Finish(0, "page ready; screenshot " + s->png + " (" + std::to_string(size) + " bytes)");
  });
}

gboolean Poll(gpointer data) {
  auto* s = static_cast<Smoke*>(data);
  if (s->finished) {
    s->pollSource = 0;
    return G_SOURCE_REMOVE;
  }
  if (s->snapshotting || s->pollInFlight) return G_SOURCE_CONTINUE;
  s->pollInFlight = true;
  shell::EvaluateInWindow(*s->shell, "main",
                          "document.body ? (document.body.dataset.bridge || '') : ''",
                          [s](apperr::Result<std::string> r) {
                            s->pollInFlight = false;
                            if (s->finished || s->snapshotting) return;
                            // Errors here mean the page is not there yet; keep polling.
                            s->lastState = r.ok() ? *r : r.error().Text();
                            if (r.ok() && *r == "\"ready\"") TakeSnapshot(s);
                          });
  return G_SOURCE_CONTINUE;
}

gboolean TimedOut(gpointer data) {
  auto* s = static_cast<Smoke*>(data);
  s->timeoutSource = 0;
  s->Finish(1, "timed out after " + std::to_string(kTimeoutSeconds) +
                   " s: the page never reported a working bridge (last answer: " +
                   (s->lastState.empty() ? "none" : s->lastState) + ")");
  return G_SOURCE_REMOVE;
}

// Fresh folders, so that the test neither reads nor changes the user's data
// and the web view's storage.
std::string MakeScratchHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "shellwick-smoke-XXXXXX").string();
  if (!g_mkdtemp(tmpl.data())) return "";
  for (const char* var :
       {"SHELLWICK_DATA_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    std::string dir = tmpl + "/" + var;
    std::filesystem::create_directories(dir);
    setenv(var, dir.c_str(), 1);
  }
  // The graphics driver's shader cache would go there too, written by page
  // processes that may outlive the folder.
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  return tmpl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: native_smoke OUT.png\n");
    return 2;
  }
  std::string scratch = MakeScratchHome();
  if (scratch.empty()) {
    std::fprintf(stderr, "native_smoke: could not create a temporary folder\n");
    return 1;
  }

  int code = 1;
  {
    // Declared before the shell so that callbacks the shell's teardown may
    // still deliver find it alive.
    Smoke smoke;
    auto log = base::DefaultLogger();
    auto built = app::App::New(0, log, std::make_shared<secretstore::MemoryStore>());
    if (!built.ok()) {
      std::fprintf(stderr, "native_smoke: could not build the application: %s\n",
                   built.error().Text().c_str());
      return 1;
    }
    app::App& a = **built;
    auto sh = shell::NewNativeApplication(app::MakeShellOptions(a, 0, assets::FileServer()));
    if (!sh.ok()) {
      std::fprintf(stderr, "native_smoke: %s\n", sh.error().Text().c_str());
      return 1;
    }
    a.Attach(sh->get());
    if (auto st = a.OpenMainWindow(app::MainWindowOptions("/")); !st.ok()) {
      std::fprintf(stderr, "native_smoke: could not open the main window: %s\n",
                   st.error().Text().c_str());
      return 1;
    }

    smoke.shell = sh->get();
    smoke.png = argv[1];
    std::error_code ignored;
    std::filesystem::remove(smoke.png, ignored);  // an old screenshot must not count
    smoke.pollSource = g_timeout_add(kPollMs, Poll, &smoke);
    smoke.timeoutSource = g_timeout_add_seconds(kTimeoutSeconds, TimedOut, &smoke);
    auto ran = (*sh)->Run();
    if (smoke.pollSource) g_source_remove(smoke.pollSource);
    if (smoke.timeoutSource) g_source_remove(smoke.timeoutSource);
    if (!ran.ok()) {
      std::fprintf(stderr, "native_smoke: event loop failed: %s\n", ran.error().Text().c_str());
    } else if (!smoke.finished) {
      std::fprintf(stderr, "native_smoke: the window closed before the page was ready\n");
    } else {
      code = smoke.exitCode;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return code;
}
