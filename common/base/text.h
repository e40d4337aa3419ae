// Small text helpers for names and comments typed by the user.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base::text {

// Length in bytes of the white space character (ASCII or Unicode, in UTF-8)
// that starts at s[i], or 0 when there is none.
std::size_t SpaceAt(std::string_view s, std::size_t i);
// The ASCII white space bytes: space, tab, line feed, vertical tab, form
// feed and carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// s without white space at either end. By default white space is every
// character SpaceAt knows, ASCII and Unicode: the rule for names and text
// typed by the user. With only, it is exactly the bytes listed there (ASCII
// only): the rule for paths, file lines and protocol text, where a no-break
// space or other Unicode space is part of the data.
std::string_view Trim(std::string_view s, std::optional<std::string_view> only = std::nullopt);
// Runs of white space become one space; the ends are trimmed.
std::string CollapseSpaces(std::string_view s);
// Unicode code points; a byte that is not part of valid UTF-8 counts as one.
std::size_t CountChars(std::string_view s);
// Whether s holds a control character (U+0000–U+001F, U+007F or
// U+0080–U+009F) other than the ASCII characters listed in allowed.
bool HasControl(std::string_view s, std::string_view allowed = {});
// ASCII letters in lower or upper case; other bytes unchanged.
std::string Lower(std::string_view s);
std::string Upper(std::string_view s);
// The text in double quotes with quotes, backslashes and control characters
// escaped, for naming a value inside a message.
std::string Quote(std::string_view s);

}  // namespace base::text
