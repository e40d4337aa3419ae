// Handing local files to the desktop's applications. The Launcher is the
// seam: the real one asks GIO (the freedesktop MIME database and desktop
// entries, the same answers the file manager gives), tests put their own in.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apperr/error.h"

namespace openwith {

// The code of a Launcher error that means "nothing on this computer opens
// this kind of file" (as opposed to an application that failed to start).
inline const apperr::Code kNoApp = "no_app";

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Opens path with the default application for its content type. A type
  // with no application fails with kNoApp.
  virtual apperr::Status OpenDefault(const std::string& path) = 0;
  // Opens path in the default text editor: the default application for
  // text/plain, else $VISUAL or $EDITOR in a terminal emulator. kNoApp when
  // there is none of these.
  virtual apperr::Status EditDefault(const std::string& path) = 0;
  // Starts app with path as its only argument: app is a desktop entry id
  // ("org.gnome.TextEditor.desktop") or an executable's full path, started
  // directly with an argument list (never through a shell). Only a failure
  // to start is an error; the process is reaped in the background.
  virtual apperr::Status Launch(const std::string& app, const std::string& path) = 0;
};

// The GIO launcher. Safe to call from any thread.
std::unique_ptr<Launcher> NewGioLauncher();

// The command that runs an editor given as $VISUAL/$EDITOR text ("vim",
// "emacs -nw") on path inside a terminal emulator: the text is split at
// white space, never given to a shell. Empty when editor is blank.
std::vector<std::string> TerminalEditorCommand(const std::string& terminal,
                                               const std::string& editor,
                                               const std::string& path);

}  // namespace openwith
