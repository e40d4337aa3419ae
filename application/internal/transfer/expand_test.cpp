// Tree expansion against names a server may send: every name in a listing
// must be one path element before anything is planned from it.
#include "transfer/expand.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fs/local.h"
#include "fs/path.h"

namespace transfer {
namespace {

namespace stdfs = std::filesystem;

// This computer's disk, except that the listing of one folder carries one
// more name, as a broken or hostile server's listing may.
class PlantedNameFS : public fs::FS {
 public:
  // Both strings are kept for the object's life: dir names the one folder whose listing is
  // altered, name the entry added to it.
  PlantedNameFS(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}

  std::string Kind() const override { return "planted"; }
  apperr::Result<std::string> Home(const base::Context& ctx) override { return local_.Home(ctx); }
  // The extra entry goes in only when dir equals dir_ character for character, so the constructor
  // needs the path spelled as the walk asks for it. A failed listing passes through unchanged.
  apperr::Result<std::vector<fs::Entry>> ReadDir(const base::Context& ctx, const std::string& dir) override {
    auto r = local_.ReadDir(ctx, dir);
    if (r.ok() && dir == dir_) {
      fs::Entry e;
      e.name = name_;
      e.size = 1;
      // A regular file's mode, so the planted name is not a folder to enter and only its spelling
      // can stop the plan.
      e.mode = 0100644;
      r->push_back(e);
    }
    return r;
  }
  apperr::Result<fs::Entry> Stat(const base::Context& ctx, const std::string& path) override {
    return local_.Stat(ctx, path);
  }
  apperr::Result<std::unique_ptr<fs::ReadStream>> Open(const base::Context& ctx, const std::string& path) override {
    return local_.Open(ctx, path);
  }
  apperr::Result<std::unique_ptr<fs::WriteCloser>> OpenWrite(const base::Context& ctx, const std::string& path,
                                                             bool append) override {
    return local_.OpenWrite(ctx, path, append);
  }
  apperr::Status Mkdir(const base::Context& ctx, const std::string& path) override { return local_.Mkdir(ctx, path); }
  apperr::Status Rename(const base::Context& ctx, const std::string& a, const std::string& b) override {
    return local_.Rename(ctx, a, b);
  }
  apperr::Status Remove(const base::Context& ctx, const std::string& path) override {
    return local_.Remove(ctx, path);
  }
  apperr::Status RemoveAll(const base::Context& ctx, const std::string& path) override {
    return local_.RemoveAll(ctx, path);
  }
  apperr::Status Chtimes(const base::Context& ctx, const std::string& path, base::SystemTime t) override {
    return local_.Chtimes(ctx, path, t);
  }
  apperr::Status Close() override { return {}; }

 private:
  fs::Local local_;
  const std::string dir_;
  const std::string name_;
};

// Gives each test its own temporary folder holding tree/ok.txt and tree/sub/deep.txt, so planted
// names sit beside real ones at two depths.
class ExpandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/sw-expand-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    stdfs::create_directories(root_ + "/tree/sub");
    // The temporary stream closes at the end of the statement, so the content is on disk before a
    // test lists the folder.
    std::ofstream(root_ + "/tree/ok.txt") << "ok";
    std::ofstream(root_ + "/tree/sub/deep.txt") << "deep";
  }
  void TearDown() override { stdfs::remove_all(root_); }

  // The chosen folder's own name is kept at the destination: tree/ok.txt below srcDir is planned
  // as out/tree/ok.txt below root_.
  Request Upload() const {
    Request r;
    r.sessionId = "s";
    r.direction = kUpload;
    r.srcDir = root_;
    r.paths = {"tree"};
    r.dstDir = root_ + "/out";
    return r;
  }

  std::string root_;
  fs::Local dst_;
};

