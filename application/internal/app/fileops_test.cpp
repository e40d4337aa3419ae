// File operations on a real folder of this computer, plus a server in
// memory where one is needed (names that ignore case, a removal that fails
// part-way), and the folder picker through a scripted shell.
#include "fileops/fileops.h"
#include "app/fileops_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "base/text.h"
#include "fs/errors.h"
#include "fs/local.h"
#include "fs/path.h"
#include "shell/shell.h"

namespace app {
namespace {

using namespace fileops;

namespace stdfs = std::filesystem;

// Uses lstat, which doesn't follow links, so a dangling link still counts as existing. Tests rely
// on this to see whether a link itself was removed.
bool exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// A file that can't be opened reads as an empty string, so comparing with "keep" also proves that
// the file is there.
std::string slurp(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the next step reads it.
void writeFile(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

// A real folder:
//   docs/ (a.txt, sub/ (b.txt))   readme ("keep")
//   link-to-docs -> docs          dangling -> <root>/nowhere
class LocalOps : public ::testing::Test {
 protected:
  // Builds a fresh tree for each test, so what one test renames or deletes can't affect another.
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/sw-fileops-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    stdfs::create_directories(root_ + "/docs/sub");
    writeFile(root_ + "/docs/a.txt", "a");
    writeFile(root_ + "/docs/sub/b.txt", "b");
    writeFile(root_ + "/readme", "keep");
    stdfs::create_directory_symlink(root_ + "/docs", root_ + "/link-to-docs");
    stdfs::create_symlink(root_ + "/nowhere", root_ + "/dangling");
    pane_.fs = std::make_shared<fs::Local>();
    // The hooks only record the folders they are given, which lets tests check invalidation
    // without a real cache.
    pane_.forget = [this](const std::string& d) { forgot_.insert(d); };
    pane_.forgetTree = [this](const std::string& d) { forgotTrees_.insert(d); };
  }
  // remove_all deletes links without following them, so the two links in the tree need no special
  // handling.
  void TearDown() override { stdfs::remove_all(root_); }
  std::string at(const std::string& name) const { return root_ + "/" + name; }

  std::string root_;
  PaneFS pane_;
  // Folders reported through forget and forgetTree. As sets they show which folders were reported,
  // but not how often or in what order.
  std::set<std::string> forgot_, forgotTrees_;
  base::Context ctx_;
};

struct Expect {
  apperr::Code code;  // "" for success
  std::string message;  // "" to skip; else the exact message
};

// Compares one status with its expectation. The text in what labels each failure, since many table
// rows share these lines.
void check(const apperr::Status& st, const Expect& want, const std::string& what) {
  if (want.code.empty()) {
    EXPECT_TRUE(st.ok()) << what << ": " << st.error().Text();
    return;
  }
  // A failed ASSERT leaves only this helper, so the caller's loop goes on with its next row. It
  // also keeps the lines below from reading the error of a successful status.
  ASSERT_FALSE(st.ok()) << what;
  EXPECT_EQ(st.error().code(), want.code) << what << ": " << st.error().Text();
  if (!want.message.empty()) {
    EXPECT_EQ(st.error().message(), want.message) << what;
  }
}

// The rows share one folder and run from top to bottom, so order matters: "new.txt" must be
// created before it is renamed onto "readme", and "docs" is called "papers" by the time the last
// row uses it.
TEST_F(LocalOps, CreateAndRenameCases) {
  const std::string bad = "is not a file name in this folder.";
  const std::string taken = "already exists in this folder. Pick another name.";
  struct Case {
    // Each operation is stored as a function, so it runs when the loop reaches its row and sees
    // the changes made by earlier ones.
    std::string what;
    std::function<apperr::Status()> op;
    Expect want;
  } cases[] = {
      {"mkdir", [&] { return MakeFolder(ctx_, pane_, at("new")); }, {"", ""}},
      {"mkdir over a folder", [&] { return MakeFolder(ctx_, pane_, at("docs")); },
       {apperr::kAlreadyExists, ""}},
      {"mkdir ..", [&] { return MakeFolder(ctx_, pane_, at("docs/..")); },
       {apperr::kInvalidArgument, "“..” " + bad}},
      {"mkdir through ..", [&] { return MakeFolder(ctx_, pane_, at("../escaped")); },
       {apperr::kInvalidArgument, "“escaped” " + bad}},
      {"mkdir NUL", [&] { return MakeFolder(ctx_, pane_, at(std::string("a\0b", 3))); },
       {apperr::kInvalidArgument, ""}},
      {"mkdir empty", [&] { return MakeFolder(ctx_, pane_, ""); }, {apperr::kInvalidArgument, ""}},
      {"create", [&] { return CreateEmptyFile(ctx_, pane_, at("new.txt")); }, {"", ""}},
      {"create over a file", [&] { return CreateEmptyFile(ctx_, pane_, at("readme")); },
       {apperr::kAlreadyExists, "“readme” " + taken}},
      {"create over a link", [&] { return CreateEmptyFile(ctx_, pane_, at("link-to-docs")); },
       {apperr::kAlreadyExists, "“link-to-docs” " + taken}},
      {"create through a dangling link",
       [&] { return CreateEmptyFile(ctx_, pane_, at("dangling")); },
       {apperr::kInvalidArgument, ""}},
      {"create in a missing folder", [&] { return CreateEmptyFile(ctx_, pane_, at("no/x")); },
       {apperr::kNotFound, ""}},
      {"create ..", [&] { return CreateEmptyFile(ctx_, pane_, at("docs/../../x")); },
       {apperr::kInvalidArgument, ""}},
      {"rename", [&] { return RenameEntry(ctx_, pane_, at("docs"), at("papers")); }, {"", ""}},
      {"rename onto a file", [&] { return RenameEntry(ctx_, pane_, at("new.txt"), at("readme")); },
       {apperr::kAlreadyExists, "“readme” " + taken}},
      {"rename a missing entry", [&] { return RenameEntry(ctx_, pane_, at("ghost"), at("g2")); },
       {apperr::kNotFound, ""}},
      {"rename out of the folder",
       [&] { return RenameEntry(ctx_, pane_, at("readme"), at("../readme")); },
       {apperr::kInvalidArgument, ""}},
      {"rename from ..", [&] { return RenameEntry(ctx_, pane_, at("papers/.."), at("x")); },
       {apperr::kInvalidArgument, "“..” " + bad}},
  };
  for (const auto& c : cases) check(c.op(), c.want, c.what);

  EXPECT_TRUE(stdfs::is_directory(at("new")));
  // The refused "../escaped" would have landed beside the test folder, in its parent.
  EXPECT_FALSE(exists(root_ + "/../escaped"));
  EXPECT_EQ(stdfs::file_size(at("new.txt")), 0u);
  EXPECT_EQ(slurp(at("readme")), "keep");
  // Creating through the dangling link must not create the file that the link points to.
  EXPECT_FALSE(exists(root_ + "/nowhere"));
  EXPECT_TRUE(exists(at("papers/sub/b.txt")));
  // The refused rename onto "readme" must leave its source in place as well as its target.
  EXPECT_TRUE(exists(at("new.txt")));
  // Every folder changed, and the renamed folder's whole tree.
  EXPECT_TRUE(forgot_.count(root_));
  // The tree is forgotten under its old path, "docs", where listings made before the rename would
  // be stored.
  EXPECT_TRUE(forgotTrees_.count(at("docs")));
}

// Each list starts with the valid name "readme" and ends with a bad or missing one. If deletion
// began before all names were checked, "readme" would already be gone when the error came back.
TEST_F(LocalOps, DeleteChecksEveryNameFirst) {
  struct Case {
    std::vector<std::string> names;
    Expect want;
  } cases[] = {
      {{"readme", "../docs"},
       {apperr::kInvalidArgument, "“../docs” is not a file name in this folder, so nothing was deleted."}},
      {{"readme", ""}, {apperr::kInvalidArgument, ""}},
      {{"readme", "ghost"},
       {apperr::kNotFound, "“ghost” no longer exists in this folder. Refresh and try again."}},
  };
  // The second name is the one at fault, so it serves as the label for a failure.
  for (const auto& c : cases) check(DeleteEntries(ctx_, pane_, root_, c.names), c.want, c.names[1]);
  EXPECT_EQ(slurp(at("readme")), "keep");
  EXPECT_TRUE(exists(at("docs/a.txt")));
  // A refused delete changes nothing and so must not report a changed folder either.
  EXPECT_TRUE(forgot_.empty());
  // An empty list succeeds as a no-op, and the next line checks that it leaves the folder's cached
  // listing alone.
  EXPECT_TRUE(DeleteEntries(ctx_, pane_, root_, {}).ok());
  EXPECT_TRUE(forgot_.empty());
}

TEST_F(LocalOps, DeletingALinkToAFolderRemovesOnlyTheLink) {
  ASSERT_TRUE(DeleteEntries(ctx_, pane_, root_, {"link-to-docs", "dangling"}).ok());
  EXPECT_FALSE(exists(at("link-to-docs")));
  EXPECT_FALSE(exists(at("dangling")));
  // The target's contents must survive the removal of the link that points to their folder.
  EXPECT_TRUE(exists(at("docs/sub/b.txt")));
  ASSERT_TRUE(DeleteEntries(ctx_, pane_, root_, {"docs", "readme"}).ok());
  EXPECT_FALSE(exists(at("docs")));
  EXPECT_FALSE(exists(at("readme")));
  // Each deleted name is reported as a tree, even a plain file or a link, while the folder that
  // held them is reported through the other hook.
  EXPECT_EQ(forgotTrees_, (std::set<std::string>{at("link-to-docs"), at("dangling"), at("docs"),
                                                 at("readme")}));
  EXPECT_EQ(forgot_, std::set<std::string>{root_});
}

// Only what lies inside a selected folder is counted, not the selection itself. "docs" holds
// a.txt, sub and sub/b.txt, which makes two files and one folder; "readme" adds nothing.
TEST_F(LocalOps, DeleteSummaryCountsInsideSelectedFolders) {
  struct Case {
    std::vector<std::string> names;
    DeleteSummary want;
  } cases[] = {
      {{"readme", "dangling"}, {0, 0, false}},
      // The link is not followed: it is an entry itself, not a folder.
      {{"link-to-docs"}, {0, 0, false}},
      {{"docs", "readme"}, {2, 1, false}},
  };
  for (const auto& c : cases) {
    auto r = SummarizeDelete(ctx_, pane_, root_, c.names);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->files, c.want.files) << c.names[0];
    EXPECT_EQ(r->folders, c.want.folders) << c.names[0];
    EXPECT_EQ(r->more, c.want.more) << c.names[0];
  }
  auto bad = SummarizeDelete(ctx_, pane_, root_, {".."});
  // Reduces the result to a status so that check can be used. Should the call succeed by mistake,
  // the empty status makes check fail.
  check(bad.ok() ? apperr::Status() : bad.error(),
        {apperr::kInvalidArgument, "“..” is not a file name in this folder."}, "..");
  auto gone = SummarizeDelete(ctx_, pane_, root_, {"ghost"});
  check(gone.ok() ? apperr::Status() : gone.error(),
        {apperr::kNotFound, "“ghost” is no longer in this folder. Refresh and try again."}, "ghost");
}

// The limit applies to files and folders together and across all selected names. "many" alone
// holds 10002 entries, so the count stops at 10000 and more is set.
TEST_F(LocalOps, DeleteSummaryStopsAtTenThousandEntries) {
  stdfs::create_directory(at("many"));
  for (int i = 0; i < 10001; ++i) {
    int fd = open(at("many/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Closed at once, because keeping thousands of descriptors open could exceed the limit for a
    // process.
    close(fd);
  }
  stdfs::create_directory(at("many/zsub"));
  auto r = SummarizeDelete(ctx_, pane_, root_, {"many", "docs"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Only the sum is checked: which entries are reached before the limit depends on the listing
  // order, so the split between files and folders isn't fixed.
  EXPECT_EQ(r->files + r->folders, 10000);
  EXPECT_TRUE(r->more);
}

// The answer keeps the order of the names asked for and includes the link, which counts as an
// entry. No match is a success with an empty list, not an error.
TEST_F(LocalOps, ExistsListsTheNamesFoundInOrder) {
  auto r = ExistingNames(ctx_, pane_, root_, {"readme", "ghost", "link-to-docs", "docs"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, (std::vector<std::string>{"readme", "link-to-docs", "docs"}));
  auto none = ExistingNames(ctx_, pane_, root_, {"ghost", "phantom"});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // One bad name fails the whole request, although "readme" does exist.
  auto bad = ExistingNames(ctx_, pane_, root_, {"readme", "a/b"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "“a/b” is not a file name in this folder.");
}

// Relies on a temporary folder whose file system tells upper from lower case. The server test with
// foldCase covers the opposite kind.
TEST_F(LocalOps, RenamingToAnotherCaseOnACaseSensitiveSystem) {
  // Only "readme": "README" is a new name here.
  ASSERT_TRUE(RenameEntry(ctx_, pane_, at("readme"), at("README")).ok());
  EXPECT_EQ(slurp(at("README")), "keep");
  // Both spellings present: two entries, and the rename must not replace.
  writeFile(at("readme"), "other");
  check(RenameEntry(ctx_, pane_, at("readme"), at("README")),
        {apperr::kAlreadyExists, "“README” already exists in this folder. Pick another name."},
        "both");
  // "README" still holds the original text, so the file written as "other" did not replace it.
  EXPECT_EQ(slurp(at("README")), "keep");
}

// One folder "/f" on a server that ignores case in names (or not), whose
// removals fail for the names listed in failRemove.
class FlatFS : public fs::FS {
 public:
  explicit FlatFS(bool foldCase) : foldCase_(foldCase) {}
  std::set<std::string> names;
  std::set<std::string> failRemove;
  std::vector<std::string> removed;

  std::string Kind() const override { return "sftp-browse"; }
  apperr::Result<std::string> Home(const base::Context&) override { return std::string("/f"); }
  // Entries come back in the set's sorted order, and any folder but "/f" is reported as missing.
  apperr::Result<std::vector<fs::Entry>> ReadDir(const base::Context&, const std::string& dir) override {
    if (dir != "/f") return notFound(dir);
    std::vector<fs::Entry> out;
    for (const auto& n : names) out.push_back(entry(n));
    return out;
  }
  apperr::Result<fs::Entry> Stat(const base::Context&, const std::string& path) override {
    // The lookup may fold case, but the entry returned carries the stored spelling. Asking for
    // "README" can thus yield "readme", as on a server that ignores case.
    auto it = find(fs::Base(path));
    if (fs::Dir(path) != "/f" || it == names.end()) return notFound(path);
    return entry(*it);
  }
  apperr::Result<std::unique_ptr<fs::ReadStream>> Open(const base::Context&, const std::string& p) override {
    return notFound(p);
  }
  apperr::Result<std::unique_ptr<fs::WriteCloser>> OpenWrite(const base::Context&, const std::string& p,
                                                             bool) override {
    return notFound(p);
  }
  apperr::Status Mkdir(const base::Context&, const std::string& p) override { return notFound(p); }
  apperr::Status Rename(const base::Context&, const std::string& oldPath,
                        const std::string& newPath) override {
    auto it = find(fs::Base(oldPath));
    if (it == names.end()) return notFound(oldPath);
    // The target is not checked here, so a refusal to rename onto a taken name must come from the
    // code under test. The iterator is invalid after the erase and isn't used again.
    names.erase(it);
    names.insert(fs::Base(newPath));
    return {};
  }
  apperr::Status Remove(const base::Context&, const std::string& p) override { return notFound(p); }
  apperr::Status RemoveAll(const base::Context&, const std::string& path) override {
    std::string name = fs::Base(path);
    // Fails before anything is changed, so a name in failRemove stays in names and never reaches
    // removed.
    if (failRemove.count(name)) return apperr::Error::Plain("SSH_FX_FAILURE");
    names.erase(name);
    removed.push_back(name);
    return {};
  }
  apperr::Status Chtimes(const base::Context&, const std::string& p, base::SystemTime) override {
    return notFound(p);
  }
  apperr::Status Close() override { return {}; }

 private:
  std::set<std::string>::iterator find(const std::string& name) {
    // A plain scan, because the set's own lookup compares exact spellings and couldn't ignore
    // case.
    for (auto it = names.begin(); it != names.end(); ++it)
      if (*it == name || (foldCase_ && base::text::Lower(*it) == base::text::Lower(name))) return it;
    return names.end();
  }
  static fs::Entry entry(const std::string& name) {
    fs::Entry e;
    e.name = name;
    return e;
  }
  static apperr::Error notFound(const std::string& p) {
    // Goes through the same classification as real file system errors, so the tested code receives
    // a proper not-found record.
    return fs::Classify(fs::PathError("stat", p, ENOENT), p);
  }
  bool foldCase_;
};

// On this server "/f/README" is found before the rename, as the entry "readme" itself. The tested
// code must tell that apart from a different entry holding the name.
TEST(FileOpsOnAServer, ACaseOnlyRenameIsAllowedWhereBothPathsNameOneEntry) {
  auto fsys = std::make_shared<FlatFS>(true);
  fsys->names = {"readme", "other"};
  // Both hooks are null, so this also checks that a rename works without them.
  PaneFS pane{fsys, nullptr, nullptr};
  base::Context ctx;
  ASSERT_TRUE(RenameEntry(ctx, pane, "/f/readme", "/f/README").ok());
  EXPECT_EQ(fsys->names, (std::set<std::string>{"README", "other"}));
  // "OTHER" is found too, but it is a different entry from "README".
  check(RenameEntry(ctx, pane, "/f/README", "/f/OTHER"),
        {apperr::kAlreadyExists, "“OTHER” already exists in this folder. Pick another name."}, "other");
  // "readme" is found as "README", which is not the source "other", so the rename is refused
  // although no entry has that exact spelling.
  check(RenameEntry(ctx, pane, "/f/other", "/f/readme"),
        {apperr::kAlreadyExists, "“readme” already exists in this folder. Pick another name."}, "readme");
  EXPECT_EQ(fsys->names, (std::set<std::string>{"README", "other"}));
}

// "a" is removed, "b" fails and "c" is never tried. The caches must still be told about "a",
// because its removal is not undone.
TEST(FileOpsOnAServer, ADeleteThatFailsPartWayNamesTheEntryAndForgetsWhatWent) {
  auto fsys = std::make_shared<FlatFS>(false);
  fsys->names = {"a", "b", "c"};
  fsys->failRemove = {"b"};
  std::set<std::string> forgot, trees;
  PaneFS pane{fsys, [&](const std::string& d) { forgot.insert(d); },
              [&](const std::string& d) { trees.insert(d); }};
  auto st = DeleteEntries(base::Context(), pane, "/f", {"a", "b", "c"});
  check(st, {apperr::kInternal, "We couldn't delete “b”. Refresh and try again."}, "b");
  EXPECT_EQ(fsys->removed, std::vector<std::string>{"a"});
  EXPECT_EQ(trees, std::set<std::string>{"/f/a"});
  // The parent is reported despite the failure, since its listing has already lost "a".
  EXPECT_EQ(forgot, std::set<std::string>{"/f"});
}

// A server that notes every request it gets.
class NotingFS : public fs::FS {
 public:
  // The requests in order of arrival, each as a verb followed by its path or paths. Close is not
  // recorded.
  std::vector<std::string> asked;

  std::string Kind() const override { return "sftp-browse"; }
  apperr::Result<std::string> Home(const base::Context&) override { return note("home"); }
  apperr::Result<std::vector<fs::Entry>> ReadDir(const base::Context&, const std::string& p) override {
    return note("readdir " + p);
  }
  apperr::Result<fs::Entry> Stat(const base::Context&, const std::string& p) override {
    return note("stat " + p);
  }
  apperr::Result<std::unique_ptr<fs::ReadStream>> Open(const base::Context&, const std::string& p) override {
    return note("open " + p);
  }
  apperr::Result<std::unique_ptr<fs::WriteCloser>> OpenWrite(const base::Context&, const std::string& p,
                                                             bool) override {
    return note("write " + p);
  }
  apperr::Status Mkdir(const base::Context&, const std::string& p) override { return note("mkdir " + p); }
  apperr::Status Rename(const base::Context&, const std::string& a, const std::string& b) override {
    return note("rename " + a + " " + b);
  }
  apperr::Status Remove(const base::Context&, const std::string& p) override { return note("remove " + p); }
  apperr::Status RemoveAll(const base::Context&, const std::string& p) override {
    return note("removeall " + p);
  }
  apperr::Status Chtimes(const base::Context&, const std::string& p, base::SystemTime) override {
    return note("chtimes " + p);
  }
  apperr::Status Close() override { return {}; }

 private:
  // Returns a bare error, which converts to a Status and to any Result, so one helper can answer
  // every kind of request.
  apperr::Error note(std::string what) {
    asked.push_back(std::move(what));
    return apperr::Error::Plain("refused by the test server");
  }
};

// Drops the value of a result so that operations with different return types fit the same table of
// status functions.
template <class T>
apperr::Status statusOf(const apperr::Result<T>& r) {
  if (r.ok()) return {};
  return r.error();
}

// A name that could reach outside its folder is refused before anything is
// sent: the server never hears of it.
TEST(FileOpsOnAServer, NamesThatLeaveTheFolderAreRefusedBeforeAnyRequest) {
  // The explicit length keeps the NUL inside the string; without it the text would end after "a".
  const std::string nul("a\0b", 3);
  auto fsys = std::make_shared<NotingFS>();
  PaneFS pane{fsys, nullptr, nullptr};
  base::Context ctx;
  struct Case {
    std::string what;
    std::function<apperr::Status()> op;
  } cases[] = {
      {"mkdir ..", [&] { return MakeFolder(ctx, pane, "/f/.."); }},
      {"mkdir NUL", [&] { return MakeFolder(ctx, pane, "/f/" + nul); }},
      {"create ..", [&] { return CreateEmptyFile(ctx, pane, "/f/x/.."); }},
      {"create NUL", [&] { return CreateEmptyFile(ctx, pane, "/f/" + nul); }},
      {"rename from ..", [&] { return RenameEntry(ctx, pane, "/f/..", "/f/x"); }},
      {"rename to ..", [&] { return RenameEntry(ctx, pane, "/f/x", "/f/.."); }},
      {"rename to NUL", [&] { return RenameEntry(ctx, pane, "/f/x", "/f/" + nul); }},
      {"delete a/b", [&] { return DeleteEntries(ctx, pane, "/f", {"ok", "a/b"}); }},
      {"delete ..", [&] { return DeleteEntries(ctx, pane, "/f", {".."}); }},
      {"delete NUL", [&] { return DeleteEntries(ctx, pane, "/f", {nul}); }},
      {"delete nothing named", [&] { return DeleteEntries(ctx, pane, "/f", {""}); }},
      {"summary of ..", [&] { return statusOf(SummarizeDelete(ctx, pane, "/f", {".."})); }},
      {"exists a/b", [&] { return statusOf(ExistingNames(ctx, pane, "/f", {"a/b"})); }},
  };
  // Both halves matter: the right error code, and an empty request list showing that the refusal
  // came before any request. For "a/b" this means that even the valid name "ok" ahead of it must
  // not be looked up first.
  for (const auto& c : cases) {
    check(c.op(), {apperr::kInvalidArgument, ""}, c.what);
    EXPECT_EQ(fsys->asked, std::vector<std::string>{}) << c.what;
    // Cleared so that a request let through by one row doesn't make the following rows fail as
    // well.
    fsys->asked.clear();
  }
}

// Errors that already say something specific, such as not found or canceled, keep their message or
// code. A plain error is wrapped in a message built from the action and the file name.
TEST(FileOperationError, SpecificRecordsPassOthersNameTheFile) {
  auto notFound = fs::Classify(fs::PathError("stat", "/x", ENOENT), "/x");
  EXPECT_EQ(FileOperationError(notFound, "read", "x").message(), notFound.message());
  EXPECT_EQ(FileOperationError(apperr::Error::Canceled(), "read", "x").code(), apperr::kCanceled);
  auto plain = FileOperationError(apperr::Error::Plain("EIO"), "finish creating", "notes.txt");
  EXPECT_EQ(plain.code(), apperr::kInternal);
  EXPECT_EQ(plain.message(), "We couldn't finish creating “notes.txt”. Refresh and try again.");
  // The original error stays reachable below the friendly message, so its technical text isn't
  // lost. The null check must end the test before the next line dereferences the pointer.
  ASSERT_NE(plain.Unwrap(), nullptr);
  EXPECT_EQ(plain.Unwrap()->Text(), "EIO");
}

// Stands in for the desktop shell: it returns a prepared answer from the dialog and keeps the
// options it was asked with. The other methods do nothing.
class ScriptedShell : public shell::Application {
 public:
  apperr::Status OpenWindow(const shell::WindowOptions&) override { return {}; }
  apperr::Status Run() override { return {}; }
  void Quit() override {}
  bool SetClipboard(const std::string&) override { return false; }
  apperr::Result<shell::DialogChoice> OpenFileDialog(const shell::OpenDialogOptions& o) override {
    asked = o;
    return answer;
  }
  // The default is an empty choice, which the test below uses for a dialog closed without a
  // selection.
  apperr::Result<shell::DialogChoice> answer = shell::DialogChoice{};
  shell::OpenDialogOptions asked;
};

// Closing the dialog is a success with an empty path, even where the shell reports it as an error
// whose text says cancelled. Another error, such as "no display", becomes one fixed message.
TEST(ChooseLocalFolder, AnswersOfTheShell) {
  const std::string failed = "We couldn't open the folder picker. Try again.";
  struct Case {
    std::string what;
    apperr::Result<shell::DialogChoice> answer;
    std::string path;    // when it succeeds
    std::string error;   // else the message
  } cases[] = {
      {"chosen", shell::DialogChoice{"/home/u/Music"}, "/home/u/Music", ""},
      {"closed", shell::DialogChoice{}, "", ""},
      {"cancel reported as an error", apperr::Error::Plain("dialog cancelled by user"), "", ""},
      {"failed", apperr::Error::Plain("no display"), "", failed},
  };
  for (auto& c : cases) {
    // A new shell for each row, so the options checked below can't be left over from an earlier
    // one.
    ScriptedShell sh;
    sh.answer = c.answer;
    auto r = ChooseLocalFolder(&sh, "/home/u");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.what;
      EXPECT_EQ(*r, c.path) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().code(), apperr::kInternal);
      EXPECT_EQ(r.error().message(), c.error);
    }
    // The options must be the same whatever the shell answers, so they are checked after every
    // row, including the failing ones.
    EXPECT_EQ(sh.asked.title, "Choose a folder");
    EXPECT_TRUE(sh.asked.canChooseDirectories && !sh.asked.canChooseFiles);
    EXPECT_TRUE(sh.asked.canCreateDirectories && sh.asked.showHiddenFiles);
    EXPECT_EQ(sh.asked.defaultDirectory, "/home/u");
  }
  // A missing shell gives the same message as a failed dialog instead of a crash.
  auto none = ChooseLocalFolder(nullptr, "/");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), failed);
}

// The page's side: JSON arguments in, JSON results out, local panes only
// (remote panes need a session).
TEST_F(LocalOps, TheBoundOperationsTakeAndGiveThePagesJson) {
  // The callback given to the cache ignores the job it receives and returns false, so no
  // background work runs during the test.
  dircache::DirCache cache([](const std::string&, std::function<void(const base::Context&)>) { return false; },
                 nullptr);
  // The resolver hands out the fixture's file system for "local" and an error for other kinds. The
  // last argument leaves the shell getter empty, which the ChooseFolder call below depends on.
  FileOpsService svc(
      [this](const base::Context&, const fs::Pane& pane) -> apperr::Result<std::shared_ptr<fs::FS>> {
        if (pane.kind == "local") return pane_.fs;
        return apperr::Error::New(apperr::kInvalidArgument,
                                  "We couldn't find that file pane. Reopen the Files view.");
      },
      cache, nullptr);
  auto ops = svc.Operations();
  // Finds an operation by its bound name and calls it as the bridge would, with the arguments as a
  // JSON list in parameter order after the context. An unknown name becomes an error, so a
  // misspelling shows up as a failed call.
  auto call = [&](const std::string& name, base::Json args) {
    for (const auto& op : ops)
      if (op.name == name) return op.handler(base::Context(), args);
    return apperr::Result<base::Json>(apperr::Error::Plain("no operation " + name));
  };
  base::Json local = {{"kind", "local"}};
  ASSERT_TRUE(call("Mkdir", {local, at("made")}).ok());
  EXPECT_TRUE(stdfs::is_directory(at("made")));
  auto sum = call("DeleteSummary", {local, root_, {"docs"}});
  ASSERT_TRUE(sum.ok()) << sum.error().Text();
  // Compares the exact text, so the field names and their order are part of what the page is
  // promised.
  EXPECT_EQ(sum->dump(), R"({"files":2,"folders":1,"more":false})");
  auto found = call("Exists", {local, root_, {"ghost", "readme"}});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->dump(), R"(["readme"])");
  // Of the entries in the test folder only "made", created above, starts with "ma". The final
  // false is the flag for hidden entries.
  auto sug = call("Suggest", {local, root_ + "/ma", false});
  ASSERT_TRUE(sug.ok()) << sug.error().Text();
  EXPECT_EQ(sug->dump(), R"([{"path":")" + at("made") + R"(","name":"made","isLink":false}])");
  auto picker = call("ChooseFolder", {"/"});
  ASSERT_FALSE(picker.ok());
  EXPECT_EQ(picker.error().message(), "We couldn't open the folder picker. Try again.");
  // The resolver's error must reach the page unchanged, and before any file is touched: "readme"
  // is still there afterwards.
  auto other = call("Rename", {{{"kind", "usb"}}, at("readme"), at("x")});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "We couldn't find that file pane. Reopen the Files view.");
  EXPECT_TRUE(exists(at("readme")));
}

}  // namespace
}  // namespace app
