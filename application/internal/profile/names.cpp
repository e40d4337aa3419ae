#include "profile/names.h"

#include <cstdint>

namespace profile {

namespace {

// Decodes the valid UTF-8 sequence at s[i] into cp and returns its length,
// or 0 when the byte there does not start one.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0)
      lo = 0xA0;  // overlong
    else if (c == 0xED)
      hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0)
      lo = 0x90;
    else if (c == 0xF4)
      hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() - i < len || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  return len;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// Upper case at even code points, lower case at the next odd one.
char32_t evenPair(char32_t c) { return (c % 2 == 0) ? c + 1 : c; }
// Upper case at odd code points, lower case at the next even one.
char32_t oddPair(char32_t c) { return (c % 2 == 1) ? c + 1 : c; }

// Simple case folding of the scripts users name hosts in; everything else
// is returned unchanged.
char32_t fold(char32_t c) {
  if (c < 0x80) return in(c, 'A', 'Z') ? c + 32 : c;
  if (c < 0x100) {
    if (c == 0xB5) return 0x3BC;  // micro sign → Greek mu
    if (in(c, 0xC0, 0xDE) && c != 0xD7) return c + 32;
    return c;
  }
  if (c < 0x180) {  // Latin Extended-A
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    if (c == 0x17F) return 's';
    if (in(c, 0x139, 0x148) || in(c, 0x179, 0x17E)) return oddPair(c);
    if (in(c, 0x100, 0x137) || in(c, 0x14A, 0x177)) return evenPair(c);
    return c;
  }
  if (c < 0x250) {  // Latin Extended-B, the regular runs
    if (c == 0x1C4 || c == 0x1C5) return 0x1C6;
    if (c == 0x1C7 || c == 0x1C8) return 0x1C9;
    if (c == 0x1CA || c == 0x1CB) return 0x1CC;
    if (c == 0x1F1 || c == 0x1F2) return 0x1F3;
    if (in(c, 0x1CD, 0x1DC)) return oddPair(c);
    if (in(c, 0x1DE, 0x1EF) || in(c, 0x1F8, 0x21F) || in(c, 0x222, 0x233) || in(c, 0x246, 0x24F))
      return evenPair(c);
    return c;
  }
  if (in(c, 0x370, 0x3FF)) {  // Greek
    if (c == 0x386) return 0x3AC;
    if (in(c, 0x388, 0x38A)) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (in(c, 0x38E, 0x38F)) return c + 63;
    if (in(c, 0x391, 0x3A1) || in(c, 0x3A3, 0x3AB)) return c + 32;
    if (c == 0x3C2) return 0x3C3;  // final sigma
    if (in(c, 0x3D8, 0x3EF)) return evenPair(c);
    return c;
  }
  if (in(c, 0x400, 0x52F)) {  // Cyrillic
    if (in(c, 0x400, 0x40F)) return c + 80;
    if (in(c, 0x410, 0x42F)) return c + 32;
    if (c == 0x4C0) return 0x4CF;
    if (in(c, 0x4C1, 0x4CE)) return oddPair(c);
    if (in(c, 0x460, 0x481) || in(c, 0x48A, 0x4BF) || in(c, 0x4D0, 0x52F)) return evenPair(c);
    return c;
  }
  if (in(c, 0x531, 0x556)) return c + 48;  // Armenian
  if (in(c, 0x1E00, 0x1EFF)) {             // Latin Extended Additional
    if (c == 0x1E9E) return 0xDF;          // capital sharp s
    if (in(c, 0x1E00, 0x1E95) || in(c, 0x1EA0, 0x1EFF)) return evenPair(c);
    return c;
  }
  if (c == 0x2126) return 0x3C9;             // Ohm sign
  if (c == 0x212A) return 'k';               // Kelvin sign
  if (c == 0x212B) return 0xE5;              // Ångström sign
  if (in(c, 0x2160, 0x216F)) return c + 16;  // Roman numerals
  if (in(c, 0x24B6, 0x24CF)) return c + 26;  // circled letters
  if (in(c, 0xFF21, 0xFF3A)) return c + 32;  // fullwidth Latin
  return c;
}

}  // namespace

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {  // the common case, without decoding
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = decode(s, i, cp);
    if (n == 0) {
      out.push_back(s[i++]);
      continue;
    }
    encode(fold(cp), out);
    i += n;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return FoldCase(a) == FoldCase(b); }

int compareNames(std::string_view a, std::string_view b) {
  int c = FoldCase(a).compare(FoldCase(b));
  if (c != 0) return c;
  return a.compare(b);
}

std::string SanitizeOS(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (out.size() == kMaxOSLength) break;
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    bool keep =
        (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' || ch == '-';
    if (keep) out.push_back(ch);
  }
  return out;
}

}  // namespace profile
