// The remote directory cache: per session, the folders already read from the
// server, reads of the same folder shared while in flight, the children of
// what the user looks at read ahead of time, and links resolved apart from
// the directory read (in the background when there are many).
//
// Every cached folder carries a generation. A refresh or a forget gives the
// folder a new one, and a result computed for an older generation never
// overwrites a newer one: it is dropped, and whoever waited for it waits for
// the newer read instead.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "base/mutex.h"
#include "fs/fs.h"

namespace dircache {

// What a remote pane's cache work needs from its server.
struct RemoteSource {
  std::string session;
  // Reads one folder without resolving its links (ReadNames where the file
  // system has it, else ReadDir); the cache adds no time limit of its own.
  std::function<apperr::Result<std::vector<fs::Entry>>(const base::Context&, const std::string& dir)>
      fetch;
  // Fills in the links among entries (names relative to dir); fails when
  // the context ends first.
  std::function<apperr::Status(const base::Context&, const std::string& dir,
                               std::vector<fs::Entry>& entries)>
      resolveLinks;
};

// The source of a remote file system: ReadNames and ResolveLinks when it
// offers them, ReadDir otherwise, each read under its own 60-second limit.
RemoteSource SourceFor(std::string session, std::shared_ptr<fs::FS> fsys);

// Starts fn as a counted task of the session, so that closing the session
// cancels and waits for it; false when the session is gone or closing.
using SessionSpawn =
    std::function<bool(const std::string& session, std::function<void(const base::Context&)> fn)>;

// Receives the entries of a folder whose links were resolved in the
// background, to refresh every open listing of (session, key, gen) and tell
// the page.
using LinksResolved = std::function<void(const std::string& session, const std::string& key,
                                         uint64_t gen, const std::vector<fs::Entry>& entries)>;

// What a folder's cache key is: the path cleaned by POSIX rules, "" kept.
std::string CacheKey(const std::string& path);

// The error of an operation on the cache of a session that has ended:
// canceled, "The connection has ended."
apperr::Error CacheDroppedError();
// Kind of the plain cause inside CacheDroppedError.
inline const apperr::Code kCacheDropped = "dircache.dropped";

class DirCache {
 public:
  static constexpr std::size_t kMaxDirs = 512;
  static constexpr std::size_t kMaxBytes = 32u << 20;
  static constexpr std::size_t kMaxQueued = 16;
  static constexpr int kMaxPrefetchers = 4;
  // Up to this many links are resolved while the listing call waits.
  static constexpr std::size_t kSyncLinks = 32;
  static constexpr std::size_t kPrefetchChildren = 16;

  struct Loaded {
    std::vector<fs::Entry> entries;
    uint64_t gen = 0;
  };
  struct GenState {
    uint64_t gen = 0;
    bool links = false;   // every link of the cached entries is resolved
    bool cached = false;  // fresh entries are stored
  };
  // What a listing gets from PrepareLinks.
  struct LinkPlan {
    std::vector<fs::Entry> entries;
    uint64_t gen = 0;
    // Background link resolution; the caller runs it once the listing is
    // registered, so that the refresh it ends with finds the listing.
    std::function<void()> background;
    // Another listing is resolving this folder: once registered, look for
    // its result with CatchUp.
    bool catchUp = false;
  };

  DirCache(SessionSpawn spawn, LinksResolved resolved)
      : spawn_(std::move(spawn)), resolved_(std::move(resolved)) {}
  ~DirCache();
  DirCache(const DirCache&) = delete;
  DirCache& operator=(const DirCache&) = delete;

  // Reads a folder through the cache; refresh forces a new read from the
  // server. Concurrent reads of one generation share one server round trip.
  apperr::Result<Loaded> Load(const base::Context& ctx, const RemoteSource& src,
                              const std::string& path, bool refresh);
  GenState Generation(const std::string& session, const std::string& path);
  // Claims the link resolution of one generation; cancel is called when
  // the folder is refreshed, forgotten or dropped meanwhile.
  bool BeginLinks(const std::string& session, const std::string& path, uint64_t gen,
                  base::CancelFunc cancel);
  // Stores fully resolved entries; false when the generation has moved on.
  bool CommitLinks(const std::string& session, const std::string& path, uint64_t gen,
                   const std::vector<fs::Entry>& entries);
  void AbortLinks(const std::string& session, const std::string& path, uint64_t gen);
  // Merges some resolved links into the cached entries of that generation.
  void PatchLinks(const std::string& session, const std::string& path, uint64_t gen,
                  const std::vector<fs::Entry>& entries);
  // Reads these folders ahead of time, replacing what earlier requests
  // queued and has not started.
  void Prefetch(const RemoteSource& src, const std::vector<std::string>& paths);
  void Forget(const std::string& session, const std::string& path);
  // The folder and everything below it.
  void ForgetTree(const std::string& session, const std::string& path);
  // A pinned folder is never evicted; a listing pins what it shows.
  void Pin(const std::string& session, const std::string& path);
  void Unpin(const std::string& session, const std::string& path);
  // Ends the session's cache: reads in flight store nothing, background
  // work stops, later loads fail with CacheDroppedError.
  void Drop(const std::string& session);

