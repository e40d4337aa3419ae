/*
 * Each request to open or edit a file goes through a series of attempts. An explicit wish to
 * choose goes straight to the chooser; otherwise the saved application is tried, then the system
 * default, with the chooser as a fallback. OpenFile and EditFile share these steps through a Verb,
 * which carries the store and the wording for one call. Failures become messages for the user with
 * the underlying error as cause. A missing chooser has its own code, which the callers of
 * chooseApp check so that each can answer in its own way.
 */
#include "openwith/open_with_files.h"

#include "fs/path.h"
#include "shell/shell.h"

namespace openwith {

// What differs between opening and editing: the store and the messages.
struct LocalOpener::Verb {
  // A reference, so a choice made during the call lands in the opener's own store for opening or
  // for editing.
  OpenWithStore& store;
  const char* chooserTitle;  // followed by the quoted name
  const char* chooseFailed;  // "We couldn't choose an app for “"
  const char* loadFailed;
  const char* updateFailed;
};

namespace {

// Adds the quotation marks itself, so the texts put in front of it end in a plain space.
std::string shownName(const std::string& path) { return "“" + DisplayName(fs::Base(path)) + "”"; }

apperr::Error internal(std::string message, apperr::Error cause) {
  return apperr::Error::New(apperr::kInternal, std::move(message)).WithCause(std::move(cause));
}

std::string selectedAppMessage(const std::string& path, const std::string& app) {
  return "We couldn't open " + shownName(path) + " with " + DisplayName(fs::Base(app)) +
         ". Try another app.";
}

// The chooser's check box: the kind of file it remembers the app for.
std::string rememberLabel(const std::string& path) {
  // This is the key the store saves under, so the label names exactly the files affected: "a.log"
  // gives "Use it for all .log files?". The key goes through DisplayName because an extension can
  // hold direction marks too.
  const std::string key = OpenWithKey(fs::Base(path));
  return "Use it for all " + (key.empty() ? std::string("files with no extension")
                                          : DisplayName(key) + " files") +
         "?";
}

bool noChooser(const apperr::Status& st) {
  return !st.ok() && st.error().HasCode(shell::kNoAppChooser);
}

// The answer when a browser page asks to choose: it has no chooser to show.
apperr::Error chooserUnavailable(apperr::Error cause) {
  return apperr::Error::New(apperr::kInvalidArgument,
                            "Choosing an app works only in the Shellwick window, not in a "
                            "browser. Use Open instead, or set a default app in your system "
                            "settings.")
      .WithCause(std::move(cause));
}

}  // namespace

std::string LocalOpener::NoAppMessage(const std::string& path) {
  return "We couldn't open " + shownName(path) +
         ". No app is set up for this type of file. Set a default app for it in your system "
         "settings, then try again.";
}

apperr::Status LocalOpener::chooseApp(const std::string& path, const Verb& verb) {
  shell::Application* sh = shell_ ? shell_() : nullptr;
  // A missing shell gets the same code as a shell without a chooser, so callers handle both alike.
  if (!sh) return apperr::Error::Plain("no desktop shell yet", shell::kNoAppChooser);
  shell::AppChooserOptions o;
  o.title = std::string(verb.chooserTitle) + shownName(path);
  o.path = path;
  o.rememberLabel = rememberLabel(path);
  auto choice = sh->ChooseApp(o);
  if (!choice.ok()) {
    // Passed on without a message, since the right wording depends on how the caller got here.
    if (choice.error().HasCode(shell::kNoAppChooser)) return std::move(choice).error();
    return internal(std::string(verb.chooseFailed) + shownName(path) + ". Try again.",
                    std::move(choice).error());
  }
  // The order matters: app is only dereferenced once the choice is known not to be cancelled.
  if (choice->cancelled() || choice->app->empty()) return {};
  if (auto st = launcher_.Launch(*choice->app, path); !st.ok())
    return internal(selectedAppMessage(path, *choice->app), st.error());
  // Saving comes after a successful launch, so an application that does not start is never
  // remembered. If saving fails, an error is returned although the application is already running.
  if (choice->always) {
    if (auto st = verb.store.Set(fs::Base(path), *choice->app); !st.ok())
      return internal("We couldn't save the default app. Try again.", st.error());
  }
  return {};
}

apperr::Status LocalOpener::chooseAsked(const std::string& path, const Verb& verb) {
  auto st = chooseApp(path, verb);
  if (noChooser(st)) return chooserUnavailable(st.error());
  return st;
}

// The optional tells whether a saved application settled the request. Any status in it is final,
// errors included, and the callers return it without trying the default.
std::optional<apperr::Status> LocalOpener::launchSaved(const std::string& path, const Verb& verb) {
  auto saved = verb.store.AppFor(fs::Base(path));
  if (!saved.ok()) return internal(verb.loadFailed, std::move(saved).error());
  if (!saved->has_value()) return std::nullopt;
  const std::string app = **saved;
  auto launched = launcher_.Launch(app, path);
  if (launched.ok()) return launched;
  // Forgetting comes before choosing: the dead entry is gone even if the user closes the chooser,
  // and a new choice saved by chooseApp is not deleted again.
  if (auto st = verb.store.Delete(fs::Base(path)); !st.ok())
    return internal(verb.updateFailed, st.error());
  auto chosen = chooseApp(path, verb);
  // With no chooser to offer, the launch failure is the useful error, so it is reported instead of
  // the missing chooser.
  if (noChooser(chosen)) return internal(selectedAppMessage(path, app), launched.error());
  return chosen;
}

apperr::Status LocalOpener::OpenFile(const base::Context& ctx, const std::string& path,
                                     bool choose) {
  const Verb verb{openWith_, "Choose an app to open ", "We couldn't choose an app for ",
                  "We couldn't load saved apps. Try again.",
                  "We couldn't update saved apps. Try again."};
  if (choose) return chooseAsked(path, verb);
  if (auto saved = launchSaved(path, verb)) return *saved;

  // Reached only without a saved application, because only the system default might run the file
  // itself. Files opened through a saved or chosen application bring no question.
  if (RunsWhenOpened(fs::Base(path))) {
    // With no way to ask, the file is not started and the result is the same as for a refusal.
    if (!confirm_) return {};
    const std::string name = shownName(path);
    auto agreed = confirm_(ctx, "Run " + name + "?",
                           name + " is a program or script. Opening it runs it on your computer "
                                  "with your permissions. Open it only if you trust where it "
                                  "came from. To read it instead, use Open with… and choose a "
                                  "text editor.");
    if (!agreed.ok()) return std::move(agreed).error();
    if (!*agreed) return {};
  }

  auto opened = launcher_.OpenDefault(path);
  if (opened.ok()) return opened;
  // Only a missing application leads to the chooser; a default that was found but failed to start
  // goes straight to the error below.
  if (opened.error().HasCode(kNoApp)) {
    auto chosen = chooseApp(path, verb);
    if (!noChooser(chosen)) return chosen;
  }
  return internal(NoAppMessage(path), opened.error());
}

// The context is unnamed because no question is asked here. Unlike in OpenFile, every failure of
// the default editor leads to the chooser, not just kNoApp.
apperr::Status LocalOpener::EditFile(const base::Context&, const std::string& path, bool choose) {
  const Verb verb{editWith_, "Choose an editor for ", "We couldn't choose an editor for ",
                  "We couldn't load saved editors. Try again.",
                  "We couldn't update saved editors. Try again."};
  if (choose) return chooseAsked(path, verb);
  if (auto saved = launchSaved(path, verb)) return *saved;

  auto opened = launcher_.EditDefault(path);
  if (opened.ok()) return opened;
  auto chosen = chooseApp(path, verb);
  if (!noChooser(chosen)) return chosen;
  return internal("We couldn't find a text editor to open " + shownName(path) +
                      ". Use Edit with… to choose one, then try again.",
                  opened.error());
}

}  // namespace openwith
