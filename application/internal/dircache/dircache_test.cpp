// The remote directory cache against a server in memory: shared reads,
// generations, eviction, invalidation, prefetch bounds, background link
// resolution and a session dropped while its reads run.
#include "dircache/dircache.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "dircache/dircache_fake_test.h"
#include "base/task_group.h"

namespace dircache {
namespace {

using namespace std::chrono_literals;
using testing::Dir;
using testing::FakeServer;
using testing::File;
using testing::Link;

// Keeps the order of the entries, so comparing the result also checks the order in which the cache
// returned them.
std::vector<std::string> names(const std::vector<fs::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Waits up to five seconds for cond.
template <typename F>
bool eventually(F cond) {
  // 500 rounds of 10 ms make the five seconds; time spent in cond comes on top. The call after the
  // loop gives cond one more chance after the last sleep.
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// The arguments of one LinksResolved call, copied so that a test can inspect them after the
// background task has ended.
struct Resolved {
  std::string session, key;
  uint64_t gen;
  std::vector<fs::Entry> entries;
};

// The cache with its session tasks in one task group, as a session counts
// them, and every background resolution it reports.
class DirCacheTest : public ::testing::Test {
 protected:
  // Both callbacks reach members declared further down. That works because the constructor merely
  // stores them; they first run from a test body, when the whole fixture exists.
  DirCache cache_{[this](const std::string& session, std::function<void(const base::Context&)> fn) {
                    // Any session other than "s1" is refused, which is how a test plays a session
                    // that is gone or closing.
                    if (session != "s1") return false;
                    return tasks_.Go(std::move(fn));
                  },
                  [this](const std::string& session, const std::string& key, uint64_t gen,
                         const std::vector<fs::Entry>& entries) {
                    // Reports arrive on the thread of a background task while the test thread
                    // reads the list through resolved(), so both sides take mu_.
                    std::lock_guard lk(mu_);
                    resolved_.push_back({session, key, gen, entries});
                  }};
  base::TaskGroup tasks_;
  FakeServer server_;
  // Must stay below server_: members are initialised in declaration order, and the source's
  // functions keep a pointer to that server.
  RemoteSource src_ = server_.Source("s1");
  std::mutex mu_;
  std::vector<Resolved> resolved_;

  // Held reads are let go before the session is dropped and the group closed, so that a test that
  // stopped halfway leaves no task waiting on the fake server.
  void TearDown() override {
    server_.ReleaseAll();
    cache_.Drop("s1");
    tasks_.Close();
  }
  std::vector<Resolved> resolved() {
    std::lock_guard lk(mu_);
    return resolved_;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed load
  // therefore goes on with an empty Loaded of generation 0. Tests that expect an error call
  // cache_.Load directly.
  DirCache::Loaded load(const std::string& path, bool refresh = false) {
    auto r = cache_.Load(base::Context(), src_, path, refresh);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r.value() : DirCache::Loaded{};
  }
};

TEST_F(DirCacheTest, ConcurrentReadsOfOneFolderShareOneRoundTrip) {
  server_.Put("/srv", {File("a"), Dir("b")});
  server_.Hold(true);
  auto first = std::async(std::launch::async, [&] { return load("/srv"); });
  // The first read must be in flight before the second caller starts, or there would be nothing to
  // join.
  server_.WaitReads(1);
  // Same folder, spelt differently: one key.
  auto second = std::async(std::launch::async, [&] { return load("/srv/./"); });
  // Nothing signals that the second caller has joined, so the pause makes the overlap likely.
  // Should it come later, it finds the folder fresh and the count below is still 1.
  std::this_thread::sleep_for(50ms);
  server_.ReleaseAll();
  auto a = first.get(), b = second.get();
  EXPECT_EQ(server_.Reads(), 1);
  EXPECT_EQ(names(a.entries), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.entries, b.entries);
  EXPECT_EQ(a.gen, b.gen);
  // Fresh now: served without asking the server.
  EXPECT_EQ(load("/srv").gen, a.gen);
  EXPECT_EQ(server_.Reads(), 1);
}

TEST_F(DirCacheTest, ARefreshDuringAnOlderReadWinsForEveryCaller) {
  server_.Put("/srv", {File("old")});
  server_.Hold(true);
  auto older = std::async(std::launch::async, [&] { return load("/srv"); });
  server_.WaitReads(1);  // took its copy of "old" and waits
  // The held read already has its copy, so this changes what the next read sees and not what read
  // 1 will return.
  server_.Put("/srv", {File("new")});
  // Reads that start from here on pass at once. Read 1 stays blocked, since it waits for its own
  // number to be released and not for holding to end.
  server_.Hold(false);
  auto newer = load("/srv", true);
  // Lets the older read finish after the refresh has stored its result, the order in which a late
  // result could overwrite a newer one.
  server_.Release(1);
  auto late = older.get();

  EXPECT_EQ(names(newer.entries), std::vector<std::string>{"new"});
  // The older caller's own round trip returned "old"; it gets "new" because its generation was
  // replaced while it waited.
  EXPECT_EQ(names(late.entries), std::vector<std::string>{"new"});
  EXPECT_EQ(late.gen, newer.gen);
  auto now = load("/srv");
  EXPECT_EQ(names(now.entries), std::vector<std::string>{"new"});
  EXPECT_EQ(now.gen, newer.gen);
  // One held read and one refresh. The late caller and the last load were both served from what
  // the refresh stored.
  EXPECT_EQ(server_.Reads(), 2);
}

TEST_F(DirCacheTest, ResultsOfAnOlderGenerationAreRefused) {
  server_.Put("/srv", {Link("l"), File("f")});
  server_.PutLink("/srv/l", "/srv");
  auto before = load("/srv");
  auto after = load("/srv", true);
  ASSERT_GT(after.gen, before.gen);

  // Turning isDir on marks this copy: an unresolved link has it false, so if a refused call did
  // store the copy, the load further down would show it.
  auto stale = before.entries;
  stale[0].isDir = true;
  EXPECT_FALSE(cache_.BeginLinks("s1", "/srv", before.gen, nullptr));
  EXPECT_FALSE(cache_.CommitLinks("s1", "/srv", before.gen, stale));
  cache_.PatchLinks("s1", "/srv", before.gen, stale);
  EXPECT_FALSE(load("/srv").entries[0].isDir);
  EXPECT_FALSE(cache_.Generation("s1", "/srv").links);

  // The current generation is accepted.
  EXPECT_TRUE(cache_.CommitLinks("s1", "/srv", after.gen, stale));
  // The same entries that were refused before are now stored, so it is the generation that decides
  // and not the content.
  auto st = cache_.Generation("s1", "/srv");
  EXPECT_TRUE(st.cached && st.links);
  EXPECT_EQ(st.gen, after.gen);
  EXPECT_TRUE(load("/srv").entries[0].isDir);
}

TEST_F(DirCacheTest, AFolderWithoutLinksIsResolvedAsItIs) {
  server_.Put("/plain", {File("a"), File("b")});
  auto first = load("/plain");
  // With no link to resolve, the folder counts as resolved at once: no background work, and the
  // links flag is set for this generation.
  auto plan = cache_.PrepareLinks(base::Context(), src_, "/plain", first, false);
  EXPECT_EQ(plan.gen, first.gen);
  EXPECT_EQ(plan.entries.size(), 2u);
  EXPECT_FALSE(plan.background || plan.catchUp);
  EXPECT_TRUE(cache_.Generation("s1", "/plain").links);
  // A plan for a generation that a refresh replaced marks nothing.
  auto old = load("/plain");
  load("/plain", true);
  // old carries the generation from before the refresh, so the plan comes back with generation 0
  // and the links flag of the new generation stays false.
  auto stale = cache_.PrepareLinks(base::Context(), src_, "/plain", old, false);
  EXPECT_EQ(stale.gen, 0u);
  EXPECT_FALSE(cache_.Generation("s1", "/plain").links);
}

TEST_F(DirCacheTest, AForgetDuringAReadKeepsTheResultOut) {
  server_.Put("/srv", {File("a")});
  server_.Hold(true);
  auto reader = std::async(std::launch::async, [&] { return load("/srv"); });
  server_.WaitReads(1);
  // Moves the generation on while the read is held, so the copy that read returns belongs to a
  // generation that no longer counts.
  cache_.Forget("s1", "/srv");
  server_.Put("/srv", {File("b")});
  // The release stays in force, so the reader's second read passes as well although holding is
  // still on.
  server_.ReleaseAll();
  // The reader's copy was of a state that the forget declared gone; it reads
  // again and sees the folder as it is now.
  EXPECT_EQ(names(reader.get().entries), std::vector<std::string>{"b"});
  EXPECT_EQ(server_.Reads(), 2);
}

TEST_F(DirCacheTest, AFailedReadReachesEveryWaiterAndIsNotCached) {
  server_.Fail("/locked", fs::Classify(fs::PathError("opendir", "/locked", EACCES), "/locked"));
  server_.Hold(true);
  auto first = std::async(std::launch::async,
                          [&] { return cache_.Load(base::Context(), src_, "/locked", false); });
  server_.WaitReads(1);
  auto second = std::async(std::launch::async,
                           [&] { return cache_.Load(base::Context(), src_, "/locked", false); });
  // This pause matters for the count: a failure is not cached, so a second caller arriving after
  // the release would make its own read and the total would be 2.
  std::this_thread::sleep_for(50ms);
  server_.ReleaseAll();
  for (auto* f : {&first, &second}) {
    auto r = f->get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), apperr::kPermissionDenied);
  }
  EXPECT_EQ(server_.Reads(), 1);
  EXPECT_FALSE(cache_.Generation("s1", "/locked").cached);
  // With no entry stored for the failed folder, this load asks the server again, which takes the
  // count from 1 to 2.
  EXPECT_FALSE(cache_.Load(base::Context(), src_, "/locked", false).ok());
  EXPECT_EQ(server_.Reads(), 2);
}

TEST_F(DirCacheTest, AWaiterWhoseReaderWasCancelledReadsItself) {
  server_.Put("/srv", {File("a")});
  server_.Hold(true);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto first = std::async(std::launch::async, [&, c = ctx] { return cache_.Load(c, src_, "/srv", false); });
  server_.WaitReads(1);
  auto second = std::async(std::launch::async, [&] { return load("/srv"); });
  std::this_thread::sleep_for(50ms);
  // Has to come before the cancel. The waiter then starts its own read with a context that is not
  // cancelled, and were holding still on, that read would block and second.get() would not return.
  server_.Hold(false);
  cancel();
  auto r = first.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), apperr::kCanceled);
  EXPECT_EQ(names(second.get().entries), std::vector<std::string>{"a"});
}

TEST_F(DirCacheTest, EvictsTheLeastRecentlyUsedButNeverAPinnedFolder) {
  for (int i = 0; i <= 513; ++i) server_.Put("/d" + std::to_string(i), {File("f")});
  // The pin is set before the folder has been read, so it has to hold for entries that are stored
  // later.
  cache_.Pin("s1", "/d0");
  // Loads /d0 to /d512, which is 513 folders and one over kMaxDirs. The last load evicts one: /d0
  // is the oldest but pinned, so /d1 goes and /d2 stays.
  for (int i = 0; i <= 512; ++i) load("/d" + std::to_string(i));
  // 514 read, limit 512: the oldest unpinned ones (/d1, /d2) went; /d0 is pinned.
  EXPECT_TRUE(cache_.Generation("s1", "/d0").cached);
  EXPECT_FALSE(cache_.Generation("s1", "/d1").cached);
  EXPECT_TRUE(cache_.Generation("s1", "/d2").cached);
  load("/d2");  // now the most recent
  // One over the limit again. /d2 has just been moved to the front, which leaves /d3 as the oldest
  // unpinned folder.
  load("/d513");
  EXPECT_FALSE(cache_.Generation("s1", "/d3").cached);
  EXPECT_TRUE(cache_.Generation("s1", "/d2").cached);
  // Unpinned, it is the oldest and goes at the next eviction.
  cache_.Unpin("s1", "/d0");
  EXPECT_TRUE(cache_.Generation("s1", "/d0").cached);  // within the limits still
  server_.Put("/d514", {File("f")});
  load("/d514");
  // /d0 was queried with Generation just before and still goes first, so asking for the generation
  // must not count as a use. One eviction is enough, hence /d4 stays.
  EXPECT_FALSE(cache_.Generation("s1", "/d0").cached);
  EXPECT_TRUE(cache_.Generation("s1", "/d4").cached);
}

TEST_F(DirCacheTest, EvictsBySizeAsWell) {
  // About 2.2 MB per folder (1,024 entries of about 2,150 bytes): 32 MiB
  // holds 15 of them.
  std::vector<fs::Entry> big;
  for (int i = 0; i < 1024; ++i) big.push_back(File(std::string(2000, 'x') + std::to_string(i)));
  for (int i = 0; i < 16; ++i) server_.Put("/big" + std::to_string(i), big);
  // At about 2,201,600 bytes each, 15 folders take some 33.0 million bytes and fit in the limit of
  // 33,554,432; 16 would take 35.2 million. The last load therefore pushes out /big0, far below
  // the limit of 512 folders.
  for (int i = 0; i < 16; ++i) load("/big" + std::to_string(i));
  EXPECT_FALSE(cache_.Generation("s1", "/big0").cached);
  EXPECT_TRUE(cache_.Generation("s1", "/big15").cached);
  int kept = 0;
  for (int i = 0; i < 16; ++i) kept += cache_.Generation("s1", "/big" + std::to_string(i)).cached;
  EXPECT_EQ(kept, 15);
}

TEST_F(DirCacheTest, ForgetTreeTakesDescendantsButNotSiblingsWithTheSamePrefix) {
  for (const char* p : {"/a", "/a/b", "/a/b/c", "/ab", "/x"}) {
    server_.Put(p, {File("f")});
    load(p);
  }
  // The trailing slash is cleaned away, giving the key "/a". Descendants have to match at a path
  // separator: "/a/b" does, "/ab" merely starts with the same letters.
  cache_.ForgetTree("s1", "/a/");
  for (const char* gone : {"/a", "/a/b", "/a/b/c"}) EXPECT_FALSE(cache_.Generation("s1", gone).cached) << gone;
  for (const char* kept : {"/ab", "/x"}) EXPECT_TRUE(cache_.Generation("s1", kept).cached) << kept;
  // The root is a case of its own: its key already ends in a slash, so adding another before
  // comparing would match no folder.
  cache_.ForgetTree("s1", "/");
  EXPECT_FALSE(cache_.Generation("s1", "/ab").cached);
  EXPECT_FALSE(cache_.Generation("s1", "/x").cached);
}

TEST_F(DirCacheTest, PrefetchQueuesSixteenAndRunsFourAtATime) {
  // These three must not use up places in the queue: /p0 to /p15 fill all 16, as the checks on
  // /p15 and /p16 show.
  std::vector<std::string> paths{"/", ".", ""};
  for (int i = 0; i < 20; ++i) {
    paths.push_back("/p" + std::to_string(i));
    server_.Put("/p" + std::to_string(i), {File("f")});
  }
  paths.push_back("/p0/");  // queued already
  server_.Hold(true);
  cache_.Prefetch(src_, paths);
  server_.WaitReads(4);
  // Gives a fifth read time to appear if the limit on running prefetches did not hold.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server_.Reads(), 4);
  EXPECT_EQ(tasks_.Running(), 4u);
  server_.ReleaseAll();
  ASSERT_TRUE(eventually([&] { return tasks_.Running() == 0; }));
  // kMaxQueued limits the request before its first task starts, so the total is 16 and not 16
  // waiting plus 4 running.
  EXPECT_EQ(server_.Reads(), 16);
  EXPECT_LE(server_.MaxRunning(), 4);
  EXPECT_TRUE(cache_.Generation("s1", "/p15").cached);
  EXPECT_FALSE(cache_.Generation("s1", "/p16").cached);
  // Fresh folders are not read again.
  cache_.Prefetch(src_, {"/p1", "/p16"});
  ASSERT_TRUE(eventually([&] { return tasks_.Running() == 0; }));
  EXPECT_EQ(server_.Reads(), 17);
}

TEST_F(DirCacheTest, ANewPrefetchReplacesWhatHadNotStarted) {
  for (int i = 0; i < 8; ++i) server_.Put("/old" + std::to_string(i), {File("f")});
  server_.Put("/new", {File("f")});
  server_.Hold(true);
  cache_.Prefetch(src_, {"/old0", "/old1", "/old2", "/old3", "/old4", "/old5", "/old6", "/old7"});
  // /old0 to /old3 now run and /old4 to /old7 wait in the queue; the next request replaces just
  // the waiting four.
  server_.WaitReads(4);
  cache_.Prefetch(src_, {"/new"});
  server_.ReleaseAll();
  ASSERT_TRUE(eventually([&] { return tasks_.Running() == 0; }));
  auto order = server_.ReadOrder();
  // Four old reads plus /new. It comes last because a running prefetch has to finish before it can
  // start.
  EXPECT_EQ(order.size(), 5u);
  EXPECT_EQ(order.back(), "/new");
  EXPECT_FALSE(cache_.Generation("s1", "/old4").cached);
}

TEST_F(DirCacheTest, PrefetchForAClosingSessionRunsNothing) {
  server_.Put("/p", {File("f")});
  RemoteSource gone = server_.Source("s2");  // the spawner refuses s2
  cache_.Prefetch(gone, {"/p"});
  // No waiting is needed: the spawner refused the task, so there is nothing that could still read
  // later.
  EXPECT_EQ(server_.Reads(), 0);
}

TEST_F(DirCacheTest, ADroppedSessionEndsItsReadsAndStoresNothing) {
  server_.Put("/srv", {File("a")});
  for (int i = 0; i < 6; ++i) server_.Put("/p" + std::to_string(i), {File("f")});
  server_.Hold(true);
  auto listing = std::async(std::launch::async,
                            [&] { return cache_.Load(base::Context(), src_, "/srv", false); });
  // Makes the listing read number 1 before the prefetches start, so the counts below split into 1
  // listing and 4 prefetches.
  server_.WaitReads(1);
  cache_.Prefetch(src_, {"/p0", "/p1", "/p2", "/p3", "/p4", "/p5"});
  server_.WaitReads(1 + 4);
  // The server releases nothing in this test, so the held reads can end only through their
  // contexts, which the drop has to bring about.
  auto dropped = std::async(std::launch::async, [&] { cache_.Drop("s1"); });
  ASSERT_EQ(dropped.wait_for(5s), std::future_status::ready);
  // Held reads end with the drop: nothing waits for the server.
  ASSERT_EQ(listing.wait_for(5s), std::future_status::ready);
  auto r = listing.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), apperr::kCanceled);
  EXPECT_EQ(r.error().message(), "The connection has ended.");
  // The error's own code is the general kCanceled; kCacheDropped sits on the cause inside it and
  // tells a dropped cache from a caller that cancelled.
  EXPECT_TRUE(r.error().HasCode(kCacheDropped));
  ASSERT_TRUE(eventually([&] { return tasks_.Running() == 0; }));
  // The two prefetches still queued never started.
  EXPECT_EQ(server_.Reads(), 1 + 4);
  EXPECT_FALSE(cache_.Generation("s1", "/srv").cached);
  // A listing that reaches the cache only after the drop (it got the file
  // system just before the session ended) starts no new cache either.
  cache_.Pin("s1", "/srv");
  auto late = cache_.Load(base::Context(), src_, "/srv", false);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().HasCode(kCacheDropped));
  cache_.Prefetch(src_, {"/p5"});
  EXPECT_EQ(server_.Reads(), 1 + 4);
}