  // Around a remote listing: resolve the links of entries just loaded (at
  // once up to kSyncLinks, else in the background).
  // loaded is what Load returned; a generation that has moved on since is
  // left alone (generation 0).
  LinkPlan PrepareLinks(const base::Context& ctx, const RemoteSource& src, const std::string& path,
                        Loaded loaded, bool hidden);
  // The resolved entries of (path, gen) when another listing's resolution
  // has finished; nothing otherwise.
  std::optional<std::vector<fs::Entry>> CatchUp(const base::Context& ctx, const RemoteSource& src,
                                                const std::string& path, uint64_t gen);
  // Prefetches the first 16 child folders of a listed folder, by name.
  void PrefetchChildren(const RemoteSource& src, const std::string& path,
                        const std::vector<fs::Entry>& entries, bool hidden);

 private:
  // Runs each cancel function that is set; called without any lock.
  static void runAll(const std::vector<base::CancelFunc>& cancels);
  struct DirCall;
  struct CachedDir {
    std::vector<fs::Entry> entries;
    uint64_t gen = 0;
    bool fresh = false;
    bool links = false;
    bool resolving = false;
    base::CancelFunc linkCancel;
    std::optional<std::list<std::string>::iterator> recent;
    std::size_t bytes = 0;
  };
  struct SessionDirs {
    SessionDirs();
    base::Mutex mu;
    std::map<std::string, CachedDir> dirs GUARDED_BY(mu);
    std::map<std::string, std::shared_ptr<DirCall>> inflight GUARDED_BY(mu);
    std::list<std::string> queue GUARDED_BY(mu);
    std::set<std::string> queued GUARDED_BY(mu);
    RemoteSource prefetchSource GUARDED_BY(mu);
    int running GUARDED_BY(mu) = 0;
    bool dropped GUARDED_BY(mu) = false;
    uint64_t nextGen GUARDED_BY(mu) = 0;
    std::list<std::string> lru GUARDED_BY(mu);  // most recently used first
    std::size_t bytes GUARDED_BY(mu) = 0;
    std::map<std::string, int> pins GUARDED_BY(mu);
    // Done once the cache is dropped; reads and background work end with it.
    base::Context stop;
    base::CancelFunc raiseStop;
  };
  using Dirs = std::shared_ptr<SessionDirs>;

  Dirs find(const std::string& session);
  Dirs findOrCreate(const std::string& session);
  apperr::Result<Loaded> load(const base::Context& ctx, const Dirs& sd, const RemoteSource& src,
                              const std::string& key, bool refresh);
  void storeLocked(SessionDirs& sd, const std::string& key, CachedDir& d,
                   std::vector<fs::Entry> entries) REQUIRES(sd.mu);
  void unlinkLocked(SessionDirs& sd, CachedDir& d) REQUIRES(sd.mu);
  // Removes one record; its link cancel is handed back to run unlocked.
  void removeLocked(SessionDirs& sd, const std::string& key, std::vector<base::CancelFunc>& cancels)
      REQUIRES(sd.mu);
  // Evicts down to the limits; returns the link cancels of what it removed,
  // to be run once the lock is released.
  [[nodiscard]] std::vector<base::CancelFunc> evictLocked(SessionDirs& sd, const std::string* exempt)
      REQUIRES(sd.mu);
  // Takes queued paths while fewer than kMaxPrefetchers run; the caller
  // starts them with startPrefetch once the lock is released.
  std::vector<std::string> pumpLocked(SessionDirs& sd) REQUIRES(sd.mu);
  void startPrefetch(const Dirs& sd, const std::vector<std::string>& keys);
  void resolveInBackground(const RemoteSource& src, const std::string& key, uint64_t gen,
                           std::vector<fs::Entry> entries, bool hidden, base::Context linkCtx,
                           base::CancelFunc cancel);

  SessionSpawn spawn_;
  LinksResolved resolved_;
  base::Mutex mu_;  // guards sessions_ and ended_; never held with a SessionDirs lock
  std::map<std::string, Dirs> sessions_ GUARDED_BY(mu_);
  // Sessions whose cache was dropped. A listing that got its file system
  // just before the session ended must not start a new cache for it, which
  // nothing would ever drop. Session ids are never reused.
  std::set<std::string> ended_ GUARDED_BY(mu_);
};

}  // namespace dircache
