/*
 * Local files are handed to desktop applications through GIO, or to programs started directly with
 * posix_spawnp. OpenDefault launches the default application for the file's content type;
 * EditDefault does so for plain text and falls back to an editor in a terminal. Launch takes
 * either route, depending on whether it gets a desktop id or a path. Both routes keep the
 * variables this process set for itself out of the child. The code kNoApp is kept for the case
 * where nothing was found to open the file, and LocalOpener relies on that when it picks a
 * fallback.
 */
#include "openwith/open_with_gio.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/env.h"
#include "base/text.h"

namespace openwith {
namespace {

// Takes ownership of err and frees it, so callers must not use it afterwards. A null err gives
// just what.
apperr::Error gError(const std::string& what, GError* err) {
  std::string text = what;
  if (err) {
    text += ": ";
    text += err->message;
    g_error_free(err);
  }
  return apperr::Error::Plain(text);
}

// Starts argv[0] (looked up in PATH when it has no "/") with an argument
// list; a thread reaps it so no zombie stays behind.
apperr::Status spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return apperr::Error::Plain("nothing to start");
  std::vector<char*> args;
  // The pointers refer to the strings in argv and env, which must outlive the spawn call. The
  // const_cast is only for the C signature, as the child works on its own copy.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::vector<std::string> env = base::ChildEnvironment();
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  // The error number is the return value, not errno, which is why rc goes to strerror.
  const int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data());
  if (rc != 0) return apperr::Error::Plain("start " + argv[0] + ": " + std::strerror(rc));
  // The thread is detached and outlives this call, so pid is captured by value. The exit status is
  // dropped: success here means started, not finished well.
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait before the child ends, so EINTR means wait again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

// Launches a GIO application on one local file.
apperr::Status launchInfo(GAppInfo* info, const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  // A one-element list on the stack is enough, because the launch call only borrows it; file still
  // needs its own unref.
  GList files{file, nullptr, nullptr};
  GError* err = nullptr;
  // Without the settings this process made for its own libraries.
  GAppLaunchContext* launch = g_app_launch_context_new();
  for (const auto& name : base::OwnVariables()) g_app_launch_context_unsetenv(launch, name.c_str());
  const bool ok = g_app_info_launch(info, &files, launch, &err);
  g_object_unref(launch);
  g_object_unref(file);
  if (!ok) return gError(std::string("launch ") + g_app_info_get_id(info), err);
  return {};
}

// The content type of a local file as the MIME database sees it.
std::string contentType(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                      G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, nullptr);
  std::string type;
  if (info) {
    // The text belongs to info, so it is copied before info is released. A failed query leaves
    // type empty, which openWithDefaultFor reports as kNoApp.
    if (const char* t = g_file_info_get_content_type(info)) type = t;
    g_object_unref(info);
  }
  g_object_unref(file);
  return type;
}

apperr::Status openWithDefaultFor(const std::string& type, const std::string& path) {
  // FALSE also accepts applications that take only file paths and not URIs. The result is a new
  // reference, released after the launch.
  GAppInfo* app = type.empty() ? nullptr : g_app_info_get_default_for_type(type.c_str(), FALSE);
  if (!app)
    return apperr::Error::Plain("no application for content type " + base::text::Quote(type), kNoApp);
  auto st = launchInfo(app, path);
  g_object_unref(app);
  return st;
}

// The words of text split at ASCII white space or at sep.
std::vector<std::string> split(std::string_view text, std::string_view seps) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto start = text.find_first_not_of(seps, i);
    if (start == std::string_view::npos) break;
    // The last word has no separator after it, and min turns npos into the end of the text. Runs
    // of separators give no empty words: " vim  -p " yields "vim" from 1 to 4 and "-p" from 6 to
    // 8.
    const auto end = std::min(text.find_first_of(seps, start), text.size());
    out.emplace_back(text.substr(start, end - start));
    i = end;
  }
  return out;
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  for (const auto& dir : split(path, ":")) {
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

class GioLauncher final : public Launcher {
 public:
  apperr::Status OpenDefault(const std::string& path) override {
    return openWithDefaultFor(contentType(path), path);
  }

  apperr::Status EditDefault(const std::string& path) override {
    auto st = openWithDefaultFor("text/plain", path);
    // Only a missing application moves on to the terminal. One that failed to start is reported as
    // it is.
    if (st.ok() || !st.error().HasCode(kNoApp)) return st;
    std::string editor;
    for (const char* var : {"VISUAL", "EDITOR"}) {
      const char* v = std::getenv(var);
      // A blank VISUAL counts as unset, so EDITOR still gets its turn.
      if (v && !base::text::Trim(v).empty()) {
        editor = v;
        break;
      }
    }
    if (editor.empty()) return st;
    // Debian's alternatives name the desktop's terminal; xterm is the
    // fallback every X session has.
    for (const char* terminal : {"x-terminal-emulator", "xterm"}) {
      // The first terminal found is the only one tried; if it fails to start, that error is
      // returned.
      if (!onPath(terminal)) continue;
      return spawn(TerminalEditorCommand(terminal, editor, path));
    }
    return apperr::Error::Plain("no terminal emulator to run " + editor + " in", kNoApp);
  }

  apperr::Status Launch(const std::string& app, const std::string& path) override {
    // ".desktop" is eight characters long, so the size check demands a name in front of it.
    if (app.size() > 8 && app.ends_with(".desktop")) {
      GDesktopAppInfo* info = g_desktop_app_info_new(app.c_str());
      if (!info) return apperr::Error::Plain("no desktop entry " + base::text::Quote(app));
      auto st = launchInfo(G_APP_INFO(info), path);
      g_object_unref(info);
      return st;
    }
    // A saved executable must still be one: a full path to a regular file
    // this user may run.
    struct stat st {};
    // Requiring a leading "/" also keeps spawn from looking the name up in PATH. stat follows
    // links, so a link to an executable passes.
    if (app.empty() || app[0] != '/' || ::stat(app.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(app.c_str(), X_OK) != 0)
      return apperr::Error::Plain("not an executable: " + base::text::Quote(app));
    return spawn({app, path});
  }
};

}  // namespace

std::vector<std::string> TerminalEditorCommand(const std::string& terminal,
                                               const std::string& editor,
                                               const std::string& path) {
  // Splitting knows no quotes, so an editor whose own path contains a space comes apart into
  // several words.
  const auto words = split(editor, " \t\n\r\v\f");
  if (words.empty()) return {};
  std::vector<std::string> cmd{terminal, "-e"};
  cmd.insert(cmd.end(), words.begin(), words.end());
  // The path is added after the split and stays one argument: "vim -p" with "/t/a b" gives the
  // terminal, "-e", "vim", "-p", "/t/a b".
  cmd.push_back(path);
  return cmd;
}

std::unique_ptr<Launcher> NewGioLauncher() { return std::make_unique<GioLauncher>(); }

}  // namespace openwith
