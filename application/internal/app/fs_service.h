// The file panes' service: open listings of local and remote folders and
// serve their rows. The page never receives a whole folder; it opens a
// listing, then asks for the rows it shows.
//
// Thread rules: bound calls arrive on any worker thread, concurrently. The
// service holds no lock of its own; the listing table and each listing
// guard themselves, and no lock is held across a file-system call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/fileops_service.h"
#include "app/vaults.h"
#include "bridge/registry.h"
#include "fs/fs.h"
#include "fs/listing.h"

namespace app {

class FSService {
 public:
  // The browsing file system of a session, opened on first use; an error
  // record when the session is gone or cannot open one.
  using RemoteFS = std::function<apperr::Result<std::shared_ptr<fs::FS>>(
      const base::Context& ctx, const std::string& sessionId)>;

  FSService(fs::Listings& listings, dircache::DirCache& cache, std::function<shell::Application*()> shell,
            std::shared_ptr<fs::FS> local, RemoteFS remote, EmitFn emit)
      : listings_(listings), cache_(cache), local_(std::move(local)), remote_(std::move(remote)),
        emit_(std::move(emit)),
        ops_([this](const base::Context& ctx, const fs::Pane& pane) { return PaneFS(ctx, pane); },
             cache, std::move(shell)) {}

  // Opens a listing of path (the home folder when empty) with the pane's
  // view applied. Remote folders are read through the directory cache and
  // stay pinned there until the listing is released; refresh asks for a
  // new read from the server.
  apperr::Result<fs::ListingInfo> List(const base::Context& ctx, fs::Pane pane, std::string path,
                                       fs::ViewOptions options, bool refresh);
  // Applies new view options; returns the new row count.
  apperr::Result<int64_t> View(std::string id, fs::ViewOptions options);
  // At most 1000 rows from start.
  apperr::Result<std::vector<fs::Entry>> Rows(std::string id, int64_t start, int64_t count);
  // The next row at or after from whose name begins with prefix, or −1.
  apperr::Result<int64_t> Find(std::string id, std::string prefix, int64_t from);
  // Forgets a listing (unpinning its cached folder); an unknown id is ignored.
  apperr::Status Release(std::string id);

  // The file system of a pane: "local", or "remote" with its session.
  apperr::Result<std::shared_ptr<fs::FS>> PaneFS(const base::Context& ctx, const fs::Pane& pane);
  // Gives the listings standing on this session, key and generation the new
  // entries and sends "listing:updated" for each. For work that finishes
  // after a listing was opened (background link resolution).
  void ReplaceListings(const std::string& sessionId, const std::string& cacheKey,
                       uint64_t generation, const std::vector<fs::Entry>& entries);
  // Drops every listing of a session that ended.
  void ReleaseSession(const std::string& sessionId);

  bridge::Service Bind();

 private:
  std::shared_ptr<fs::Listing> find(const std::string& id) const;
  // Read a folder, register its listing; id and count of the result.
  apperr::Result<fs::ListingInfo> listLocal(const base::Context& ctx, fs::FS& fsys,
                                            const std::string& dir, fs::ViewOptions options);
  // Remote folders go through the cache; the listing pins its folder there.
  apperr::Result<fs::ListingInfo> listRemote(const base::Context& ctx, const std::string& sessionId,
                                             const std::shared_ptr<fs::FS>& fsys, const std::string& dir,
                                             fs::ViewOptions options, bool refresh);

  fs::Listings& listings_;
  dircache::DirCache& cache_;
  std::shared_ptr<fs::FS> local_;
  RemoteFS remote_;
  EmitFn emit_;
  // Mkdir, Rename, Delete, Suggest…: bound under this service's name.
  FileOpsService ops_;
};

// The record for a listing id the table no longer has.
apperr::Error ListingOutOfDate();

}  // namespace app
