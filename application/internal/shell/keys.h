// Key-binding text: "ctrl+shift+c" and the like, parsed into a chord. Pure
// string handling without GTK, built in every configuration so bindings can
// be checked (and tested) without a display.
#pragma once

#include <string>
#include <string_view>

#include "apperr/error.h"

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

}  // namespace shell
