/*
 * Records which environment variables this process set itself, so that a child's environment can
 * be built from environ without them.
 */
#include "base/env.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace base {

namespace {

std::mutex ownMu;
std::vector<std::string>& Own() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void SetOwnDefault(const char* name, const char* value) {
  // setenv with overwrite 0 also succeeds when the name exists, so without this test a user's
  // variable would be recorded and withheld from children.
  if (std::getenv(name)) return;
  if (::setenv(name, value, 0) != 0) return;
  std::lock_guard lk(ownMu);
  Own().emplace_back(name);
}

std::vector<std::string> OwnVariables() {
  std::lock_guard lk(ownMu);
  return Own();
}

std::vector<std::string> ChildEnvironment() {
  const std::vector<std::string> own = OwnVariables();
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    const std::size_t len = eq ? static_cast<std::size_t>(eq - *e) : std::strlen(*e);
    bool skip = false;
    // Comparing lengths first keeps a recorded "AB" from dropping "ABC=1".
    for (const auto& name : own) skip = skip || (name.size() == len && std::strncmp(name.c_str(), *e, len) == 0);
    if (!skip) out.emplace_back(*e);
  }
  return out;
}

}  // namespace base
