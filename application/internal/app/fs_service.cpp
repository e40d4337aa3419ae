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
  const bool remote = pane.kind == "remote";

  auto [limited, cancel] = base::WithTimeout(ctx, kListLimit);
  auto home = (*fsys)->Home(limited);
  if (!home.ok()) {
    cancel();
    return std::move(home).error();
  }
  const std::string dir = path.empty() ? *home : path;
  // Remote folders are keyed by their cleaned path, local ones as listed.
  const std::string cacheKey = remote && !dir.empty() ? fs::Clean(dir) : dir;

  // Remote reads will go through the session's directory cache once it
  // exists (refresh then forces a new read); until then every listing is a
  // fresh read, which is what refresh asks for anyway.
  (void)refresh;
  auto entries = (*fsys)->ReadDir(limited, dir);
  cancel();
  if (!entries.ok()) return std::move(entries).error();

  auto listing = std::make_shared<fs::Listing>(dir, std::move(*entries), std::move(options));
  fs::ListingInfo info;
  info.count = listing->Len();
  info.id = listings_.Add({remote ? pane.sessionId : std::string(), cacheKey, 0,
                           std::move(listing), remote});
  info.path = dir;
  info.parent = fs::Dir(fs::Clean(dir));
  info.home = *home;
  info.sep = std::string(fs::kSep);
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
  // Remote listings will unpin their cache key here once the cache exists.
  (void)listings_.Release(id);
  return {};
}

void FSService::ReplaceListings(const std::string& sessionId, const std::string& cacheKey,
                                uint64_t generation, const std::vector<fs::Entry>& entries) {
  // The table's lock is released before the events go out.
  for (const auto& u : listings_.Replace(sessionId, cacheKey, generation, entries))
    emit_("listing:updated", u);
}

void FSService::ReleaseSession(const std::string& sessionId) {
  (void)listings_.ReleaseSession(sessionId);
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
