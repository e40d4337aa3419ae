// JSON helpers over ordered JSON: records keep their keys in the order they
// are written, fields can be omitted when empty, times have fixed forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apperr/error.h"

namespace base {

using Json = nlohmann::ordered_json;

// Compact text; invalid UTF-8 is replaced instead of throwing, so one bad
// file name never breaks a whole listing.
std::string Dump(const Json& j);
// Parses text; malformed input is an invalid_argument record.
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

// The value as a signed 64-bit integer when it is a whole JSON number that
// fits; nothing for fractions, floats (converting a large one would be
// undefined) and every other type. Works for both JSON types.
template <typename J>
std::optional<int64_t> WholeNumber(const J& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.template get<int64_t>();
  if (v.is_number_unsigned() && v.template get<uint64_t>() <= uint64_t(INT64_MAX))
    return static_cast<int64_t>(v.template get<uint64_t>());
  return std::nullopt;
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
