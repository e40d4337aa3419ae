#include "profile/keypath.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/text.h"

namespace profile {

namespace {

// HOME when it is an absolute path, else the password database's entry.
std::string homeFolder() {
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
    return pw->pw_dir;
  return "";
}

}  // namespace

std::string CleanKeyPath(std::string_view p) {
  // Only ASCII white space is trimmed: a no-break space can be part of a
  // file name.
  std::string_view s = base::text::Trim(p, base::text::kAsciiSpace);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
    s = base::text::Trim(s.substr(1, s.size() - 2), base::text::kAsciiSpace);

  bool tilde = s == "~" || (s.size() >= 2 && s[0] == '~' && (s[1] == '/' || s[1] == '\\'));
  if (!tilde) return std::string(s);
  std::string home = homeFolder();
  if (home.empty()) return std::string(s);
  if (s.size() == 1) return home;
  // Joined and tidied like any path of this system: "~/a//b" gives home/a/b.
  std::string joined = home + "/" + std::string(s.substr(2));
  std::string out = std::filesystem::path(joined).lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace profile
