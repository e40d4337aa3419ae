// Native-only parts of the GTK shell that other code may use: the parser for
// key-binding text, and two hooks that let a program look at the pages of its
// own native windows (the native smoke test uses them). This header pulls in
// no GTK headers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "apperr/error.h"
#include "shell/shell.h"

namespace shell {

// One key with its modifiers, as written in key-binding text.
struct KeyChord {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  // Lower case: one printable ASCII character ("c", "1", ",", "+", "-") or a
  // key name: "f1".."f24", "tab", "enter", "escape", "space", "backspace",
  // "delete", "insert", "home", "end", "pageup", "pagedown", "up", "down",
  // "left", "right".
  std::string key;

  // Canonical text: modifiers in the order ctrl, shift, alt, then the key;
  // "+" and "-" are written "plus" and "minus".
  std::string Text() const;
  bool operator==(const KeyChord&) const = default;
};

// Parses text such as "ctrl+shift+c" or "Alt+F4": parts joined by "+", case
// and spaces ignored; modifiers "ctrl" (also "control", "cmdorctrl"),
// "shift", "alt" in any order, each at most once; exactly one key. The plus
// key is "plus" or a trailing "+" ("ctrl++"); the minus key is "-" or
// "minus". Anything else is an invalid_argument record naming the text.
apperr::Result<KeyChord> ParseKeyText(std::string_view text);

// Runs script in the page of the named native window (in the page's own
// script world) and passes the JSON text of its value to done: "null" for
// undefined and for values JSON cannot hold. A missing window, a shell that
// is not native, or a script that throws gives an error instead. Callable
// from any thread; done runs on the GTK main thread (right away, on the
// calling thread, when the shell is not native).
void EvaluateInWindow(Application& app, const std::string& window, const std::string& script,
                      std::function<void(apperr::Result<std::string>)> done);

// Saves what the named native window's page shows (its visible part) as a
// PNG file at path. Threads and errors as for EvaluateInWindow.
void SnapshotWindowToPng(Application& app, const std::string& window, const std::string& path,
                         std::function<void(apperr::Status)> done);

}  // namespace shell
