#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/fs_service.h"
#include "base/ids.h"
#include "fs/errors.h"
#include "fs/local.h"
#include "fs/path.h"

namespace app {
namespace {

namespace sfs = std::filesystem;

// A remote file system as the service sees one: a fixed home and folders
// held in memory.
class FakeRemote : public fs::FS {
 public:
  std::string Kind() const override { return "sftp-browse"; }
  apperr::Result<std::string> Home(const base::Context&) override {
    if (homeTimesOut)
      return apperr::Error::New(apperr::kTimeout, "The server took too long to answer.");
    return std::string("/home/u");
  }
  apperr::Result<std::vector<fs::Entry>> ReadDir(const base::Context&, const std::string& dir) override {
    lastRead = dir;
    auto it = folders.find(fs::Clean(dir));
    if (it == folders.end())
      return fs::Classify(apperr::Error::Plain("no such file", fs::kErrNotExist), dir);
    return it->second;
  }
  apperr::Result<fs::Entry> Stat(const base::Context&, const std::string&) override { return unsupported(); }
  apperr::Result<std::unique_ptr<fs::ReadStream>> Open(const base::Context&, const std::string&) override {
    return unsupported();
  }
  apperr::Result<std::unique_ptr<fs::WriteCloser>> OpenWrite(const base::Context&, const std::string&,
                                                             bool) override {
    return unsupported();
  }
  apperr::Status Mkdir(const base::Context&, const std::string&) override { return unsupported(); }
  apperr::Status Rename(const base::Context&, const std::string&, const std::string&) override {
    return unsupported();
  }
  apperr::Status Remove(const base::Context&, const std::string&) override { return unsupported(); }
  apperr::Status RemoveAll(const base::Context&, const std::string&) override { return unsupported(); }
  apperr::Status Chtimes(const base::Context&, const std::string&, base::SystemTime) override {
    return unsupported();
  }
  apperr::Status Close() override { return {}; }

  std::map<std::string, std::vector<fs::Entry>> folders;
  std::string lastRead;
  bool homeTimesOut = false;

 private:
  static apperr::Error unsupported() { return apperr::Error::Plain("not used by listings"); }
};

fs::Entry entry(std::string name, bool dir = false, int64_t size = 0) {
  fs::Entry e;
  e.name = std::move(name);
  e.isDir = dir;
  e.size = size;
  e.mode = dir ? fs::mode::kDir | 0755 : 0644;
  return e;
}

class FSServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (sfs::temp_directory_path() / ("fs-svc-" + base::NewID())).string();
    sfs::create_directories(root_ + "/home");
    sfs::create_directories(root_ + "/data/sub");
    for (const char* n : {"b.txt", "a.txt", ".hidden", "C.log"}) std::ofstream(root_ + "/data/" + n) << n;
    const char* h = std::getenv("HOME");
    oldHome_ = h ? h : "";
    setenv("HOME", (root_ + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/no-config").c_str(), 1);
    remote_->folders["/srv"] = {entry("z"), entry("lib", true), entry("a", false, 5)};
    remote_->folders["/"] = {entry("srv", true)};
    remote_->folders["/home/u"] = {entry("notes")};
  }
  void TearDown() override {
    setenv("HOME", oldHome_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    sfs::remove_all(root_);
  }

  std::vector<std::string> rowNames(const std::string& id, int64_t start = 0, int64_t count = 1000) {
    auto rows = svc_.Rows(id, start, count);
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().Text());
    std::vector<std::string> out;
    if (rows.ok())
      for (const auto& e : *rows) out.push_back(e.name);
    return out;
  }

  std::string root_, oldHome_;
  fs::Listings listings_;
  std::shared_ptr<FakeRemote> remote_ = std::make_shared<FakeRemote>();
  std::vector<std::pair<std::string, base::Json>> events_;
  std::vector<std::string> remoteAsked_;
  // No session here: background work is refused, so nothing runs late.
  dircache::DirCache cache_{[](const std::string&, std::function<void(const base::Context&)>) { return false; },
                  [](const std::string&, const std::string&, uint64_t,
                     const std::vector<fs::Entry>&) {}};
  FSService svc_{listings_, cache_, [] { return static_cast<shell::Application*>(nullptr); },
                 std::make_shared<fs::Local>(),
                 [this](const base::Context&, const std::string& session)
                     -> apperr::Result<std::shared_ptr<fs::FS>> {
                   remoteAsked_.push_back(session);
                   if (session != "s1")
                     return apperr::Error::New(apperr::kSessionClosed, "That connection has ended.");
                   return std::shared_ptr<fs::FS>(remote_);
                 },
                 [this](const std::string& name, const base::Json& payload) {
                   events_.emplace_back(name, payload);
                 }};
  base::Context ctx_;
};

TEST_F(FSServiceTest, LocalListingViewRowsFindRelease) {
  auto info = svc_.List(ctx_, {"local", ""}, root_ + "/data", {"name", false, false, ""}, false);
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->id.size(), 24u);
  EXPECT_EQ(info->path, root_ + "/data");
  EXPECT_EQ(info->parent, root_);
  EXPECT_EQ(info->home, root_ + "/home");
  EXPECT_EQ(info->sep, "/");
  EXPECT_EQ(info->count, 4);
  EXPECT_EQ(rowNames(info->id), (std::vector<std::string>{"sub", "a.txt", "b.txt", "C.log"}));

