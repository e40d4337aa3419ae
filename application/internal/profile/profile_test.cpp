/*
 * Runs the profile store against real files in a temporary folder and checks both what it returns
 * and what is on disk. Tests built on the fixture open stores on one shared path, so a second open
 * reads what the first one saved. They also share a clock that moves only when a test moves it,
 * and a logger that keeps its lines. To test failures the path is blocked with a folder: a call
 * that must write then fails, and a call that succeeds shows that it wrote nothing. The order of
 * steps matters, because ids come from earlier saves and a blocked path has to be cleared before a
 * save can work again.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "e2ee/envelope.h"
#include "profile/colours.h"
#include "profile/file.h"
#include "profile/names.h"
#include "profile/store.h"
#include "secretstore/e2ee_errors.h"
#include "secretstore/sealed_file.h"

namespace profile {
namespace {

namespace fs = std::filesystem;

// ---- helpers ---------------------------------------------------------------

std::string ReadFile(const fs::path& path) {
  // Binary mode keeps the bytes exact, which the golden comparison and the sealed files need. A
  // missing file gives an empty string rather than an error, so a test that depends on the content
  // has to check for that itself.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, std::string_view data) {
  // Truncation replaces any earlier content, and the explicit length lets data with zero bytes
  // through, as sealed content may have. The data reaches the disk when the stream is destroyed at
  // the end of the function, so a store opened afterwards sees it.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Together with the template below, this lets the two macros accept a plain status or a result of
// any type. Overload resolution picks the form; from a result only the error is kept and the value
// is dropped.
apperr::Status St(const apperr::Status& s) { return s; }
template <typename T>
apperr::Status St(const apperr::Result<T>& r) {
  return r.ok() ? apperr::Status{} : apperr::Status{r.error()};
}

// Checks an error record's code and message.
#define EXPECT_REFUSED(status, wantCode, wantMessage)                \
  do {                                                               \
    auto st_ = St(status);                                           \
    ASSERT_FALSE(st_.ok()) << "expected " << (wantCode);             \
    EXPECT_EQ(st_.error().code(), (wantCode)) << st_.error().Text(); \
    EXPECT_EQ(st_.error().message(), std::string(wantMessage));      \
  } while (0)

// Evaluates the expression once and leaves the current function on failure, so it fits only where
// a plain return is allowed. The do/while wrapper makes it a single statement, which lets it be
// the body of a for loop without braces, as the sorting test uses it.
#define ASSERT_OK(expr)                                           \
  do {                                                            \
    auto st_ = St(expr);                                          \
    ASSERT_TRUE(st_.ok()) << #expr << ": " << st_.error().Text(); \
  } while (0)

// Both keys have 32 bytes, the length Protect demands; 31, 33 and 0 are refused in a test below.
// They differ in content, so a file sealed under one must not open with the other.
const std::string kKey(32, '\x42');
const std::string kOtherKey(32, '\x24');

// A fresh data folder per test.
class ProfileStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/profile-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Only the name is set here; no file is created. The first open in a test therefore meets a
    // missing file unless the test writes one before.
    path_ = (dir_ / "profiles.json").string();
  }
  // Removes the tree whether the path is a file, a folder left by BlockWrites or absent. The
  // stores are locals of the test bodies and are already destroyed at this point.
  void TearDown() override { fs::remove_all(dir_); }

  // An empty argument means the fixture's own path. The clock callback captures the fixture and
  // reads the current value at each call, so a test can move time after opening, and the store
  // must not outlive the fixture. A failed open is recorded as a test failure and gives a null
  // pointer.
  std::unique_ptr<Store> OpenStore(const std::string& path = "") {
    auto store = Store::Open(path.empty() ? path_ : path, log_, [this] { return now_.load(); });
    EXPECT_TRUE(store.ok()) << store.error().Text();
    return store.ok() ? std::move(*store) : nullptr;
  }

  // Makes every later write of the store fail: a folder now stands where the
  // file was, so the final rename cannot replace it.
  void BlockWrites() {
    // The old file has to go first, since a folder cannot be created over it; removing a missing
    // file is no error, so this also works before the first save. The sentinel keeps the folder
    // from being empty and later shows that a failed save left it alone. The path stays blocked
    // until a test calls remove_all on it.
    fs::remove(path_);
    fs::create_directory(path_);
    WriteFile(fs::path(path_) / "sentinel", "still here");
  }
  // Checks two things after a failed save: the obstacle is intact, and no temporary file with the
  // store's prefix stayed beside it. The rfind call with position 0 is a prefix test, giving 0 for
  // a match and npos otherwise.
  void ExpectWritesWereBlocked() {
    EXPECT_TRUE(fs::is_directory(path_));
    EXPECT_EQ(ReadFile(fs::path(path_) / "sentinel"), "still here");
    for (const auto& e : fs::directory_iterator(dir_))
      EXPECT_EQ(e.path().filename().string().rfind(".profiles-", 0), std::string::npos)
          << "temporary file left: " << e.path();
  }

  // The smallest profile that SaveProfile accepts: a host, a user and the password method. The id
  // stays empty, which means a new profile, and the empty vault id means the first vault. Cases
  // start from this and spoil or change one part.
  static Profile Host(std::string name, std::string host = "web.example.org") {
    Profile p;
    p.name = std::move(name);
    p.host = std::move(host);
    p.user = "deploy";
    p.auth = kAuthPassword;
    return p;
  }

  fs::path dir_;
  std::string path_;
  // Time in milliseconds, standing still unless a test changes it, which makes exact time stamps
  // predictable. It is atomic, so the clock callback may run on several threads at once.
  std::atomic<int64_t> now_{1'700'000'000'000};
  // Shared with the stores, so a test can read the lines logged while a file was opened, as the
  // repair test does.
  std::shared_ptr<base::MemoryLogger> log_ = std::make_shared<base::MemoryLogger>();
};

// Fills the fields directly, without the normalising that SaveProfile does, for content that is
// handed to Update or compared as it stands. Folder, key, identity and connection time are left
// for the caller to set.
Profile MakeProfile(std::string id, std::string vaultId, std::string name, std::string host,
                    int port, std::string user, std::string auth) {
  Profile p;
  p.id = std::move(id);
  p.vaultId = std::move(vaultId);
  p.name = std::move(name);
  p.host = std::move(host);
  p.port = port;
  p.user = std::move(user);
  p.auth = std::move(auth);
  return p;
}

// The content of the golden file.
Snapshot GoldenContent() {
  Snapshot s;
  // The first two times must equal those set on the matching hosts below; otherwise loading would
  // merge them and report a change. The third id belongs to no host and checks that such entries
  // survive writing and reading.
  s.lastConnected = LastConnectedMap{{"9a0b00000000000000000001", 1700000000000},
                                     {"9a0b00000000000000000004", 1700000500000},
                                     {"9a0b00000000000000000099", 1690000000000}};
  // Lists the vaults in the reverse of their order in the vault list, so a mix-up of the two would
  // show. The fields are the ids, the time of the change and the token that breaks ties between
  // equal times.
  s.vaultOrder = VaultOrder{{"7e5500000000000000000002", "7e5500000000000000000001"},
                            1700000600000,
                            "c0ffee000000000000000001"};
  // The fields of a vault are id, name and colour. The ampersand and angle brackets in the second
  // name pin down how the file writes characters that some JSON writers escape.
  s.vaults = {{"7e5500000000000000000001", "Personal", ""},
              {"7e5500000000000000000002", "Work & <Lab>", "teal"}};
  // The fields of a folder are id, vault id, name and parent id. The second folder hangs below the
  // first in the same vault, so this tree is valid as it stands and needs no repair.
  s.folders = {{"f01d00000000000000000001", "7e5500000000000000000002", "Servers", ""},
               {"f01d00000000000000000002", "7e5500000000000000000002", "Databases",
                "f01d00000000000000000001"}};
  Profile web = MakeProfile("9a0b00000000000000000001", "7e5500000000000000000001", "web",
                            "web.example.org", 22, "deploy", "password");
  web.lastConnected = 1700000000000;
  Profile db = MakeProfile("9a0b00000000000000000002", "7e5500000000000000000002", "db primary",
                           "10.0.0.5", 2222, "postgres", "keyfile");
  db.keyPath = "/home/ana/.ssh/id_ed25519";
  // Has the form user@host:port, built from this host's own three values, the same form that
  // SaveProfile is expected to produce for key files.
  db.keyPathFor = "postgres@10.0.0.5:2222";
  db.folderId = "f01d00000000000000000002";
  db.os = "debian";
  Profile build = MakeProfile("9a0b00000000000000000003", "7e5500000000000000000002", "build",
                              "build.internal", 22, "", "identity");
  build.identityId = "1d0000000000000000000001";
  build.folderId = "f01d00000000000000000001";
  Profile cafe = MakeProfile("9a0b00000000000000000004", "7e5500000000000000000001",
                             "Caf\xC3\xA9 \xE2\x98\x95", "cafe.example.org", 22, "barista", "key");
  cafe.keyId = "ce0000000000000000000001";
  cafe.lastConnected = 1700000500000;
  s.profiles = {web, db, build, cafe};
  return s;
}

// The folder of the sample files comes from the build as a macro, which must expand to a string.
const std::string kTestdata = PROFILE_TESTDATA;

// ---- file format -------------------------------------------------------------

TEST_F(ProfileStore, WritesTheGoldenFileByteForByte) {
  const std::string golden = ReadFile(kTestdata + "/profiles.golden.json");
  // ReadFile returns an empty string for a missing file, so this separates a wrong test data
  // folder from a real difference in the output.
  ASSERT_FALSE(golden.empty());
  auto store = OpenStore();
  // Update lets the test replace the whole content, ids, times and token included. Going through
  // SaveProfile would create new ids at each run, and the bytes could never match a fixed file.
  ASSERT_OK(store->Update([](Snapshot& s) {
    s = GoldenContent();
    return apperr::Status{};
  }));
  EXPECT_EQ(ReadFile(path_), golden);

  // And reads it back to the same content, with nothing to repair.
  auto loaded = ParseFile(golden, path_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  // The golden content has to be a fixed point of the repairs done on loading. Anyone who extends
  // it must keep vaults, folders, hosts and connection times consistent, or this check fails
  // although the format is right.
  EXPECT_FALSE(loaded->changed);
  EXPECT_EQ(loaded->data, GoldenContent());
}

TEST_F(ProfileStore, ANewStoreHasOneVaultAndWritesOnlyOnTheFirstChange) {
  auto store = OpenStore();
  auto snap = store->Snapshot();
  ASSERT_EQ(snap.vaults.size(), 1u);
  EXPECT_EQ(snap.vaults[0].name, "Personal");
  EXPECT_EQ(snap.vaults[0].id.size(), 24u);
  EXPECT_TRUE(snap.folders.empty());
  EXPECT_FALSE(fs::exists(path_));

  ASSERT_OK(store->SetVaultOrder({}));
  // No profile has a connection time yet: the map is written as null, the
  // empty order as an empty list.
  const std::string text = ReadFile(path_);
  // Compares just the start of the file, up to the empty id list, because the time and the newly
  // made token follow it. A map that was never set and a list that is empty are written
  // differently, as null and as [].
  EXPECT_EQ(text.rfind("{\n  \"version\": 2,\n  \"lastConnected\": null,\n  \"vaultOrder\": {\n"
                       "    \"ids\": [],\n",
                       0),
            0u)
      << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\"folders\": [],"), std::string::npos);
}

TEST_F(ProfileStore, AVersionOneFileIsMigratedAndRewrittenAtOnce) {
  WriteFile(path_, ReadFile(kTestdata + "/profiles.v1.json"));
  auto store = OpenStore();
  // The ids in the old sample file are kept by the migration, so the hosts can be looked up by
  // them. The three cover the password, identity and keyfile methods.
  auto p1 = store->Get("p1");
  auto p2 = store->Get("p2");
  auto p3 = store->Get("p3");
  ASSERT_TRUE(p1.ok() && p2.ok() && p3.ok());
  EXPECT_EQ(p1->auth, "password");
  EXPECT_EQ(p2->auth, "identity");
  EXPECT_EQ(p3->auth, "keyfile");
  EXPECT_EQ(p2->lastConnected, 1650000000000);

  auto rewritten = ParseFile(ReadFile(path_), path_);
  ASSERT_TRUE(rewritten.ok()) << rewritten.error().Text();
  // No change on a second parse means that opening saved the migrated form, rather than converting
  // it in memory at each start. The comparison of two stores below also shows that nothing is made
  // anew at each open.
  EXPECT_FALSE(rewritten->changed);
  EXPECT_EQ(ReadFile(path_).rfind("{\n  \"version\": 2,", 0), 0u);
  EXPECT_EQ(OpenStore()->Snapshot(), store->Snapshot());
  ASSERT_TRUE(rewritten->data.lastConnected.has_value());
  EXPECT_EQ(rewritten->data.lastConnected->at("p2"), 1650000000000);
}

TEST_F(ProfileStore, ASealedOldFileIsMigratedWhenOpenedAndStaysSealed) {
  const std::string v1 = ReadFile(kTestdata + "/profiles.v1.json");
  // Sealed here by hand with the store's own label, since the store itself writes just the new
  // version and could not produce an old file in sealed form.
  auto sealed = e2ee::Seal(e2ee::AsBytes(kKey), e2ee::AsBytes(v1), kSealLabel);
  ASSERT_TRUE(sealed.ok());
  const std::string bytes(sealed->begin(), sealed->end());
  WriteFile(path_, bytes);

  auto store = OpenStore();
  EXPECT_TRUE(store->Withheld());
  EXPECT_EQ(ReadFile(path_), bytes);  // a sealed file is not touched at open
  // Protect has to do three things in one call here: open the bytes with the key, migrate the
  // content and write it back sealed. Until the key is given the store cannot know that the
  // version inside is old.
  ASSERT_OK(store->Protect(kKey));
  EXPECT_EQ(store->Get("p2")->auth, "identity");
  const std::string now = ReadFile(path_);
  EXPECT_NE(now, bytes);
  EXPECT_TRUE(secretstore::LooksSealed(now));
  EXPECT_EQ(now.find("web.example.org"), std::string::npos);
}

TEST_F(ProfileStore, FilesThatCannotBeReadStopTheOpenAndStayAsTheyWere) {
  // Two leading bytes of 1 do not make a file sealed. At 41 bytes this content must still be taken
  // for JSON and fail as such, instead of giving a store that waits for a key.
  std::string fortyOne(41, 'x');
  fortyOne[0] = 1;
  fortyOne[1] = 1;
  struct Case {
    std::string name;
    std::string content;
    std::string wantText;  // the error text after "profiles: <path>"
  };
  // The port 4294967318 is 2^32 + 22, so a reader that cut it to 32 bits would see a valid 22; it
  // has to be refused instead. The deep nesting is closed properly, so it fails for its depth of
  // 70000 against a limit of 256 and not for broken syntax.
  const Case cases[] = {
      {"41 bytes starting 1,1 are not sealed", fortyOne, ": invalid JSON"},
      {"empty", "", ": invalid JSON"},
      {"truncated", "{\"version\": 2, \"vaults\": [", ": invalid JSON"},
      {"a list", "[]", ": the file does not hold a JSON object"},
      {"port as text", R"({"profiles": [{"id": "a", "port": "22"}]})", ": \"port\" must be"},
      {"port beyond 32 bits", R"({"profiles": [{"id": "a", "port": 4294967318}]})",
       ": \"port\" must be"},
      {"fractional time", R"({"lastConnected": {"a": 1.5}})", ": \"lastConnected\" must be"},
      {"vaults as object", R"({"vaults": {}})", ": \"vaults\" must be a list"},
      {"version as text", R"({"version": "2"})", ": \"version\" must be"},
      {"newer version", R"({"version": 3, "vaults": []})", " was written by a newer version (3)"},
      {"nested too deeply",
       R"({"lastConnected": {"a": )" + std::string(70000, '[') + std::string(70000, ']') +
           R"(}, "version": 2})",
       ": invalid JSON: arrays and objects nest deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, c.content);
    auto store = Store::Open(path_, log_);
    ASSERT_FALSE(store.ok());
    std::string want = "profiles: " + path_ + c.wantText;
    // Only the start of the message is compared, since several cases give just the beginning of
    // the reason and leave the detail after it open.
    EXPECT_EQ(store.error().Text().rfind(want, 0), 0u) << store.error().Text();
    // A file that cannot be read may still be of use to the user or to a newer version, so a
    // refused open must not replace it with an empty store.
    EXPECT_EQ(ReadFile(path_), c.content);
  }
}

TEST_F(ProfileStore, OpeningRemovesLeftoversOfInterruptedSaves) {
  // The second name has the same beginning but goes on after .tmp, so the cleaning must match the
  // whole file name and not just its prefix. The leftover holds a host that was deleted since,
  // which is a reason not to leave it on the disk.
  WriteFile(dir_ / ".profiles-x1Y2z3.tmp", R"({"profiles": [{"id": "deleted since"}]})");
  WriteFile(dir_ / ".profiles-x1Y2z3.tmp.keep", "not ours");
  ASSERT_NE(OpenStore(), nullptr);
  EXPECT_FALSE(fs::exists(dir_ / ".profiles-x1Y2z3.tmp"));
  EXPECT_TRUE(fs::exists(dir_ / ".profiles-x1Y2z3.tmp.keep"));
}

TEST_F(ProfileStore, LoadingRepairsAndMergesAndRewritesAPlainFile) {
  // A loop of three folders, a self parent, a parent in another vault, a
  // folder and a host of a vault that does not exist, a host in a folder of
  // another vault, times that disagree between the map and the hosts, ports
  // out of range, and ids used twice.
  WriteFile(path_, R"({"version": 2,
    "lastConnected": {"h1": 500, "gone": 7},
    "vaults": [{"id": "va", "name": "A"}, {"id": "vb", "name": "B"}, {"id": "vb", "name": "B twin"}],
    "folders": [
      {"id": "f3", "vaultId": "va", "name": "three", "parentId": "f1"},
      {"id": "f1", "vaultId": "va", "name": "one", "parentId": "f2"},
      {"id": "f2", "vaultId": "va", "name": "two", "parentId": "f3"},
      {"id": "self", "vaultId": "va", "name": "self", "parentId": "self"},
      {"id": "lost", "vaultId": "nowhere", "name": "lost"},
      {"id": "fb", "vaultId": "vb", "name": "b"},
      {"id": "across", "vaultId": "vb", "name": "across", "parentId": "f2"},
      {"id": "fb", "vaultId": "vb", "name": "b twin"}
    ],
    "profiles": [
      {"id": "h1", "vaultId": "va", "name": "h1", "host": "h", "auth": "password", "lastConnected": 900, "port": 2222},
      {"id": "h2", "vaultId": "nowhere", "name": "h2", "host": "h", "auth": "password", "folderId": "f1", "port": -1},
      {"id": "h3", "vaultId": "va", "name": "h3", "host": "h", "auth": "password", "folderId": "fb", "port": 70000},
      {"id": "h1", "vaultId": "vb", "name": "h1 twin", "host": "h", "auth": "password", "lastConnected": 300, "port": 65535}
    ]})");
  // Opening does all the repairs at once; the rest of the test looks at the result from several
  // sides. Vault a is the first in the file, so it takes in whatever named a vault that does not
  // exist.
  auto store = OpenStore();
  auto s = store->Snapshot();
  std::map<std::string, Folder> folders;
  for (const auto& f : s.folders) folders[f.id] = f;
  // The loop is cut at its smallest id; the others keep their links.
  EXPECT_EQ(folders["f1"].parentId, "");
  // The loop ran f1 to f2 to f3 and back to f1. Dropping the parent of f1, the smallest id, leaves
  // a chain with f1 on top, f3 below it and f2 below f3. Choosing by id makes the outcome
  // independent of the order in the file.
  EXPECT_EQ(folders["f2"].parentId, "f3");
  EXPECT_EQ(folders["f3"].parentId, "f1");
  EXPECT_EQ(folders["self"].parentId, "");
  EXPECT_EQ(folders["across"].parentId, "") << "a parent in another vault is dropped";
  EXPECT_EQ(folders["across"].vaultId, "vb");
  EXPECT_EQ(folders["lost"].vaultId, "va");
  EXPECT_EQ(store->Get("h2")->vaultId, "va");
  EXPECT_EQ(store->Get("h2")->folderId, "f1");  // the folder is in its (new) vault
  // This host is in vault va and its folder is in vb. The vault of the host wins, and the host
  // moves to the top level.
  EXPECT_EQ(store->Get("h3")->folderId, "");
  // The map says 500 and the host says 900; the later time wins and goes to both places. The entry
  // for the id without a host stays as well.
  EXPECT_EQ(store->Get("h1")->lastConnected, 900);
  EXPECT_EQ(s.lastConnected->at("h1"), 900);
  EXPECT_EQ(s.lastConnected->at("gone"), 7);
  // Ports out of range take 22; the ports in range stay.
  EXPECT_EQ(store->Get("h1")->port, 2222);
  // Both -1 and 70000 fall back to 22. The twin below keeps 65535, the highest valid port, which
  // fixes the upper end of the range.
  EXPECT_EQ(store->Get("h2")->port, 22);
  EXPECT_EQ(store->Get("h3")->port, 22);
  // The first of each id keeps it; the later one gets a new id of its own,
  // with its own fields and connection time.
  ASSERT_EQ(s.vaults.size(), 3u);
  EXPECT_EQ(s.vaults[1].name, "B");
  EXPECT_EQ(s.vaults[1].id, "vb");
  EXPECT_EQ(s.vaults[2].name, "B twin");
  EXPECT_EQ(s.vaults[2].id.size(), 24u);
  EXPECT_EQ(folders["fb"].name, "b");
  ASSERT_EQ(s.folders.size(), 8u);
  ASSERT_EQ(s.profiles.size(), 4u);
  EXPECT_EQ(store->Get("h1")->name, "h1");
  // Points into the local snapshot, which must stay unchanged as long as the pointer is used, down
  // to the check after the delete. The twin has to be found by name because its new id is not
  // known beforehand.
  const Profile* twin = nullptr;
  for (const auto& p : s.profiles)
    if (p.name == "h1 twin") twin = &p;
  ASSERT_NE(twin, nullptr);
  EXPECT_EQ(twin->id.size(), 24u);
  EXPECT_EQ(twin->port, 65535);
  // The twin keeps its own 300 and does not take the 900 of h1. This needs the new id to be given
  // before times are merged by id; otherwise the two hosts would share one entry.
  EXPECT_EQ(twin->lastConnected, 300);
  EXPECT_EQ(s.lastConnected->at(twin->id), 300);
  // Looks for one line carrying both counts: two ports, those of h2 and h3, and three ids, one
  // each for the twin vault, folder and host.
  bool logged = false;
  for (const auto& line : log_->Lines())
    logged |= line.msg == "repaired damaged hosts in the hosts file" &&
              line.Field("portsReset") == "2" && line.Field("idsRenewed") == "3";
  EXPECT_TRUE(logged);
  // Deleting one of them now leaves the other.
  ASSERT_OK(store->DeleteProfile("h1"));
  // With a shared id the delete could have hit both hosts, so this shows what the new id is good
  // for.
  EXPECT_TRUE(store->Get(twin->id).ok());

  // Written at once, and nothing is left to repair.
  auto again = ParseFile(ReadFile(path_), path_);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->changed);

  // The repaired tree can be walked: moving f1 under f3 would close the
  // loop again and is refused.
  auto f1 = folders["f1"];
  // After the repair f3 lies directly below f1, so this would make each the parent of the other.
  f1.parentId = "f3";
  EXPECT_REFUSED(store->SaveFolder(f1), apperr::kInvalidArgument, msg::kFolderIntoItself);
}

TEST_F(ProfileStore, UpdateCannotLeaveALoopOfFolders) {
  auto store = OpenStore();
  ASSERT_OK(store->Update([](Snapshot& s) {
    const std::string v = s.vaults[0].id;
    // Folders a and b are each other's parent, while c only hangs on the loop. Cutting at a, the
    // smaller id, leaves a above b above c, and c must not lose its link although its way up led
    // into the loop.
    s.folders = {{"b", v, "b", "a"}, {"a", v, "a", "b"}, {"c", v, "c", "b"}};
    return apperr::Status{};
  }));
  std::map<std::string, std::string> parent;
  for (const auto& f : store->Snapshot().folders) parent[f.id] = f.parentId;
  EXPECT_EQ(parent["a"], "");
  EXPECT_EQ(parent["b"], "a");
  EXPECT_EQ(parent["c"], "b");

  // The way up from c leads over b to a, so a below c would close a longer loop than the one cut
  // before. The empty vault id is allowed here because an existing folder keeps its stored vault.
  Folder a{"a", "", "a", "c"};
  EXPECT_REFUSED(store->SaveFolder(a), apperr::kInvalidArgument, msg::kFolderIntoItself);
  Folder c{"c", "", "c", ""};
  ASSERT_OK(store->SaveFolder(c));  // to the top level
}

// ---- hosts -----------------------------------------------------------------

TEST_F(ProfileStore, SaveProfileNormalisesAndValidates) {
  auto store = OpenStore();
  const std::string home = getenv("HOME") ? getenv("HOME") : "";
  struct Case {
    std::string name;
    std::function<void(Profile&)> edit;
    apperr::Code wantCode;  // empty: saved
    std::string wantMessage;
    std::function<void(const Profile&)> check;
  };
  auto withName = [](std::string n) { return [n](Profile& p) { p.name = n; }; };
  // Built to be 100 characters but 200 bytes long, so a limit that counted bytes would wrongly
  // refuse it.
  const std::string e100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xC3\xA9";  // é: two bytes, one character
    return s;
  }();
  // The name cases sit on both sides of the limit of 100 characters: 100 passes and 101 is
  // refused. In the invalid UTF-8 case 99 letters and two bad bytes count as 99 + 2 = 101. An
  // empty code means that the profile must be saved, and the check function then looks at the
  // stored form.
  const std::vector<Case> cases = {
      {"port 0 and no name",
       [](Profile& p) {
         p.port = 0;
         p.name = "";
       },
       "", "",
       [](const Profile& p) {
         EXPECT_EQ(p.port, 22);
         EXPECT_EQ(p.name, "web.example.org");
       }},
      {"surrounding blanks",
       [](Profile& p) {
         p.host = "  db.example.org \t";
         p.user = " u ";
         // Ends in a no-break space, which is trimmed from a name. CleanKeyPath treats it
         // differently and leaves it, since there it can be part of a file name.
         p.name = " n\xC2\xA0";
       },
       "", "",
       [](const Profile& p) {
         EXPECT_EQ(p.host, "db.example.org");
         EXPECT_EQ(p.user, "u");
         EXPECT_EQ(p.name, "n");
       }},
      {"password drops other methods' fields",
       [](Profile& p) {
         p.identityId = "i";
         p.keyId = "k";
         p.keyPath = "/k";
         p.keyPathFor = "x";
       },
       "", "",
       [](const Profile& p) { EXPECT_EQ(p.identityId + p.keyId + p.keyPath + p.keyPathFor, ""); }},
      {"identity needs no user",
       [](Profile& p) {
         p.auth = "identity";
         p.user = "";
         p.identityId = "i1";
         p.keyId = "k";
       },
       "", "",
       [](const Profile& p) {
         EXPECT_EQ(p.identityId, "i1");
         EXPECT_EQ(p.keyId, "");
       }},
      {"key file in quotes under the home folder",
       [](Profile& p) {
         p.auth = "keyfile";
         p.port = 2222;
         // Follows the steps of CleanKeyPath: the outer blanks go, then the pair of quotes, and
         // only then does the tilde stand first and become the home folder.
         p.keyPath = " '~/.ssh/id_ed25519' ";
         p.keyId = "k";
       },
       "", "",
       [&](const Profile& p) {
         EXPECT_EQ(p.keyPath, home + "/.ssh/id_ed25519");
         EXPECT_EQ(p.keyPathFor, "deploy@web.example.org:2222");
         EXPECT_EQ(p.keyId, "");
       }},
      {"key path target only for key files",
       [](Profile& p) {
         p.auth = "key";
         p.keyId = "k1";
         p.keyPathFor = "stale";
       },
       "", "", [](const Profile& p) { EXPECT_EQ(p.keyPathFor, ""); }},
      {"name of 100 characters", withName(std::string(100, 'n')), "", "", nullptr},
      {"name of 100 two-byte characters", withName(e100), "", "", nullptr},
      {"name of 101 characters", withName(std::string(101, 'n')), apperr::kInvalidArgument,
       msg::kNameTooLong, nullptr},
      {"invalid UTF-8 byte counts as one", withName(std::string(99, 'n') + "\xFF\xFE"),
       apperr::kInvalidArgument, msg::kNameTooLong, nullptr},
      {"no host", [](Profile& p) { p.host = "  "; }, apperr::kInvalidArgument, msg::kHostMissing,
       nullptr},
      {"unknown method", [](Profile& p) { p.auth = "agent"; }, apperr::kInvalidArgument,
       msg::kAuthInvalid, nullptr},
      {"no method", [](Profile& p) { p.auth = ""; }, apperr::kInvalidArgument, msg::kAuthInvalid,
       nullptr},
      {"host check comes before the method",
       [](Profile& p) {
         // Breaks the method and the host at once; the expected message tells which of the two
         // checks runs first.
         p.auth = "";
         p.host = "a b";
       },
       apperr::kInvalidArgument, msg::kHostInvalid, nullptr},
      {"identity without one", [](Profile& p) { p.auth = "identity"; }, apperr::kInvalidArgument,
       msg::kIdentityMissing, nullptr},
      {"key without one", [](Profile& p) { p.auth = "key"; }, apperr::kInvalidArgument,
       msg::kKeyMissing, nullptr},
      {"key file without one",
       [](Profile& p) {
         p.auth = "keyfile";
         // Not empty as typed, but nothing is left once the blanks and the quotes are gone. The
         // check for a missing path must therefore look at the cleaned text.
         p.keyPath = " \"\" ";
       },
       apperr::kInvalidArgument, msg::kKeyFileMissing, nullptr},
      {"no user", [](Profile& p) { p.user = ""; }, apperr::kInvalidArgument, msg::kUserMissing,
       nullptr},
      {"port too big", [](Profile& p) { p.port = 65536; }, apperr::kInvalidArgument,
       msg::kPortInvalid, nullptr},
      {"negative port", [](Profile& p) { p.port = -1; }, apperr::kInvalidArgument,
       msg::kPortInvalid, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh valid host, so a refusal comes from the edit alone. The
    // accepted ones pile up in the one store, many under the same name, which is allowed for
    // hosts.
    Profile p = Host("web");
    c.edit(p);
    auto saved = store->SaveProfile(p);
    if (!c.wantCode.empty()) {
      EXPECT_REFUSED(saved, c.wantCode, c.wantMessage);
      continue;
    }
    ASSERT_TRUE(saved.ok()) << saved.error().Text();
    EXPECT_EQ(saved->id.size(), 24u);
    // The returned profile has to be the stored one with its normalised fields and new id, not an
    // echo of the input.
    EXPECT_EQ(store->Get(saved->id).value(), *saved);
    if (c.check) c.check(*saved);
  }
}

TEST_F(ProfileStore, HostAddressesWithForbiddenCharactersAreRefused) {
  auto store = OpenStore();
  // The entry with a zero byte gives its length, because a plain literal would end there and leave
  // the valid host "a". The last two hold U+0085 and U+009F, control characters that take two
  // bytes in UTF-8 and slip past a check of single ASCII bytes. One literal is split so that the
  // letter b is not read as part of the hex escape.
  const std::string bad[] = {"a b",
                             "a\tb",
                             "user@host",
                             "host/24",
                             "a\nb",
                             "a\rb",
                             std::string("a\0b", 3),
                             "a\x1b[31m",
                             "a\x7f",
                             "a\xC2\x85"
                             "b" /* U+0085 */,
                             "a\xC2\x9F"};
  for (const auto& host : bad) {
    SCOPED_TRACE(testing::PrintToString(host));
    Profile p = Host("x", host);
    EXPECT_REFUSED(store->SaveProfile(p), apperr::kInvalidArgument, msg::kHostInvalid);
  }
  // Other non-ASCII text (an internationalised name) is left to the resolver.
  Profile ok = Host("x",
                    "b\xC3\xBC"
                    "cher.example");
  ASSERT_OK(store->SaveProfile(ok));
  EXPECT_EQ(store->Snapshot().profiles.size(), 1u);
}

