// Path suggestions: splitting typed text, and suggestions for remote panes
// through the cache (a server in memory) and local panes on a real folder.
#include "dircache/suggest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "dircache/dircache_fake_test.h"
#include "base/task_group.h"
#include "fs/local.h"

namespace dircache {
namespace {

using namespace std::chrono_literals;
using testing::Dir;
using testing::FakeServer;
using testing::File;
using testing::Link;

// The home folder is "/home/u" throughout. Cases with ok false skip the folder and prefix, which
// carry no meaning then.
TEST(SplitTypedPath, Cases) {
  struct Case {
    const char* text;
    bool ok;
    const char* folder;
    const char* prefix;
  } cases[] = {
      {"", false, "", ""},
      {"   ", false, "", ""},
      {"relative/dir", false, "", ""},
      {"~bob/x", false, "", ""},
      {"~", true, "/home", "u"},
      {"~/", true, "/home/u", ""},
      {"~/pro", true, "/home/u", "pro"},
      {"/", true, "/", ""},
      {"/et", true, "/", "et"},
      {"/srv/data//", true, "/srv/data", ""},
      {"  /srv/da  ", true, "/srv", "da"},
      {"/srv/../opt/./x", true, "/opt", "x"},
      {"/a:b\\c/d", true, "/a:b\\c", "d"},
  };
  for (const auto& c : cases) {
    auto tp = SplitTypedPath(c.text, "/home/u");
    EXPECT_EQ(tp.ok, c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(tp.folder, c.folder) << c.text;
    EXPECT_EQ(tp.prefix, c.prefix) << c.text;
  }
}

// A remote file system for what Suggest asks of it directly: the home
// folder. Listings come through the cache's source.
class HomeFS : public fs::FS {
 public:
  std::string Kind() const override { return "sftp-browse"; }
  apperr::Result<std::string> Home(const base::Context&) override { return std::string("/home/u"); }
  // Fails on purpose: if Suggest read a remote folder directly and not through the cache, the
  // tests would see this error.
  apperr::Result<std::vector<fs::Entry>> ReadDir(const base::Context&, const std::string&) override {
    return unused();
  }
  apperr::Result<fs::Entry> Stat(const base::Context&, const std::string&) override { return unused(); }
  apperr::Result<std::unique_ptr<fs::ReadStream>> Open(const base::Context&,
                                                       const std::string&) override {
    return unused();
  }
  apperr::Result<std::unique_ptr<fs::WriteCloser>> OpenWrite(const base::Context&, const std::string&,
                                                             bool) override {
    return unused();
  }
  apperr::Status Mkdir(const base::Context&, const std::string&) override { return unused(); }
  apperr::Status Rename(const base::Context&, const std::string&, const std::string&) override {
    return unused();
  }
  apperr::Status Remove(const base::Context&, const std::string&) override { return unused(); }
  apperr::Status RemoveAll(const base::Context&, const std::string&) override { return unused(); }
  apperr::Status Chtimes(const base::Context&, const std::string&, base::SystemTime) override {
    return unused();
  }
  apperr::Status Close() override { return {}; }

 private:
  // Returns a plain Error because that converts to both Result and Status, so one helper serves
  // all the overrides.
  static apperr::Error unused() { return apperr::Error::Plain("not used by suggestions"); }
};

std::vector<std::string> names(const std::vector<PathSuggestion>& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back(x.name);
  return out;
}

// Runs Suggest against a real DirCache, with the server in memory and real background tasks.
// Member order matters: tasks_ comes before cache_, whose spawn function uses it, so the group is
// destroyed after the cache.
class RemoteSuggest : public ::testing::Test {
 protected:
  base::TaskGroup tasks_;
  DirCache cache_{[this](const std::string&, std::function<void(const base::Context&)> fn) {
                    return tasks_.Go(std::move(fn));
                  },
                  nullptr};
  FakeServer server_;
  RemoteSource src_ = server_.Source("s1");
  HomeFS fs_;

  // Works while all the members still exist, since running tasks may refer to the cache and the
  // server. The group is closed last, after the held reads are released and the session is
  // dropped.
  void TearDown() override {
    server_.ReleaseAll();
    cache_.Drop("s1");
    tasks_.Close();
  }
  // An error becomes a test failure and an empty list, so a test that expects an error calls
  // Suggest itself.
  std::vector<PathSuggestion> suggest(std::string_view text, bool hidden = false) {
    auto r = Suggest(base::Context(), fs_, cache_, &src_, text, hidden);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r.value() : std::vector<PathSuggestion>{};
  }
  // Waits at most 500 times 10 ms, about five seconds, and then returns without complaint; the
  // expectations after it show whether the work was done.
  void waitIdle() {
    for (int i = 0; i < 500 && tasks_.Running() > 0; ++i) std::this_thread::sleep_for(10ms);
  }
};

// Each entry left out fails for a different reason: "proj.txt" is a file, "Proj" differs in case,
// ".proj-hidden" is hidden and "other" lacks the prefix. They are put in unsorted, so the order of
// the result is tested too.
TEST_F(RemoteSuggest, SubfoldersBeginningWithThePrefixAreSuggestedAndReadAhead) {
  server_.Put("/data", {Dir("projects2"), File("proj.txt"), Dir("Proj"), Dir(".proj-hidden"),
                        Dir("proj"), Dir("other"), Dir("projects")});
  // The suggested folders exist but are empty, so that reading ahead has something to succeed on.
  for (const char* d : {"/data/proj", "/data/projects", "/data/projects2"}) server_.Put(d, {});
  auto got = suggest("/data/proj");
  // Remote names compare exactly: "Proj" is another name.
  EXPECT_EQ(names(got), (std::vector<std::string>{"proj", "projects", "projects2"}));
  EXPECT_EQ(got[0].path, "/data/proj");
  EXPECT_FALSE(got[0].isLink);
  // Prefetching runs in tasks_ and may still be under way when suggest returns, so the cache is
  // inspected only after this.
  waitIdle();
  for (const char* d : {"/data/proj", "/data/projects", "/data/projects2"})
    EXPECT_TRUE(cache_.Generation("s1", d).cached) << d;
  EXPECT_FALSE(cache_.Generation("s1", "/data/other").cached);
  // The folder itself is read once; the next call is answered by the cache.
  EXPECT_EQ(names(suggest("/data/.proj", true)), std::vector<std::string>{".proj-hidden"});
  auto order = server_.ReadOrder();
  EXPECT_EQ(order[0], "/data");
  // Two calls asked about "/data", yet the server saw a single read of it.
  EXPECT_EQ(std::count(order.begin(), order.end(), "/data"), 1);
}

// The names run from d10 to d34, all with two digits, so alphabetical and numerical order agree
// and the first twenty are d10 to d29.
TEST_F(RemoteSuggest, ATrailingSlashListsAtMostTwentyAndReadsAheadSixteen) {
  std::vector<fs::Entry> entries;
  for (int i = 0; i < 25; ++i) {
    std::string name = "d" + std::to_string(10 + i);
    entries.push_back(Dir(name));
    server_.Put("/srv/" + name, {});
  }
  server_.Put("/srv", entries);
  auto got = suggest("/srv/");
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got.front().path, "/srv/d10");
  EXPECT_EQ(got.back().name, "d29");
  waitIdle();
  // One read for "/srv" and sixteen ahead; the last four folders on offer are not read.
  EXPECT_EQ(server_.Reads(), 1 + 16);
}

// "~bob" and the relative "home/u/" are refused by SplitTypedPath, which gives an empty list and
// not an error.
TEST_F(RemoteSuggest, HomeAndTextThatCannotBeCompleted) {
  server_.Put("/home/u", {Dir("src"), Dir("docs")});
  EXPECT_EQ(names(suggest("~/")), (std::vector<std::string>{"docs", "src"}));
  EXPECT_EQ(suggest("~/s")[0].path, "/home/u/src");
  EXPECT_TRUE(suggest("~bob").empty());
  EXPECT_TRUE(suggest("home/u/").empty());
  EXPECT_TRUE(suggest("").empty());
}

// Permission denied and not found give an empty list, while a lost session must come back with its
// code intact, so that a broken connection does not look like an empty folder.
TEST_F(RemoteSuggest, UnreadableFoldersAreQuietOtherFailuresAreNot) {
  server_.Fail("/locked", fs::Classify(fs::PathError("opendir", "/locked", EACCES), "/locked"));
  EXPECT_TRUE(suggest("/locked/").empty());
  EXPECT_TRUE(suggest("/missing/x").empty());
  server_.Fail("/gone", apperr::Error::New(apperr::kSessionLost, "The connection has ended."));
  auto r = Suggest(base::Context(), fs_, cache_, &src_, "/gone/", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), apperr::kSessionLost);
}

// n links beginning with "l" that lead to folders, among other entries.
void linkFolder(FakeServer& server, int n) {
  std::vector<fs::Entry> entries{Dir("lreal"), Link("other")};
  server.PutLink("/w/other", "/t");
  for (int i = 0; i < n; ++i) {
    std::string name = "l" + std::to_string(100 + i);
    entries.push_back(Link(name));
    server.PutLink("/w/" + name, i == 0 ? "/nowhere" : "/t");
  }
  server.Put("/t", {});
  server.Put("/w", entries);
}

// Sits exactly on kMaxSuggestLinks. The 47 good links and "lreal" make 48 matches, cut to 20;
// digits sort before letters, so the list runs from l101 to l120 and "lreal" drops out.
TEST_F(RemoteSuggest, FortyEightMatchingLinksAreResolvedFortyNineAreNot) {
  linkFolder(server_, 48);
  auto got = suggest("/w/l");
  // 47 links lead to folders (the first dangles), plus the real folder.
  EXPECT_EQ(got.size(), 20u);
  EXPECT_EQ(got[0].name, "l101");
  EXPECT_TRUE(got[0].isLink);
  EXPECT_EQ(server_.LinkRequests(), 48);  // "other" does not match the prefix
  // What was learnt went into the cache, which still counts the folder's
  // links as unresolved: only the dangling one is asked about again.
  EXPECT_FALSE(cache_.Generation("s1", "/w").links);
  // The 47 links patched as folders now match straight from the cache, so l100 is the only
  // candidate left and the count goes from 48 to 49.
  EXPECT_EQ(suggest("/w/l").size(), 20u);
  EXPECT_EQ(server_.LinkRequests(), 49);
}

// One link over the limit, so no request is sent at all, not even for the first 48, and only the
// real folder is offered.
TEST_F(RemoteSuggest, FortyNineMatchingLinksAreNotResolved) {
  linkFolder(server_, 49);
  EXPECT_EQ(names(suggest("/w/l")), std::vector<std::string>{"lreal"});
  EXPECT_EQ(server_.LinkRequests(), 0);
}

// A null remote makes Suggest read through fs::Local; the cache is there only because the
// signature asks for one. The folder holds a file, a dangling link and a link to a folder, of
// which only the last may be offered.
TEST(LocalSuggest, RealFoldersLinksAndExactNames) {
  // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
  char tmpl[] = "/tmp/sw-suggest-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  for (const char* d : {"Music", "music2", "mine", ".cache"})
    ASSERT_EQ(mkdir((root + "/" + d).c_str(), 0755), 0);
  ASSERT_EQ(close(creat((root + "/mfile").c_str(), 0644)), 0);
  ASSERT_EQ(symlink((root + "/mine").c_str(), (root + "/mlink").c_str()), 0);
  ASSERT_EQ(symlink("/nowhere", (root + "/mdangling").c_str()), 0);

  fs::Local local;
  base::TaskGroup tasks;
  DirCache cache([&](const std::string&, std::function<void(const base::Context&)> fn) {
    return tasks.Go(std::move(fn));
  }, nullptr);
  auto r = Suggest(base::Context(), local, cache, nullptr, root + "/m", false);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Names compare exactly on this system: "Music" does not begin with "m".
  EXPECT_EQ(names(*r), (std::vector<std::string>{"mine", "mlink", "music2"}));
  EXPECT_TRUE((*r)[1].isLink);
  EXPECT_EQ((*r)[0].path, root + "/mine");

  // A missing parent folder is quiet for a local pane as well.
  auto none = Suggest(base::Context(), local, cache, nullptr, root + "/nothere/x", false);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Links are removed as links; remove_all does not follow them.
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace dircache
