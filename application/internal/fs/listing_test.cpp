/*
 * Tests the listing view, the case folding beneath it, the table of open listings and the JSON
 * forms. Small helpers build entries in memory, so no real folder is read, and results are
 * compared as lists of names in view order. One test replaces entries while a second thread reads,
 * to check that a reader gets one whole view at a time.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fs/listing.h"

namespace fs {
namespace {

// mtime is in seconds since the clock's epoch; small numbers are enough, as just their order
// matters.
Entry file(std::string name, int64_t size = 0, int64_t mtime = 0) {
  Entry e;
  e.name = std::move(name);
  e.size = size;
  e.mode = 0644;
  e.modTime = base::SystemTime(std::chrono::seconds(mtime));
  return e;
}

// Starts from file() and then overrides the mode, so the folder flag and the mode bits agree.
Entry dir(std::string name, int64_t size = 4096, int64_t mtime = 0) {
  Entry e = file(std::move(name), size, mtime);
  e.isDir = true;
  e.mode = mode::kDir | 0755;
  return e;
}

std::vector<std::string> names(const std::vector<Entry>& rows) {
  std::vector<std::string> out;
  for (const auto& e : rows) out.push_back(e.name);
  return out;
}

// Len and Rows take the lock separately, so this gives the whole view only while no other thread
// changes the listing.
std::vector<std::string> view(const Listing& l) { return names(l.Rows(0, l.Len())); }

// Two folders (one a resolved link), case twins, a hidden file and a name
// with a dot only at its end.
std::vector<Entry> fixture() {
  // isDir stays true beside isLink, so the link is expected among the folders.
  Entry linkDir = dir("zlink", 10, 9);
  linkDir.isLink = true;
  linkDir.mode = mode::kSymlink | 0777;
  return {file("b.txt", 10, 2), dir("Docs", 8192, 1), file("a.txt", 30, 3),
          file("B.txt", 10, 1), file(".profile", 5, 4), file("end.", 20, 5), linkDir};
}

TEST(ListingView, SortFilterAndHiddenRules) {
  struct Case {
    const char* what;
    ViewOptions opts;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"by name: folders first, case tie broken by bytes", {"name", false, false, ""},
       {"Docs", "zlink", "a.txt", "B.txt", "b.txt", "end."}},
      {"by name descending: folders still first, each group reversed", {"name", true, false, ""},
       {"zlink", "Docs", "end.", "b.txt", "B.txt", "a.txt"}},
      {"unknown sort key sorts by name", {"colour", false, false, ""},
       {"Docs", "zlink", "a.txt", "B.txt", "b.txt", "end."}},
      {"by size: folders by their size, equal sizes by name", {"size", false, false, ""},
       {"zlink", "Docs", "B.txt", "b.txt", "end.", "a.txt"}},
      {"by size descending", {"size", true, false, ""},
       {"Docs", "zlink", "a.txt", "end.", "b.txt", "B.txt"}},
      {"by modification time", {"modified", false, false, ""},
       {"Docs", "zlink", "B.txt", "b.txt", "a.txt", "end."}},
      {"hidden shown", {"name", false, true, ""},
       {"Docs", "zlink", ".profile", "a.txt", "B.txt", "b.txt", "end."}},
      {"upper-case filter matches anywhere, folders too", {"name", false, false, "TXT"},
       {"a.txt", "B.txt", "b.txt"}},
      {"filter applies to folders", {"name", false, false, "oc"}, {"Docs"}},
      {"filter and hidden together", {"name", false, true, "PRO"}, {".profile"}},
      {"filter that matches nothing", {"name", false, true, "xyz"}, {}},
  };
  // One listing serves all the cases, so a filter or order left over from the case before would
  // show up as a wrong view.
  Listing l("/data", fixture());
  for (const auto& c : cases) {
    EXPECT_EQ(l.SetView(c.opts), static_cast<int64_t>(c.want.size())) << c.what;
    EXPECT_EQ(view(l), c.want) << c.what;
  }
}

// The expected values rely on the C library having the C.UTF-8 locale; without it letters outside
// ASCII would not fold.
TEST(ListingView, UnicodeCaseFolding) {
  EXPECT_EQ(CompareFolded("Äpfel", "äpfel"), 0);
  // The first five letters fold alike, and the name that ends first is the smaller.
  EXPECT_LT(CompareFolded("ÉCOLE", "école2"), 0);
  EXPECT_GT(CompareFolded("Ωmega", "alpha"), 0);
  EXPECT_TRUE(ContainsFolded("Große Ärger.TXT", "ärger"));
  // Capitals fold one at a time without regard to their place in the word, so the capital sigma
  // becomes σ.
  EXPECT_TRUE(ContainsFolded("ΣΟΦΙΑ", "σοφ"));
  EXPECT_FALSE(ContainsFolded("abc", "abcd"));
  EXPECT_TRUE(HasPrefixFolded("Über", "üB"));
  // The name runs out before the prefix does, which is no match.
  EXPECT_FALSE(HasPrefixFolded("Üb", "über"));
  // Bytes that are not UTF-8 neither crash nor match real letters.
  const std::string bad = "a\xff\xc3(b";
  // 0xFF and the 0xC3 without a continuation byte each decode to one U+FFFD. The "(" after 0xC3
  // survives as a character, which is why "(B" is found.
  EXPECT_TRUE(ContainsFolded(bad, "A"));
  EXPECT_TRUE(ContainsFolded(bad, "(B"));
  // ÿ is code point U+00FF, but the lone byte 0xFF is not its UTF-8 form.
  EXPECT_FALSE(ContainsFolded(bad, "ÿ"));

  Listing l("/", {file("Zebra"), file("äpfel"), file("Apfel"), file("Éclair"), file("eclair")});
  // The order is by code point, not by a language's alphabet: a (61), e (65) and z (7A) come
  // before ä (E4) and é (E9), in hex.
  EXPECT_EQ(view(l), (std::vector<std::string>{"Apfel", "eclair", "Zebra", "äpfel", "Éclair"}));
  l.SetView({"name", false, false, "ÄPF"});
  EXPECT_EQ(view(l), (std::vector<std::string>{"äpfel"}));
}

// The ten names sort in the order of their numbers, so a row's position equals the digit in its
// name.
TEST(ListingView, RowsWindow) {
  std::vector<Entry> es;
  for (int i = 0; i < 10; ++i) es.push_back(file("f" + std::to_string(i)));
  Listing l("/", es);
  struct Case {
    int64_t start, count;
    std::vector<std::string> want;
  };
  // For {8, 5} two rows are left after the start and 5 > 2, so the end is 10. The INT64_MAX cases
  // would overflow if start and count were added before that comparison.
  const std::vector<Case> cases = {
      {-5, 10, {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9"}},
      {0, 5000, {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9"}},
      {8, 5, {"f8", "f9"}},
      {3, 2, {"f3", "f4"}},
      {0, -1, {}},
      {10, 1, {}},
      {50, 5, {}},
      {2, INT64_MAX, {"f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9"}},
      {INT64_MAX, INT64_MAX, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names(l.Rows(c.start, c.count)), c.want) << c.start << "," << c.count;
}

// Each name has its own first letter, so a one-letter prefix has at most one possible answer.
TEST(ListingView, FindWrapsAndStartsAtFrom) {
  // Ten rows: a0 b1 c2 … j9; "c" only at 2.
  std::vector<Entry> es;
  for (int i = 0; i < 10; ++i) es.push_back(file(std::string(1, static_cast<char>('a' + i)) + std::to_string(i)));
  Listing l("/", es);
  struct Case {
    std::string prefix;
    int64_t from, want;
  };
  // {"A", 1, 0} goes nearly all the way round: row 0 is the last one tried. The empty prefix
  // matches at once and gives from itself, and "a0x" fails because it is longer than the name.
  const std::vector<Case> cases = {
      {"", 3, 3},    {"C", 9, 2},  {"c2", 50, 2}, {"d", -1, 3},
      {"j", 0, 9},   {"x", 4, -1}, {"a0x", 0, -1}, {"A", 1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(l.Find(c.prefix, c.from), c.want) << c.prefix << "@" << c.from;
  Listing empty("/", {});
  EXPECT_EQ(empty.Find("", 0), -1);
}

// A listing is a snapshot: whatever happens to the folder, the rows the
// page fetches while scrolling match the count it was given, until the
// listing's entries are replaced, which reapplies the pane's options.
TEST(ListingView, ReplaceKeepsOptionsAndStaysConsistentUnderConcurrentReaders) {
  Listing l("/data", fixture(), {"size", true, false, ""});
  ASSERT_EQ(l.Len(), 6);
  std::atomic<bool> stop{false};
  // The reader thread just counts bad snapshots; the check comes after join, when the count is
  // final.
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto rows = l.Rows(0, 1000);
      // Each snapshot is one whole view: either the 6 rows or the 3.
      if (rows.size() != 6 && rows.size() != 3) ++torn;
    }
  });
  // Odd rounds install the fixture and the last round is 199, so the listing ends with the six-row
  // view expected below.
  for (int i = 0; i < 200; ++i) {
    l.Replace(i % 2 ? fixture() : std::vector<Entry>{file("x", 1), file("y", 2), dir("z")});
  }
  stop = true;
  // The thread uses l, stop and torn by reference, so it has to finish before they go out of
  // scope.
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // Still by size, descending, though SetView was never called: Replace kept the options given to
  // the constructor. The tie at 10 is reversed too, so b.txt precedes B.txt.
  EXPECT_EQ(view(l), (std::vector<std::string>{"Docs", "zlink", "a.txt", "end.", "b.txt", "B.txt"}));
  EXPECT_EQ(l.Replace({file("x", 1), file("y", 2), dir("z")}), 3);
  EXPECT_EQ(view(l), (std::vector<std::string>{"z", "y", "x"}));
}

// The third to fifth records differ from the Replace call in one field each, so each shows that
// its field alone is enough to be passed over.
TEST(ListingsTable, ReplaceReachesOnlyTheSameSessionKeyAndGeneration) {
  Listings t;
  // Makes a new listing per record; a shared one would change the counts of records that must stay
  // untouched.
  auto mk = [] { return std::make_shared<Listing>("/srv", std::vector<Entry>{file("a")}); };
  const std::string a = t.Add({"s1", "/srv", 4, mk(), true});
  const std::string b = t.Add({"s1", "/srv", 4, mk(), true});
  const std::string oldGen = t.Add({"s1", "/srv", 3, mk(), true});
  const std::string otherSession = t.Add({"s2", "/srv", 4, mk(), true});
  const std::string otherKey = t.Add({"s1", "/srv/x", 4, mk(), true});
  const std::string local = t.Add({"", "/srv", 0, mk(), false});
  EXPECT_EQ(a.size(), 24u);
  EXPECT_NE(a, b);

  // Three entries go in but the count is 2, because the default options hide ".c".
  auto updated = t.Replace("s1", "/srv", 4, {file("a"), file("b"), file(".c")});
  ASSERT_EQ(updated.size(), 2u);
  for (const auto& u : updated) {
    EXPECT_TRUE(u.id == a || u.id == b);
    EXPECT_EQ(u.count, 2);
    EXPECT_EQ(t.Get(u.id)->Len(), 2);
  }
  for (const auto& id : {oldGen, otherSession, otherKey, local}) EXPECT_EQ(t.Get(id)->Len(), 1);
  // Keys come out in the order they were set, id before count, not sorted by name.
  EXPECT_EQ(base::Dump(base::Json(updated[0])), R"({"id":")" + updated[0].id + R"(","count":2})");

  auto released = t.ReleaseSession("s1");
  // Key and generation play no part here, so oldGen and otherKey go along with a and b.
  EXPECT_EQ(released.size(), 4u);
  EXPECT_EQ(t.Get(a), nullptr);
  EXPECT_NE(t.Get(otherSession), nullptr);
  auto r = t.Release(local);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->remote);
  EXPECT_FALSE(t.Release(local).has_value());
  // Of six records four left with s1 and one with Release, so the s2 record remains.
  EXPECT_EQ(t.Size(), 1u);
}

TEST(ListingRecords, JsonForms) {
  auto opts = base::Json::parse(R"({"sort":"size","desc":true,"hidden":true,"filter":"x"})").get<ViewOptions>();
  EXPECT_EQ(opts.sort, "size");
  EXPECT_TRUE(opts.desc && opts.hidden);
  EXPECT_EQ(opts.filter, "x");
  auto pane = base::Json::parse(R"({"kind":"remote","sessionId":"abc"})").get<Pane>();
  EXPECT_EQ(pane.kind, "remote");
  EXPECT_EQ(pane.sessionId, "abc");
  // An empty session id is left out of the JSON instead of being written as an empty string.
  EXPECT_EQ(base::Dump(base::Json(Pane{"local", ""})), R"({"kind":"local"})");
  // A value of the wrong type is an error, not a reason to use the default.
  EXPECT_THROW(base::Json::parse(R"({"sort":1})").get<ViewOptions>(), std::exception);
  // The trailing slash in path must come through unchanged.
  ListingInfo info{"id1", "/a/b/", "/a", "/home/u", "/", 3};
  EXPECT_EQ(base::Dump(base::Json(info)),
            R"({"id":"id1","path":"/a/b/","parent":"/a","home":"/home/u","sep":"/","count":3})");
}

}  // namespace
}  // namespace fs
