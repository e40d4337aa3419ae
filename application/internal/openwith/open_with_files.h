// Opening and editing a file of this computer in a local application: the
// remembered application for its kind, else the desktop's default (after a
// question when the file would run as a program), else the application
// chooser of the native shell. Downloaded copies of remote files are opened
// the same way.
//
// Thread rules: no lock of its own. Calls block while a question or the
// chooser is open, so they run on bound-call workers or background tasks.
#pragma once

#include <functional>
#include <string>

#include "apperr/error.h"
#include "openwith/open_with.h"
#include "openwith/open_with_gio.h"
#include "base/context.h"

namespace shell {
class Application;
}

namespace openwith {

// Asks the user whether to run a program: the question's title and message;
// true only when the user agreed.
using ConfirmRunFn = std::function<apperr::Result<bool>(
    const base::Context& ctx, const std::string& title, const std::string& message)>;

class LocalOpener {
 public:
  // shell may return null (no windows yet, or tests): then nothing is asked
  // through it.
  LocalOpener(Launcher& launcher, OpenWithStore& openWith, OpenWithStore& editWith,
              std::function<shell::Application*()> shell, ConfirmRunFn confirm)
      : launcher_(launcher), openWith_(openWith), editWith_(editWith), shell_(std::move(shell)),
        confirm_(std::move(confirm)) {}

  // Opens path with its remembered or default application; choose lets the
  // user pick one instead. A program or script is run only after the user
  // agreed; a refusal is not an error.
  apperr::Status OpenFile(const base::Context& ctx, const std::string& path, bool choose);
  // Opens path in its remembered editor, else the default text editor;
  // choose lets the user pick one.
  apperr::Status EditFile(const base::Context& ctx, const std::string& path, bool choose);

  // The message of a failure to open when no application handles the type.
  static std::string NoAppMessage(const std::string& path);

 private:
  struct Verb;
  // Shows the chooser, starts the chosen application and remembers it when
  // asked to. A closed chooser is not an error. A shell without a chooser
  // fails with shell::kNoAppChooser in the record's cause.
  apperr::Status chooseApp(const std::string& path, const Verb& verb);
  // The user asked to choose ("Open with…"): the chooser, or in a shell
  // without one the message that says so.
  apperr::Status chooseAsked(const std::string& path, const Verb& verb);
  // The remembered application, started; nullopt when none is saved. A
  // saved application that no longer starts is forgotten and the user
  // chooses again.
  std::optional<apperr::Status> launchSaved(const std::string& path, const Verb& verb);

  Launcher& launcher_;
  OpenWithStore& openWith_;
  OpenWithStore& editWith_;
  std::function<shell::Application*()> shell_;
  ConfirmRunFn confirm_;
};

}  // namespace openwith
