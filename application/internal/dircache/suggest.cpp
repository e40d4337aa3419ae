/*
 * Turns the text in a path box into a short, sorted list of folders. SplitTypedPath gives the
 * folder and the prefix, Suggest reads that folder through the cache or directly, and matchingDirs
 * picks the names. For a remote folder whose links are not yet resolved, completeLinkDirs may add
 * links that prove to be folders. The generation from Load accompanies the entries, so that
 * results are written back only to the reading they came from. The list is cut before the
 * read-ahead, so only folders on offer are prefetched.
 */
#include "dircache/suggest.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/text.h"
#include "fs/path.h"

namespace dircache {

using namespace std::chrono_literals;

namespace {

// One limit for the whole call: home folder, listing and link resolution share it.
constexpr auto kSuggestLimit = 30s;

struct Match {
  std::string name;
  bool isLink = false;
};

// An empty prefix matches every name. With hidden false, dot names stay out even when the prefix
// itself starts with a dot.
bool selectable(const fs::Entry& e, std::string_view prefix, bool hidden) {
  if (e.name.empty() || e.name == "." || e.name == "..") return false;
  if (!hidden && e.name[0] == '.') return false;
  return e.name.starts_with(prefix);
}

// By lower-cased name, then by name; stable.
void sortDirNames(std::vector<Match>& m) {
  // Names equal in lower case fall back to byte order, so "Proj" comes before "proj" and both
  // before "projects".
  std::stable_sort(m.begin(), m.end(), [](const Match& a, const Match& b) {
    auto la = base::text::Lower(a.name), lb = base::text::Lower(b.name);
    return la != lb ? la < lb : a.name < b.name;
  });
}

std::vector<Match> matchingDirs(const std::vector<fs::Entry>& entries, std::string_view prefix,
                                bool hidden) {
  std::vector<Match> out;
  for (const auto& e : entries)
    if (e.isDir && selectable(e, prefix, hidden)) out.push_back({e.name, e.isLink});
  sortDirNames(out);
  return out;
}

// Links that may be folders and match the prefix, resolved only when there
// are few enough; those that are folders join the matches, and what was
// learnt goes into the cache.
void completeLinkDirs(const base::Context& ctx, DirCache& cache, const RemoteSource& src,
                      const TypedPath& tp, uint64_t gen, const std::vector<fs::Entry>& entries,
                      bool hidden, std::vector<Match>& matches) {
  std::vector<fs::Entry> candidates;
  for (const auto& e : entries)
    if (e.isLink && !e.isDir && selectable(e, tp.prefix, hidden)) candidates.push_back(e);
  // All or nothing: 48 candidates are resolved, 49 are left alone. A failed request below likewise
  // leaves the matches found so far.
  if (candidates.empty() || candidates.size() > kMaxSuggestLinks) return;
  if (!src.resolveLinks(ctx, tp.folder, candidates).ok()) return;
  bool added = false;
  for (const auto& c : candidates) {
    if (!c.isDir) continue;
    bool known = std::any_of(matches.begin(), matches.end(),
                             [&](const Match& m) { return m.name == c.name; });
    if (!known) {
      matches.push_back({c.name, true});
      added = true;
    }
  }
  if (added) sortDirNames(matches);
  // Passes on every candidate, including links that are not folders. Those remain candidates in
  // the next call until the folder's links are resolved as a whole.
  cache.PatchLinks(src.session, tp.folder, gen, candidates);
}

// Avoids a double slash at the root: "/" and "et" give "/et".
std::string childPath(const std::string& folder, const std::string& name) {
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

}  // namespace

void to_json(base::Json& j, const PathSuggestion& s) {
  j = base::Json{{"path", s.path}, {"name", s.name}, {"isLink", s.isLink}};
}

// A bare "~" is split like any other path: with home "/home/u" it gives folder "/home" and prefix
// "u", while "~/" lists the home folder itself.
TypedPath SplitTypedPath(std::string_view typed, const std::string& home) {
  std::string text(base::text::Trim(typed, base::text::kAsciiSpace));
  if (text.empty()) return {};
  if (text[0] == '~') {
    if (text == "~") {
      text = home;
    } else if (text[1] == '/') {
      text = home + text.substr(1);
    } else {
      return {};  // "~user" is not ours to expand
    }
  }
  if (!fs::IsAbs(text)) return {};
  TypedPath tp;
  tp.ok = true;
  if (text.ends_with('/')) {
    // "/srv/data//" is cut after "data"; text made of slashes alone has no such position and means
    // the root.
    auto end = text.find_last_not_of('/');
    tp.folder = end == std::string::npos ? "/" : text.substr(0, end + 1);
  } else {
    auto cut = text.rfind('/');
    tp.folder = cut == 0 ? "/" : text.substr(0, cut);
    tp.prefix = text.substr(cut + 1);
  }
  // Cleaning waits until the prefix is off, so it touches only the folder: "/srv/../opt/./x" gives
  // "/opt" and "x".
  tp.folder = fs::Clean(tp.folder);
  return tp;
}

apperr::Result<std::vector<PathSuggestion>> Suggest(const base::Context& ctx, fs::FS& fsys,
                                                    DirCache& cache, const RemoteSource* remote,
                                                    std::string_view text, bool hidden) {
  auto [c, cancel] = base::WithTimeout(ctx, kSuggestLimit);
  // Ends the time limit on every way out, early returns included.
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};

