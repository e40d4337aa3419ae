#include "app/fs_service.h"

#include <chrono>

#include "base/text.h"
#include "fs/path.h"

namespace app {
namespace {

// How long opening a listing may wait for the home folder and the read.
constexpr auto kListLimit = std::chrono::seconds(60);

}  // namespace

apperr::Error ListingOutOfDate() {
  return apperr::Error::New(apperr::kNotFound,
                            "This folder listing is out of date. Refresh and try again.");
}

apperr::Result<std::shared_ptr<fs::FS>> FSService::PaneFS(const base::Context& ctx,
                                                          const fs::Pane& pane) {
  if (pane.kind == "local") return local_;
  if (pane.kind == "remote") {
    if (remote_) return remote_(ctx, pane.sessionId);
    return apperr::Error::New(apperr::kChannelFailed,
                              "Shellwick couldn't open the files of this connection.")
        .WithDetail("no remote file system is wired into this service");
  }
  return apperr::Error::New(apperr::kInvalidArgument,
                            "We couldn't find that file pane. Reopen the Files view.")
      .WithDetail("pane kind " + base::text::Quote(pane.kind));
}

apperr::Result<fs::ListingInfo> FSService::List(const base::Context& ctx, fs::Pane pane,
                                                std::string path, fs::ViewOptions options,
                                                bool refresh) {
  auto fsys = PaneFS(ctx, pane);
  if (!fsys.ok()) return std::move(fsys).error();

  auto [limited, cancel] = base::WithTimeout(ctx, kListLimit);
  // Only an empty path needs the home folder; an explicit one is listed
  // even when the server won't say where home is (the page then has none).
  auto home = (*fsys)->Home(limited);
  if (!home.ok() && path.empty()) {
    cancel();
    return std::move(home).error();
  }
  const std::string dir = path.empty() ? *home : path;

  auto opened = pane.kind == "remote"
                    ? listRemote(limited, pane.sessionId, *fsys, dir, std::move(options), refresh)
                    : listLocal(limited, **fsys, dir, std::move(options));
  cancel();
  if (!opened.ok()) return std::move(opened).error();
  opened->path = dir;
  opened->parent = fs::Dir(fs::Clean(dir));
  opened->home = home.ok() ? *home : std::string();
  opened->sep = std::string(fs::kSep);
  return opened;
}

apperr::Result<fs::ListingInfo> FSService::listLocal(const base::Context& ctx, fs::FS& fsys,
                                                     const std::string& dir,
                                                     fs::ViewOptions options) {
  auto entries = fsys.ReadDir(ctx, dir);
  if (!entries.ok()) return std::move(entries).error();
  auto listing = std::make_shared<fs::Listing>(dir, std::move(*entries), std::move(options));
  fs::ListingInfo info;
  info.count = listing->Len();
  info.id = listings_.Add({std::string(), dir, 0, std::move(listing), false});
  return info;
}

apperr::Result<fs::ListingInfo> FSService::listRemote(const base::Context& ctx,
                                                      const std::string& sessionId,
                                                      const std::shared_ptr<fs::FS>& fsys,
                                                      const std::string& dir,
                                                      fs::ViewOptions options, bool refresh) {
  const std::string key = dircache::CacheKey(dir);
  const bool hidden = options.hidden;
  dircache::RemoteSource src = dircache::SourceFor(sessionId, fsys);
  // Pinned before the read, so that nothing read meanwhile evicts it.
  cache_.Pin(sessionId, key);
  auto loaded = cache_.Load(ctx, src, key, refresh);
  if (!loaded.ok()) {
    cache_.Unpin(sessionId, key);
    return std::move(loaded).error();
  }
  auto plan = cache_.PrepareLinks(ctx, src, key, std::move(*loaded), hidden);
  // Children are read ahead from the entries as they are now; a background
  // resolution reads ahead again once it knows which links are folders.
  cache_.PrefetchChildren(src, key, plan.entries, hidden);

  auto listing = std::make_shared<fs::Listing>(dir, std::move(plan.entries), std::move(options));
  fs::ListingInfo info;
  info.id = listings_.Add({sessionId, key, plan.gen, listing, true});
  // Both end by replacing the entries of the listings registered on
  // (session, key, generation), this one included.
  if (plan.background) {
    plan.background();
  } else if (plan.catchUp) {
    if (auto resolved = cache_.CatchUp(ctx, src, key, plan.gen))
      (void)listings_.Replace(sessionId, key, plan.gen, *resolved);
  }
  info.count = listing->Len();
  return info;
}

std::shared_ptr<fs::Listing> FSService::find(const std::string& id) const {
  return listings_.Get(id);
}

apperr::Result<int64_t> FSService::View(std::string id, fs::ViewOptions options) {
  auto l = find(id);
  if (!l) return ListingOutOfDate();
  return l->SetView(std::move(options));
}

apperr::Result<std::vector<fs::Entry>> FSService::Rows(std::string id, int64_t start,
                                                       int64_t count) {
  auto l = find(id);
  if (!l) return ListingOutOfDate();
  return l->Rows(start, std::min(count, fs::kMaxRowsPerCall));
}

apperr::Result<int64_t> FSService::Find(std::string id, std::string prefix, int64_t from) {
  auto l = find(id);
  if (!l) return ListingOutOfDate();
  return l->Find(prefix, from);
}

apperr::Status FSService::Release(std::string id) {
  auto rec = listings_.Release(id);
  if (rec && rec->remote) cache_.Unpin(rec->sessionId, rec->cacheKey);
  return {};
}

void FSService::ReplaceListings(const std::string& sessionId, const std::string& cacheKey,
                                uint64_t generation, const std::vector<fs::Entry>& entries) {
  // The table's lock is released before the events go out.
  for (const auto& u : listings_.Replace(sessionId, cacheKey, generation, entries))
    emit_("listing:updated", u);
}

void FSService::ReleaseSession(const std::string& sessionId) {
  for (const auto& rec : listings_.ReleaseSession(sessionId))
    if (rec.remote) cache_.Unpin(rec.sessionId, rec.cacheKey);
}

bridge::Service FSService::Bind() {
  bridge::Service svc{"FSService",
                      {bridge::Bind("List", this, &FSService::List),
                       bridge::Bind("View", this, &FSService::View),
                       bridge::Bind("Rows", this, &FSService::Rows),
                       bridge::Bind("Find", this, &FSService::Find),
                       bridge::Bind("Release", this, &FSService::Release)}};
  for (auto& op : ops_.Operations()) svc.operations.push_back(std::move(op));
  return svc;
}

}  // namespace app
