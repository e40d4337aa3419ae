/*
 * Files are classified by extension, and a table from extension to application is kept in memory
 * and in one JSON file. The run check and the store both get their extension from OpenWithKey, so
 * they agree on what it is. AppFor, Set and Delete take the lock, load the file if that has not
 * succeeded yet, and only then use the table. A change goes into the table first and then to disk,
 * and is rolled back when the write fails.
 */
#include "openwith/open_with.h"

#include <cstdio>

#include "base/json.h"
#include "base/text.h"
#include "base/write_atomic.h"

namespace openwith {
namespace {

// Kinds of file that run code when handed to the system: Windows' own
// list, which still matters for files that end up on shared drives, and
// the Linux kinds a desktop runs or installs.
constexpr std::string_view kRunsWhenOpened[] = {
    ".js", ".py", ".vb", ".ws",
    ".bat", ".chm", ".cmd", ".com", ".cpl", ".exe", ".hta", ".img", ".inf", ".iso", ".jar",
    ".jse", ".lnk", ".msc", ".msi", ".msp", ".mst", ".pif", ".ps1", ".pyw", ".pyz", ".reg",
    ".scf", ".scr", ".url", ".vbe", ".vbs", ".vhd", ".wsc", ".wsf", ".wsh", ".xll",
    ".appx", ".msix", ".psm1", ".vhdx", ".theme", ".gadget", ".diagcab",
    ".appref-ms", ".search-ms", ".themepack", ".appxbundle", ".library-ms", ".msixbundle",
    ".application", ".settingcontent-ms",
    // Linux: launchers, scripts, self-running archives, packages.
    ".desktop", ".sh", ".run", ".bin", ".appimage", ".deb", ".rpm", ".flatpakref"};

// Marks that change the order or visibility of the text around them.
bool isDirectionMark(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

apperr::Error storeError(const std::string& path, const std::string& what) {
  return apperr::Error::Plain("open-with: " + path + ": " + what);
}

}  // namespace

std::string OpenWithKey(std::string_view name) {
  const auto sep = name.find_last_of("/\\");
  const auto base = sep == std::string_view::npos ? name : name.substr(sep + 1);
  // Searching base rather than name keeps a dot in a folder from counting: "/srv/a.b/readme" gives
  // "". A leading dot does count, so ".bashrc" is its own key.
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::text::Lower(base.substr(dot));
}

bool RunsWhenOpened(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  // "tool.exe. . " has lost its last four characters by now and gives ".exe"; unstripped, its key
  // would be ". ".
  const std::string key = OpenWithKey(name);
  if (key.empty()) return false;
  // Whole keys are compared, so ".shx" does not match ".sh". Entries need the dot and lower case,
  // because key has both.
  for (auto ext : kRunsWhenOpened)
    if (key == ext) return true;
  return false;
}

std::string DisplayName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto b = static_cast<unsigned char>(name[i]);
    // Only two- and three-byte sequences can be marks; everything else,
    // including bytes that are not UTF-8, is copied as it is.
    std::size_t len = 1;
    char32_t c = b;
    // The length check stops a sequence cut off at the end of name from being read past it; its
    // bytes keep len 1 and are copied.
    if ((b & 0xE0) == 0xC0 && i + 1 < name.size()) {
      len = 2;
      c = (char32_t(b & 0x1F) << 6) | (static_cast<unsigned char>(name[i + 1]) & 0x3F);
    } else if ((b & 0xF0) == 0xE0 && i + 2 < name.size()) {
      len = 3;
      // U+202E arrives as E2 80 AE: 0x02 << 12 gives 0x2000, the middle byte adds 0 and the last
      // adds 0x2E.
      c = (char32_t(b & 0x0F) << 12) |
          (char32_t(static_cast<unsigned char>(name[i + 1]) & 0x3F) << 6) |
          (static_cast<unsigned char>(name[i + 2]) & 0x3F);
    }
    bool continuation = true;
    for (std::size_t k = 1; k < len; ++k)
      continuation = continuation && (static_cast<unsigned char>(name[i + k]) & 0xC0) == 0x80;
    if (len > 1 && continuation && isDirectionMark(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "[U+%04X]", static_cast<unsigned>(c));
      out += buf;
      i += len;
      continue;
    }
    // Only one byte is taken even from a longer character. Its other bytes begin with the bits 10,
    // match neither lead pattern above, and are copied in later rounds.
    out += name[i];
    ++i;
  }
  return out;
}

// A failed read or parse leaves loaded_ false and apps_ untouched, so the next call tries again,
// and Set and Delete stop before they write over a file that could not be understood.
apperr::Status OpenWithStore::loadLocked() {
  if (loaded_) return {};
  std::string text;
  auto found = base::ReadWholeFile(path_, text);
  if (!found.ok()) return storeError(path_, found.error().Text());
  std::map<std::string, std::string> apps;
  // A missing file is no error: the table is empty and counts as loaded.
  if (*found) {
    auto parsed = base::Parse(text);
    if (!parsed.ok()) return storeError(path_, parsed.error().Text());
    if (!parsed->is_object()) return storeError(path_, "not a JSON object");
    for (const auto& [key, value] : parsed->items()) {
      if (!value.is_string()) return storeError(path_, "the entry for \"" + key + "\" is not text");
      apps[key] = value.get<std::string>();
    }
  }
  apps_ = std::move(apps);
  loaded_ = true;
  return {};
}

// Replaces the whole file with apps_, so the table must be loaded first or the saved entries would
// be lost.
apperr::Status OpenWithStore::writeLocked() {
  base::Json j = base::Json::object();
  for (const auto& [key, app] : apps_) j[key] = app;
  return base::WriteAtomic(path_, j.dump(2) + "\n");
}

apperr::Result<std::optional<std::string>> OpenWithStore::AppFor(std::string_view name) {
  base::MutexLock lk(mu_);
  if (auto st = loadLocked(); !st.ok()) return st.error();
  auto it = apps_.find(OpenWithKey(name));
  if (it == apps_.end()) return std::optional<std::string>();
  // The string is copied out, so the caller can use it after the lock is released.
  return std::optional<std::string>(it->second);
}

apperr::Status OpenWithStore::Set(std::string_view name, const std::string& app) {
  base::MutexLock lk(mu_);
  if (auto st = loadLocked(); !st.ok()) return st;
  const std::string key = OpenWithKey(name);
  // A full copy undoes a failed write whether key was new or replaced an older application.
  auto before = apps_;
  apps_[key] = app;
  auto st = writeLocked();
  if (!st.ok()) apps_ = std::move(before);
  return st;
}

apperr::Status OpenWithStore::Delete(std::string_view name) {
  base::MutexLock lk(mu_);
  if (auto st = loadLocked(); !st.ok()) return st;
  auto it = apps_.find(OpenWithKey(name));
  // With nothing to forget, the file is neither rewritten nor created.
  if (it == apps_.end()) return {};
  auto before = apps_;
  apps_.erase(it);
  auto st = writeLocked();
  if (!st.ok()) apps_ = std::move(before);
  return st;
}

}  // namespace openwith