TEST_F(ProfileStore, UpdatingAProfileKeepsItsVaultAndConnectionTime) {
  auto store = OpenStore();
  auto work = store->SaveVault(Vault{"", "Work", ""});
  ASSERT_TRUE(work.ok());
  auto saved = store->SaveProfile(Host("web"));
  ASSERT_TRUE(saved.ok());
  const std::string personal = store->Snapshot().vaults[0].id;
  EXPECT_EQ(saved->vaultId, personal);  // an empty vault means the first one
  ASSERT_OK(store->SetLastConnected(saved->id, 1234));

  // Changes three fields at once, of which just the name may take effect. The vault changes
  // through MoveProfile and the time through SetLastConnected, so an edit based on an old copy
  // cannot undo either.
  Profile edit = *saved;
  edit.name = "renamed";
  edit.vaultId = work->id;
  edit.lastConnected = 99999;
  auto updated = store->SaveProfile(edit);
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated->vaultId, personal);
  EXPECT_EQ(updated->lastConnected, 1234);
  EXPECT_EQ(updated->name, "renamed");
  EXPECT_EQ(store->Snapshot().profiles.size(), 1u);

  // A new profile never brings its own connection time.
  Profile fresh = Host("fresh");
  fresh.lastConnected = 5;
  EXPECT_EQ(store->SaveProfile(fresh)->lastConnected, 0);
}