// Each bad name is tried in the chosen folder and in one below it. ReadTree must refuse it by
// itself, and ExpandRequest must hand on the same error code instead of a partial plan.
TEST_F(ExpandTest, ANameThatIsNotOnePathElementStopsThePlan) {
  for (const std::string bad : {"../x", "a/b", "..", ".", "", "/abs"}) {
    for (const std::string where : {"/tree", "/tree/sub"}) {
      SCOPED_TRACE("\"" + bad + "\" in " + where);
      PlantedNameFS src(root_ + where, bad);
      auto tree = ReadTree(base::Context(), src, {root_ + "/tree"});
      ASSERT_FALSE(tree.ok());
      EXPECT_EQ(tree.error().code(), apperr::kInvalidArgument) << tree.error().Text();
      auto plan = ExpandRequest(base::Context(), src, dst_, Upload());
      // The streamed text is evaluated only when the assertion fails, which is when plan holds a
      // value to count.
      ASSERT_FALSE(plan.ok()) << plan->size() << " items planned";
      EXPECT_EQ(plan.error().code(), apperr::kInvalidArgument) << plan.error().Text();
    }
  }
}

// The counterpart of the test above: an added entry alone does not stop the plan. fine.txt is not
// on disk, so it is planned from the listing.
TEST_F(ExpandTest, APlantedNameThatIsOneElementIsPlannedBesideTheRest) {
  PlantedNameFS src(root_ + "/tree/sub", "fine.txt");
  auto plan = ExpandRequest(base::Context(), src, dst_, Upload());
  ASSERT_TRUE(plan.ok()) << plan.error().Text();
  std::vector<std::string> dsts;
  for (const auto& p : *plan) dsts.push_back(p.dst);
  // Directory order is not fixed, so the paths are sorted before they are compared.
  std::sort(dsts.begin(), dsts.end());
  EXPECT_EQ(dsts, (std::vector<std::string>{root_ + "/out/tree/ok.txt", root_ + "/out/tree/sub/deep.txt",
                                            root_ + "/out/tree/sub/fine.txt"}));
}

// A server that lists a folder inside every folder, without end, and the
// names of an endless listing: the walk stops at its limits with a clear
// error instead of growing until memory runs out.
class EndlessFS : public PlantedNameFS {
 public:
  explicit EndlessFS(int perFolder) : PlantedNameFS("", ""), perFolder_(perFolder) {}
  // Ignores the path and never fails, so an error can come only from the walk. Each listing holds
  // perFolder_ files plus one folder.
  apperr::Result<std::vector<fs::Entry>> ReadDir(const base::Context&, const std::string&) override {
    std::vector<fs::Entry> out;
    fs::Entry loop;
    loop.name = "loop";
    loop.isDir = true;
    loop.mode = 040755;
    out.push_back(loop);
    for (int i = 0; i < perFolder_; ++i) {
      fs::Entry f;
      f.name = "f" + std::to_string(i);
      f.mode = 0100644;
      out.push_back(f);
    }
    return out;
  }

 private:
  const int perFolder_;
};

// One name per folder keeps the count near 256, far below the default entry limit, so depth must
// stop the walk. The timeout ends a walk that would otherwise run on.
TEST(TreeLimitsTest, AFolderInsideEveryFolderStopsAtTheDepthLimit) {
  EndlessFS endless(0);
  auto tree = ReadTree(base::WithTimeout(base::Context(), std::chrono::seconds(60)).first, endless, {"/srv"});
  ASSERT_FALSE(tree.ok());
  EXPECT_EQ(tree.error().code(), apperr::kInvalidArgument);
  EXPECT_NE(tree.error().message().find("more than 256 folders deep"), std::string::npos)
      << tree.error().message();
}

TEST(TreeLimitsTest, TooManyNamesStopTheWalk) {
  // Each listing has 1,000 names, so the sixth folder passes 5,000 long before the default depth
  // limit.
  EndlessFS wide(999);
  TreeLimits limits;
  limits.entries = 5000;
  auto tree = ReadTree(base::Context(), wide, {"/srv"}, kTreeReaders, limits);
  ASSERT_FALSE(tree.ok());
  EXPECT_EQ(tree.error().code(), apperr::kInvalidArgument);
  EXPECT_NE(tree.error().message().find("more than 5,000 files and folders"), std::string::npos)
      << tree.error().message();
  // With room for every name, the depth limit is the one that stops it.
  limits.depth = 3;
  // /srv and three levels below it make four listings of 1,000 names, which exactly fills the
  // limit without passing it.
  limits.entries = 4 * 1000;
  tree = ReadTree(base::Context(), wide, {"/srv"}, kTreeReaders, limits);
  ASSERT_FALSE(tree.ok());
  EXPECT_NE(tree.error().message().find("more than 3 folders deep"), std::string::npos) << tree.error().message();
}

}  // namespace
}  // namespace transfer