  // Asked for even when the text has no "~", so a failure here fails any call.
  auto home = fsys.Home(c);
  if (!home.ok()) return home.error();
  TypedPath tp = SplitTypedPath(text, *home);
  if (!tp.ok) return std::vector<PathSuggestion>{};

  std::vector<fs::Entry> entries;
  uint64_t gen = 0;
  std::optional<apperr::Error> failed;
  if (remote) {
    auto r = cache.Load(c, *remote, tp.folder, false);
    if (r.ok()) {
      entries = std::move(r->entries);
      gen = r->gen;
    } else {
      failed = r.error();
    }
  } else {
    auto r = fsys.ReadDir(c, tp.folder);
    if (r.ok()) {
      entries = std::move(r).value();
    } else {
      failed = r.error();
    }
  }
  if (failed) {
    // A folder that is missing or may not be read keeps the path box quiet.
    auto code = apperr::From(*failed).code();
    if (code == apperr::kNotFound || code == apperr::kPermissionDenied)
      return std::vector<PathSuggestion>{};
    return *failed;
  }

  auto matches = matchingDirs(entries, tp.prefix, hidden);
  if (remote) {
    // If the same generation has its links resolved by now, no request is made for them.
    auto st = cache.Generation(remote->session, tp.folder);
    if (!(st.cached && st.links && st.gen == gen))
      completeLinkDirs(c, cache, *remote, tp, gen, entries, hidden, matches);
  }
  if (matches.size() > kMaxSuggestions) matches.resize(kMaxSuggestions);

  std::vector<PathSuggestion> out;
  for (const auto& m : matches) out.push_back({childPath(tp.folder, m.name), m.name, m.isLink});

  if (remote) {
    // The folder the user is most likely to enter next is the one whose name
    // was typed in full.
    std::vector<std::string> ahead;
    // Two passes put the exact name first and keep the sorted order for the rest.
    for (const auto& s : out)
      if (!tp.prefix.empty() && s.name == tp.prefix) ahead.push_back(s.path);
    for (const auto& s : out)
      if (tp.prefix.empty() || s.name != tp.prefix) ahead.push_back(s.path);
    if (ahead.size() > kMaxSuggestPrefetch) ahead.resize(kMaxSuggestPrefetch);
    cache.Prefetch(*remote, ahead);
  }
  return out;
}

}  // namespace dircache