TEST_F(ProfileStore, SaveProfileChecksWhatItRefersTo) {
  auto store = OpenStore();
  auto work = store->SaveVault(Vault{"", "Work", ""});
  auto workFolder = store->SaveFolder(Folder{"", work->id, "servers", ""});
  ASSERT_TRUE(workFolder.ok());

  Profile missing = Host("x");
  // Has the length of a real id but belongs to no host. A filled id asks for an update, so the
  // store must report a missing host and not create one under the given id.
  missing.id = "0123456789abcdef01234567";
  EXPECT_REFUSED(store->SaveProfile(missing), apperr::kNotFound, msg::kHostNotFound);
  Profile badVault = Host("x");
  badVault.vaultId = "nowhere";
  // A bad reference inside the input counts as an invalid argument, while a missing object that
  // the call itself is about counts as not found. The folder tests below make the same
  // distinction.
  EXPECT_REFUSED(store->SaveProfile(badVault), apperr::kInvalidArgument, msg::kVaultNotFound);
  Profile otherVaultsFolder = Host("x");
  otherVaultsFolder.folderId = workFolder->id;  // the profile goes to the first vault
  EXPECT_REFUSED(store->SaveProfile(otherVaultsFolder), apperr::kInvalidArgument,
                 msg::kFolderNotFound);
  otherVaultsFolder.vaultId = work->id;
  auto inFolder = store->SaveProfile(otherVaultsFolder);
  ASSERT_TRUE(inFolder.ok());
  EXPECT_EQ(inFolder->folderId, workFolder->id);
}

