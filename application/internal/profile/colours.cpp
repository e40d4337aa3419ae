/*
 * Holds the fixed colour palette and turns stored colour text into one of its identifiers, looking
 * first among the current ones and then in a table of older names.
 */
#include "profile/colours.h"

#include <utility>

#include "base/text.h"

namespace profile {

const std::vector<Colour>& Colours() {
  // Built once on first use and never changed, so the returned reference stays valid.
  static const std::vector<Colour> colours = {
      {"scarlet", "Scarlet", "#D9484F"}, {"coral", "Coral", "#DE6249"},
      {"gold", "Amber", "#C98A22"},      {"olive", "Olive", "#677A32"},
      {"green", "Green", "#3F9E57"},     {"sage", "Sage", "#3F937B"},
      {"teal", "Teal", "#128282"},       {"azure", "Blue", "#2F6FEB"},
      {"iris", "Iris", "#6266D9"},       {"violet", "Violet", "#8F5CD6"},
      {"orchid", "Orchid", "#B044D4"},   {"rose", "Rose", "#D4478C"},
  };
  return colours;
}

namespace {

// Names of colours offered by earlier versions, still found in stored and
// synced vaults.
constexpr std::pair<std::string_view, const char*> kOlderNames[] = {
    {"rust", "coral"},   {"clay", "gold"},      {"bronze", "gold"},  {"moss", "olive"},
    {"leaf", "green"},   {"forest", "green"},   {"jade", "sage"},    {"lagoon", "teal"},
    {"steel", "azure"},  {"cobalt", "iris"},    {"dusk", "violet"},  {"plum", "orchid"},
    {"lilac", "orchid"}, {"magenta", "orchid"}, {"berry", "orchid"}, {"wine", "rose"},
    {"mauve", "rose"},   {"raspberry", "rose"}, {"blush", "rose"},   {"crimson", "scarlet"},
};

}  // namespace

std::string NormalizeColour(std::string_view c) {
  std::string s = base::text::Lower(base::text::Trim(c));
  if (s.empty()) return s;
  // Only identifiers match, not labels: "Amber" ends up empty, while "gold" is kept.
  for (const auto& colour : Colours())
    if (s == colour.id) return s;
  // A single lookup, so each replacement must itself be a current identifier: " Crimson " becomes
  // "crimson", then "scarlet".
  for (const auto& [old, now] : kOlderNames)
    if (s == old) return now;
  return "";
}

}  // namespace profile
