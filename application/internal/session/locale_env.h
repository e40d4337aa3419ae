// The locale a remote shell is started with.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace session {

using EnvVar = std::pair<std::string, std::string>;

// The environment requests for a new shell, made from a process
// environment (a null-terminated array of "NAME=value"): LANG and every
// LC_* variable, as OpenSSH's default SendEnv passes them. The terminal
// view always speaks UTF-8, and a shell left in the POSIX locale reads
// UTF-8 input as meta keys, so when none of them names a UTF-8 locale the
// request is LANG=C.UTF-8 alone.
std::vector<EnvVar> ShellLocale(const char* const* env);

}  // namespace session