TEST_F(ProfileStore, DuplicateFindsAFreeName) {
  auto store = OpenStore();
  auto work = store->SaveVault(Vault{"", "Work", ""});
  auto web = store->SaveProfile(Host("Web copy"));
  ASSERT_OK(store->SaveProfile(Host("web COPY 2")));
  Profile elsewhere = Host("Web copy 3");
  elsewhere.vaultId = work->id;  // another vault does not count
  ASSERT_OK(store->SaveProfile(elsewhere));
  ASSERT_OK(store->SetLastConnected(web->id, 77));

  // The trailing " copy" is dropped from the name before a new one is tried. "Web copy" is the
  // original itself, "Web copy 2" is taken by "web COPY 2" because case does not count, and "Web
  // copy 3" exists only in the other vault. So the third is free.
  auto copy = store->DuplicateProfile(web->id);
  ASSERT_TRUE(copy.ok()) << copy.error().Text();
  EXPECT_EQ(copy->name, "Web copy 3");
  EXPECT_NE(copy->id, web->id);
  EXPECT_EQ(copy->lastConnected, 0);
  EXPECT_EQ(copy->host, web->host);
  EXPECT_EQ(copy->vaultId, web->vaultId);
  EXPECT_EQ(store->Get(copy->id).value(), *copy);

  struct Case {
    std::string original, existing, want;
  };
  // An empty second text means that no other host is added first. The last two cases need real
  // case folding beyond ASCII: without it the existing name would look different and the copy
  // would take a name that clashes.
  const Case cases[] = {
      {"db", "", "db copy"},
      // One " copy" is dropped; the original itself holds the next name.
      {"db copy copy", "", "db copy copy 2"},
      {"\xC3\x84rger", "\xC3\xA4RGER COPY", "\xC3\x84rger copy 2"},              // Ä folds to ä
      {"\xCE\xA3\xCE\xA9", "\xCF\x83\xCF\x89 copy", "\xCE\xA3\xCE\xA9 copy 2"},  // ΣΩ ~ σω
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.original);
    auto original = store->SaveProfile(Host(c.original));
    if (!c.existing.empty()) {
      ASSERT_OK(store->SaveProfile(Host(c.existing)));
    }
    auto dup = store->DuplicateProfile(original->id);
    ASSERT_TRUE(dup.ok());
    EXPECT_EQ(dup->name, c.want);
  }
  EXPECT_REFUSED(store->DuplicateProfile("nope"), apperr::kNotFound, msg::kHostNotFound);
}

TEST_F(ProfileStore, DeleteAndMoveProfiles) {
  auto store = OpenStore();
  auto work = store->SaveVault(Vault{"", "Work", ""});
  auto folder = store->SaveFolder(Folder{"", "", "f", ""});
  Profile p = Host("web");
  p.folderId = folder->id;
  auto web = store->SaveProfile(p);
  ASSERT_TRUE(web.ok());

  EXPECT_REFUSED(store->MoveProfile("nope", work->id), apperr::kNotFound, msg::kHostNotFound);
  EXPECT_REFUSED(store->MoveProfile(web->id, "nope"), apperr::kNotFound, msg::kVaultNotFound);

  // Same vault: nothing to write, so it succeeds even where writes fail.
  BlockWrites();
  // The path is still blocked here, so success proves that a move within the same vault returns
  // the stored profile without saving.
  auto same = store->MoveProfile(web->id, web->vaultId);
  ASSERT_TRUE(same.ok()) << same.error().Text();
  EXPECT_EQ(*same, *web);
  fs::remove_all(path_);

  auto moved = store->MoveProfile(web->id, work->id);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->vaultId, work->id);
  // The folder stays behind in the old vault, and a host may not be in a folder of another vault,
  // so the move puts it at the top level.
  EXPECT_EQ(moved->folderId, "");
  EXPECT_EQ(store->Get(web->id).value(), *moved);

  ASSERT_OK(store->DeleteProfile(web->id));
  EXPECT_REFUSED(store->Get(web->id), apperr::kNotFound, msg::kHostNotFound);
  EXPECT_REFUSED(store->DeleteProfile(web->id), apperr::kNotFound, msg::kHostNotFound);
}