// A folder of n links to folders, plus one dangling link and a loop.
void linkFolder(FakeServer& server, int n) {
  // Three of these are links, so the folder holds n + 3 links in total.
  std::vector<fs::Entry> entries{File("plain"), Link("dangling"), Link("loop1"), Link("loop2")};
  server.PutLink("/links/dangling", "/nowhere");
  // The two links point at each other. The fake server gives up after following a few steps and
  // leaves isDir false, as for a dangling link.
  server.PutLink("/links/loop1", "/links/loop2");
  server.PutLink("/links/loop2", "/links/loop1");
  for (int i = 0; i < n; ++i) {
    std::string name = "to" + std::to_string(i);
    entries.push_back(Link(name));
    server.PutLink("/links/" + name, "/t/" + name);
    // The fake server sets isDir when a link ends at a path it has a folder for; an empty folder
    // is enough.
    server.Put("/t/" + name, {});
    server.Put("/links/" + name, {});  // the folder as seen through the link
  }
  server.Put("/links", entries);
}

void expectResolved(const std::vector<fs::Entry>& entries) {
  // Entries with other names, such as "plain", are passed over. For the loop links isDir alone is
  // checked, not the target text.
  for (const auto& e : entries) {
    if (e.name == "dangling") {
      EXPECT_FALSE(e.isDir);
      EXPECT_EQ(e.linkTarget, "/nowhere");
    } else if (e.name.starts_with("loop")) {
      EXPECT_FALSE(e.isDir) << e.name;
    } else if (e.name.starts_with("to")) {
      EXPECT_TRUE(e.isDir) << e.name;
      EXPECT_EQ(e.linkTarget, "/t/" + e.name);
    }
  }
}

