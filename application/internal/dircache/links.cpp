// Links in cached folders: what each entry points to is resolved after the
// listing, in the background or for a caller that waits, and committed to
// the cached folder only while its generation still holds.
#include "dircache/dircache.h"

#include <chrono>

#include "fs/path.h"

namespace dircache {

using namespace std::chrono_literals;

namespace {

// Bounds one resolution, background or awaited, counted from the moment PrepareLinks builds the
// context and not from when a spawned task starts.
constexpr auto kLinkLimit = 60s;

DirCache::LinkPlan planOf(std::vector<fs::Entry> entries, uint64_t gen) {
  DirCache::LinkPlan p;
  p.entries = std::move(entries);
  p.gen = gen;
  return p;
}

}  // namespace

// Reads the record's state without loading anything. An unknown session, a dropped one, an
// uncached folder and a stale one give the same default result, so callers test cached before they
// rely on gen or links.
DirCache::GenState DirCache::Generation(const std::string& session, const std::string& path) {
  auto sd = find(session);
  if (!sd) return {};
  base::MutexLock lk(sd->mu);
  auto it = sd->dirs.find(CacheKey(path));
  if (sd->dropped || it == sd->dirs.end() || !it->second.fresh) return {};
  return {it->second.gen, it->second.links, true};
}

// Claims the resolution for one caller. The resolving flag is tested and set under one lock, so of
// two calls for the same generation the second gets false. On false, cancel has not been stored in
// the record and the caller must call it itself.
bool DirCache::BeginLinks(const std::string& session, const std::string& path, uint64_t gen,
                          base::CancelFunc cancel) {
  auto sd = find(session);
  if (!sd) return false;
  base::MutexLock lk(sd->mu);
  auto it = sd->dirs.find(CacheKey(path));
  if (sd->dropped || it == sd->dirs.end()) return false;
  CachedDir& d = it->second;
  if (!d.fresh || d.gen != gen || d.links || d.resolving) return false;
  d.resolving = true;
  d.linkCancel = std::move(cancel);
  return true;
}

// Returns true only if entries were stored. Another generation leaves the record untouched,
// because its resolving flag belongs to a different reading; a matching but stale record gives up
// its claim and still returns false.
bool DirCache::CommitLinks(const std::string& session, const std::string& path, uint64_t gen,
                           const std::vector<fs::Entry>& entries) {
  auto sd = find(session);
  if (!sd) return false;
  std::string key = CacheKey(path);
  std::vector<base::CancelFunc> evicted;
  {
    base::MutexLock lk(sd->mu);
    auto it = sd->dirs.find(key);
    if (it == sd->dirs.end() || it->second.gen != gen) return false;
    CachedDir& d = it->second;
    d.resolving = false;
    d.linkCancel = nullptr;
    if (sd->dropped || !d.fresh) return false;
    storeLocked(*sd, key, d, entries);
    d.links = true;
    evicted = evictLocked(*sd, &key);
  }
  // The cancel functions run after the block has released sd->mu, so no callback they set off runs
  // under the lock.
  runAll(evicted);
  return true;
}

// Gives the claim back without storing anything, so that a later call may try again. It clears
// linkCancel without calling it; the callers here hold their own copy and call that.
void DirCache::AbortLinks(const std::string& session, const std::string& path, uint64_t gen) {
  auto sd = find(session);
  if (!sd) return;
  base::MutexLock lk(sd->mu);
  auto it = sd->dirs.find(CacheKey(path));
  if (it == sd->dirs.end() || it->second.gen != gen) return;
  it->second.resolving = false;
  it->second.linkCancel = nullptr;
}

// Merges a partial result, such as the few links Suggest resolved. The links flag is not set, so a
// full resolution of the folder can still follow.
void DirCache::PatchLinks(const std::string& session, const std::string& path, uint64_t gen,
                          const std::vector<fs::Entry>& entries) {
  auto sd = find(session);
  if (!sd) return;
  std::string key = CacheKey(path);
  std::vector<base::CancelFunc> evicted;
  base::MutexLock lk(sd->mu);
  auto it = sd->dirs.find(key);
  if (sd->dropped || it == sd->dirs.end()) return;
  CachedDir& d = it->second;
  if (d.gen != gen || !d.fresh || d.links) return;
  // Keys and pointers refer into the caller's entries, which outlive the map. Of two links with
  // one name, the first counts.
  std::map<std::string_view, const fs::Entry*> resolved;
  for (const auto& e : entries)
    if (e.isLink) resolved.emplace(e.name, &e);
  // Starts from the cached list, since entries may cover only part of the folder; links without a
  // result keep what they had.
  auto patched = d.entries;
  for (auto& e : patched) {
    if (!e.isLink) continue;
    auto r = resolved.find(e.name);
    if (r == resolved.end()) continue;
    e.linkTarget = r->second->linkTarget;
    e.isDir = r->second->isDir;
  }
  storeLocked(*sd, key, d, std::move(patched));
  evicted = evictLocked(*sd, &key);
  lk.Unlock();
  runAll(evicted);
}

// A failed resolution is not an error here: the plan then carries the entries as they were loaded.
// Generation 0 in the plan tells that they no longer match the cached reading.
DirCache::LinkPlan DirCache::PrepareLinks(const base::Context& ctx, const RemoteSource& src,
                                          const std::string& path, Loaded loaded, bool hidden) {
  std::string key = CacheKey(path);
  GenState st = Generation(src.session, key);
  auto sd = find(src.session);
  // Forgotten, refreshed or dropped since the read: nothing to resolve for.
  if (!st.cached || !sd || st.gen != loaded.gen) return planOf(std::move(loaded.entries), 0);
  const uint64_t gen = st.gen;
  if (st.links) return planOf(std::move(loaded.entries), gen);
  std::size_t links = std::count_if(loaded.entries.begin(), loaded.entries.end(),
                                    [](const fs::Entry& e) { return e.isLink; });
  if (links == 0) {
    // The cached entries are these already: mark them resolved rather than
    // store another copy (a folder of 100,000 names is some 25 MB a copy).
    {
      // Generation let go of the lock when it returned, so the record is looked up and compared
      // again before it is marked.
      base::MutexLock lk(sd->mu);
      auto it = sd->dirs.find(key);
      if (!sd->dropped && it != sd->dirs.end() && it->second.gen == gen && it->second.fresh)
        it->second.links = true;
    }
    return planOf(std::move(loaded.entries), gen);
  }

  // The resolution belongs to the cache, not to this call: it ends with its
  // time limit, a refresh, a forget or the end of the session.
  auto limited = base::WithTimeout(sd->stop, kLinkLimit);
  base::Context lctx = limited.first;
  base::CancelFunc lcancel = limited.second;
  // The claim fails when another call is resolving, or when the record changed after the check
  // above. If the links are resolved by now, the cache supplies them; otherwise the unresolved
  // entries go out with catchUp set.
  if (!BeginLinks(src.session, key, gen, lcancel)) {
    lcancel();
    GenState now = Generation(src.session, key);
    if (now.cached && now.links) {
      auto again = Load(ctx, src, key, false);
      if (again.ok()) return planOf(std::move(again->entries), again->gen);
    }
    LinkPlan plan = planOf(std::move(loaded.entries), gen);
    plan.catchUp = true;
    return plan;
  }

  if (links > kSyncLinks) {
    // The plan takes a copy, because the closure below moves the original away.
    LinkPlan plan = planOf(loaded.entries, gen);
    // The folder is already claimed at this point, and PrepareLinks does not release it: the work
    // starts only when the holder of the plan runs this closure.
    plan.background = [this, src, key, gen, entries = std::move(loaded.entries), hidden, lctx,
                       lcancel]() mutable {
      bool started = spawn_(src.session, [this, src, key, gen, entries = std::move(entries),
                                          hidden, lctx, lcancel](const base::Context& task) mutable {
        auto link = task.OnDone(lcancel);  // the session closes
        resolveInBackground(src, key, gen, std::move(entries), hidden, lctx, lcancel);
      });
      // A refused task never reaches resolveInBackground, so the claim and the time limit are
      // given up here.
      if (!started) {
        AbortLinks(src.session, key, gen);
        lcancel();
      }
    };
    return plan;
  }

  // lctx descends from the session and not from ctx, so a caller who stops waiting has to be tied
  // to it by hand.
  auto callerGone = ctx.OnDone(lcancel);
  auto resolved = loaded.entries;
  auto st2 = src.resolveLinks(lctx, key, resolved);
  // An ok status counts only if the limit, the session and the caller all still held when
  // resolveLinks returned.
  bool ok = st2.ok() && !lctx.Done();
  callerGone.Reset();
  if (ok) {
    // The outcome is not checked: even if the cache refuses the commit, this caller gets the
    // resolved entries.
    CommitLinks(src.session, key, gen, resolved);
  } else {
    AbortLinks(src.session, key, gen);
  }
  lcancel();
  return planOf(ok ? std::move(resolved) : std::move(loaded.entries), gen);
}

// Runs inside the spawned task, on its own copy of the entries. Listeners and prefetching follow
// only an accepted commit. A refused one ends in AbortLinks, which does nothing if the generation
// has moved on.
void DirCache::resolveInBackground(const RemoteSource& src, const std::string& key, uint64_t gen,
                                   std::vector<fs::Entry> entries, bool hidden,
                                   base::Context linkCtx, base::CancelFunc cancel) {
  auto st = src.resolveLinks(linkCtx, key, entries);
  if (st.ok() && !linkCtx.Done() && CommitLinks(src.session, key, gen, entries)) {
    if (resolved_) resolved_(src.session, key, gen, entries);
    PrefetchChildren(src, key, entries, hidden);
  } else {
    AbortLinks(src.session, key, gen);
  }
  cancel();
}

// The generation is compared twice: first to avoid loading when there is nothing to fetch, then
// again because Load may return a newer reading than the one asked for.
std::optional<std::vector<fs::Entry>> DirCache::CatchUp(const base::Context& ctx,
                                                        const RemoteSource& src,
                                                        const std::string& path, uint64_t gen) {
  GenState st = Generation(src.session, path);
  if (!st.cached || !st.links || st.gen != gen) return std::nullopt;
  auto r = Load(ctx, src, path, false);
  if (!r.ok() || r->gen != gen) return std::nullopt;
  return std::move(r->entries);
}

}  // namespace dircache
