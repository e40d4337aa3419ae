/*
 * Checks the mode, time, JSON, path and error helpers of fs against fixed expected values, without
 * touching a disk or a server. Most tests walk a table of cases and print the input when one
 * fails. Tests whose result depends on the time zone use the LocalZone fixture, which sets TZ for
 * the process and puts it back afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "fs/errors.h"
#include "fs/fs.h"
#include "fs/path.h"

namespace fs {
namespace {

// Each row goes through both steps: the POSIX mode must give the exact mode word, and that word
// must give the text. A character device sets two flags and so shows two letters, "Dc", and the
// last row has no type bits at all.
TEST(Mode, PosixTypesAndPermText) {
  struct Case {
    uint32_t posix;
    uint32_t want;
    const char* perm;
  };
  const Case cases[] = {
      {S_IFDIR | 0755, mode::kDir | 0755, "drwxr-xr-x"},
      {S_IFREG | 0644, 0644, "-rw-r--r--"},
      {S_IFLNK | 0777, mode::kSymlink | 0777, "Lrwxrwxrwx"},
      {S_IFIFO | 0600, mode::kNamedPipe | 0600, "prw-------"},
      {S_IFSOCK | 0755, mode::kSocket | 0755, "Srwxr-xr-x"},
      {S_IFBLK | 0660, mode::kDevice | 0660, "Drw-rw----"},
      {S_IFCHR | 0666, mode::kDevice | mode::kCharDevice | 0666, "Dcrw-rw-rw-"},
      {S_IFREG | S_ISUID | S_ISGID | 0755, mode::kSetuid | mode::kSetgid | 0755, "ugrwxr-xr-x"},
      {S_IFDIR | S_ISVTX | 0777, mode::kDir | mode::kSticky | 0777, "dtrwxrwxrwx"},
      {0, mode::kIrregular, "?---------"},
  };
  for (const auto& c : cases) {
    uint32_t m = ModeFromPosix(c.posix);
    // Prints the failing mode in octal, the base the table is written in.
    EXPECT_EQ(m, c.want) << std::oct << c.posix;
    EXPECT_EQ(ModeString(m), c.perm) << std::oct << c.posix;
  }
  // Every flag at once spells the letters in bit order.
  EXPECT_EQ(ModeString(0xFFF80000u), "dalTLDpSugct?---------");
}

// Saves TZ before each test and restores it after, because the environment is shared by the whole
// process and a leftover zone would change later results.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    // Copied into a string because the text getenv points to may change once Zone calls setenv.
    if (hadTz_) oldTz_ = tz;
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      // A TZ that was unset must be removed again, not set to "", since an empty value is a
      // setting of its own and does not select the system's default zone.
      unsetenv("TZ");
    }
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ again by itself, so the new zone is loaded here.
    tzset();
  }
  bool hadTz_ = false;
  std::string oldTz_;
};

TEST_F(LocalZone, ModTimeText) {
  using namespace std::chrono;
  const auto base = base::SystemTime(seconds(1700000000));  // 2023-11-14T22:13:20Z
  Zone("UTC0");
  EXPECT_EQ(FormatModTime(base), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatModTime(base + milliseconds(120)), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatModTime(base + nanoseconds(1)), "2023-11-14T22:13:20.000000001Z");
  // Half a second before 1970 is -500000000 ns. Plain division gives 0 seconds and a negative
  // fraction; the borrow makes that second -1 plus .5, hence 23:59:59.5.
  EXPECT_EQ(FormatModTime(base::SystemTime(seconds(-1)) + milliseconds(500)),
            "1969-12-31T23:59:59.5Z");
  Zone("CET-1");
  EXPECT_EQ(FormatModTime(base), "2023-11-14T23:13:20+01:00");
  // POSIX zone text counts hours west of Greenwich as positive, so "NST+3:30" is the offset -03:30
  // and "CET-1" above is +01:00.
  Zone("NST+3:30");
  EXPECT_EQ(FormatModTime(base), "2023-11-14T18:43:20-03:30");
}

// Compares the whole text first, with the optional fields empty and therefore absent, then only
// the key order once they are filled in.
TEST_F(LocalZone, EntryJsonKeyOrderAndOmissions) {
  Zone("UTC0");
  Entry e;
  e.name = "notes";
  e.size = 42;
  e.mode = mode::kDir | 0755;
  e.modTime = base::SystemTime(std::chrono::seconds(1700000000));
  e.isDir = true;
  // The number for mode is bit 31 plus 0755: 2147483648 + 493 = 2147484141.
  EXPECT_EQ(base::Dump(ToJson(e)),
            R"({"name":"notes","size":42,"mode":2147484141,"perm":"drwxr-xr-x",)"
            R"("modTime":"2023-11-14T22:13:20Z","isDir":true,"isLink":false})");
  e.isLink = true;
  e.linkTarget = "../x";
  e.owner = "root";
  e.group = "0";
  e.attrs = "H";
  auto j = ToJson(e);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "size", "mode", "perm", "modTime", "isDir",
                                            "isLink", "linkTarget", "owner", "group", "attrs"}));
}

// Clean, Dir and Base run on the same inputs so that their differences show. For "//a//b/" the
// trailing slash makes Dir return "/a/b" while Base still returns "b"; for "/../x/./y/.." Base
// returns the raw last element "..", though Clean resolves it.
TEST(Path, Helpers) {
  struct Case {
    const char* in;
    const char* clean;
    const char* dir;
    const char* base;
  };
  const Case cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"//a//b/", "/a/b", "/a/b", "b"},
      {"/a/b", "/a/b", "/a", "b"},
      {"/a", "/a", "/", "a"},
      {"a", "a", ".", "a"},
      {"/../x/./y/..", "/x", "/x/y", ".."},
      {"../../a", "../../a", "../..", "a"},
      {"a/../..", "..", ".", ".."},
      {"/a/b:c\\d", "/a/b:c\\d", "/a", "b:c\\d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.clean) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(Base(c.in), c.base) << c.in;
  }
  EXPECT_EQ(Join({"/home/u", "docs", "a.txt"}), "/home/u/docs/a.txt");
  EXPECT_EQ(Join({"/", "x"}), "/x");
  EXPECT_EQ(Join({"", "x", ""}), "x");
  // Joining nothing but empty parts stays empty, unlike Clean, which turns "" into ".".
  EXPECT_EQ(Join({"", ""}), "");
  // Going up past the root stops at the root: "/a" with "../.." leaves "/".
  EXPECT_EQ(Join({"/a", "../.."}), "/");
  EXPECT_TRUE(IsAbs("/x"));
  EXPECT_FALSE(IsAbs("x/"));
}

TEST(Path, SafeSegment) {
  using namespace std::string_literals;
  // The s suffix keeps the zero byte inside "a\0b"; built from a plain literal, the string would
  // end at "a" and the case would test nothing.
  for (std::string bad : {""s, "."s, ".."s, "a/b"s, "/"s, "x/"s, "a\0b"s})
    EXPECT_FALSE(SafeSegment(bad)) << bad;
  // Only the exact names "." and ".." are refused, so "..." and "..x" pass, as do a colon and a
  // backslash, which are ordinary characters in POSIX names.
  for (std::string good : {".bashrc"s, "my file"s, "a:b"s, "back\\slash"s, "..."s, "..x"s})
    EXPECT_TRUE(SafeSegment(good)) << good;
}

// Feeds Classify real PathError results, so the errno mapping and the choice of record are tested
// together. ELOOP and EIO share the internal message, and a passed deadline lands there too, while
// a cancellation gets its own code.
TEST(Errors, ClassifyMapsKindsToRecords) {
  struct Case {
    apperr::Error in;
    const char* code;
    const char* message;
  };
  const std::string p = "/srv/data";
  const Case cases[] = {
      {PathError("open", p, ENOENT), "not_found",
       "“/srv/data” doesn't exist. It may have been moved or deleted; refresh and try again."},
      {PathError("open", p, EACCES), "permission_denied",
       "You don't have permission to access “/srv/data”."},
      {PathError("open", p, EPERM), "permission_denied",
       "You don't have permission to access “/srv/data”."},
      {PathError("mkdir", p, EEXIST), "already_exists",
       "“/srv/data” already exists. Choose a different name."},
      {PathError("opendir", p, ENOTDIR), "invalid_argument", "“/srv/data” is not a folder."},
      {PathError("stat", p, ELOOP), "internal", "We couldn't access “/srv/data”. Try again."},
      {PathError("read", p, EIO), "internal", "We couldn't access “/srv/data”. Try again."},
      {apperr::Error::Canceled(), "canceled", "The operation has been cancelled."},
      {apperr::Error::DeadlineExceeded(), "internal",
       "We couldn't access “/srv/data”. Try again."},
      {apperr::Error::Wrap("read dir", PathError("open", p, ENOENT)), "not_found",
       "“/srv/data” doesn't exist. It may have been moved or deleted; refresh and try again."},
  };
  for (const auto& c : cases) {
    auto rec = Classify(c.in, p);
    EXPECT_TRUE(rec.IsRecord());
    EXPECT_EQ(rec.code(), c.code) << c.in.Text();
    EXPECT_EQ(rec.message(), c.message) << c.in.Text();
    EXPECT_FALSE(rec.retryable());
    // Stops the test here if there is no cause, because the next line dereferences it.
    ASSERT_NE(rec.Unwrap(), nullptr);
    EXPECT_EQ(rec.Unwrap()->Text(), c.in.Text());
  }
  // A record made further down passes through unchanged.
  auto made = LinkLeftUnchanged("/x");
  // The other path given here must not show up: the message still names "/x".
  auto passed = Classify(made, "/other");
  EXPECT_EQ(passed.code(), "invalid_argument");
  EXPECT_EQ(passed.message(), "“/x” is a link, so it was left unchanged.");
}

}  // namespace
}  // namespace fs
