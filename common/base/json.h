// JSON helpers over ordered JSON: records keep their keys in the order they
// are written, fields can be omitted when empty, times have fixed forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "apperr/error.h"

namespace base {

using Json = nlohmann::ordered_json;

// Compact text; invalid UTF-8 is replaced instead of throwing, so one bad
// file name never breaks a whole listing.
std::string Dump(const Json& j);

// How deeply arrays and objects may nest in JSON from outside. The JSON
// library copies values recursively, and an ordered object copies its
// members each time it grows while being parsed, so a value nested some
// 70,000 levels deep overflows the stack; no record of ours nests beyond a
// handful of levels.
inline constexpr int kMaxNesting = 256;

// Refuses text whose arrays and objects nest deeper than limit, without
// building anything (brackets inside strings do not count). It does not
// check the rest of the syntax: run it before any parse of outside input.
// Error: invalid_argument, "The data is nested too deeply."
apperr::Status CheckNesting(std::string_view text, int limit = kMaxNesting);

// Parses text; malformed input and input nested deeper than kMaxNesting are
// invalid_argument records.
apperr::Result<Json> Parse(std::string_view text);

// Writes key only when the value is not empty (empty string, zero, false,
// empty array or object).
template <typename T>
void SetIfNotEmpty(Json& j, const char* key, const T& value) {
  Json v = value;
  bool empty = v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
               (v.is_boolean() && !v.get<bool>()) ||
               (v.is_number_integer() && v.get<int64_t>() == 0) ||
               (v.is_number_unsigned() && v.get<uint64_t>() == 0) ||
               (v.is_number_float() && v.get<double>() == 0.0) ||
               ((v.is_array() || v.is_object()) && v.empty());
  if (!empty) j[key] = std::move(v);
}

// The value as the integer type T when it is a whole JSON number that T
// holds exactly; nothing for fractions, floats (1e9 and 1.5 alike: a JSON
// writer never puts a whole number in that form), true and false, numbers
// out of T's range and every other type. The JSON library's own get<int>
// would take all of these and convert them silently (4294967297 becomes 1).
// Works for both JSON types.
template <typename T, typename J>
std::optional<T> WholeNumberAs(const J& v) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (v.is_number_unsigned()) {
    auto n = v.template get<uint64_t>();
    if (std::in_range<T>(n)) return static_cast<T>(n);
  } else if (v.is_number_integer()) {
    auto n = v.template get<int64_t>();
    if (std::in_range<T>(n)) return static_cast<T>(n);
  }
  return std::nullopt;
}

// WholeNumberAs for the 64-bit integers of stored records.
template <typename J>
std::optional<int64_t> WholeNumber(const J& v) {
  return WholeNumberAs<int64_t>(v);
}

using SystemTime = std::chrono::system_clock::time_point;

// Milliseconds since the Unix epoch, the form of every stored time.
int64_t UnixMillis(SystemTime t);
int64_t NowMillis();
SystemTime FromUnixMillis(int64_t ms);

// RFC 3339 in UTC ("2026-12-15T02:04:03Z", with ".123" when the time has
// milliseconds), the form of times on the sync wire.
std::string FormatRFC3339(SystemTime t);
// RFC 3339 in UTC that always carries milliseconds ("…T02:04:03.000Z").
std::string FormatRFC3339Millis(SystemTime t);
// Accepts fractional seconds and "Z" or "+hh:mm" offsets.
apperr::Result<SystemTime> ParseRFC3339(std::string_view text);

}  // namespace base
