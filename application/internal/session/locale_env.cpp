/*
 * Filters an environment block in one pass, noting on the way whether a kept value names UTF-8,
 * which decides between the sorted list and the fixed fallback.
 */
#include "session/locale_env.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace session {
namespace {

// Folds case and drops hyphens first, so "en_US.UTF-8" and "de_DE.utf8" both match.
bool NamesUtf8(const std::string& value) {
  std::string folded;
  for (char c : value)
    if (c != '-') folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return folded.find("utf8") != std::string::npos;
}

}  // namespace

std::vector<EnvVar> ShellLocale(const char* const* env) {
  std::vector<EnvVar> vars;
  bool utf8 = false;
  for (; env && *env; ++env) {
    const char* eq = std::strchr(*env, '=');
    if (!eq) continue;
    std::string name(*env, eq);
    if (name != "LANG" && name.rfind("LC_", 0) != 0) continue;
    std::string value(eq + 1);
    if (value.empty()) continue;
    utf8 = utf8 || NamesUtf8(value);
    vars.emplace_back(std::move(name), std::move(value));
  }
  if (!utf8) return {{"LANG", "C.UTF-8"}};
  std::sort(vars.begin(), vars.end());
  return vars;
}

}  // namespace session
