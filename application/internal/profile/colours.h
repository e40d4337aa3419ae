// The vault colours the user can choose from, and the older names that map
// to them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace profile {

struct Colour {
  const char* id;     // what is stored, e.g. "scarlet"
  const char* label;  // what the user interface shows, e.g. "Scarlet"
  const char* hex;    // e.g. "#D9484F"
};

// The twelve colours in the order they are offered.
const std::vector<Colour>& Colours();

// Lower-cases and trims c; empty stays empty; a current identifier returns
// itself, an older name its replacement, anything else an empty text.
std::string NormalizeColour(std::string_view c);

}  // namespace profile