  auto n = svc_.View(info->id, {"name", true, true, ""});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 5);
  EXPECT_EQ(rowNames(info->id), (std::vector<std::string>{"sub", "C.log", "b.txt", "a.txt", ".hidden"}));
  auto pos = svc_.Find(info->id, "B", 0);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(*pos, 2);

  ASSERT_TRUE(svc_.Release(info->id).ok());
  EXPECT_TRUE(svc_.Release(info->id).ok());  // unknown ids are ignored
  auto rows = svc_.Rows(info->id, 0, 10);
  auto view = svc_.View(info->id, {});
  auto find = svc_.Find(info->id, "a", 0);
  ASSERT_FALSE(rows.ok() || view.ok() || find.ok());
  for (const auto& err : {rows.error(), view.error(), find.error()}) {
    EXPECT_EQ(err.code(), "not_found");
    EXPECT_EQ(err.message(), "This folder listing is out of date. Refresh and try again.");
  }
  EXPECT_EQ(listings_.Size(), 0u);
}

TEST_F(FSServiceTest, EmptyPathListsHomeAndRootIsItsOwnParent) {
  auto home = svc_.List(ctx_, {"local", ""}, "", {}, false);
  ASSERT_TRUE(home.ok());
  EXPECT_EQ(home->path, root_ + "/home");
  EXPECT_EQ(home->count, 0);
  auto top = svc_.List(ctx_, {"remote", "s1"}, "/", {}, false);
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->parent, "/");
  auto remoteHome = svc_.List(ctx_, {"remote", "s1"}, "", {}, false);
  ASSERT_TRUE(remoteHome.ok());
  EXPECT_EQ(remoteHome->path, "/home/u");
  EXPECT_EQ(remoteHome->parent, "/home");
}

TEST_F(FSServiceTest, FailuresReachThePageUnchanged) {
  struct Case {
    fs::Pane pane;
    std::string path, code, message;
  };
  const std::string missing = root_ + "/missing", file = root_ + "/data/a.txt";
  const std::vector<Case> cases = {
      {{"nfs", ""}, "/", "invalid_argument", "We couldn't find that file pane. Reopen the Files view."},
      {{"", ""}, "/", "invalid_argument", "We couldn't find that file pane. Reopen the Files view."},
      {{"local", ""}, missing, "not_found",
       "“" + missing + "” doesn't exist. It may have been moved or deleted; refresh and try again."},
      {{"local", ""}, file, "invalid_argument", "“" + file + "” is not a folder."},
      {{"remote", "gone"}, "/srv", "session_closed", "That connection has ended."},
      {{"remote", "s1"}, "/nope", "not_found",
       "“/nope” doesn't exist. It may have been moved or deleted; refresh and try again."},
  };
  for (const auto& c : cases) {
    auto r = svc_.List(ctx_, c.pane, c.path, {}, false);
    ASSERT_FALSE(r.ok()) << c.pane.kind << " " << c.path;
    EXPECT_EQ(r.error().code(), c.code) << c.path;
    EXPECT_EQ(r.error().message(), c.message) << c.path;
  }
  EXPECT_EQ(listings_.Size(), 0u);
}

// A listing keeps the snapshot it was opened with while its folder changes;
// the page sees the change by opening a new listing (its refresh).
TEST_F(FSServiceTest, FolderThatChangesWhileOpen) {
  const std::string dir = root_ + "/data";
  auto before = svc_.List(ctx_, {"local", ""}, dir, {}, false);
  ASSERT_TRUE(before.ok());
  sfs::remove(dir + "/a.txt");
  sfs::remove_all(dir + "/sub");
  for (int i = 0; i < 3; ++i) std::ofstream(dir + "/new" + std::to_string(i));
  EXPECT_EQ(rowNames(before->id), (std::vector<std::string>{"sub", "a.txt", "b.txt", "C.log"}));
  auto n = svc_.View(before->id, {"name", false, false, "txt"});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);

  auto after = svc_.List(ctx_, {"local", ""}, dir, {}, true);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(rowNames(after->id), (std::vector<std::string>{"b.txt", "C.log", "new0", "new1", "new2"}));
  EXPECT_NE(after->id, before->id);
}

