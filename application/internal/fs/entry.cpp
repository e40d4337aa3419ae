/*
 * Converts the attributes of a directory entry into the form the page receives. ModeFromPosix
 * turns a POSIX st_mode into the mode word; ToJson spells an entry's mode word with ModeString and
 * its time with FormatModTime. None of them keeps state, but FormatModTime's result depends on the
 * process's time zone.
 */
#include <sys/stat.h>

#include <ctime>

#include "fs/fs.h"

namespace fs {

uint32_t ModeFromPosix(uint32_t posixMode) {
  uint32_t m = posixMode & mode::kPerm;
  switch (posixMode & S_IFMT) {
    case S_IFREG: break;
    case S_IFDIR: m |= mode::kDir; break;
    case S_IFLNK: m |= mode::kSymlink; break;
    case S_IFIFO: m |= mode::kNamedPipe; break;
    case S_IFSOCK: m |= mode::kSocket; break;
    case S_IFBLK: m |= mode::kDevice; break;
    case S_IFCHR: m |= mode::kDevice | mode::kCharDevice; break;
    // Also taken when the type bits are all zero, so a mode of 0 reads "?---------" instead of
    // passing for a regular file.
    default: m |= mode::kIrregular; break;
  }
  if (posixMode & S_ISUID) m |= mode::kSetuid;
  if (posixMode & S_ISGID) m |= mode::kSetgid;
  if (posixMode & S_ISVTX) m |= mode::kSticky;
  return m;
}

std::string ModeString(uint32_t m) {
  static constexpr std::string_view kFlags = "dalTLDpSugct?";
  static constexpr std::string_view kRwx = "rwxrwxrwx";
  std::string out;
  out.reserve(kFlags.size() + kRwx.size());
  // Letter i stands for bit 31 - i, from 'd' at 31 to '?' at 19, so kFlags must keep the order of
  // the constants in mode.
  for (std::size_t i = 0; i < kFlags.size(); ++i)
    if (m & (1u << (31 - i))) out += kFlags[i];
  if (out.empty()) out += '-';
  for (std::size_t i = 0; i < kRwx.size(); ++i) out += (m & (1u << (8 - i))) ? kRwx[i] : '-';
  return out;
}

std::string FormatModTime(base::SystemTime t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Floor division so that times before 1970 keep a non-negative fraction.
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[64];
  std::size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    char fb[16];
    snprintf(fb, sizeof fb, ".%09lld", static_cast<long long>(frac));
    // The loop below cannot empty the text: frac is not zero, so some other digit stops it. 120 ms
    // goes from ".120000000" to ".12".
    std::string f(fb);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char ob[32];
    long a = off < 0 ? -off : off;
    // The sign is printed apart from the hours because an offset of -1800 has 0 whole hours and
    // would otherwise lose it; this gives "-00:30".
    snprintf(ob, sizeof ob, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out += ob;
  }
  return out;
}

base::Json ToJson(const Entry& e) {
  base::Json j;
  j["name"] = e.name;
  j["size"] = e.size;
  j["mode"] = e.mode;
  j["perm"] = ModeString(e.mode);
  j["modTime"] = FormatModTime(e.modTime);
  j["isDir"] = e.isDir;
  j["isLink"] = e.isLink;
  base::SetIfNotEmpty(j, "linkTarget", e.linkTarget);
  base::SetIfNotEmpty(j, "owner", e.owner);
  base::SetIfNotEmpty(j, "group", e.group);
  base::SetIfNotEmpty(j, "attrs", e.attrs);
  return j;
}

}  // namespace fs
