/*
 * Tests the snippet store and the local cache key that seals it, using real files in a temporary
 * directory made for each test. The store tests save, reopen and compare raw bytes on disk, so
 * they cover the file as well as the list in memory. Opening the same path again stands in for a
 * restart: a sealed file then comes up withheld, with an empty list and changes refused, until
 * Protect gets the right key or Release starts over in plain form. The cache tests run ensureCache
 * and releaseCache over two stores and a secret store held in memory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/ids.h"
#include "cloud/local_cache.h"
#include "e2ee/envelope.h"
#include "secretstore/store.h"
#include "snippet/store.h"

namespace snippet {
namespace {

namespace fs = std::filesystem;

// Reads in binary so comparisons are byte for byte. A file that cannot be opened reads as an empty
// string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file. The stream closes on return, so a store opened next sees the complete
// data.
void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// 32 bytes is the one key length Protect accepts in these tests.
std::string randomKey() {
  std::string k(32, '\0');
  base::RandomBytes(k.data(), k.size());
  return k;
}

class SnippetStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("snippets-" + base::NewID());
    fs::create_directories(dir_);
    path_ = (dir_ / "snippets.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opens the same path on each call, so a second call shows what a restart would load. The
  // default clock stands still, which keeps updatedAt predictable. A failed open is recorded as a
  // test failure and gives nullptr.
  std::unique_ptr<Store> open(Store::Clock clock = [] { return int64_t{1700000000000}; }) {
    auto s = Store::Open(path_, log_, clock);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Text());
    return s.ok() ? std::move(*s) : nullptr;
  }

  fs::path dir_;
  std::string path_;
  std::shared_ptr<base::MemoryLogger> log_ = std::make_shared<base::MemoryLogger>();
};

// Shows what Save changes and what it refuses. Names lose their outer spaces; in contents, CRLF
// and a lone CR become LF and blank lines at both ends go, so "\n\na\rb\n\n" is stored as "a\nb".
// Indentation and trailing spaces on a line of commands stay.
TEST_F(SnippetStore, CleaningRules) {
  struct Case {
    std::string name, contents;
    std::string wantError;  // empty: accepted
    std::string wantName, wantContents;
  };
  // Both limits are tested from each side: 100 characters pass and 101 fail, and contents of
  // exactly kMaxContentsBytes pass while one byte more fails.
  std::string longName(100, 'n');
  std::string maxContents(kMaxContentsBytes, 'x');
  const std::vector<Case> cases = {
      {"  list  ", "ls\r\n\r\npwd\r\n", "", "list", "ls\n\npwd"},
      {"cr", "\n\na\rb\n\n", "", "cr", "a\nb"},
      {"indent", "  \tcd /tmp\n  ls  ", "", "indent", "  \tcd /tmp\n  ls  "},
      {longName, "ls", "", longName, "ls"},
      {"max", maxContents, "", "max", maxContents},
      {"", "ls", "Please enter a name for the snippet.", "", ""},
      {"   ", "ls", "Please enter a name for the snippet.", "", ""},
      {longName + "n", "ls", "The name is too long. Please use a shorter name.", "", ""},
      {"a\tb", "ls", "The name cannot contain tabs or line breaks. Please enter it on one line.", "", ""},
      {"a\nb", "ls", "The name cannot contain tabs or line breaks. Please enter it on one line.", "", ""},
      {"c1\xC2\x85" "x", "ls", "The name cannot contain tabs or line breaks. Please enter it on one line.", "", ""},
      {"blank", " \n\t \r\n", "Please enter the commands for the snippet.", "", ""},
      {"big", maxContents + "y", "The snippet is too long. Please keep it under 32 KB.", "", ""},
      {"esc", "printf '\x1b[1m'",
       "The snippet contains control characters that can't be typed into a terminal. Please "
       "remove them.", "", ""},
      {"c1", "echo \xC2\x9B", "The snippet contains control characters that can't be typed into a "
       "terminal. Please remove them.", "", ""},
  };
  auto store = open();
  for (const auto& c : cases) {
    // An empty id asks for a new snippet; the accepted cases pile up in the one store.
    auto saved = store->Save({"", c.name, c.contents});
    if (c.wantError.empty()) {
      ASSERT_TRUE(saved.ok()) << c.name << ": " << saved.error().Text();
      EXPECT_EQ(saved->name, c.wantName);
      EXPECT_EQ(saved->contents, c.wantContents);
    } else {
      ASSERT_FALSE(saved.ok()) << c.name;
      EXPECT_EQ(saved.error().code(), apperr::kInvalidArgument);
      EXPECT_EQ(saved.error().message(), c.wantError) << c.name;
    }
  }
}

TEST_F(SnippetStore, SavesListsAndWritesTheExactFile) {
  {
    auto store = open();
    EXPECT_TRUE(store->List().empty());
    EXPECT_FALSE(fs::exists(path_)) << "opening must not write";
    // Update edits the list directly, which lets the test fix the id and time. Save would generate
    // an id, and the file could not match the golden bytes.
    ASSERT_TRUE(store->Update([](std::vector<Snippet>& list) {
      list.push_back({"aaaaaaaaaaaaaaaaaaaaaaaa", "deploy", "ls\n\npwd", 1700000000000});
    }).ok());
  }
  EXPECT_EQ(readFile(path_), readFile(fs::path(SNIPPET_TESTDATA) / "snippets.golden.json"));
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  int64_t clock = 1800000000000;
  // The lambda holds clock by reference, so adding to the variable later moves the store's time as
  // well.
  auto store = open([&] { return clock; });
  ASSERT_EQ(store->List().size(), 1u);
  auto added = store->Save({"", "Deploy", "make"});
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added->id.size(), 24u);
  EXPECT_EQ(added->updatedAt, clock);
  auto list = store->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Deploy") << "byte order breaks the tie between equal lower-case names";
  EXPECT_EQ(list[1].name, "deploy");

  // An unchanged save keeps updatedAt and does not write.
  auto before = readFile(path_);
  clock += 5000;
  // The text differs from what is stored but cleans to the same "deploy" and "ls\n\npwd". The
  // comparison therefore has to happen after cleaning, or updatedAt would move with the clock.
  auto same = store->Save({"aaaaaaaaaaaaaaaaaaaaaaaa", " deploy ", "\r\nls\r\n\r\npwd\r\n"});
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->updatedAt, 1700000000000);
  EXPECT_EQ(readFile(path_), before);
  auto changed = store->Save({"aaaaaaaaaaaaaaaaaaaaaaaa", "deploy", "ls"});
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->updatedAt, clock);

  // An id that is given must already exist; Save does not create a snippet under it.
  auto missing = store->Save({"bbbbbbbbbbbbbbbbbbbbbbbb", "x", "y"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), apperr::kNotFound);
  EXPECT_EQ(store->Delete("bbbbbbbbbbbbbbbbbbbbbbbb").error().code(), apperr::kNotFound);
  ASSERT_TRUE(store->Delete(added->id).ok());
  // A fresh store reads from disk, which proves that the changed contents and the deletion were
  // both written.
  auto reopened = open();
  ASSERT_EQ(reopened->List().size(), 1u);
  EXPECT_EQ(reopened->List()[0].contents, "ls");
}

// A file that cannot be loaded must fail the open and keep its bytes. Starting with an empty list
// instead would let the next save overwrite the user's snippets.
TEST_F(SnippetStore, BadFilesStopTheOpen) {
  struct Case {
    std::string content;
    std::string wantPrefix;
  };
  std::string almostSealed(41, 'x');
  almostSealed[0] = 1;
  almostSealed[1] = 1;
  const std::vector<Case> cases = {
      {"{not json", "snippets: " + path_ + ": "},
      {almostSealed, "snippets: " + path_ + ": "},  // too short to be sealed: parsed, and fails
      {R"({"version": 2, "snippets": []})",
       "snippets: " + path_ + " was written by a newer version (2)"},
      {R"({"version": 1, "snippets": {"a": 1}})", "snippets: " + path_ + ": "},
      {R"({"version": 1e300, "snippets": []})", "snippets: " + path_ + ": "},
      {R"({"snippets": [{"id": "x", "name": "n", "contents": "c", "updatedAt": -8.17e+23}]})",
       "snippets: " + path_ + ": "},
      {R"({"snippets": [{"id": "x", "name": "n", "contents": "c", "updatedAt": 1.5}]})",
       "snippets: " + path_ + ": "},
      // Nested so deeply that building it, with a key after it, overflowed
      // the stack at start-up.
      {R"({"snippets":)" + std::string(70000, '[') + std::string(70000, ']') + R"(,"version":1})",
       "snippets: " + path_ + ": arrays and objects nest deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    writeFile(path_, c.content);
    auto s = Store::Open(path_);
    ASSERT_FALSE(s.ok()) << c.content.substr(0, 80);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The parser's own wording after the path is mostly left open.
    EXPECT_EQ(s.error().Text().rfind(c.wantPrefix, 0), 0u) << s.error().Text();
    EXPECT_EQ(readFile(path_), c.content) << "a file that does not load stays as it was";
  }
  // Loading does not apply Save's rules: this name with a tab and these contents with an escape
  // character would both be refused by Save.
  writeFile(path_, R"({"snippets": [{"id": "x", "name": "a\tb", "contents": "\u001b", "extra": 1}]})");
  auto lenient = Store::Open(path_);
  ASSERT_TRUE(lenient.ok()) << "a file without version and with unknown keys loads as it is";
  EXPECT_EQ((*lenient)->List()[0].name, "a\tb");
}

TEST_F(SnippetStore, OpeningRemovesLeftoversOfInterruptedSaves) {
  // The leftover holds a snippet deleted since, so it must be removed and not loaded. The second
  // file shows that the .tmp ending alone is not enough to get a file deleted.
  writeFile(dir_ / ".profiles-Ab12Cd.tmp", R"({"snippets": [{"id": "deleted since"}]})");
  writeFile(dir_ / "notes.tmp", "not ours");
  ASSERT_NE(open(), nullptr);
  EXPECT_FALSE(fs::exists(dir_ / ".profiles-Ab12Cd.tmp"));
  EXPECT_TRUE(fs::exists(dir_ / "notes.tmp"));
}

TEST_F(SnippetStore, ProtectSealsAndAWrongKeyKeepsTheStoreWithheld) {
  std::string key = randomKey();
  {
    auto store = open();
    ASSERT_TRUE(store->Save({"", "one", "echo 1"}).ok());
    // Keys of 31 and 33 bytes are refused before anything is sealed: the file still begins with
    // the "{" of plain JSON.
    EXPECT_EQ(store->Protect(key.substr(0, 31)).error().Text(), "snippets: cache key must be 32 bytes");
    EXPECT_EQ(store->Protect(key + "x").error().Text(), "snippets: cache key must be 32 bytes");
    EXPECT_EQ(readFile(path_).front(), '{');
    ASSERT_TRUE(store->Protect(key).ok());
  }
  std::string first = readFile(path_);
  ASSERT_TRUE(secretstore::LooksSealed(first));
  // Decrypts without the store, so the test pins down the key and the context string that the file
  // format depends on. Changing either would make existing sealed files unreadable.
  auto opened = e2ee::Open(e2ee::AsBytes(key), e2ee::AsBytes(first), "shellwick/snippets/v1");
  ASSERT_TRUE(opened.ok());
  EXPECT_NE(std::string(e2ee::AsText(*opened)).find("\"echo 1\""), std::string::npos);

  // This store has no key yet. Its empty list means "not readable", which is why changes must be
  // refused: saving would replace the sealed snippets.
  auto store = open();
  EXPECT_TRUE(store->Withheld());
  EXPECT_TRUE(store->List().empty());
  auto refused = store->Save({"", "two", "echo 2"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), apperr::kPermissionDenied);
  EXPECT_EQ(refused.error().message(), "Unlock Shellwick before changing snippets.");
  // Even a callback that changes nothing is refused while the store is withheld.
  EXPECT_EQ(store->Update([](auto&) {}).error().code(), apperr::kPermissionDenied);
  // Argument checks still come first.
  EXPECT_EQ(store->Save({"", "", "x"}).error().code(), apperr::kInvalidArgument);

  auto wrong = store->Protect(randomKey());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Text(), "snippets: " + path_ + ": e2ee: decryption failed");
  EXPECT_TRUE(store->Withheld());
  EXPECT_EQ(readFile(path_), first) << "a failed open must not touch the file";

  // A wrong key is not final: the same store accepts the right one afterwards and then shows its
  // content.
  ASSERT_TRUE(store->Protect(key).ok());
  EXPECT_FALSE(store->Withheld());
  ASSERT_EQ(store->List().size(), 1u);
  std::string second = readFile(path_);
  EXPECT_NE(second, first) << "every write takes a fresh nonce";
  ASSERT_TRUE(store->Save({"", "two", "echo 2"}).ok());
  EXPECT_TRUE(secretstore::LooksSealed(readFile(path_)));
}

TEST_F(SnippetStore, EveryFlippedByteFailsToOpen) {
  std::string key = randomKey();
  {
    auto store = open();
    ASSERT_TRUE(store->Save({"", "one", "echo 1"}).ok());
    ASSERT_TRUE(store->Protect(key).ok());
  }
  const std::string good = readFile(path_);
  // Flips the lowest bit of one byte at a time, from the first byte to the last, starting from the
  // good file each round. Damage at any position must end in a refusal, either by Open or by
  // Protect.
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] ^= 0x01;
    writeFile(path_, bad);
    auto s = Store::Open(path_);
    if (!s.ok()) continue;  // a flipped header byte can make it fail to parse as JSON: refused too
    ASSERT_FALSE((*s)->Protect(key).ok()) << "byte " << i;
    EXPECT_TRUE((*s)->Withheld());
  }
}

TEST_F(SnippetStore, ReleaseKeepsUnopenedSealedBytesAndWritesPlain) {
  std::string key = randomKey();
  {
    auto store = open();
    ASSERT_TRUE(store->Save({"", "one", "echo 1"}).ok());
    ASSERT_TRUE(store->Protect(key).ok());
  }
  const std::string sealed = readFile(path_);
  auto store = open();
  ASSERT_TRUE(store->Withheld());
  // Release works without the key. It cannot recover the snippets, so the store goes on empty and
  // in plain form while the sealed bytes move to a file of their own.
  ASSERT_TRUE(store->Release().ok());
  EXPECT_FALSE(store->Withheld());
  EXPECT_EQ(readFile(path_), EncodeFile({}));

  std::vector<fs::path> kept;
  // Found by prefix, because the rest of the name is chosen when the file is set aside.
  for (const auto& e : fs::directory_iterator(dir_))
    if (e.path().filename().string().rfind("snippets.json.unopened-", 0) == 0) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u) << "the unopened sealed file must be kept";
  EXPECT_EQ(readFile(kept[0]), sealed);
  bool logged = false;
  // The log line must give the kept file's path, since that is how a user can find it again.
  for (const auto& line : log_->Lines())
    logged |= line.msg == "kept the unopened sealed file" && line.Field("path") == kept[0].string();
  EXPECT_TRUE(logged);

  // The kept bytes still open with their key.
  auto opened = e2ee::Open(e2ee::AsBytes(key), e2ee::AsBytes(readFile(kept[0])), "shellwick/snippets/v1");
  EXPECT_TRUE(opened.ok());

  // Releasing a sealed (opened) store writes its content in plain form.
  ASSERT_TRUE(store->Save({"", "two", "echo 2"}).ok());
  // This time the store knows its content when it is released, so the snippets themselves return
  // to the file.
  ASSERT_TRUE(store->Protect(key).ok());
  ASSERT_TRUE(store->Release().ok());
  EXPECT_NE(readFile(path_).find("\"echo 2\""), std::string::npos);
}

TEST_F(SnippetStore, AFailedWriteChangesNeitherFileNorContent) {
  auto store = open();
  ASSERT_TRUE(store->Save({"", "one", "echo 1"}).ok());
  // A folder where the file should be makes the rename fail, even as root.
  fs::remove(path_);
  fs::create_directories(fs::path(path_) / "child");
  auto failed = store->Save({"", "two", "echo 2"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), apperr::kInternal);
  EXPECT_EQ(failed.error().message(),
            "We couldn't save your snippets. Check that Shellwick's data folder is writable, then "
            "try again.");
  // The list must not show "two" when the disk does not have it; the change may take effect in
  // memory only once the write has succeeded.
  EXPECT_EQ(store->List().size(), 1u);
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_NE(e.path().filename().string().rfind(".profiles-", 0), 0u) << "temporary file left";
}

// The local cache key's lifecycle against an in-memory secret store; two
// snippet stores stand in for the two sealed files.
class LocalCache : public SnippetStore {
 protected:
  void SetUp() override {
    // The base set-up comes first because it creates the directory and path_, which open() needs.
    SnippetStore::SetUp();
    a_ = open();
    auto b = Store::Open((dir_ / "other.json").string(), log_);
    ASSERT_TRUE(b.ok());
    b_ = std::move(*b);
    ASSERT_TRUE(a_->Save({"", "a", "echo a"}).ok());
    ASSERT_TRUE(b_->Save({"", "b", "echo b"}).ok());
  }
  // Built anew for each call because the parts hold plain pointers: a test that replaces a_ would
  // leave a stored copy pointing at a destroyed store.
  cloud::LocalCacheParts parts() { return {&secrets_, a_.get(), b_.get(), log_.get()}; }
  bool logged(const std::string& msg) {
    for (const auto& line : log_->Lines())
      if (line.msg == msg) return true;
    return false;
  }

  secretstore::MemoryStore secrets_;
  std::unique_ptr<Store> a_, b_;
};

TEST_F(LocalCache, CreatesTheKeySealsBothAndReleaseUndoesIt) {
  cloud::ensureCache(parts());
  auto key = secrets_.Get("local-cache");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->size(), 32u);
  EXPECT_TRUE(a_->HasKey());
  EXPECT_TRUE(b_->HasKey());
  EXPECT_TRUE(secretstore::LooksSealed(readFile(path_)));

  // A second run reuses the stored key.
  cloud::ensureCache(parts());
  // A different key here would leave files sealed under the old one impossible to open.
  EXPECT_EQ(*secrets_.Get("local-cache"), *key);

  cloud::releaseCache(parts());
  EXPECT_FALSE(a_->HasKey());
  EXPECT_EQ(readFile(path_).front(), '{');
  // After release the key is gone from the secret store too, not just from the two snippet stores.
  EXPECT_TRUE(secretstore::IsNotFound(secrets_.Get("local-cache").error()));
}

TEST_F(LocalCache, AnUnavailableKeyringLeavesThePlainFilesPlain) {
  // Without a place to keep the key, sealing would lock the user out at the next start, so the
  // files stay plain and a log line says so.
  secrets_.SetUnavailable(true);
  cloud::ensureCache(parts());
  EXPECT_TRUE(logged("the OS secret store is unavailable, so hosts and snippets stay readable on disk"));
  EXPECT_FALSE(a_->HasKey());
  EXPECT_EQ(readFile(path_).front(), '{');
}

TEST_F(LocalCache, NoNewKeyWhileSealedBytesAreUnopened) {
  cloud::ensureCache(parts());
  // The old store is destroyed before the new one opens, so two stores do not share the file. The
  // reopened one has no key, while b_ keeps its own.
  a_.reset();
  a_ = open();  // withheld now
  ASSERT_TRUE(a_->Withheld());
  const std::string sealed = readFile(path_);

  // The keyring lost the key: a fresh one must not be made over the old file.
  ASSERT_TRUE(secrets_.Delete("local-cache").ok());
  cloud::ensureCache(parts());
  EXPECT_TRUE(secretstore::IsNotFound(secrets_.Get("local-cache").error()));
  EXPECT_TRUE(a_->Withheld());
  EXPECT_EQ(readFile(path_), sealed);

  // A locked keyring is not "no key" either.
  secrets_.SetUnavailable(true);
  cloud::ensureCache(parts());
  // Availability must return before the lookup; otherwise the error would be about the keyring and
  // could not show that no key was created.
  secrets_.SetUnavailable(false);
  EXPECT_TRUE(secretstore::IsNotFound(secrets_.Get("local-cache").error()));
}

}  // namespace
}  // namespace snippet