TEST_F(ProfileStore, SnapshotSortsFoldersAndProfilesByName) {
  auto store = OpenStore();
  // Saved in mixed order and with pairs that differ just in case. The two accented names both fold
  // to the same first letter, so they are decided further on: "mile" comes before "milie" because
  // e sorts before i, although the capital form has the smaller bytes.
  for (const char* n : {"beta", "Alpha", "alpha", "\xC3\x89milie", "Zed", "\xC3\xA9mile"})
    ASSERT_OK(store->SaveProfile(Host(n)));
  for (const char* n : {"b", "A", "a"}) ASSERT_OK(store->SaveFolder(Folder{"", "", n, ""}));
  auto s = store->Snapshot();
  std::vector<std::string> names;
  for (const auto& p : s.profiles) names.push_back(p.name);
  // Folded forms first (é sorts after the ASCII letters by its bytes), then
  // the exact bytes: "Alpha" before "alpha".
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta", "Zed", "\xC3\xA9mile",
                                             "\xC3\x89milie"}));
  std::vector<std::string> folders;
  for (const auto& f : s.folders) folders.push_back(f.name);
  EXPECT_EQ(folders, (std::vector<std::string>{"A", "a", "b"}));
}

// ---- folders ---------------------------------------------------------------

TEST_F(ProfileStore, SaveFolderChecksNamesParentsAndLoops) {
  auto store = OpenStore();
  auto work = store->SaveVault(Vault{"", "Work", ""});
  // The surrounding blanks are there to be trimmed, and the empty vault id places the folder in
  // the first vault.
  auto top = store->SaveFolder(Folder{"", "", " top ", ""});
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->name, "top");
  EXPECT_EQ(top->vaultId, store->Snapshot().vaults[0].id);
  auto mid = store->SaveFolder(Folder{"", "", "mid", top->id});
  auto low = store->SaveFolder(Folder{"", "", "low", mid->id});
  auto workTop = store->SaveFolder(Folder{"", work->id, "w", ""});
  ASSERT_TRUE(mid.ok() && low.ok() && workTop.ok());

  struct Case {
    std::string name;
    Folder in;
    apperr::Code code;
    std::string message;
  };
  // The last case relies on the chain built above: low is in mid and mid is in top, so top below
  // low would be its own ancestor. A check that looked only at the direct parent would miss it.
  const Case cases[] = {
      {"blank name", {"", "", " \t", ""}, apperr::kInvalidArgument, msg::kFolderNameMissing},
      {"101 characters",
       {"", "", std::string(101, 'f'), ""},
       apperr::kInvalidArgument,
       msg::kFolderNameTooLong},
      {"unknown folder", {"nope", "", "x", ""}, apperr::kNotFound, msg::kFolderNotFound},
      {"unknown vault", {"", "nope", "x", ""}, apperr::kInvalidArgument, msg::kVaultNotFound},
      {"unknown parent", {"", "", "x", "nope"}, apperr::kInvalidArgument, msg::kParentNotFound},
      {"parent in another vault",
       {"", "", "x", workTop->id},
       apperr::kInvalidArgument,
       msg::kParentNotFound},
      {"into itself",
       {top->id, "", "top", top->id},
       apperr::kInvalidArgument,
       msg::kFolderIntoItself},
      {"into its grandchild",
       {top->id, "", "top", low->id},
       apperr::kInvalidArgument,
       msg::kFolderIntoItself},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_REFUSED(store->SaveFolder(c.in), c.code, c.message);
  }

  EXPECT_TRUE(store->SaveFolder(Folder{"", "", std::string(100, 'f'), ""}).ok());
  // Renaming and re-parenting keep the stored vault whatever the input says.
  auto moved = store->SaveFolder(Folder{low->id, work->id, "lower", top->id});
  ASSERT_TRUE(moved.ok()) << moved.error().Text();
  // The input named the other vault, but the folder stays where it was; only MoveFolder carries
  // one across, along with what is below it.
  EXPECT_EQ(moved->vaultId, top->vaultId);
  EXPECT_EQ(moved->parentId, top->id);
  EXPECT_EQ(moved->name, "lower");
}

TEST_F(ProfileStore, DeletingAFolderRemovesEverythingBelowIt) {
  auto store = OpenStore();
  auto a = store->SaveFolder(Folder{"", "", "a", ""});
  auto b = store->SaveFolder(Folder{"", "", "b", a->id});
  auto c = store->SaveFolder(Folder{"", "", "c", b->id});
  auto other = store->SaveFolder(Folder{"", "", "other", ""});
  std::vector<std::string> keep;
  // Puts one host in each folder, so that each level of the chain from a to c has something to
  // lose. Only the host in the separate folder, and the one saved next at the top level, may
  // remain.
  for (const auto& folder : {*a, *b, *c, *other}) {
    Profile p = Host("in " + folder.name);
    p.folderId = folder.id;
    auto saved = store->SaveProfile(p);
    if (folder.id == other->id) keep.push_back(saved->id);
  }
  keep.push_back(store->SaveProfile(Host("top level"))->id);

  ASSERT_OK(store->DeleteFolder(a->id));
  auto s = store->Snapshot();
  ASSERT_EQ(s.folders.size(), 1u);
  EXPECT_EQ(s.folders[0].id, other->id);
  std::vector<std::string> left;
  for (const auto& p : s.profiles) left.push_back(p.id);
  // The snapshot is ordered by name and the ids are made anew at each run, so both lists are
  // sorted before comparing. Equality shows that neither too many nor too few hosts were removed.
  std::sort(left.begin(), left.end());
  std::sort(keep.begin(), keep.end());
  EXPECT_EQ(left, keep);
  EXPECT_REFUSED(store->DeleteFolder(a->id), apperr::kNotFound, msg::kFolderNotFound);
}

TEST_F(ProfileStore, MovingAFolderCarriesItsSubtreeToTheTopOfTheOtherVault) {
  auto store = OpenStore();
  auto work = store->SaveVault(Vault{"", "Work", ""});
  auto a = store->SaveFolder(Folder{"", "", "a", ""});
  auto b = store->SaveFolder(Folder{"", "", "b", a->id});
  auto c = store->SaveFolder(Folder{"", "", "c", b->id});
  Profile inC = Host("in c");
  inC.folderId = c->id;
  auto host = store->SaveProfile(inC);
  auto stay = store->SaveProfile(Host("stays"));
  ASSERT_TRUE(host.ok() && stay.ok());

  EXPECT_REFUSED(store->MoveFolder("nope", work->id), apperr::kNotFound, msg::kFolderNotFound);
  EXPECT_REFUSED(store->MoveFolder(b->id, "nope"), apperr::kNotFound, msg::kVaultNotFound);
  BlockWrites();
  ASSERT_OK(store->MoveFolder(b->id, b->vaultId));  // same vault: nothing written
  fs::remove_all(path_);

  // Moves the middle folder of the chain from a to c. Its parent a stays behind, so b has to lose
  // that link, while c keeps its link to b because both move together.
  ASSERT_OK(store->MoveFolder(b->id, work->id));
  std::map<std::string, Folder> folders;
  for (const auto& f : store->Snapshot().folders) folders[f.id] = f;
  EXPECT_EQ(folders[a->id].vaultId, a->vaultId);
  EXPECT_EQ(folders[b->id].vaultId, work->id);
  EXPECT_EQ(folders[b->id].parentId, "");
  EXPECT_EQ(folders[c->id].vaultId, work->id);
  EXPECT_EQ(folders[c->id].parentId, b->id);
  EXPECT_EQ(store->Get(host->id)->vaultId, work->id);
  // The host is two levels down in the moved tree's vault, and its folder link stays valid since
  // the folder kept its id. Hosts outside the subtree must not follow, which the next check
  // covers.
  EXPECT_EQ(store->Get(host->id)->folderId, c->id);
  EXPECT_EQ(store->Get(stay->id)->vaultId, a->vaultId);
}

// ---- vaults ----------------------------------------------------------------

