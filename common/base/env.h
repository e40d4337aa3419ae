// Environment variables the program sets for its own libraries (GTK and
// WebKit read theirs at start-up), kept out of the programs it starts: a
// setting chosen for this process must not change how a user's editor or
// file manager runs.
#pragma once

#include <string>
#include <vector>

namespace base {

// Sets name to value unless it is already set (a user's own value wins), and
// remembers that this process set it. Call before other threads run.
void SetOwnDefault(const char* name, const char* value);

// The names SetOwnDefault set.
std::vector<std::string> OwnVariables();

// This process's environment ("NAME=value" entries) without the variables
// SetOwnDefault set: the environment for a program this process starts.
std::vector<std::string> ChildEnvironment();

}  // namespace base