TEST_F(DirCacheTest, UpToThirtyTwoLinksAreResolvedWhileTheListingWaits) {
  // Exactly kSyncLinks, the largest number still resolved while the caller waits; the next test
  // uses one more.
  linkFolder(server_, 29);  // 32 links with the dangling one and the loop
  auto loaded = load("/links");
  auto plan = cache_.PrepareLinks(base::Context(), src_, "/links", loaded, false);
  EXPECT_FALSE(plan.background);
  EXPECT_FALSE(plan.catchUp);
  EXPECT_EQ(plan.gen, loaded.gen);
  expectResolved(plan.entries);
  auto st = cache_.Generation("s1", "/links");
  EXPECT_TRUE(st.links);
  // Once resolved, a second listing costs no link requests.
  int asked = server_.LinkRequests();
  // The load is served from the cache with the committed targets, and the links flag of that
  // generation tells PrepareLinks that nothing is left to ask.
  auto again = cache_.PrepareLinks(base::Context(), src_, "/links", load("/links"), false);
  EXPECT_EQ(server_.LinkRequests(), asked);
  expectResolved(again.entries);
}

TEST_F(DirCacheTest, MoreLinksAreResolvedInTheBackgroundAndReportedOnce) {
  linkFolder(server_, 30);  // 33 links
  auto loaded = load("/links");
  auto plan = cache_.PrepareLinks(base::Context(), src_, "/links", loaded, false);
  ASSERT_TRUE(plan.background);
  EXPECT_EQ(plan.gen, loaded.gen);
  for (const auto& e : plan.entries) {
    if (e.isLink) {
      EXPECT_FALSE(e.isDir) << "returned before resolution: " << e.name;
    }
  }

  // A second listing meanwhile does not resolve again; it catches up later.
  auto second = cache_.PrepareLinks(base::Context(), src_, "/links", load("/links"), false);
  EXPECT_TRUE(second.catchUp);
  EXPECT_FALSE(second.background);
  // The first listing has claimed the resolution but its background function has not been run, so
  // there is no result to hand over yet.
  EXPECT_FALSE(cache_.CatchUp(base::Context(), src_, "/links", second.gen).has_value());

  // Resolution starts here and not inside PrepareLinks. That keeps the checks above free of races
  // and, in real use, lets the caller register its listing first.
  plan.background();
  ASSERT_TRUE(eventually([&] { return resolved().size() == 1; }));
  auto r = resolved()[0];
  EXPECT_EQ(r.key, "/links");
  EXPECT_EQ(r.gen, loaded.gen);
  expectResolved(r.entries);
  auto caught = cache_.CatchUp(base::Context(), src_, "/links", second.gen);
  ASSERT_TRUE(caught.has_value());
  expectResolved(*caught);
  // The resolved links to folders are read ahead, at most 16 of them.
  ASSERT_TRUE(eventually([&] { return tasks_.Running() == 0 && server_.Reads() == 1 + 16; }));
  EXPECT_TRUE(cache_.Generation("s1", "/links/to0").cached);
  // Leaves time for a second report to arrive, since the wait above already ended at the first
  // one.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(resolved().size(), 1u);
}

