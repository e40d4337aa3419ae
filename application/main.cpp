// shellwick: the desktop SSH terminal and SFTP client.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/app.h"
#include "app/csp.h"
#include "app/entry.h"
#include "assets/assets.h"
#include "shell/shell.h"

namespace {

const char kUsage[] =
    "usage: shellwick [--serve [--port N]]\n"
    "\n"
    "  (no options)  open the Shellwick window\n"
    "  --serve       open no window; serve the page on 127.0.0.1 and print the\n"
    "                address to open in a browser as the first line of output\n"
    "  --port N      the port for --serve (default: one the system chooses)\n";

struct Args {
  bool serve = false;
  // 0 lets the system choose the port.
  int port = 0;
};

// Reads left to right, so the last of several --port values wins. Returns false at the first
// argument it cannot use, when out may already be partly filled. A --port without --serve is
// accepted, but main uses the port only when serving.
bool ParseArgs(int argc, char** argv, Args& out) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string value;
    if (a == "--serve") {
      out.serve = true;
      continue;
    }
    // A trailing --port with no value fails this test, matches neither other form and is refused.
    if (a == "--port" && i + 1 < argc) {
      value = argv[++i];
    } else if (a.rfind("--port=", 0) == 0) {
      value = a.substr(7);
    } else {
      return false;
    }
    char* end = nullptr;
    long port = std::strtol(value.c_str(), &end, 10);
    // strtol leaves end at the terminator for an empty string as well as for a full number, hence
    // the separate empty check. "80x" stops at the x and is refused; a number too large for long
    // comes back as its limit and fails the range.
    if (value.empty() || *end || port < 0 || port > 65535) return false;
    out.port = static_cast<int>(port);
  }
  return true;
}

// "http://127.0.0.1:8080" of "http://127.0.0.1:8080/?token=…".
std::string OriginOf(const std::string& url) {
  auto scheme = url.find("://");
  // Starts past "://" so that the scheme's own slashes do not match: in the example above the
  // search begins at 7 and stops at 21. With no slash, npos keeps the whole string.
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return url.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  // Help counts only as the sole argument; beside others it is a usage error.
  if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!ParseArgs(argc, argv, args)) {
    std::fputs(kUsage, stderr);
    // Status 2 means a bad command line or no display; later failures return 1.
    return 2;
  }
  if (!args.serve && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    std::fputs(
        "shellwick: no display found. Run `shellwick --serve` and open the printed address in "
        "a browser, or start it inside a desktop session.\n",
        stderr);
    return 2;
  }
  // Before App::New starts threads.
  if (!args.serve) shell::PrepareNativeEnvironment();

  int devServerPort = app::DevServerPort(std::getenv("FRONTEND_DEVSERVER_URL"));
  auto log = base::DefaultLogger();
  auto built = app::App::New(devServerPort, log);
  if (!built.ok()) {
    log->Error("fatal: could not start", {{"error", built.error().Text()}});
    return 1;
  }
  // built is declared before sh and so destroyed after it, which keeps a valid for the callback
  // below as long as the shell exists.
  app::App& a = **built;
  shell::AppOptions options = app::MakeShellOptions(a, devServerPort, assets::FileServer());

  apperr::Result<std::unique_ptr<shell::Application>> sh =
      args.serve ? shell::NewBrowserApplication(
                       options, shell::ServeOptions{args.port,
                                                    [&a](const std::string& url) {
                                                      // The served page may open terminal sockets.
                                                      a.Terms().AllowOrigin(OriginOf(url));
                                                      std::printf("%s\n", url.c_str());
                                                      // Output to a pipe is buffered, so without the flush
                                                      // a program waiting for the address might not see
                                                      // it.
                                                      std::fflush(stdout);
                                                    }})
                 : shell::NewNativeApplication(options);
  if (!sh.ok()) {
    log->Error("fatal: could not start the desktop shell", {{"error", sh.error().Text()}});
    std::fprintf(stderr, "shellwick: %s\n", sh.error().message().c_str());
    return 1;
  }
  // The shell's options are made from the App, so the App exists first and gets its shell only
  // here; sh keeps ownership.
  a.Attach(sh->get());
  auto opened = a.OpenMainWindow(app::MainWindowOptions(app::StartRoute(std::getenv("SHELLWICK_ROUTE"))));
  if (!opened.ok()) {
    log->Error("fatal: could not open the main window", {{"error", opened.error().Text()}});
    return 1;
  }
  auto ran = (*sh)->Run();
  if (!ran.ok()) {
    log->Error("fatal: event loop failed", {{"error", ran.error().Text()}});
    return 1;
  }
  return 0;
}