TEST_F(ProfileStore, SaveVaultChecksNamesAndColours) {
  auto store = OpenStore();
  const std::string personal = store->Snapshot().vaults[0].id;
  auto work = store->SaveVault(Vault{"", " Work ", " Crimson "});
  ASSERT_TRUE(work.ok()) << work.error().Text();
  EXPECT_EQ(work->name, "Work");
  // Crimson is an older name; the stored colour is the id that NormalizeColour gives for it, after
  // trimming and without regard to case.
  EXPECT_EQ(work->colour, "scarlet");

  struct Case {
    std::string name;
    Vault in;
    apperr::Code code;
    std::string message;
  };
  // The message quotes the name as the user typed it, trimmed, and not the stored spelling: "wORK"
  // clashes with "Work" but is shown as "wORK". The personal vault's case shows that renaming is
  // checked against the other vaults too.
  const Case cases[] = {
      {"blank", {"", "  ", ""}, apperr::kInvalidArgument, msg::kVaultNameMissing},
      {"51 characters",
       {"", std::string(51, 'v'), ""},
       apperr::kInvalidArgument,
       msg::kVaultNameTooLong},
      {"unknown colour", {"", "Pink", "pink"}, apperr::kInvalidArgument, msg::kColourInvalid},
      {"taken in another case",
       {"", "wORK", ""},
       apperr::kAlreadyExists,
       "A vault named wORK already exists. Please choose a different name."},
      {"renamed onto another",
       {personal, " work ", ""},
       apperr::kAlreadyExists,
       "A vault named work already exists. Please choose a different name."},
      {"taken, folded beyond ASCII",
       {"", "PERSONAL", ""},
       apperr::kAlreadyExists,
       "A vault named PERSONAL already exists. Please choose a different name."},
      {"unknown vault", {"nope", "Elsewhere", ""}, apperr::kNotFound, msg::kVaultNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_REFUSED(store->SaveVault(c.in), c.code, c.message);
  }
  ASSERT_TRUE(store->SaveVault(Vault{"", "\xC3\x84rger", ""}).ok());
  EXPECT_REFUSED(store->SaveVault(Vault{"", "\xC3\xA4RGER", ""}), apperr::kAlreadyExists,
                 "A vault named \xC3\xA4RGER already exists. Please choose a different name.");

  EXPECT_TRUE(store->SaveVault(Vault{"", std::string(50, 'v'), ""}).ok());
  // Its own name in another case, with a blank colour that keeps the colour.
  auto renamed = store->SaveVault(Vault{work->id, "WORK", ""});
  ASSERT_TRUE(renamed.ok()) << renamed.error().Text();
  EXPECT_EQ(renamed->name, "WORK");
  EXPECT_EQ(renamed->colour, "scarlet");
  auto recoloured = store->SaveVault(Vault{work->id, "WORK", "Steel"});
  EXPECT_EQ(recoloured->colour, "azure");
  // The vault is still second after two edits, so saving an existing vault changes it in place and
  // does not move it to the end.
  EXPECT_EQ(store->Snapshot().vaults[1], *recoloured);
}

TEST(ProfileColours, NormalizeColourKnowsTheTableAndTheOlderNames) {
  ASSERT_EQ(Colours().size(), 12u);
  for (const auto& c : Colours()) EXPECT_EQ(NormalizeColour(c.id), c.id);
  // Blank and unknown input both give an empty text here. The difference matters to SaveVault,
  // which accepts a blank colour but refuses one that was given and is not known, such as pink.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  ", ""},
      {" SCARLET ", "scarlet"},
      {"crimson", "scarlet"},
      {"rust", "coral"},
      {"Bronze", "gold"},
      {"clay", "gold"},
      {"moss", "olive"},
      {"forest", "green"},
      {"jade", "sage"},
      {"lagoon", "teal"},
      {"steel", "azure"},
      {"cobalt", "iris"},
      {"dusk", "violet"},
      {"berry", "orchid"},
      {"blush", "rose"},
      {"pink", ""},
      {"amber", ""},
      {"blue", ""},
      {"#D9484F", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeColour(in), want) << in;
}

TEST_F(ProfileStore, DeleteAndForgetVaults) {
  auto store = OpenStore();
  const std::string personal = store->Snapshot().vaults[0].id;
  // A user's delete may not leave the store without a vault, so the last one is refused.
  // ForgetVault further down is allowed to remove it and gets a new default vault in its place.
  EXPECT_REFUSED(store->DeleteVault(personal), apperr::kInvalidArgument, msg::kLastVault);
  EXPECT_REFUSED(store->DeleteVault("nope"), apperr::kNotFound, msg::kVaultNotFound);

  auto work = store->SaveVault(Vault{"", "Work", ""});
  auto folder = store->SaveFolder(Folder{"", work->id, "f", ""});
  Profile p = Host("w");
  p.vaultId = work->id;
  auto host = store->SaveProfile(p);
  auto mine = store->SaveProfile(Host("mine"));
  ASSERT_OK(store->SetLastConnected(host->id, 10));
  ASSERT_OK(store->SetVaultOrder({work->id, personal}));

  ASSERT_OK(store->DeleteVault(work->id));
  auto s = store->Snapshot();
  ASSERT_EQ(s.vaults.size(), 1u);
  EXPECT_TRUE(s.folders.empty());
  ASSERT_EQ(s.profiles.size(), 1u);
  EXPECT_EQ(s.profiles[0].id, mine->id);
  // The order and the connection times are left as they were.
  EXPECT_EQ(s.vaultOrder->ids, (std::vector<std::string>{work->id, personal}));
  EXPECT_EQ(s.lastConnected->at(host->id), 10);

  // Forgetting a missing vault writes nothing.
  BlockWrites();
  // DeleteVault reports a missing vault, but this call treats it as already done. Success on a
  // blocked path shows that no save was tried.
  ASSERT_OK(store->ForgetVault("nope"));
  fs::remove_all(path_);
  // Forgetting the last vault leaves a fresh default one.
  ASSERT_OK(store->ForgetVault(personal));
  s = store->Snapshot();
  ASSERT_EQ(s.vaults.size(), 1u);
  EXPECT_EQ(s.vaults[0].name, "Personal");
  EXPECT_EQ(s.vaults[0].colour, "");
  // The replacement has the default name but a new id, so it is not mistaken for the vault that
  // was just forgotten.
  EXPECT_NE(s.vaults[0].id, personal);
  EXPECT_TRUE(s.profiles.empty());
}

TEST_F(ProfileStore, VaultOrdersAlwaysMoveForward) {
  auto store = OpenStore();
  const std::string a = store->Snapshot().vaults[0].id;
  const std::string b = store->SaveVault(Vault{"", "B", ""})->id;

  // Unknown ids are dropped and of repeated ones the first counts, so b, nope, a, b, a is stored
  // as b, a.
  ASSERT_OK(store->SetVaultOrder({b, "nope", a, b, a}));
  auto first = store->Snapshot().vaultOrder;
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->ids, (std::vector<std::string>{b, a}));
  EXPECT_EQ(first->updatedAt, now_.load());
  EXPECT_EQ(first->token.size(), 24u);

  // Same millisecond, then a clock that went back: still strictly later.
  ASSERT_OK(store->SetVaultOrder({a}));
  auto second = store->Snapshot().vaultOrder;
  EXPECT_EQ(second->updatedAt, first->updatedAt + 1);
  EXPECT_NE(second->token, first->token);
  now_ -= 60'000;
  ASSERT_OK(store->SetVaultOrder({}));
  auto third = store->Snapshot().vaultOrder;
  // With a first time of T the second is T + 1, as the clock stood still. The clock then reads T -
  // 60000, but the third order still gets T + 2. Without this rule an order set after the clock
  // went back would lose to the older one in NewerThan.
  EXPECT_EQ(third->updatedAt, second->updatedAt + 1);
  EXPECT_TRUE(third->ids.empty());
  EXPECT_TRUE(NewerThan(third, second));
  EXPECT_FALSE(NewerThan(second, third));
}

TEST(ProfileVaultOrder, NewerThanAndClone) {
  const std::optional<VaultOrder> none;
  const std::optional<VaultOrder> early = VaultOrder{{"a"}, 100, "b"};
  const std::optional<VaultOrder> late = VaultOrder{{"b"}, 101, "a"};
  const std::optional<VaultOrder> tieHigh = VaultOrder{{"c"}, 100, "c"};
  // The byte FF must rank above the letter c. Compared as signed characters it would be negative
  // and rank below, and the winner could then differ between platforms.
  const std::optional<VaultOrder> tieByte = VaultOrder{{"d"}, 100, "\xFF"};
  struct Case {
    const char* name;
    // The cases hold references, so the orders above must be declared first and live as long as
    // the table.
    const std::optional<VaultOrder>& a;
    const std::optional<VaultOrder>& b;
    bool want;
  };
  const Case cases[] = {
      {"both absent", none, none, false},
      {"present vs absent", early, none, true},
      {"absent vs present", none, early, false},
      {"later time", late, early, true},
      {"earlier time", early, late, false},
      {"tie, greater token", tieHigh, early, true},
      {"tie, smaller token", early, tieHigh, false},
      {"same", early, early, false},
      {"tokens compare as bytes", tieByte, tieHigh, true},
  };
  for (const auto& c : cases) EXPECT_EQ(NewerThan(c.a, c.b), c.want) << c.name;

  auto copy = Clone(early);
  EXPECT_EQ(copy, early);
  // Adding to the copy must leave the source alone, which shows that the list of ids is copied and
  // not shared.
  copy->ids.push_back("x");
  EXPECT_EQ(early->ids.size(), 1u);
  EXPECT_FALSE(Clone(none).has_value());
}

// ---- connection times and OS -------------------------------------------------

TEST_F(ProfileStore, LastConnectedTimesOnlyRise) {
  auto store = OpenStore();
  auto web = store->SaveProfile(Host("web"));
  ASSERT_OK(store->SetLastConnected(web->id, 2000));
  // The older time is no error; the call succeeds and leaves 2000 in place, so reports may arrive
  // in any order.
  ASSERT_OK(store->SetLastConnected(web->id, 1000));
  EXPECT_EQ(store->Get(web->id)->lastConnected, 2000);
  EXPECT_EQ(store->Snapshot().lastConnected->at(web->id), 2000);

  BlockWrites();
  ASSERT_OK(store->SetLastConnected("nope", 5000));  // missing: nothing written
  // The time 3000 is later than the stored one, so this call has to save and meets the blocked
  // path. The check after it shows that the new time was not kept in memory either.
  EXPECT_REFUSED(store->SetLastConnected(web->id, 3000), apperr::kInternal, msg::kSaveFailed);
  ExpectWritesWereBlocked();
  EXPECT_EQ(store->Get(web->id)->lastConnected, 2000);
}

