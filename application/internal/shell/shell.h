// The desktop shell: hosts the page in windows, delivers bound calls to the
// dispatcher and events to the pages. Two implementations share this
// interface: native GTK/WebKitGTK windows, and browser mode (the page served
// on a loopback port, the bridge over a WebSocket).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "base/log.h"
#include "bridge/events.h"
#include "bridge/http.h"
#include "bridge/registry.h"

namespace shell {

struct WindowOptions {
  std::string name;
  std::string title;
  int width = 1280, height = 800;
  int minWidth = 0, minHeight = 0;
  bool frameless = false;
  unsigned char bgRed = 255, bgGreen = 255, bgBlue = 255, bgAlpha = 255;
  std::string url = "/";  // path and fragment within the page's origin
  double zoom = 1.0;
  bool disableZoomControl = false;
  bool enableFileDrop = false;
};

// Called when files are dropped on a window: the window's name, the local
// paths, and the attributes of the page element under the drop point.
using FilesDroppedHandler = std::function<void(const std::string& window,
                                               const std::vector<std::string>& paths,
                                               const std::map<std::string, std::string>& attrs)>;

struct AppOptions {
  std::string name;
  std::string description;
  const bridge::Registry* services = nullptr;  // outlives the application
  bridge::Events* events = nullptr;            // pages are attached to it
  bridge::AssetHandler assets;                 // already wrapped by the middleware
  // Application key bindings, "ctrl+shift+c" → callback with the focused window.
  std::map<std::string, std::function<void(const std::string& window)>> keyBindings;
  std::function<void()> onShutdown;
  FilesDroppedHandler onFilesDropped;
  std::shared_ptr<base::Logger> log;
};

// A file dialog's answer: the chosen path, or no path when the user closed
// the dialog without choosing.
struct DialogChoice {
  std::optional<std::string> path;
  bool cancelled() const { return !path.has_value(); }
};

// A save-file dialog.
struct SaveDialogOptions {
  std::string title;
  std::string message;          // a line above the file name
  std::string defaultFilename;  // suggested name
  std::string defaultDirectory;  // empty: the toolkit's choice
  bool canCreateDirectories = false;
  bool showHiddenFiles = false;
};

// An open-file dialog.
struct OpenDialogOptions {
  std::string title;
  bool canChooseFiles = true;
  bool canChooseDirectories = false;
  bool showHiddenFiles = false;
  bool canCreateDirectories = false;
  bool resolvesAliases = false;  // follow symbolic links to their targets
  std::string defaultDirectory;
};

// The application chooser: the desktop's applications for one file, each
// starting it with the file.
struct AppChooserOptions {
  std::string title;
  std::string path;           // the local file; its content type orders the list
  std::string rememberLabel;  // when not empty, a check box with this label
};

// The chooser's answer: the chosen application's desktop entry id, or none
// when the user closed it without choosing; always = the check box was on.
struct AppChoice {
  std::optional<std::string> app;
  bool always = false;
  bool cancelled() const { return !app.has_value(); }
};

class Application {
 public:
  virtual ~Application() = default;
  // Opens a window (or, in browser mode, records the start route).
  virtual apperr::Status OpenWindow(const WindowOptions& options) = 0;
  // Runs the event loop until Quit or the last window closes; the shutdown
  // hook runs before it returns.
  virtual apperr::Status Run() = 0;
  // Thread-safe.
  virtual void Quit() = 0;
  // Puts text on the system clipboard. False where there is none.
  virtual bool SetClipboard(const std::string& text) = 0;
  // Native file dialogs, callable from any thread except the UI thread; they
  // block until the user answers. A closed dialog is a cancelled choice, not
  // an error. Shells without native dialogs (browser mode) fail.
  virtual apperr::Result<DialogChoice> SaveFileDialog(const SaveDialogOptions& options);
  virtual apperr::Result<DialogChoice> OpenFileDialog(const OpenDialogOptions& options);
  // The native application chooser, with the same thread rules; shells
  // without one fail with kNoAppChooser.
  virtual apperr::Result<AppChoice> ChooseApp(const AppChooserOptions& options);
};

// The code of ChooseApp's failure in shells that have no chooser.
inline const apperr::Code kNoAppChooser = "no_app_chooser";

// Sets the environment GTK and WebKit read when they start, for native
// windows on a machine without a GPU. Call it first in main, before any
// other thread runs (it uses setenv); variables the user set are kept.
void PrepareNativeEnvironment();

// Native windows. Fails when no display can be opened.
apperr::Result<std::unique_ptr<Application>> NewNativeApplication(AppOptions options);

struct ServeOptions {
  int port = 0;  // 0: the system chooses
  // Receives the page address (with its token) once listening; the entry
  // point prints it as the first line of standard output.
  std::function<void(const std::string& url)> onListening;
  // Time a page's bridge socket has to send the token.
  std::chrono::milliseconds tokenTimeout{10000};
};

// Browser mode on 127.0.0.1.
apperr::Result<std::unique_ptr<Application>> NewBrowserApplication(AppOptions options,
                                                                   ServeOptions serve);

}  // namespace shell
