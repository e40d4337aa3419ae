/*
 * Scans UTF-8 text without a locale: trims and collapses white space, finds control characters,
 * counts characters, changes ASCII case and quotes. SpaceAt and Utf8SequenceAt return a length in
 * bytes, with 0 for no match; Trim, CollapseSpaces, CountChars and Quote advance by it, and by one
 * byte where nothing matched. Malformed bytes are thus handled singly rather than refused.
 */
#include "base/text.h"

#include <cstdint>
#include <cstdio>

namespace base::text {

// Needs i < s.size(), as the first byte is read unchecked. Returns how many bytes the white space
// character at i takes, or 0.
std::size_t SpaceAt(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = at(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  std::size_t left = s.size() - i;
  if (c == 0xC2 && left >= 2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // NEL, NBSP
  if (left < 3) return 0;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 &&
      (at(2) <= 0x8A || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF) && at(2) >= 0x80)
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view Trim(std::string_view s, std::optional<std::string_view> only) {
  if (only) {
    // Matches single bytes, so only should hold ASCII characters.
    std::size_t start = s.find_first_not_of(*only);
    if (start == std::string_view::npos) return {};
    return s.substr(start, s.find_last_not_of(*only) - start + 1);
  }
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t n = SpaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  // Walk forward to find where the trailing white space begins.
  std::size_t end = start, i = start;
  while (i < s.size()) {
    std::size_t n = SpaceAt(s, i);
    if (n == 0) {
      ++i;
      // end moves past each byte that isn't white space, so only a trailing run is left behind it:
      // "a b " gives 3. Scanning backward would be ambiguous, since 0xA0 ends both NBSP (C2 A0)
      // and "à" (C3 A0).
      end = i;
    } else {
      i += n;
    }
  }
  return s.substr(start, end - start);
}

bool HasControl(std::string_view s, std::string_view allowed) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // allowed can let through only these one-byte controls; the two-byte ones below are refused
    // regardless.
    if ((c < 0x20 || c == 0x7F) && allowed.find(static_cast<char>(c)) == std::string_view::npos)
      return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string CollapseSpaces(std::string_view s) {
  std::string out;
  bool pendingSpace = false;
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t n = SpaceAt(s, i)) {
      // A leading run leaves this false, and a trailing run is never written because the space
      // waits for the next other byte: "  a \t b " becomes "a b".
      pendingSpace = !out.empty();
      i += n;
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    out.push_back(s[i++]);
  }
  return out;
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t Utf8SequenceAt(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only begin overlong forms, so they fall through to 0, as do stray continuation
  // bytes.
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;        // no overlong forms
    else if (c == 0xED) hi = 0x9F;   // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    else if (c == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must come before b(1) is read; a sequence cut off by the end of s counts as invalid.
  if (s.size() - i < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  return len;
}
}  // namespace

std::size_t CountChars(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    std::size_t n = Utf8SequenceAt(s, i);
    // An invalid byte counts as one character, so the loop moves on whatever the input.
    i += n ? n : 1;
  }
  return count;
}

// Changes A to Z only; bytes of multi-byte characters are all 0x80 or above and stay intact.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = Utf8SequenceAt(s, i);
    if (n > 1) {
      out.append(s, i, n);
      i += n;
      continue;
    }
    ++i;
    // Each continue here resumes the for loop, and i has already moved on.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // n is 0 for an invalid byte, which is written in hex like a control character: 0xFF becomes
    // \xff.
    if (n == 1 && c >= 0x20 && c != 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace base::text
