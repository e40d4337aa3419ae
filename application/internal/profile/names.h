// Comparing and cleaning the texts of the profile store: names compared
// without regard to case, and the remote OS identifier learned from a host.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace profile {

// Lower-case form used for every case-insensitive comparison of names.
// Decodes UTF-8 and maps each code point through simple case folding for
// ASCII, Latin-1, Latin Extended-A/B (common letters), Latin Extended
// Additional, Greek, Cyrillic, Armenian, fullwidth Latin and a few symbols
// that fold to letters (Kelvin sign, Ångström sign, micro sign, long s).
// Other code points, and bytes that are not valid UTF-8, stay as they are.
std::string FoldCase(std::string_view s);
// Equal after FoldCase.
bool EqualFold(std::string_view a, std::string_view b);

// Order of folders and profiles: the folded forms first, then the exact
// bytes. Negative, zero or positive like strcmp.
int compareNames(std::string_view a, std::string_view b);

// The longest OS identifier kept, in bytes.
inline constexpr std::size_t kMaxOSLength = 32;

// The remote OS text as stored: lower-cased, with only a-z, 0-9, ".", "_"
// and "-" kept and at most kMaxOSLength of them. The text comes from a
// server, and is stored and synced to other devices.
std::string SanitizeOS(std::string_view text);

}  // namespace profile
