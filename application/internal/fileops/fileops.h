// The file pane's direct operations: new folder, new empty file, rename or
// move, what a deletion would remove, delete, which names exist, and the
// local folder picker. Every name from the page is checked before any
// request leaves, so an operation never reaches outside the folder it names;
// failures name the file; every folder changed is dropped from the remote
// directory cache.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "base/json.h"
#include "fs/fs.h"

namespace shell {
class Application;
}

namespace fileops {

// A pane's file system as the operations see it.
struct PaneFS {
  std::shared_ptr<fs::FS> fs;
  // Drop one folder, or a folder and everything below it, from the remote
  // directory cache; empty for local panes.
  std::function<void(const std::string& dir)> forget;
  std::function<void(const std::string& dir)> forgetTree;
};

struct DeleteSummary {
  int64_t files = 0;    // entries that are not folders (links included)
  int64_t folders = 0;
  bool more = false;    // the count stopped at its limit
};
void to_json(base::Json& j, const DeleteSummary& s);

// A delete summary visits at most this many entries.
inline constexpr int64_t kDeleteSummaryLimit = 10000;

// The record for a failure of verb on name: a specific record (not found,
// permission, exists, cancelled…) passes unchanged; anything else becomes
// internal "We couldn't <verb> “<name>”. Refresh and try again."
apperr::Error FileOperationError(const apperr::Error& err, const std::string& verb,
                                 const std::string& name);

// Creates one folder (no time limit: the server decides).
apperr::Status MakeFolder(const base::Context& ctx, const PaneFS& pane, const std::string& path);
// Creates an empty file; never replaces an existing entry or writes through
// a link.
apperr::Status CreateEmptyFile(const base::Context& ctx, const PaneFS& pane,
                               const std::string& path);
// Renames or moves; never replaces an existing entry, except that a name
// may change its case alone ("readme" → "README") on servers that ignore
// case.
apperr::Status RenameEntry(const base::Context& ctx, const PaneFS& pane, const std::string& oldPath,
                           const std::string& newPath);
// Counts what deleting these entries of folder would remove inside them.
apperr::Result<DeleteSummary> SummarizeDelete(const base::Context& ctx, const PaneFS& pane,
                                              const std::string& folder,
                                              const std::vector<std::string>& names);
// Deletes entries of folder with everything below them; links are removed
// themselves. Every name is checked before anything is deleted.
apperr::Status DeleteEntries(const base::Context& ctx, const PaneFS& pane,
                             const std::string& folder, const std::vector<std::string>& names);
// The names that exist in folder, in the order given.
apperr::Result<std::vector<std::string>> ExistingNames(const base::Context& ctx,
                                                       const PaneFS& pane,
                                                       const std::string& folder,
                                                       const std::vector<std::string>& names);
// The shell's folder picker; "" when the user cancelled.
apperr::Result<std::string> ChooseLocalFolder(shell::Application* shell, const std::string& start);

}  // namespace fileops