TEST(ProfileSnapshot, MergeLastConnectedBringsMapAndHostsTogether) {
  Snapshot s;
  s.profiles = {MakeProfile("a", "", "", "", 0, "", ""), MakeProfile("b", "", "", "", 0, "", ""),
                MakeProfile("c", "", "", "", 0, "", "")};
  s.profiles[0].lastConnected = 50;
  s.profiles[2].lastConnected = -4;  // nonsense from a file: the map wins
  EXPECT_TRUE(s.MergeLastConnected());
  // Only host a had a usable time. Host b has none and gets no entry, and the negative value of c
  // counts as none and becomes 0, so neither appears in the map.
  EXPECT_EQ(*s.lastConnected, (LastConnectedMap{{"a", 50}}));
  EXPECT_EQ(s.profiles[2].lastConnected, 0);
  EXPECT_FALSE(s.MergeLastConnected());

  // For each id the later time wins: a keeps 50 against 40, and b takes 70 against nothing. The id
  // without a host is taken into the map too. Merging the same map again must report no change, so
  // callers can rely on the result to decide about saving.
  const LastConnectedMap incoming{{"a", 40}, {"b", 70}, {"gone", 9}};
  EXPECT_TRUE(s.MergeLastConnected(&incoming));
  EXPECT_EQ(*s.lastConnected, (LastConnectedMap{{"a", 50}, {"b", 70}, {"gone", 9}}));
  EXPECT_EQ(s.profiles[0].lastConnected, 50);
  EXPECT_EQ(s.profiles[1].lastConnected, 70);
  EXPECT_FALSE(s.MergeLastConnected(&incoming));

  Snapshot empty;
  const LastConnectedMap none;
  EXPECT_FALSE(empty.MergeLastConnected());
  EXPECT_FALSE(empty.lastConnected.has_value());
  EXPECT_TRUE(empty.MergeLastConnected(&none));  // a given map creates ours
  EXPECT_TRUE(empty.lastConnected.has_value());
}

TEST_F(ProfileStore, PruneDropsOnlyEntriesOfDeletedHosts) {
  auto store = OpenStore();
  auto a = store->SaveProfile(Host("a"));
  auto b = store->SaveProfile(Host("b"));
  ASSERT_OK(store->SetLastConnected(a->id, 10));
  ASSERT_OK(store->SetLastConnected(b->id, 20));
  ASSERT_OK(store->DeleteProfile(a->id));
  // Deleting a host leaves its time in the map, so removing old entries is a separate step that a
  // caller has to ask for.
  EXPECT_EQ(store->Snapshot().lastConnected->count(a->id), 1u);  // kept until pruned

  ASSERT_OK(store->PruneLastConnected());
  EXPECT_EQ(*store->Snapshot().lastConnected, (LastConnectedMap{{b->id, 20}}));
  BlockWrites();
  ASSERT_OK(store->PruneLastConnected());  // nothing stale: nothing written
}

TEST(ProfileNames, SanitizeOSKeepsASafeIdentifier) {
  // In the third last row both bytes of the accented letter are dropped, as neither is an allowed
  // character. The escape sequence loses its control byte and bracket but keeps "2J", which is
  // lower-cased to "2j". Of 40 letters the first 32 remain, the value of kMaxOSLength.
  const std::pair<std::string, std::string> cases[] = {
      {"ubuntu", "ubuntu"},
      {"Ubuntu", "ubuntu"},
      {"opensuse-leap", "opensuse-leap"},
      {"rhel_9.2", "rhel_9.2"},
      {"\"debian\"", "debian"},
      {"deb ian\n\x1b[2J", "debian2j"},
      {"<script>alert(1)</script>", "scriptalert1script"},
      {"\xC3\xBC"
       "ber",
       "ber"},
      {std::string(40, 'a'), std::string(32, 'a')},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeOS(in), want) << in;
}

TEST_F(ProfileStore, SetOSStoresTheCleanIdentifier) {
  auto store = OpenStore();
  auto web = store->SaveProfile(Host("web"));
  ASSERT_OK(store->SetOS(web->id, "Debian\r\n"));
  EXPECT_EQ(store->Get(web->id)->os, "debian");

  BlockWrites();
  ASSERT_OK(store->SetOS(web->id, "debian"));        // same value
  ASSERT_OK(store->SetOS("nope", "ubuntu"));         // missing host
  ASSERT_OK(store->SetOS(web->id, "\xE2\x98\x83"));  // nothing usable
  // This value differs from the stored one, so it must be saved and fails. It also proves that the
  // path really was blocked during the three calls before it, which succeeded because they had
  // nothing to write.
  EXPECT_REFUSED(store->SetOS(web->id, "ubuntu"), apperr::kInternal, msg::kSaveFailed);
  EXPECT_EQ(store->Get(web->id)->os, "debian");
}

TEST(ProfileNames, FoldCaseFoldsCommonScriptsAndLeavesBadBytes) {
  // The fullwidth A is U+FF21; adding 32 gives U+FF41, which is encoded as EF BD 81. The Kelvin
  // sign shrinks from three bytes to one, so a folded text can be shorter than its source. The
  // lone C3 at the end starts a sequence that never finishes and is copied as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"ABC xyz 123", "abc xyz 123"},
      {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},  // ÄÖÜ
      {"\xC5\x81\xC3\x93"
       "D\xC5\xB9",
       "\xC5\x82\xC3\xB3"
       "d\xC5\xBA"},                                                             // ŁÓDŹ
      {"\xCE\xA3\xCE\x91\xCF\x82", "\xCF\x83\xCE\xB1\xCF\x83"},                  // ΣΑς
      {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x81", "\xD0\xBF\xD1\x80\xD0\xB8\xD1\x91"},  // ПРИЁ
      {"\xE2\x84\xAA", "k"},                                                     // Kelvin sign
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                                          // fullwidth A
      {"a\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3"},                                                 // invalid bytes kept
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},  // 中文 unchanged
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FoldCase(in), want) << in;
  // The small sharp s is left alone by the folding, and the capital one, U+1E9E, is mapped to it.
  // The two spellings therefore agree although one takes two bytes and the other three.
  EXPECT_TRUE(
      EqualFold("Stra\xC3\x9F"
                "e",
                "STRA\xE1\xBA\x9E"
                "E"));  // ß and ẞ
  // Both fold to the same text, so the exact bytes decide, and A (41 hex) comes before a (61 hex).
  // Without this second step two different names would count as equal and their order would be
  // left open.
  EXPECT_LT(compareNames("Alpha", "alpha"), 0);
  EXPECT_LT(compareNames("alpha", "Beta"), 0);
  EXPECT_EQ(compareNames("same", "same"), 0);
}

// ---- Update ----------------------------------------------------------------

