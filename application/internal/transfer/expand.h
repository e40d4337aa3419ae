// Turning a request into the files it copies: the trees below its folders
// are read with several folder reads at once, then walked in request order.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "fs/fs.h"
#include "transfer/job.h"
#include "transfer/types.h"

namespace transfer {

// Folder reads in flight while a tree is read: a remote listing costs a few
// round trips, and most trees are wide rather than deep.
inline constexpr int kTreeReaders = 8;

// Bounds of one tree read. A server can list a folder inside every folder
// without end, or endless names: the read stops with a clear error before
// the plan outgrows memory. Both are far beyond real trees.
struct TreeLimits {
  int depth = 256;              // folders below a chosen folder
  std::size_t entries = 1000000;  // names in all the folders read
};

// Every folder below (and including) the given folders, each read once with
// the file system's ReadDir (links resolved), by path. Links to folders are
// listed but not entered. The first failure, a name that cannot be a path
// element included, a limit passed, or the end of ctx stops the walk and is
// returned.
apperr::Result<std::map<std::string, std::vector<fs::Entry>>> ReadTree(const base::Context& ctx, fs::FS& fs,
                                                                         const std::vector<std::string>& folders,
                                                                         int readers = kTreeReaders,
                                                                         TreeLimits limits = {});

// The request's files in request order, folders walked entry by entry in the
// order read. Links to folders inside a tree are left out; a link to a file
// is copied as that file; empty folders give nothing. Anything that is not
// a folder becomes an item, pipes and devices too: the copy refuses those
// by name, so the user sees which files were not copied.
apperr::Result<std::vector<Planned>> ExpandRequest(const base::Context& ctx, fs::FS& src, fs::FS& dst,
                                                   const Request& request);

// "“name” is not a file name, so the transfer was stopped."
apperr::Error NotAFileName(const std::string& name);
// The tree read passed one of its limits.
apperr::Error TreeTooDeep(const std::string& folder, int depth);
apperr::Error TreeTooLarge(std::size_t entries);

}  // namespace transfer
