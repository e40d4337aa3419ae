/*
 * Turns key-binding text into a KeyChord and back. ParseKeyText strips whitespace and lower-cases
 * the text, sets aside a trailing plus key, splits the rest at "+", sorts the parts into modifiers
 * and one key, then resolves aliases and checks the key against the known names. Text writes the
 * canonical form, which parses back to an equal chord. Nothing here keeps state between calls.
 */
#include "shell/keys.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace shell {

namespace {

constexpr std::string_view kNamedKeys[] = {"tab",      "enter",  "escape", "space", "backspace",
                                           "delete",   "insert", "home",   "end",   "pageup",
                                           "pagedown", "up",     "down",   "left",  "right"};

// "return" and friends are other spellings of the names above.
constexpr std::pair<std::string_view, std::string_view> kKeyAliases[] = {
    {"return", "enter"}, {"esc", "escape"},    {"del", "delete"}, {"ins", "insert"},
    {"pgup", "pageup"},  {"pgdn", "pagedown"}, {"plus", "+"},     {"minus", "-"}};

bool IsFunctionKey(std::string_view k) {
  // The length limit keeps n below 100, and refusing a leading zero rejects "f0" and "f01". A
  // plain "f" is too short here and is accepted later as a single character.
  if (k.size() < 2 || k.size() > 3 || k[0] != 'f' || k[1] == '0') return false;
  int n = 0;
  for (char c : k.substr(1)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 24;
}

std::vector<std::string_view> SplitPlus(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = s.find('+', start);
    // With no further "+", npos as the length takes the rest, so "ctrl+" gives "ctrl" and an empty
    // part, which the parser refuses.
    parts.push_back(s.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return parts;
}

}  // namespace

std::string KeyChord::Text() const {
  std::string out;
  if (ctrl) out += "ctrl+";
  if (shift) out += "shift+";
  if (alt) out += "alt+";
  if (key == "+")
    out += "plus";
  else if (key == "-")
    out += "minus";
  else
    out += key;
  return out;
}

apperr::Result<KeyChord> ParseKeyText(std::string_view text) {
  auto invalid = [&](const std::string& why) {
    return apperr::Error::New(apperr::kInvalidArgument, "This key combination is not valid.")
        .WithDetail("\"" + std::string(text) + "\": " + why);
  };

  std::string s;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c)))
      s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s.empty()) return invalid("no key");

  // A trailing "+" right after a separator (or alone) is the plus key.
  std::string_view rest = s;
  // Filling the key in advance makes "ctrl+c++" fail: "c" arrives as a second key.
  std::string keyFromPlus;
  if (s == "+") {
    keyFromPlus = "+";
    rest = {};
  } else if (s.size() >= 2 && s.compare(s.size() - 2, 2, "++") == 0) {
    keyFromPlus = "+";
    rest = std::string_view(s).substr(0, s.size() - 2);
  }

  KeyChord chord;
  std::string key = keyFromPlus;
  if (!rest.empty()) {
    // The parts are views into s, so the key is copied out of them.
    for (std::string_view part : SplitPlus(rest)) {
      if (part.empty()) return invalid("empty part");
      bool* modifier = nullptr;
      if (part == "ctrl" || part == "control" || part == "cmdorctrl")
        modifier = &chord.ctrl;
      else if (part == "shift")
        modifier = &chord.shift;
      else if (part == "alt")
        modifier = &chord.alt;
      if (modifier) {
        if (*modifier) return invalid("modifier \"" + std::string(part) + "\" given twice");
        *modifier = true;
        continue;
      }
      // An unknown modifier also ends up here: in "ctrl+hyper+c", "hyper" is taken as the key and
      // "c" is one too many.
      if (!key.empty()) return invalid("more than one key");
      key = std::string(part);
    }
  }
  if (key.empty()) return invalid("no key");

  // Aliases are resolved before the check, since "return" or "plus" would not pass it.
  for (const auto& [alias, name] : kKeyAliases)
    if (key == alias) key = std::string(name);
  bool known =
      IsFunctionKey(key) ||
      std::find(std::begin(kNamedKeys), std::end(kNamedKeys), key) != std::end(kNamedKeys) ||
      (key.size() == 1 && key[0] > ' ' && key[0] < 0x7f);
  if (!known) return invalid("unknown key \"" + key + "\"");
  chord.key = std::move(key);
  return chord;
}

}  // namespace shell
