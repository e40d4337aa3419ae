/*
 * Exercises contexts, task groups, ids, trimming, JSON, atomic file writes, wiping of secrets,
 * logging and the worker pool through their public functions. The tests stand alone; those that
 * write files share a fixture that gives each its own folder and removes it afterwards. Where
 * order or failure matters, the file tests pass in their own fsync and rename to record the calls
 * or make them fail. The task group and pool tests hold their jobs on a cancel or a gate, so the
 * counts they check do not depend on timing.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/secret_bytes.h"
#include "base/task_group.h"
#include "base/text.h"
#include "base/worker_pool.h"
#include "base/write_atomic.h"

namespace base {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent.WithValue("window", "main"));
  std::atomic<int> fired{0};
  // The handle has to be kept: destroying it unregisters the callback, and nothing would fire
  // below.
  auto cb = child.OnDone([&] { fired++; });
  EXPECT_FALSE(child.Done());
  EXPECT_EQ(child.Value("window"), "main");
  EXPECT_EQ(child.Value("other"), "");

  cancelParent();
  EXPECT_TRUE(child.Done());
  // Cancelling runs callbacks on the calling thread, through the parent's link down to the child,
  // so the count is already 1 here without any wait.
  EXPECT_EQ(fired.load(), 1);
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(apperr::Error::Kind::Canceled));
  cancelChild();  // a second cancel changes nothing
  EXPECT_EQ(fired.load(), 1);
  // Registering on a finished context runs right away.
  auto late = child.OnDone([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, CancellingChildLeavesParentAlone) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancelParent();
}

TEST(Context, DeadlineExpiresAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto start = Clock::now();
  // WaitFor reports whether the context ended, not whether the time ran out. The 50 ms deadline
  // should end it long before the 5 s are over, and the 4 s bound leaves room for a slow machine
  // while still telling a wake-up from a full wait.
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_LT(Clock::now() - start, 4s);
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(apperr::From(*ctx.Err()).code(), apperr::kTimeout);
  // A child of an expired context reports the deadline too.
  auto [child, c2] = WithCancel(ctx);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(apperr::Error::Kind::DeadlineExceeded));
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    // The inner scope destroys the handle before the cancel, which takes the callback out of the
    // context.
    auto cb = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(TaskGroup, CloseCancelsWaitsAndRefusesNewTasks) {
  TaskGroup group;
  std::atomic<int> finished{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(group.Go([&](const Context& ctx) {
      // Only Close ends this wait, so a Close that did not cancel would hang. The short sleep
      // gives a Close that failed to wait the time to return first, with finished still below 4.
      ctx.Wait();
      std::this_thread::sleep_for(10ms);
      finished++;
    }));
  }
  // None of the four can end before Close, so the count is exact however far their threads have
  // got.
  EXPECT_EQ(group.Running(), 4u);
  group.Close();
  EXPECT_EQ(finished.load(), 4) << "Close returned before its tasks";
  EXPECT_FALSE(group.Go([](const Context&) {}));
  group.Close();  // idempotent
}

TEST(Ids, FormatAndUniqueness) {
  std::regex id24("^[0-9a-f]{24}$"), id32("^[0-9a-f]{32}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto a = NewID(), b = NewLongID();
    ASSERT_TRUE(std::regex_match(a, id24)) << a;
    ASSERT_TRUE(std::regex_match(b, id32)) << b;
    ASSERT_TRUE(seen.insert(a).second);
  }
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEquals("", "a"));
}

// One Trim, two rules: every white space character by default, only the
// listed bytes when a caller names them.
TEST(Text, TrimRemovesWhiteSpaceByTheCallersRule) {
  using text::kAsciiSpace;
  // Without \v and \f in the list, a text that starts with \v keeps even the tab behind it,
  // because trimming stops at the first byte that is not listed.
  const std::string_view lineBreaks = " \t\r\n";
  // An empty optional selects the Unicode rule. One literal below is split before the letter b,
  // since a hex escape would otherwise take it in as another digit.
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string_view> only;
    std::string want;
  } cases[] = {
      {"empty", "", std::nullopt, ""},
      {"empty, listed", "", kAsciiSpace, ""},
      {"only spaces", " \t\n\v\f\r ", std::nullopt, ""},
      {"only spaces, listed", " \t\n\v\f\r ", kAsciiSpace, ""},
      {"inner space stays", "  a  b \t", std::nullopt, "a  b"},
      {"inner space stays, listed", "  a  b \t", kAsciiSpace, "a  b"},
      {"no-break spaces", "\xC2\xA0name\xC2\xA0", std::nullopt, "name"},
      {"no-break spaces are data when listed", "\xC2\xA0name\xC2\xA0", kAsciiSpace,
       "\xC2\xA0name\xC2\xA0"},
      {"ideographic and line separator", "\xE3\x80\x80x\xE2\x80\xA8", std::nullopt, "x"},
      {"unicode space inside stays", "a\xE2\x80\x83" "b", std::nullopt, "a\xE2\x80\x83" "b"},
      {"mixed ends", " \xC2\xA0 a \xE2\x80\x89\n", std::nullopt, "a"},
      {"mixed ends, listed", " \xC2\xA0 a \xE2\x80\x89\n", kAsciiSpace, "\xC2\xA0 a \xE2\x80\x89"},
      {"a broken sequence at the end is kept", "a \xC2", std::nullopt, "a \xC2"},
      {"tab and line breaks only", "\v\t a\r\n\f", lineBreaks, "\v\t a\r\n\f"},
      {"tab and line breaks only, trimmed", "\t a\r\n", lineBreaks, "a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text::Trim(c.in, c.only), c.want) << c.name;
}

TEST(Json, OmitWhenEmptyKeepsOrder) {
  Json j;
  j["id"] = "x";
  // Zero, false and an empty list count as empty just like an empty string, so a reader of the
  // output cannot tell a value of 0 from an absent key.
  SetIfNotEmpty(j, "name", std::string());
  SetIfNotEmpty(j, "port", 0);
  SetIfNotEmpty(j, "tags", std::vector<std::string>{});
  SetIfNotEmpty(j, "pinned", false);
  SetIfNotEmpty(j, "user", std::string("root"));
  SetIfNotEmpty(j, "lastMs", int64_t{1});
  EXPECT_EQ(Dump(j), R"({"id":"x","user":"root","lastMs":1})");
  // Bad UTF-8 is replaced, not thrown.
  Json bad = std::string("a\xffz");
  EXPECT_NO_THROW(Dump(bad));
  EXPECT_FALSE(Parse("{nope").ok());
  EXPECT_EQ(Parse("{nope").error().code(), apperr::kInvalidArgument);
}

TEST(Json, NestingBeyondTheLimitIsRefusedBeforeParsing) {
  // Builds depth openers followed by as many closers, for example [[[]]] for 3. With the object
  // opener the innermost value is missing, which does not matter here, as the check looks at the
  // raw text before any parsing.
  auto nest = [](int depth, std::string_view open = "[", std::string_view close = "]") {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // The sums matter near the limit: one outer list around siblings of limit minus 1 reaches
  // exactly the limit, while an outer object around a value of full depth is one beyond. If stray
  // closers counted as negative, the last case would gain 1000 levels of slack.
  const Case cases[] = {
      {"at the limit", nest(kMaxNesting), true},
      {"one beyond", nest(kMaxNesting + 1), false},
      {"objects count too", nest(kMaxNesting + 1, "{\"a\":", "}"), false},
      {"mixed", "{\"a\":" + nest(kMaxNesting) + "}", false},
      {"siblings do not add up", "[" + nest(kMaxNesting - 1) + "," + nest(kMaxNesting - 1) + "]", true},
      {"brackets in strings do not count", "[\"" + std::string(1000, '[') + "\"]", true},
      {"an escaped quote does not end the string", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
      {"an escaped backslash does", "[\"\\\\\"," + nest(kMaxNesting) + "]", false},
      {"closers before openers never lower the count", std::string(1000, ']') + nest(kMaxNesting + 1),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = CheckNesting(c.text);
    EXPECT_EQ(st.ok(), c.ok);
    if (!st.ok()) {
      EXPECT_EQ(st.error().code(), apperr::kInvalidArgument);
      EXPECT_EQ(st.error().message(), "The data is nested too deeply.");
    }
  }
  // What crashed the bridge: a value some 70,000 levels deep with another
  // key after it, which made the parser copy the deep value.
  auto crash = Parse(R"({"t":"call","id":)" + nest(70000) + R"(,"svc":"S"})");
  ASSERT_FALSE(crash.ok());
  EXPECT_EQ(crash.error().code(), apperr::kInvalidArgument);
  EXPECT_TRUE(Parse(nest(kMaxNesting)).ok());
}

TEST(Json, WholeNumberAsTakesOnlyWholeNumbersInRange) {
  auto u16 = [](const char* text) { return WholeNumberAs<uint16_t>(Json::parse(text)); };
  EXPECT_EQ(u16("65535"), 65535);
  EXPECT_EQ(u16("0"), 0);
  // 1e2 equals 100 but is refused like the fractions, because a number written with an exponent is
  // parsed as floating point.
  for (const char* refused : {"65536", "-1", "1.5", "1e2", "true", "\"1\"", "null", "[1]"})
    EXPECT_FALSE(u16(refused).has_value()) << refused;
  EXPECT_EQ(WholeNumberAs<int64_t>(nlohmann::json::parse("-9223372036854775808")), INT64_MIN);
  // One above INT64_MAX: the parser holds it as unsigned, and a bare cast would turn it into
  // INT64_MIN.
  EXPECT_FALSE(WholeNumberAs<int64_t>(nlohmann::json::parse("9223372036854775808")).has_value());
  EXPECT_EQ(WholeNumberAs<uint64_t>(nlohmann::json::parse("18446744073709551615")), UINT64_MAX);
}

TEST(Json, Times) {
  EXPECT_EQ(FormatRFC3339(FromUnixMillis(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(FromUnixMillis(1765764243123)), "2025-12-15T02:04:03.123Z");
  struct Case {
    const char* text;
    int64_t ms;
  };
  // Each row names the same second: 03:04:03 at +01:00 is 02:04:03 UTC, and 20:04:03 at -06:00 is
  // 02:04:03 UTC on the next day. Digits past the milliseconds are cut off.
  Case good[] = {
      {"2025-12-15T02:04:03Z", 1765764243000},
      {"2025-12-15T02:04:03.123Z", 1765764243123},
      {"2025-12-15T02:04:03.123456789Z", 1765764243123},
      {"2025-12-15T03:04:03+01:00", 1765764243000},
      {"2025-12-14T20:04:03-06:00", 1765764243000},
  };
  for (auto& c : good) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.ok()) << c.text;
    EXPECT_EQ(UnixMillis(*t), c.ms) << c.text;
  }
  // A time without a zone is refused rather than taken as UTC or local, and a dot needs at least
  // one digit after it.
  for (const char* bad : {"", "2025-12-15", "2025-13-15T00:00:00Z", "2025-12-15T02:04:03",
                          "2025-12-15T02:04:03.Z", "2025-12-15T02:04:03Zjunk", "2025-12-15 02:04:03Z"})
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
}

// SetUp only picks a unique name. The folder itself is made by the first write or by the test, so
// creating missing folders is exercised along the way.
class WriteAtomicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("shellwick-wa-" + NewID());
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(WriteAtomicTest, CreatesPrivateFileAndFolderAndReplaces) {
  fs::path file = dir_ / "nested" / "profiles.json";
  ASSERT_TRUE(WriteAtomic(file.string(), "first").ok());
  EXPECT_EQ(Read(file), "first");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ / "nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(WriteAtomic(file.string(), "second, longer").ok());
  EXPECT_EQ(Read(file), "second, longer");
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir_ / "nested")) {
    (void)e;
    entries++;
  }
  EXPECT_EQ(entries, 1) << "temporary files left behind";
}

TEST_F(WriteAtomicTest, TemporaryFileIsNeverWorldReadable) {
  // The temporary file is created 0600 whatever the umask says.
  mode_t old = umask(0);
  fs::path file = dir_ / "secret.json";
  auto st = WriteAtomic(file.string(), "x");
  // The umask belongs to the whole process, so it is restored before a failing ASSERT can leave
  // the test.
  umask(old);
  ASSERT_TRUE(st.ok());
  struct stat s {};
  ASSERT_EQ(stat(file.c_str(), &s), 0);
  // Renaming keeps the mode, so the finished file shows the bits the temporary one had.
  EXPECT_EQ(s.st_mode & 0077, 0u);
}

TEST_F(WriteAtomicTest, FailureLeavesTheOldFile) {
  fs::path file = dir_ / "keep.json";
  ASSERT_TRUE(WriteAtomic(file.string(), "old").ok());
  // A folder in the way of the rename makes the write fail.
  fs::path blocked = dir_ / "blocked";
  // A file cannot be renamed over a directory, so the write below gets as far as the rename and
  // fails there. Its temporary file lies in the target's parent, dir_, which is why the loop at
  // the end looks there.
  fs::create_directories(blocked / "child");
  auto st = WriteAtomic(blocked.string(), "new");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(Read(file), "old");
  // Nothing half-written stays in the folder.
  for (auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().rfind(".profiles-", 0), std::string::npos) << e.path();
}

// Wipe clears the whole buffer in place: a short string kept inside the
// object, a long one, and one that held longer text before it was shrunk,
// whose old bytes lie past its size.
TEST(Wipe, ClearsTheWholeCapacityInPlace) {
  // Address and capacity are taken before the wipe, as they describe the buffer that held the
  // text. The loop runs to the capacity and not to the size, which is 0 by then.
  auto wipedInPlace = [](std::string& s) {
    const char* data = s.data();
    size_t cap = s.capacity();
    Wipe(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.data(), data) << "wiped in place";
    for (size_t i = 0; i < cap; ++i)
      if (data[i] != '\0') return testing::AssertionFailure() << "byte " << i << " of " << cap;
    return testing::AssertionSuccess();
  };
  std::string shortText("short");
  EXPECT_TRUE(wipedInPlace(shortText));
  std::string longText(100, 'x');
  EXPECT_TRUE(wipedInPlace(longText));
  std::string shrunk(100, 'x');
  // Shrinking keeps the buffer and writes a terminator at index 3, so the old x bytes at 4 to 99
  // are still there until the wipe.
  shrunk.resize(3);
  ASSERT_GE(shrunk.capacity(), 100u);
  EXPECT_TRUE(wipedInPlace(shrunk));
}

TEST(Secret, MovesLeaveNothingBehind) {
  Secret a(std::string("hunter2"));
  // The standard promises only that a moved-from string is valid, not that it is empty, so Secret
  // has to clear its source itself.
  Secret b(std::move(a));
  EXPECT_EQ(b.str(), "hunter2");
  EXPECT_TRUE(a.str().empty());  // NOLINT: a moved-from secret is empty on purpose
  Secret c;
  c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT
  EXPECT_TRUE(c == Secret("hunter2"));
  EXPECT_FALSE(c == Secret("hunter3"));
}

// WriteAtomic is durable only if the data is on disk before the new name
// points at it, and the new name is on disk before the call returns.
TEST_F(WriteAtomicTest, SyncsTheFileThenRenamesThenSyncsTheFolder) {
  fs::path file = dir_ / "profiles.json";
  std::vector<std::string> calls;
  FileOps ops;
  // One hook sees both syncs, so fstat tells the folder from the file. The real fsync and rename
  // still run, which lets the write complete.
  ops.fsync = [&](int fd) {
    struct stat st {};
    fstat(fd, &st);
    if (S_ISDIR(st.st_mode)) {
      calls.push_back("sync folder");
    } else {
      // The file synced is the temporary one, complete, before it has the
      // target's name.
      calls.push_back("sync file of " + std::to_string(st.st_size) + " bytes");
      EXPECT_FALSE(fs::exists(file));
    }
    return ::fsync(fd);
  };
  ops.rename = [&](const char* from, const char* to) {
    calls.push_back("rename");
    EXPECT_EQ(std::string(to), file.string());
    // The temporary file has to lie in the target's folder, since a rename is atomic only within
    // one file system.
    EXPECT_EQ(fs::path(from).parent_path(), dir_);
    return ::rename(from, to);
  };
  ASSERT_TRUE(WriteAtomic(file.string(), "content", ops).ok());
  // The text "content" is 7 bytes long, so the first entry shows that all data was written before
  // the sync.
  EXPECT_EQ(calls, (std::vector<std::string>{"sync file of 7 bytes", "rename", "sync folder"}));
  EXPECT_EQ(Read(file), "content");
}

TEST_F(WriteAtomicTest, AFailedSyncStopsBeforeTheRename) {
  fs::path file = dir_ / "keep.json";
  ASSERT_TRUE(WriteAtomic(file.string(), "old").ok());
  FileOps ops = SystemFileOps();
  bool renamed = false;
  ops.fsync = [](int) {
    errno = EIO;
    return -1;
  };
  ops.rename = [&](const char* from, const char* to) {
    renamed = true;
    return ::rename(from, to);
  };
  auto st = WriteAtomic(file.string(), "new", ops);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code(), apperr::kInternal);
  EXPECT_NE(st.error().detail().find("fsync"), std::string::npos) << st.error().detail();
  EXPECT_FALSE(renamed);
  EXPECT_EQ(Read(file), "old");
  // The failed write must also delete its temporary file, leaving the old file alone in the
  // folder.
  for (auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename(), "keep.json") << "left behind: " << e.path();
}

TEST_F(WriteAtomicTest, LeftoversOfInterruptedWritesAreRemovedAndNothingElse) {
  fs::create_directories(dir_);
  auto make = [&](const std::string& name) { std::ofstream(dir_ / name) << "old hosts"; };
  // What interrupted writes leave: removed.
  make(".profiles-a1B2c3.tmp");
  make(".profiles-ZZZZZZ.tmp");
  // Anything else stays: other names, near misses of the pattern, a folder
  // and a link with the pattern's name.
  const std::vector<std::string> kept = {"profiles.json", ".profiles-a1B2c.tmp", ".profiles-a1B2c3d.tmp",
                                         ".profiles-a1B2c!.tmp", ".profiles-a1B2c3.tmp~",
                                         "x.profiles-a1B2c3.tmp", ".profiles-dir000.tmp",
                                         ".profiles-link00.tmp"};
  for (const auto& name : kept) {
    if (name == ".profiles-dir000.tmp")
      fs::create_directory(dir_ / name);
    else if (name == ".profiles-link00.tmp")
      fs::create_symlink(dir_ / "profiles.json", dir_ / name);
    else
      make(name);
  }
  MemoryLogger log;
  EXPECT_EQ(RemoveInterruptedWrites((dir_ / "profiles.json").string(), log), 2u);
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(dir_)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>(kept.begin(), kept.end()));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].msg, "removed leftover temporary files");
  EXPECT_EQ(log.Lines()[0].Field("count"), "2");

  // The names WriteAtomic gives its temporary files are the ones removed:
  // put one back where a write killed before its rename would leave it.
  FileOps keepTemp = SystemFileOps();
  std::string temp;
  // Notes the temporary name and then fails, upon which WriteAtomic deletes its file. Only the
  // name is left, so the test has to write the file again below.
  keepTemp.rename = [&](const char* from, const char*) {
    temp = from;
    errno = EIO;
    return -1;
  };
  ASSERT_FALSE(WriteAtomic((dir_ / "profiles.json").string(), "x", keepTemp).ok());
  std::ofstream(temp) << "as if killed before the rename";
  // The target is now snippets.json, yet the leftover goes: the search follows the folder and the
  // pattern, not the target's own name.
  EXPECT_EQ(RemoveInterruptedWrites((dir_ / "snippets.json").string(), log), 1u);
  EXPECT_FALSE(fs::exists(temp));
  // A folder that does not exist has nothing to remove.
  EXPECT_EQ(RemoveInterruptedWrites((dir_ / "missing" / "x.json").string(), log), 0u);
}

TEST(Log, FormatsFieldsAndCaptures) {
  EXPECT_EQ(FormatLogLine("mark", {{"name", "boot"}, {"pageMs", 12.5}, {"n", 3}}),
            "mark name=boot pageMs=12.5 n=3");
  // A value with a space or a quote is put in quotes and escaped, and an empty one is quoted
  // because it would otherwise be invisible.
  EXPECT_EQ(FormatLogLine("x", {{"path", "a b\"c"}, {"empty", ""}}),
            R"(x path="a b\"c" empty="")");
  MemoryLogger log;
  log.Info("hello", {{"k", "v"}});
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].Field("k"), "v");
}

TEST(WorkerPool, GrowsWhenBusyAndRunsQueuedJobsOnClose) {
  WorkerPool pool(2, 100ms);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> ran{0};
  // Five jobs for two threads: with the gate shut none can finish, so three stay queued and Submit
  // has to return without waiting for a free thread.
  for (int i = 0; i < 5; ++i)
    pool.Submit([&] {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return go; });
      ran++;
    });
  EXPECT_EQ(pool.Threads(), 2u) << "capped at its maximum";
  {
    std::lock_guard lk(mu);
    go = true;
  }
  cv.notify_all();
  // Has to run the three queued jobs before it returns. They refer to mu, cv and go, which are
  // destroyed before pool because they are declared after it.
  pool.Close();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_FALSE(pool.Submit([] {}));
}

}  // namespace
}  // namespace base
