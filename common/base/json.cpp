/*
 * Wraps the JSON library so that bad input comes back as an error value, and converts times to and
 * from Unix milliseconds and RFC 3339 text. Parse runs CheckNesting over the raw text before the
 * library sees it. Both formatters go through UnixMillis and so drop anything finer than a
 * millisecond, while ParseRFC3339 reads fractions down to nanoseconds.
 */
#include "base/json.h"

#include <cstdio>
#include <ctime>

namespace base {

std::string Dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Keeps one count for both bracket kinds, so "[}" passes here and is left for the parser to
// refuse. With limit 2, "[[[" fails at byte 2.
apperr::Status CheckNesting(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;  // the escaped character never ends the string
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit)
        return apperr::Error::New(apperr::kInvalidArgument, "The data is nested too deeply.")
            .WithDetail("arrays and objects nest deeper than " + std::to_string(limit) +
                        " levels at byte " + std::to_string(i));
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

apperr::Result<Json> Parse(std::string_view text) {
  if (auto st = CheckNesting(text); !st) return st.error();
  // With exceptions off, malformed text yields a discarded value instead of a throw, hence the
  // test below.
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded())
    return apperr::Error::New(apperr::kInvalidArgument, "The data is not valid JSON.");
  return j;
}

int64_t UnixMillis(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t NowMillis() { return UnixMillis(std::chrono::system_clock::now()); }

SystemTime FromUnixMillis(int64_t ms) { return SystemTime(std::chrono::milliseconds(ms)); }

std::string FormatRFC3339Millis(SystemTime t) {
  std::string s = FormatRFC3339(t);
  // With a four-digit year, 20 characters means no fraction was written, and index 19 is the final
  // "Z".
  if (s.size() == 20) s.insert(19, ".000");
  return s;
}

std::string FormatRFC3339(SystemTime t) {
  int64_t ms = UnixMillis(t);
  int64_t secs = ms / 1000, frac = ms % 1000;
  // Division truncates toward zero, so times before 1970 can leave a negative remainder: -1 ms
  // gives secs 0 and frac -1, corrected to -1 and 999, which prints as 1969-12-31T23:59:59.999Z.
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[40];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    char f[8];
    std::snprintf(f, sizeof f, ".%03d", static_cast<int>(frac));
    out += f;
  }
  return out + "Z";
}

namespace {
// Reads exactly n decimal digits, refusing signs and spaces. It checks the end of s itself, so
// callers may probe any position.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}
}  // namespace

apperr::Result<SystemTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return apperr::Error::New(apperr::kInvalidArgument, "The time is not in RFC 3339 form.")
        .WithDetail(std::string(s.substr(0, 64)));
  };
  int Y, M, D, h, m, sec;
  // The size test must precede the fixed indexes below; 20 is the shortest form, 19 characters of
  // date and time plus "Z".
  if (!Digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, M) ||
      s[7] != '-' || !Digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, m) || s[16] != ':' ||
      !Digits(s, 17, 2, sec))
    return bad();
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit is worth 100000000 ns, so ".25" adds 200000000 and 50000000. After nine
    // digits scale is 0 and further digits add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offsetMin = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offsetMin = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  struct tm tm {};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC whatever the local zone, and carries a second of 60 into the
  // next minute.
  time_t secs = timegm(&tm);
  // Subtracting the offset gives UTC: 10:00+02:00 becomes 08:00Z.
  SystemTime t = SystemTime(std::chrono::seconds(secs)) -
                 std::chrono::minutes(offsetMin) +
                 std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(nanos));
  return t;
}

}  // namespace base
