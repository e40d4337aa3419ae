// Cleaning of key file paths typed or pasted by the user.
#pragma once

#include <string>
#include <string_view>

namespace profile {

// Trims white space, drops one pair of matching surrounding quotes (and trims
// again), and expands a leading "~" (alone, or followed by "/" or "\") to the
// user's home folder. Without a home folder the tilde is kept as typed.
std::string CleanKeyPath(std::string_view p);

}  // namespace profile
