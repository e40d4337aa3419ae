/*
 * Keeps the directory listings of each session in memory, limited by number and estimated bytes,
 * and lets one read serve several waiting callers. A load answers from a fresh record, joins a
 * matching read in flight or fetches without holding the session's mutex; prefetch tasks go
 * through the same path. Generation numbers reveal whether a record was refreshed or forgotten
 * during a read. Helpers ending in Locked need the session's mutex held, and the cancel functions
 * they collect run after it is released. Dropping a session is final: later loads for its id fail.
 */
#include "dircache/dircache.h"

#include <algorithm>
#include <bit>
#include <chrono>

#include "base/text.h"
#include "fs/path.h"

namespace dircache {

using namespace std::chrono_literals;

namespace {

// Without this bound a server that stops answering could keep a read in flight, and the callers
// waiting for it, indefinitely.
constexpr auto kFetchLimit = 60s;

// Estimated bytes of one entry: its texts plus a fixed share for the rest.
std::size_t entryBytes(const fs::Entry& e) {
  // perm is one letter per type flag (or "-") and nine permission letters.
  std::size_t flags = std::popcount(e.mode & ~0x7FFFFu);
  // An entry without type flags still shows one letter, giving 10. A file named a.txt with no
  // other texts thus costs 5 + 10 + 128 = 143.
  std::size_t perm = std::max<std::size_t>(flags, 1) + 9;
  return e.name.size() + perm + e.linkTarget.size() + e.owner.size() + e.group.size() +
         e.attrs.size() + 128;
}

std::size_t entriesBytes(const std::vector<fs::Entry>& entries) {
  std::size_t n = 0;
  for (const auto& e : entries) n += entryBytes(e);
  return n;
}

bool hiddenName(const std::string& name) { return !name.empty() && name[0] == '.'; }

}  // namespace

// Callers release the session's mutex first, so code reached through a cancel function may lock it
// without deadlock.
void DirCache::runAll(const std::vector<base::CancelFunc>& cancels) {
  for (const auto& c : cancels)
    if (c) c();
}

// One read in flight. Its completion is a context made done by finish, so
// waiters can wait for it and their own context at once.
struct DirCache::DirCall {
  explicit DirCall(uint64_t g) : gen(g) {
    auto [c, f] = base::WithCancel(base::Context::Background());
    completed = c;
    finish = f;
  }
  const uint64_t gen;
  base::Context completed;
  base::CancelFunc finish;
  std::optional<apperr::Error> err;  // written before finish, read after completed
};

// Drop raises stop, and load ties each fetch to it, so ending the session also cuts off reads in
// progress.
DirCache::SessionDirs::SessionDirs() {
  auto [c, f] = base::WithCancel(base::Context::Background());
  stop = c;
  raiseStop = f;
}

// An empty path stays empty instead of going through Clean, so Forget, ForgetTree and Prefetch can
// recognise and skip it.
std::string CacheKey(const std::string& path) { return path.empty() ? "" : fs::Clean(path); }

// The outer code is that of an ordinary cancellation; the kCacheDropped cause lets a caller tell
// the two apart.
apperr::Error CacheDroppedError() {
  return apperr::Error::New(apperr::kCanceled, "The connection has ended.")
      .WithCause(apperr::Error::Plain("directory cache dropped with its session", kCacheDropped));
}

// Both functions hold the shared pointer, so the file system lives as long as any copy of the
// source, including those in prefetch tasks. A RemoteFS is listed by ReadNames and has its links
// resolved in a second step.
RemoteSource SourceFor(std::string session, std::shared_ptr<fs::FS> fsys) {
  RemoteSource src;
  src.session = std::move(session);
  src.fetch = [fsys](const base::Context& ctx, const std::string& dir) {
    auto [c, cancel] = base::WithTimeout(ctx, kFetchLimit);
    auto* remote = dynamic_cast<fs::RemoteFS*>(fsys.get());
    auto r = remote ? remote->ReadNames(c, dir) : fsys->ReadDir(c, dir);
    cancel();
    return r;
  };
  src.resolveLinks = [fsys](const base::Context& ctx, const std::string& dir,
                            std::vector<fs::Entry>& entries) -> apperr::Status {
    if (auto* remote = dynamic_cast<fs::RemoteFS*>(fsys.get()))
      return remote->ResolveLinks(ctx, dir, entries);
    return {};  // ReadDir resolved them already
  };
  return src;
}

// The ids are copied first because Drop locks mu_ itself and erases from sessions_; calling it
// inside the loop would deadlock.
DirCache::~DirCache() {
  std::vector<std::string> ids;
  {
    base::MutexLock lk(mu_);
    for (const auto& [id, _] : sessions_) ids.push_back(id);
  }
  for (const auto& id : ids) Drop(id);
}

DirCache::Dirs DirCache::find(const std::string& session) {
  base::MutexLock lk(mu_);
  auto it = sessions_.find(session);
  return it == sessions_.end() ? nullptr : it->second;
}

DirCache::Dirs DirCache::findOrCreate(const std::string& session) {
  {
    base::MutexLock lk(mu_);
    // Checked under the same lock as the insertion, so a concurrent Drop cannot slip in between
    // and have its session created again.
    if (!ended_.count(session)) {
      auto& sd = sessions_[session];
      if (!sd) sd = std::make_shared<SessionDirs>();
      return sd;
    }
  }
  // Stands in for the dropped cache: every operation on it sees dropped.
  auto gone = std::make_shared<SessionDirs>();
  base::MutexLock lk(gone->mu);
  gone->dropped = true;
  return gone;
}

apperr::Result<DirCache::Loaded> DirCache::Load(const base::Context& ctx, const RemoteSource& src,
                                                const std::string& path, bool refresh) {
  return load(ctx, findOrCreate(src.session), src, CacheKey(path), refresh);
}

// Each turn of the loop looks the record up afresh, because it may have changed during a wait or a
// read. With refresh set, the first turn neither uses a fresh record nor joins a running read.
apperr::Result<DirCache::Loaded> DirCache::load(const base::Context& ctx, const Dirs& sd,
                                                const RemoteSource& src, const std::string& key,
                                                bool refresh) {
  for (;;) {
    std::shared_ptr<DirCall> wait, mine;
    std::vector<base::CancelFunc> cancels;
    {
      base::MutexLock lk(sd->mu);
      if (sd->dropped) return CacheDroppedError();
      auto it = sd->dirs.find(key);
      if (it == sd->dirs.end()) {
        it = sd->dirs.emplace(key, CachedDir()).first;
        // Generations are not reused within a session. If a read starts at 3 and the record is
        // forgotten and created again as 4, the old read finds 4 and knows its entries are out of
        // date.
        it->second.gen = ++sd->nextGen;
      }
      CachedDir& d = it->second;
      if (!refresh && d.fresh) {
        if (d.recent) sd->lru.splice(sd->lru.begin(), sd->lru, *d.recent);
        return Loaded{d.entries, d.gen};
      }
      if (!refresh) {
        auto call = sd->inflight.find(key);
        if (call != sd->inflight.end() && call->second->gen == d.gen) wait = call->second;
      }
      if (!wait) {
        if (refresh) {
          // The old listing leaves the byte count and the recency list at once, and the new
          // generation stops a read already running from storing its result here.
          unlinkLocked(*sd, d);
          d.gen = ++sd->nextGen;
          d.fresh = false;
          d.entries.clear();
          d.links = false;
          d.resolving = false;
          if (d.linkCancel) cancels.push_back(std::move(d.linkCancel));
          d.linkCancel = nullptr;
        }
        mine = std::make_shared<DirCall>(d.gen);
        // May replace an older call for the same key; that reader sees the pointer differ and
        // leaves this one in place.
        sd->inflight[key] = mine;
      }
    }
    runAll(cancels);

    if (wait) {
      // The read belongs to someone else; our own context only limits how
      // long we wait for it.
      auto [both, cancel] = base::WithCancel(ctx);
      // Either our own context or the reader's completion ends the combined context, so one Wait
      // covers both.
      auto cb = wait->completed.OnDone(cancel);
      both.Wait();
      cancel();
      if (!wait->completed.Done()) return *ctx.Err();
      // A failure of the reader's own making (its call was cancelled) is
      // not ours: look again, and read ourselves if nobody else does.
      if (wait->err && apperr::From(*wait->err).code() != apperr::kCanceled) return *wait->err;
      // Success also goes round again: the reader stored its entries before calling finish, so the
      // lookup normally finds them. If they were evicted or forgotten meanwhile, this caller reads
      // the folder itself.
      refresh = false;
      continue;
    }

    // The read stops when the caller gives up or the session's cache ends.
    auto [fctx, fcancel] = base::WithCancel(ctx);
    auto stopLink = sd->stop.OnDone(fcancel);
    auto r = src.fetch(fctx, key);
    stopLink.Reset();
    fcancel();

    bool superseded = false, dropped = false;
    std::vector<base::CancelFunc> evicted;
    {
      base::MutexLock lk(sd->mu);
      dropped = sd->dropped;
      auto it = sd->dirs.find(key);
      bool same = it != sd->dirs.end() && it->second.gen == mine->gen;
      superseded = !same;
      if (!dropped && same && r.ok()) {
        CachedDir& d = it->second;
        d.fresh = true;
        d.links = false;
        // storeLocked takes its own copy, since r is still moved out to the caller at the end.
        storeLocked(*sd, key, d, r.value());
        // The folder just read is exempt, so a listing larger than the byte limit does not evict
        // itself.
        evicted = evictLocked(*sd, &key);
      } else if (same && !it->second.fresh) {
        // A failed read leaves a record without a listing; it is removed so that it does not count
        // towards kMaxDirs.
        std::vector<base::CancelFunc> none;
        removeLocked(*sd, key, none);
      }
      auto call = sd->inflight.find(key);
      if (call != sd->inflight.end() && call->second == mine) sd->inflight.erase(call);
    }
    runAll(evicted);
    if (!r.ok()) mine->err = r.error();
    // The record, the in-flight entry and err are all settled before this wakes the waiters, which
    // look at them straight away.
    mine->finish();

    // Tested before the read's own error, because a drop cancels the fetch and the caller should
    // learn the real cause.
    if (dropped) return CacheDroppedError();
    if (!r.ok()) return r.error();
    // A refresh or a forget came while we read: our entries are of an older
    // state of the folder; take the newer read's instead.
    if (superseded) {
      // Lets us join the newer read. Were refresh kept, two refreshes at generations 5 and 6 could
      // go on superseding each other with 7, 8 and so on.
      refresh = false;
      continue;
    }
    return Loaded{std::move(r).value(), mine->gen};
  }
}

// Keeps sd.bytes equal to the sum over the records: replacing a listing of 400 bytes by one of
// 1000 adds 600.
void DirCache::storeLocked(SessionDirs& sd, const std::string& key, CachedDir& d,
                           std::vector<fs::Entry> entries) {
  sd.bytes -= d.bytes;
  d.entries = std::move(entries);
  d.bytes = entriesBytes(d.entries);
  sd.bytes += d.bytes;
  if (d.recent) {
    sd.lru.splice(sd.lru.begin(), sd.lru, *d.recent);
  } else {
    sd.lru.push_front(key);
    d.recent = sd.lru.begin();
  }
}

// Zeroing the size and the list position makes a second call harmless, as when a refreshed record
// is later removed.
void DirCache::unlinkLocked(SessionDirs& sd, CachedDir& d) {
  sd.bytes -= d.bytes;
  d.bytes = 0;
  if (d.recent) sd.lru.erase(*d.recent);
  d.recent.reset();
}

// Leaves pins and reads in flight alone: a pin outlasts its record, and a running read finds the
// record gone and does not store.
void DirCache::removeLocked(SessionDirs& sd, const std::string& key,
                            std::vector<base::CancelFunc>& cancels) {
  auto it = sd.dirs.find(key);
  if (it == sd.dirs.end()) return;
  if (it->second.linkCancel) cancels.push_back(std::move(it->second.linkCancel));
  unlinkLocked(sd, it->second);
  sd.dirs.erase(it);
}

std::vector<base::CancelFunc> DirCache::evictLocked(SessionDirs& sd, const std::string* exempt) {
  // From the least recently used end towards the front, one step per record;
  // pinned and exempt folders stay even when the limits are still exceeded.
  auto it = sd.lru.end();
  std::vector<base::CancelFunc> cancels;
  // it stands just behind the next candidate. With A, B, C and C pinned, C is stepped over, then B
  // is removed while it still points at C, then A is tried. Records still being read for the first
  // time count in dirs.size() but are not in the list.
  while (it != sd.lru.begin() && (sd.dirs.size() > kMaxDirs || sd.bytes > kMaxBytes)) {
    auto cur = std::prev(it);
    if ((exempt && *cur == *exempt) || sd.pins.count(*cur)) {
      it = cur;
      continue;
    }
    std::string key = *cur;  // removeLocked erases cur
    removeLocked(sd, key, cancels);
  }
  return cancels;
}

void DirCache::Forget(const std::string& session, const std::string& path) {
  std::string key = CacheKey(path);
  if (key.empty()) return;
  auto sd = find(session);
  if (!sd) return;
  std::vector<base::CancelFunc> cancels;
  {
    base::MutexLock lk(sd->mu);
    removeLocked(*sd, key, cancels);
  }
  runAll(cancels);
}

void DirCache::ForgetTree(const std::string& session, const std::string& path) {
  std::string key = CacheKey(path);
  if (key.empty()) return;
  auto sd = find(session);
  if (!sd) return;
  // "/a" covers "/a" and "/a/…" but not "/ab"; "/" covers every path.
  std::string below = key == "/" ? key : key + "/";
  std::vector<base::CancelFunc> cancels;
  {
    base::MutexLock lk(sd->mu);
    // Keys are collected first, because removing records inside the loop would invalidate its
    // iterator.
    std::vector<std::string> doomed;
    for (const auto& [p, _] : sd->dirs)
      if (p == key || p.starts_with(below)) doomed.push_back(p);
    for (const auto& p : doomed) removeLocked(*sd, p, cancels);
  }
  runAll(cancels);
}

// Pins are counted, so each Pin needs its own Unpin, and a folder may be pinned before it has a
// record.
void DirCache::Pin(const std::string& session, const std::string& path) {
  auto sd = findOrCreate(session);
  base::MutexLock lk(sd->mu);
  if (!sd->dropped) ++sd->pins[CacheKey(path)];
}

void DirCache::Unpin(const std::string& session, const std::string& path) {
  auto sd = find(session);
  if (!sd) return;
  base::MutexLock lk(sd->mu);
  auto it = sd->pins.find(CacheKey(path));
  if (it != sd->pins.end() && --it->second < 1) sd->pins.erase(it);
  // The pin may have held the cache above its limits, so the eviction skipped until now is made up
  // here.
  auto evicted = evictLocked(*sd, nullptr);
  lk.Unlock();
  runAll(evicted);
}

void DirCache::Drop(const std::string& session) {
  Dirs sd;
  {
    base::MutexLock lk(mu_);
    // Recorded even when the session has no cache yet, so none can be created for it later.
    ended_.insert(session);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    sd = it->second;
    sessions_.erase(it);
  }
  std::vector<base::CancelFunc> cancels;
  {
    base::MutexLock lk(sd->mu);
    // Set before raiseStop, so a load woken by the cancelled fetch already sees dropped and
    // reports that.
    sd->dropped = true;
    for (auto& [_, d] : sd->dirs)
      if (d.linkCancel) cancels.push_back(std::move(d.linkCancel));
    sd->queue.clear();
    sd->queued.clear();
  }
  runAll(cancels);
  sd->raiseStop();
}

// The new paths replace those still queued from an earlier call; reads already started carry on.
void DirCache::Prefetch(const RemoteSource& src, const std::vector<std::string>& paths) {
  auto sd = findOrCreate(src.session);
  std::vector<std::string> start;
  {
    base::MutexLock lk(sd->mu);
    if (sd->dropped) return;
    sd->queue.clear();
    sd->queued.clear();
    sd->prefetchSource = src;
    for (const auto& p : paths) {
      if (sd->queue.size() >= kMaxQueued) break;
      std::string key = CacheKey(p);
      if (key.empty() || key == "." || key == "/" || sd->queued.count(key)) continue;
      auto it = sd->dirs.find(key);
      if (it != sd->dirs.end() && it->second.fresh) continue;
      sd->queue.push_back(key);
      sd->queued.insert(key);
    }
    start = pumpLocked(*sd);
  }
  startPrefetch(sd, start);
}

// Slots are taken here under the lock, before the tasks start, so concurrent calls cannot exceed
// kMaxPrefetchers. Each key returned must go to startPrefetch, which gives its slot back.
std::vector<std::string> DirCache::pumpLocked(SessionDirs& sd) {
  std::vector<std::string> start;
  while (sd.running < kMaxPrefetchers && !sd.dropped && !sd.queue.empty()) {
    start.push_back(sd.queue.front());
    sd.queued.erase(sd.queue.front());
    sd.queue.pop_front();
    ++sd.running;
  }
  return start;
}

void DirCache::startPrefetch(const Dirs& sd, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    RemoteSource src;
    {
      base::MutexLock lk(sd->mu);
      src = sd->prefetchSource;
    }
    // A finished task frees its slot and takes the next key under one lock, then starts it, so the
    // queue drains without a dispatcher thread.
    bool started = spawn_(src.session, [this, sd, src, key](const base::Context& ctx) {
      bool dropped;
      {
        base::MutexLock lk(sd->mu);
        dropped = sd->dropped;
      }
      if (!dropped) (void)load(ctx, sd, src, key, false);  // prefetch errors are ignored
      std::vector<std::string> next;
      {
        base::MutexLock lk(sd->mu);
        --sd->running;
        if (!sd->dropped) next = pumpLocked(*sd);
      }
      startPrefetch(sd, next);
    });
    if (!started) {
      // The session is closing: nothing more will run for it.
      base::MutexLock lk(sd->mu);
      --sd->running;
    }
  }
}

void DirCache::PrefetchChildren(const RemoteSource& src, const std::string& path,
                                const std::vector<fs::Entry>& entries, bool hidden) {
  std::vector<const fs::Entry*> dirs;
  for (const auto& e : entries) {
    if (!e.isDir || e.name.empty() || e.name == "." || e.name == "..") continue;
    if (!hidden && hiddenName(e.name)) continue;
    dirs.push_back(&e);
  }
  std::stable_sort(dirs.begin(), dirs.end(), [](const fs::Entry* a, const fs::Entry* b) {
    // Names are ordered ignoring case, with the exact name breaking ties: Docs comes before docs.
    // This decides which folders survive the cut to kPrefetchChildren.
    auto la = base::text::Lower(a->name), lb = base::text::Lower(b->name);
    return la != lb ? la < lb : a->name < b->name;
  });
  if (dirs.size() > kPrefetchChildren) dirs.resize(kPrefetchChildren);
  std::vector<std::string> paths;
  // The slash is added only where missing, so etc under / becomes /etc and not //etc.
  for (const auto* e : dirs)
    paths.push_back(path.ends_with('/') ? path + e->name : path + "/" + e->name);
  Prefetch(src, paths);
}

}  // namespace dircache