TEST_F(ProfileStore, UpdateRepairsWritesAndDropsAFailedCopy) {
  auto store = OpenStore();
  const Snapshot before = store->Snapshot();
  // The callback damages its snapshot before it refuses. Nothing of that may be seen afterwards,
  // so it has to work on a copy that is dropped when an error comes back, and the error must reach
  // the caller unchanged.
  auto refused = store->Update([](Snapshot& s) {
    s.vaults.clear();
    return apperr::Status(apperr::Error::Plain("changed my mind"));
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "changed my mind");
  EXPECT_EQ(store->Snapshot(), before);
  EXPECT_FALSE(fs::exists(path_));

  // Nothing changed, still written.
  ASSERT_OK(store->Update([](Snapshot&) { return apperr::Status{}; }));
  EXPECT_TRUE(fs::exists(path_));

  // Leaves the store without any vault and adds a host that names a missing one. The repair must
  // create the default vault first, because the host is then moved into it.
  ASSERT_OK(store->Update([](Snapshot& s) {
    s.vaults.clear();
    s.profiles.push_back(MakeProfile("synced", "gone-vault", "n", "h", 22, "u", "password"));
    return apperr::Status{};
  }));
  auto s = store->Snapshot();
  ASSERT_EQ(s.vaults.size(), 1u);
  EXPECT_EQ(s.vaults[0].name, "Personal");
  EXPECT_EQ(s.profiles[0].vaultId, s.vaults[0].id);
}

TEST_F(ProfileStore, AFailedWriteChangesNeitherTheFileNorTheContent) {
  auto store = OpenStore();
  ASSERT_OK(store->SaveProfile(Host("web")));
  // Sealing before the path is blocked makes the failed saves below go through the sealed form,
  // and the store must keep its key through them.
  ASSERT_OK(store->Protect(kKey));
  const Snapshot before = store->Snapshot();
  BlockWrites();

  // Each entry wraps one call that has to write, and St turns the different return types into one.
  // The changes are valid in themselves, so the blocked path is the reason for each failure.
  const std::vector<std::pair<const char*, std::function<apperr::Status()>>> changes = {
      {"save", [&] { return St(store->SaveProfile(Host("db"))); }},
      {"vault",
       [&] {
         return St(store->SaveVault(Vault{"", "Work", ""}));
       }},
      {"folder",
       [&] {
         return St(store->SaveFolder(Folder{"", "", "f", ""}));
       }},
      {"delete", [&] { return St(store->DeleteProfile(before.profiles[0].id)); }},
      {"order", [&] { return St(store->SetVaultOrder({})); }},
      {"update", [&] { return store->Update([](Snapshot&) { return apperr::Status{}; }); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    auto st = change();
    EXPECT_REFUSED(st, apperr::kInternal, msg::kSaveFailed);
    ASSERT_NE(st.error().Unwrap(), nullptr);  // the write error rides along
    EXPECT_EQ(store->Snapshot(), before);
    ExpectWritesWereBlocked();
  }

  // Once the folder is writable again the store writes what it holds.
  fs::remove_all(path_);
  ASSERT_OK(store->SetVaultOrder({}));
  auto reopened = OpenStore();
  ASSERT_OK(reopened->Protect(kKey));
  // Just the hosts are compared, since the vault order was set again after the snapshot was taken.
  // None of the refused changes may turn up in the reopened store.
  EXPECT_EQ(reopened->Snapshot().profiles, before.profiles);
}

// ---- sealing -----------------------------------------------------------------

TEST_F(ProfileStore, ProtectSealsAndOnlyTheRightKeyOpens) {
  auto store = OpenStore();
  ASSERT_OK(store->SaveProfile(Host("secret-host")));
  const Snapshot content = store->Snapshot();
  ASSERT_OK(store->Protect(kKey));
  const std::string sealed = ReadFile(path_);
  EXPECT_TRUE(secretstore::LooksSealed(sealed));
  EXPECT_EQ(sealed.find("secret-host"), std::string::npos);

  auto withheld = OpenStore();
  EXPECT_TRUE(withheld->Withheld());
  // A withheld store shows itself as empty, without even the default vault. A caller must ask
  // Withheld to tell this from a store that holds nothing.
  EXPECT_TRUE(withheld->Snapshot().vaults.empty());
  EXPECT_TRUE(withheld->Snapshot().profiles.empty());

  auto wrong = withheld->Protect(kOtherKey);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Text(), "profiles: " + path_ + ": e2ee: decryption failed");
  // Callers can recognise a wrong key by its kind instead of by comparing the text. The attempt
  // must change nothing: the store stays withheld, takes no key and leaves the file as it was.
  EXPECT_TRUE(secretstore::IsDecryptionFailed(wrong.error()));
  EXPECT_TRUE(withheld->Withheld());
  EXPECT_FALSE(withheld->HasKey());
  EXPECT_EQ(ReadFile(path_), sealed);

  // One byte short, one too long and none at all. These are refused for their length, with a
  // message of their own that differs from the one for a wrong key.
  for (std::size_t n : {31u, 33u, 0u}) {
    auto st = withheld->Protect(std::string(n, 'k'));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "profiles: cache key must be 32 bytes");
  }
  EXPECT_TRUE(withheld->Withheld());

  // The earlier failures must not stand in the way of the right key.
  ASSERT_OK(withheld->Protect(kKey));
  EXPECT_FALSE(withheld->Withheld());
  EXPECT_EQ(withheld->Snapshot(), content);
}

TEST_F(ProfileStore, AWithheldStoreRefusesEveryChangeAfterItsArgumentChecks) {
  {
    auto store = OpenStore();
    auto web = store->SaveProfile(Host("web"));
    ASSERT_OK(store->SetLastConnected(web->id, 5));
    ASSERT_OK(store->Protect(kKey));
  }
  auto store = OpenStore();
  ASSERT_TRUE(store->Withheld());
  // A failed attempt to open must leave the store as locked as before, so it is made ahead of the
  // checks below.
  ASSERT_FALSE(store->Protect(kOtherKey).ok());
  const std::string sealed = ReadFile(path_);

  Profile bad = Host("x", "a b");
  // The input is checked before the lock, so a user sees what is wrong with the form first. These
  // three calls are invalid in themselves and must not answer with the unlock message.
  EXPECT_REFUSED(store->SaveProfile(bad), apperr::kInvalidArgument, msg::kHostInvalid);
  EXPECT_REFUSED(store->SaveFolder(Folder{}), apperr::kInvalidArgument, msg::kFolderNameMissing);
  EXPECT_REFUSED(store->SaveVault(Vault{"", "v", "pink"}), apperr::kInvalidArgument,
                 msg::kColourInvalid);

  // The ids x and y do not exist, but the answer has to be that the store is locked and not that
  // something was not found, since a store that cannot read its content cannot know.
  const std::vector<std::pair<const char*, std::function<apperr::Status()>>> refused = {
      {"SaveProfile", [&] { return St(store->SaveProfile(Host("web"))); }},
      {"DuplicateProfile", [&] { return St(store->DuplicateProfile("x")); }},
      {"DeleteProfile", [&] { return St(store->DeleteProfile("x")); }},
      {"MoveProfile", [&] { return St(store->MoveProfile("x", "y")); }},
      {"SaveFolder",
       [&] {
         return St(store->SaveFolder(Folder{"", "", "f", ""}));
       }},
      {"DeleteFolder", [&] { return St(store->DeleteFolder("x")); }},
      {"MoveFolder", [&] { return St(store->MoveFolder("x", "y")); }},
      {"SaveVault",
       [&] {
         return St(store->SaveVault(Vault{"", "v", ""}));
       }},
      {"DeleteVault", [&] { return St(store->DeleteVault("x")); }},
      {"SetVaultOrder", [&] { return St(store->SetVaultOrder({})); }},
      {"Update", [&] { return store->Update([](Snapshot&) { return apperr::Status{}; }); }},
  };
  for (const auto& [name, change] : refused) {
    SCOPED_TRACE(name);
    EXPECT_REFUSED(change(), apperr::kPermissionDenied, msg::kUnlockFirst);
  }
  // These find nothing to change in a withheld store, so they succeed.
  ASSERT_OK(store->ForgetVault("x"));
  ASSERT_OK(store->SetLastConnected("x", 9));
  ASSERT_OK(store->SetOS("x", "linux"));
  ASSERT_OK(store->PruneLastConnected());
  EXPECT_EQ(ReadFile(path_), sealed);
  EXPECT_TRUE(store->Withheld());
}

TEST_F(ProfileStore, ReleasingAWithheldStoreKeepsTheUnopenedBytesBeside) {
  {
    auto store = OpenStore();
    ASSERT_OK(store->SaveProfile(Host("web")));
    ASSERT_OK(store->Protect(kKey));
  }
  const std::string sealed = ReadFile(path_);
  auto store = OpenStore();
  ASSERT_TRUE(store->Withheld());
  // No key was ever given, so the store cannot keep the content by decrypting it. It starts again
  // with an empty plain file and has to put the sealed bytes aside first, or they would be lost.
  ASSERT_OK(store->Release());
  EXPECT_FALSE(store->Withheld());

  auto plain = ParseFile(ReadFile(path_), path_);
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  ASSERT_EQ(plain->data.vaults.size(), 1u);
  EXPECT_EQ(plain->data.vaults[0].name, "Personal");
  EXPECT_TRUE(plain->data.profiles.empty());
  EXPECT_EQ(store->Snapshot(), plain->data);

  int kept = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    // The name goes on after the prefix with a part that is not fixed, so the copy is found by its
    // beginning and counted. Exactly one with the unchanged bytes is expected.
    if (e.path().filename().string().rfind("profiles.json.unopened-", 0) != 0) continue;
    ++kept;
    EXPECT_EQ(ReadFile(e.path()), sealed);
  }
  EXPECT_EQ(kept, 1);

  // A plain store needs no key to change, and is written plain.
  ASSERT_OK(store->SaveProfile(Host("after")));
  EXPECT_NE(ReadFile(path_).find("\"after\""), std::string::npos);
}

TEST_F(ProfileStore, ReleasingASealedStoreWritesItsContentPlain) {
  auto store = OpenStore();
  ASSERT_OK(store->SaveProfile(Host("web")));
  ASSERT_OK(store->Protect(kKey));
  const Snapshot content = store->Snapshot();
  ASSERT_OK(store->Release());
  EXPECT_FALSE(store->HasKey());
  auto plain = ParseFile(ReadFile(path_), path_);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->data.profiles, content.profiles);
  // Opening the file again without a key gives the whole content back, vaults included, so the
  // released file no longer depends on the key.
  EXPECT_EQ(OpenStore()->Snapshot(), content);
}

TEST_F(ProfileStore, EverySealedWriteIsFreshAndOpensWithTheSameKey) {
  auto store = OpenStore();
  ASSERT_OK(store->Protect(kKey));  // a missing file is written at once, sealed
  const std::string first = ReadFile(path_);
  ASSERT_TRUE(secretstore::LooksSealed(first));
  ASSERT_OK(store->Update([](Snapshot&) { return apperr::Status{}; }));
  const std::string second = ReadFile(path_);
  // The content is the same both times, so the difference has to come from the sealing itself. The
  // equal sizes follow from equal plain text.
  EXPECT_NE(first, second);
  EXPECT_EQ(first.size(), second.size());
  for (const auto& bytes : {first, second}) {
    auto plain = e2ee::Open(e2ee::AsBytes(kKey), e2ee::AsBytes(bytes), kSealLabel);
    ASSERT_TRUE(plain.ok());
    // Nothing changed between the two saves, so both files must open to the same text, the one
    // that EncodeFile makes from the current snapshot.
    EXPECT_EQ(std::string(e2ee::AsText(*plain)), EncodeFile(store->Snapshot()));
  }
  // The label binds the file to its place: the snippets label does not open it.
  EXPECT_FALSE(e2ee::Open(e2ee::AsBytes(kKey), e2ee::AsBytes(first), "shellwick/snippets/v1").ok());
}

TEST_F(ProfileStore, AnyFlippedByteMakesASealedFileFailToOpen) {
  {
    auto store = OpenStore();
    ASSERT_OK(store->SaveProfile(Host("web")));
    ASSERT_OK(store->Protect(kKey));
  }
  const std::string sealed = ReadFile(path_);
  const std::string damaged = (dir_ / "damaged.json").string();
  // Flips the lowest bit of one byte at a time and goes over the whole file, header included. A
  // new store is opened for each, on a separate file, so no state carries over from one position
  // to the next.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string bytes = sealed;
    bytes[i] = static_cast<char>(bytes[i] ^ 0x01);
    WriteFile(damaged, bytes);
    auto store = Store::Open(damaged, log_);
    if (!store.ok()) continue;  // the header no longer says sealed: not JSON either
    ASSERT_TRUE((*store)->Withheld()) << "byte " << i;
    auto st = (*store)->Protect(kKey);
    // The right key is used, so only the flipped bit can cause the refusal. The store must stay
    // withheld and leave the damaged file as it found it, rather than replace it with something
    // empty.
    ASSERT_FALSE(st.ok()) << "byte " << i;
    EXPECT_TRUE((*store)->Withheld());
    EXPECT_EQ(ReadFile(damaged), bytes);
  }
}

TEST_F(ProfileStore, ConcurrentSavesAllLand) {
  auto store = OpenStore();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it while the
    // threads run. Inside a thread EXPECT is used, as an ASSERT would only leave the lambda.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        EXPECT_TRUE(
            store->SaveProfile(Host("h" + std::to_string(t) + "-" + std::to_string(i))).ok());
    });
  }
  for (auto& th : threads) th.join();
  // Four threads with 25 saves each make 100 hosts. Two saves that started from the same content
  // would lose one of them. The second check reads the file again, so the last write must hold
  // them all as well.
  EXPECT_EQ(store->Snapshot().profiles.size(), 100u);
  EXPECT_EQ(OpenStore()->Snapshot().profiles.size(), 100u);
}

}  // namespace
}  // namespace profile
