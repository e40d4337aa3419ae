// Folder suggestions for a pane's path box: the subfolders of the folder
// typed so far whose names begin with the unfinished last element. Remote
// panes answer from the directory cache and warm it for the folders the
// user is likely to enter next.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apperr/error.h"
#include "dircache/dircache.h"
#include "base/context.h"
#include "base/json.h"
#include "fs/fs.h"

namespace dircache {

struct PathSuggestion {
  std::string path;  // the folder's full path
  std::string name;
  bool isLink = false;  // a link to a folder
};
void to_json(base::Json& j, const PathSuggestion& s);

// The typed text split into the folder to read and the prefix to match;
// ok is false when the text cannot be completed (empty, relative, "~user").
struct TypedPath {
  std::string folder;
  std::string prefix;
  bool ok = false;
};
TypedPath SplitTypedPath(std::string_view text, const std::string& home);

inline constexpr std::size_t kMaxSuggestions = 20;
inline constexpr std::size_t kMaxSuggestPrefetch = 16;
// With more candidate links than this, none is resolved for one call.
inline constexpr std::size_t kMaxSuggestLinks = 48;

// Suggestions for text typed into a pane on fsys. remote is the pane's
// cache source, or null for a local pane (read directly, not cached).
// A folder that does not exist or may not be read gives an empty list.
apperr::Result<std::vector<PathSuggestion>> Suggest(const base::Context& ctx, fs::FS& fsys,
                                                    DirCache& cache, const RemoteSource* remote,
                                                    std::string_view text, bool hidden);

}  // namespace dircache