TEST_F(FSServiceTest, RemoteListingsAreUpdatedInPlaceAndDroppedWithTheirSession) {
  auto a = svc_.List(ctx_, {"remote", "s1"}, "/srv/./", {"size", false, false, ""}, false);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(a->path, "/srv/./");  // as requested
  EXPECT_EQ(a->parent, "/");
  EXPECT_EQ(remote_->lastRead, "/srv");  // the cache reads by the cleaned path
  EXPECT_EQ(rowNames(a->id), (std::vector<std::string>{"lib", "z", "a"}));
  auto local = svc_.List(ctx_, {"local", ""}, root_ + "/data", {}, false);
  ASSERT_TRUE(local.ok());

  // Work that finishes later (link resolution) replaces the entries of the
  // listings standing on the cleaned path, and the page hears of it.
  // The listing stands on the generation of the cached folder it was made from.
  const uint64_t gen = cache_.Generation("s1", "/srv").gen;
  ASSERT_NE(gen, 0u);
  svc_.ReplaceListings("s1", "/srv", gen, {entry("lib", true), entry("z"), entry("a", false, 5), entry("lnk", true)});
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "listing:updated");
  EXPECT_EQ(base::Dump(events_[0].second), R"({"id":")" + a->id + R"(","count":4})");
  EXPECT_EQ(rowNames(a->id), (std::vector<std::string>{"lib", "lnk", "z", "a"}));
  svc_.ReplaceListings("s1", "/srv", gen + 1, {});  // another generation: nobody
  svc_.ReplaceListings("s2", "/srv", 0, {});
  EXPECT_EQ(events_.size(), 1u);

  svc_.ReleaseSession("s1");
  EXPECT_EQ(svc_.Rows(a->id, 0, 10).error().code(), "not_found");
  EXPECT_TRUE(svc_.Rows(local->id, 0, 10).ok());
}

// A server that won't say where home is still lists the folders it is
// asked for; only the home listing itself fails.
TEST_F(FSServiceTest, AnExplicitPathNeverNeedsTheHomeFolder) {
  remote_->homeTimesOut = true;
  auto listed = svc_.List(ctx_, {"remote", "s1"}, "/srv", {}, false);
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  EXPECT_EQ(listed->count, 3);
  EXPECT_EQ(listed->home, "");
  auto home = svc_.List(ctx_, {"remote", "s1"}, "", {}, false);
  ASSERT_FALSE(home.ok());
  EXPECT_EQ(home.error().code(), "timeout");
}

// Once the session's cache is dropped (the session ended) a remote listing
// tells the page so, whether or not the folder was read before.
TEST_F(FSServiceTest, ListingsOfAnEndedSessionSayTheConnectionHasEnded) {
  ASSERT_TRUE(svc_.List(ctx_, {"remote", "s1"}, "/srv", {}, false).ok());
  cache_.Drop("s1");
  for (const char* path : {"/srv", "/"}) {
    auto r = svc_.List(ctx_, {"remote", "s1"}, path, {}, false);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().code(), "canceled");
    EXPECT_EQ(r.error().message(), "The connection has ended.");
  }
}

TEST_F(FSServiceTest, BoundOperationsSpeakThePagesJson) {
  for (int i = 0; i < 1200; ++i) std::ofstream(root_ + "/data/f" + std::to_string(10000 + i));
  auto service = svc_.Bind();
  auto op = [&](const std::string& name) -> const bridge::Operation& {
    for (const auto& o : service.operations)
      if (o.name == name) return o;
    throw std::runtime_error("no operation " + name);
  };
  EXPECT_EQ(service.name, "FSService");
  auto listed = op("List").handler(
      ctx_, base::Json::array({{{"kind", "local"}}, root_ + "/data",
                               {{"sort", "name"}, {"desc", false}, {"hidden", false}, {"filter", ""}}, false}));
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  EXPECT_EQ((*listed)["count"], 1204);
  const std::string id = (*listed)["id"];

  auto rows = op("Rows").handler(ctx_, base::Json::array({id, 0, 5000}));
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 1000u);  // capped per call
  const auto& first = (*rows)[0];
  EXPECT_EQ(first["name"], "sub");
  EXPECT_EQ(first["perm"].get<std::string>().substr(0, 1), "d");
  EXPECT_TRUE(first["isDir"].get<bool>());
  EXPECT_FALSE(first.contains("owner"));
  EXPECT_FALSE(first.contains("attrs"));

  auto found = op("Find").handler(ctx_, base::Json::array({id, "F11119", 0}));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, 4 + 1119);  // after sub, a.txt, b.txt and C.log
  auto bad = op("Rows").handler(ctx_, base::Json::array({id, "0", 5}));
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(op("Release").handler(ctx_, base::Json::array({id})).ok());
}

}  // namespace
}  // namespace app