TEST_F(DirCacheTest, ARefreshCancelsABackgroundResolutionAndItsResultIsDropped) {
  linkFolder(server_, 40);
  auto loaded = load("/links");
  auto plan = cache_.PrepareLinks(base::Context(), src_, "/links", loaded, false);
  ASSERT_TRUE(plan.background);
  // The refresh comes between claiming the resolution and running it: the claim is cancelled and
  // the generation moves on before the background function starts.
  auto fresh = load("/links", true);
  // Still has to be harmless when run late: it works for the replaced generation, so it may
  // neither report nor mark the new one as resolved.
  plan.background();
  ASSERT_TRUE(eventually([&] { return tasks_.Running() == 0; }));
  EXPECT_TRUE(resolved().empty());
  auto st = cache_.Generation("s1", "/links");
  EXPECT_EQ(st.gen, fresh.gen);
  EXPECT_FALSE(st.links);
  // The new generation can be resolved by the next listing.
  EXPECT_TRUE(cache_.PrepareLinks(base::Context(), src_, "/links", fresh, false).background);
}

TEST_F(DirCacheTest, PrefetchChildrenTakesTheFirstSixteenFoldersByName) {
  std::vector<fs::Entry> entries{File("file"), Dir(".hidden"), Dir(".."), Dir("Beta")};
  for (int i = 0; i < 20; ++i) entries.push_back(Dir("c" + std::to_string(100 + i)));
  entries.push_back(Dir("alpha"));
  // Folders that must be skipped exist on the server too, so a wrong prefetch would succeed and
  // show up in the read order.
  for (const auto& e : entries) server_.Put("/r/" + e.name, {});
  server_.Hold(true);
  cache_.PrefetchChildren(src_, "/r", entries, false);
  server_.ReleaseAll();
  ASSERT_TRUE(eventually([&] { return tasks_.Running() == 0 && server_.Reads() == 16; }));
  auto order = server_.ReadOrder();
  // Up to four prefetches run at once, so the order in which they start is not fixed; the test
  // checks membership instead.
  std::set<std::string> got(order.begin(), order.end());
  EXPECT_TRUE(got.count("/r/alpha"));
  EXPECT_TRUE(got.count("/r/Beta"));
  // alpha and Beta take two of the 16 places, which leaves 14 for c100 to c113. c114 is the first
  // one left out.
  EXPECT_TRUE(got.count("/r/c113"));
  EXPECT_FALSE(got.count("/r/c114"));
  EXPECT_FALSE(got.count("/r/.hidden"));
  EXPECT_FALSE(got.count("/r/file"));
}

}  // namespace
}  // namespace dircache
