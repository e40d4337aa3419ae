/*
 * Turns a folder's entries into the rows a pane shows and keeps the table of open listings. A
 * Listing holds its entries in the order received and a view of positions into them; new entries
 * or new options lead to applyLocked, which filters and sorts the positions again under the
 * listing's lock. Rows, Find and Len read through that view. Filtering, sorting and prefix search
 * share one case folding, which decodes UTF-8 a code point at a time. Listings maps ids to records
 * and passes fresh entries to the listings whose session, key and generation match.
 */
#include "fs/listing.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "base/ids.h"

namespace fs {
namespace {

// glibc's built-in C.UTF-8 locale carries the Unicode case tables; the
// program's own locale is left alone. Null (ASCII folding only) when the C
// library lacks it.
locale_t CaseLocale() {
  // Made once on first use, where a local static's initialisation is thread-safe, and kept for the
  // life of the process.
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  return loc;
}

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at s[i] and advances i past it. A byte that does
// not start valid UTF-8 (overlong forms and surrogates included) is one
// U+FFFD.
char32_t Decode(std::string_view s, std::size_t& i) {
  // Callers must pass i < s.size(). For the bytes C3 84 ("Ä") the lead byte gives cp = 3 and len =
  // 2, and the second gives (3 << 6) | 4 = 0xC4.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t cp, min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // A sequence cut off by the end of the string consumes one byte, so i still moves forward and
  // the loops over it end.
  if (i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // Skips just the lead byte: the byte that broke the sequence may be a character itself and
      // is decoded on the next call.
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, below 0x80, and so yields two U+FFFD, one for
  // each byte.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

// The next code point of s in lower case.
char32_t NextFolded(std::string_view s, std::size_t& i) {
  const char32_t cp = Decode(s, i);
  // ASCII is folded without the locale, so it is fast and works even when CaseLocale gives null.
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + ('a' - 'A') : cp;
  const locale_t loc = CaseLocale();
  return loc ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc)) : cp;
}

// Each code point becomes one element, so a search in the result can't match in the middle of a
// character. clear() leaves the buffer's capacity for reuse.
void FoldInto(std::string_view s, std::u32string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size();) out.push_back(NextFolded(s, i));
}

// Name matching for the filter: the needle is folded once per view, each
// name into a buffer that keeps its capacity between names.
bool ContainsFoldedNeedle(std::string_view name, const std::u32string& needle) {
  // One buffer per thread, because listings with different locks may be filtering at the same
  // time.
  thread_local std::u32string buf;
  FoldInto(name, buf);
  return std::u32string_view(buf).find(needle) != std::u32string_view::npos;
}

// Needs nothing but operator<, so it serves sizes, times, strings and bools alike.
template <typename T>
int Cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

// Folds both names in step and stops at the first difference, so nothing is allocated during a
// sort.
int CompareFolded(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t ca = NextFolded(a, i), cb = NextFolded(b, j);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // At least one name is used up here. The one with text left is the greater: "ab" against "abc"
  // is Cmp(false, true) = -1.
  return Cmp(i < a.size(), j < b.size());
}

// Folds the needle on each call; applyLocked folds its filter once instead. An empty needle is
// found in any name.
bool ContainsFolded(std::string_view name, std::string_view needle) {
  std::u32string n;
  FoldInto(needle, n);
  return ContainsFoldedNeedle(name, n);
}

// i and j advance separately because a letter and its other case may differ in byte length. An
// empty prefix matches any name.
bool HasPrefixFolded(std::string_view name, std::string_view prefix) {
  std::size_t i = 0, j = 0;
  while (j < prefix.size()) {
    if (i >= name.size()) return false;
    if (NextFolded(name, i) != NextFolded(prefix, j)) return false;
  }
  return true;
}

// Absent keys fall back to the defaults given here, while a value of the wrong type throws.
void from_json(const base::Json& j, Pane& p) {
  p.kind = j.value("kind", std::string());
  p.sessionId = j.value("sessionId", std::string());
}

void to_json(base::Json& j, const Pane& p) {
  j = base::Json::object();
  j["kind"] = p.kind;
  base::SetIfNotEmpty(j, "sessionId", p.sessionId);
}

void from_json(const base::Json& j, ViewOptions& v) {
  v.sort = j.value("sort", std::string());
  v.desc = j.value("desc", false);
  v.hidden = j.value("hidden", false);
  v.filter = j.value("filter", std::string());
}

void to_json(base::Json& j, const ViewOptions& v) {
  j = base::Json{{"sort", v.sort}, {"desc", v.desc}, {"hidden", v.hidden}, {"filter", v.filter}};
}

void to_json(base::Json& j, const ListingInfo& i) {
  j = base::Json{{"id", i.id},     {"path", i.path}, {"parent", i.parent},
                 {"home", i.home}, {"sep", i.sep},   {"count", i.count}};
}

void to_json(base::Json& j, const ListingUpdated& u) {
  j = base::Json{{"id", u.id}, {"count", u.count}};
}

Listing::Listing(std::string path, std::vector<Entry> entries, ViewOptions options)
    : path_(std::move(path)) {
  // applyLocked requires the lock, even though no other thread can know the object yet.
  base::MutexLock lk(mu_);
  entries_ = std::move(entries);
  options_ = std::move(options);
  applyLocked();
}

int64_t Listing::Replace(std::vector<Entry> entries) {
  base::MutexLock lk(mu_);
  entries_ = std::move(entries);
  applyLocked();
  return static_cast<int64_t>(view_.size());
}

// The entries stay as they are, so going back to earlier options gives the earlier view again.
int64_t Listing::SetView(ViewOptions options) {
  base::MutexLock lk(mu_);
  options_ = std::move(options);
  applyLocked();
  return static_cast<int64_t>(view_.size());
}

std::vector<Entry> Listing::Rows(int64_t start, int64_t count) const {
  base::MutexLock lk(mu_);
  if (count < 0) return {};
  start = std::max<int64_t>(start, 0);
  const auto size = static_cast<int64_t>(view_.size());
  // count may be huge; compare before adding so nothing overflows.
  const int64_t end = count > size - std::min(start, size) ? size : start + count;
  std::vector<Entry> rows;
  // Also covers a start past the end: with 10 rows and start 50, end is at most 50, so nothing is
  // read.
  if (start >= end) return rows;
  rows.reserve(static_cast<std::size_t>(end - start));
  for (int64_t k = start; k < end; ++k) rows.push_back(entries_[view_[static_cast<std::size_t>(k)]]);
  return rows;
}

int64_t Listing::Find(std::string_view prefix, int64_t from) const {
  base::MutexLock lk(mu_);
  const auto size = static_cast<int64_t>(view_.size());
  // Returns before the modulo below, which would divide by zero on an empty view.
  if (size == 0) return -1;
  if (from < 0 || from >= size) from = 0;
  for (int64_t k = 0; k < size; ++k) {
    // With 10 rows and from = 9, k = 3 gives 12 % 10 = 2, so rows before from are tried last.
    const int64_t pos = (from + k) % size;
    if (HasPrefixFolded(entries_[view_[static_cast<std::size_t>(pos)]].name, prefix)) return pos;
  }
  return -1;
}

int64_t Listing::Len() const {
  base::MutexLock lk(mu_);
  return static_cast<int64_t>(view_.size());
}

// Rebuilds the view from nothing. It must run after each change to entries_ or options_, since
// view_ holds indexes into entries_ that would otherwise point at the wrong entry or past the end.
void Listing::applyLocked() {
  std::u32string needle;
  FoldInto(options_.filter, needle);
  view_.clear();
  view_.reserve(entries_.size());
  for (std::size_t k = 0; k < entries_.size(); ++k) {
    const std::string& name = entries_[k].name;
    if (!options_.hidden && name.starts_with('.')) continue;
    if (!needle.empty() && !ContainsFoldedNeedle(name, needle)) continue;
    view_.push_back(static_cast<uint32_t>(k));
  }
  const bool bySize = options_.sort == "size";
  const bool byTime = options_.sort == "modified";
  const bool desc = options_.desc;
  const std::vector<Entry>& es = entries_;
  // Descending order flips the comparison, ties by name included, rather than reversing the
  // finished list. Entries equal in every key compare false both ways, which a strict ordering
  // needs, and keep the order they came in.
  std::stable_sort(view_.begin(), view_.end(), [&](uint32_t ia, uint32_t ib) {
    const Entry& a = es[ia];
    const Entry& b = es[ib];
    // Folders stay on top in both directions.
    if (a.isDir != b.isDir) return a.isDir;
    int c = 0;
    if (bySize) {
      c = Cmp(a.size, b.size);
    } else if (byTime) {
      c = Cmp(a.modTime, b.modTime);
    }
    if (c == 0) c = CompareFolded(a.name, b.name);
    // Names that differ only in case are ordered by their bytes: "B.txt" (66) comes before "b.txt"
    // (98).
    if (c == 0) c = Cmp(a.name, b.name);
    return desc ? c > 0 : c < 0;
  });
}

// The record must hold a listing, since Replace follows the pointer of each match.
std::string Listings::Add(Record record) {
  std::string id = base::NewID();
  base::MutexLock lk(mu_);
  records_.emplace(id, std::move(record));
  return id;
}

// The caller shares ownership, so the listing stays usable after its record is released, and work
// on it doesn't hold the table's lock.
std::shared_ptr<Listing> Listings::Get(const std::string& id) const {
  base::MutexLock lk(mu_);
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : it->second.listing;
}

std::optional<Listings::Record> Listings::Release(const std::string& id) {
  base::MutexLock lk(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the stored record.
  Record r = std::move(it->second);
  records_.erase(it);
  return r;
}

std::vector<Listings::Record> Listings::ReleaseSession(const std::string& sessionId) {
  std::vector<Record> out;
  base::MutexLock lk(mu_);
  for (auto it = records_.begin(); it != records_.end();) {
    if (it->second.sessionId == sessionId) {
      out.push_back(std::move(it->second));
      // erase returns the next iterator; the old one is no longer valid.
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// Listing::Replace takes its vector by value, so passing this const reference makes the copy for
// each match. Counts can differ between listings of the same folder, as each applies its own
// options.
std::vector<ListingUpdated> Listings::Replace(const std::string& sessionId,
                                              const std::string& cacheKey, uint64_t generation,
                                              const std::vector<Entry>& entries) {
  std::vector<ListingUpdated> updated;
  base::MutexLock lk(mu_);
  for (auto& [id, r] : records_) {
    if (r.sessionId != sessionId || r.cacheKey != cacheKey || r.generation != generation) continue;
    updated.push_back({id, r.listing->Replace(entries)});
  }
  return updated;
}

std::size_t Listings::Size() const {
  base::MutexLock lk(mu_);
  return records_.size();
}

}  // namespace fs
