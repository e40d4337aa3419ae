// Known hosts: key parsing, the line format and matching (checked against
// OpenSSH's own ssh-keygen), the verifier's file handling, its service and
// its wiring into the application.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/ids.h"
#include "hostkey/known_hosts.h"
#include "hostkey/verifier.h"
#include "sshkey/base64.h"
#include "sshkey/public_key.h"

namespace hostkey {
namespace {

namespace fs = std::filesystem;
using sshkey::Base64Encode;
using sshkey::PublicKey;

// Quotes one argument for the shell that popen starts. A quote inside closes the string, adds an
// escaped quote and opens it again, so it's becomes 'it'\''s'. An empty argument becomes '' and is
// still passed on.
std::string Quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a program and returns its standard output; stderr is discarded.
std::string RunProgram(const std::vector<std::string>& argv, int* status = nullptr) {
  std::string cmd;
  for (const auto& a : argv) cmd += Quote(a) + " ";
  cmd += "2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  // When popen fails, status is left as it was, which is why callers start it at -1 and compare
  // with 0.
  if (!p) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // This is the wait status from pclose, not the bare exit code, so the tests compare it only with
  // 0.
  int st = pclose(p);
  if (status) *status = st;
  return out;
}

// A file that can't be opened reads as "", so a missing file and an empty one look the same here.
// Tests that care ask fs::exists as well.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole file. The parent directory must exist already, and a failed write is not
// reported.
void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A directory for one test or one set of keys, made on construction and removed with its contents
// on destruction.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("sw-hostkey-" + base::NewID())) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    // With an error code remove_all reports failure instead of throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Keys made by ssh-keygen once per run, with the .pub files kept for
// comparing fingerprints.
struct TestKey {
  // A default-made key when ssh-keygen or parsing failed; the failure has then been recorded by
  // Make.
  PublicKey key;
  fs::path pub;
};

// Holds the five keys that the tests share. They are made on the first call of Get, and the
// directory with the key files lives until the program ends.
class Keys {
 public:
  static const Keys& Get() {
    // A function's static is built once even when several threads arrive together, so ssh-keygen
    // runs once for each key.
    static Keys keys;
    return keys;
  }
  TestKey ed1, ed2, ed3, rsa, ecdsa;

 private:
  // The keys are assigned in the body because dir_ is declared after them. Calling Make from
  // member initialisers would use the directory before it is built.
  Keys() {
    ed1 = Make("ed25519", "ed1");
    ed2 = Make("ed25519", "ed2");
    ed3 = Make("ed25519", "ed3");
    rsa = Make("rsa", "rsa");
    ecdsa = Make("ecdsa", "ecdsa");
  }
  TestKey Make(const std::string& type, const std::string& name) {
    fs::path file = dir_.path() / name;
    int status = -1;
    // The empty -N means no passphrase, so ssh-keygen doesn't stop to ask for one. The name serves
    // as both file name and comment, and the public half lands beside the private key with ".pub"
    // added.
    RunProgram({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "test@" + name, "-f", file.string()},
        &status);
    // The ASSERT macros can't be used in a function that returns a value, so a failure is recorded
    // here and the function goes on to return a default key.
    EXPECT_EQ(status, 0) << "ssh-keygen -t " << type;
    auto key = PublicKey::Parse(ReadFile(file.string() + ".pub"));
    EXPECT_TRUE(key.ok()) << (key.ok() ? "" : key.error().Text());
    return {key.ok() ? *key : PublicKey(), file.string() + ".pub"};
  }
  TempDir dir_;
};

// ---------------------------------------------------------------------------
// Lines, host forms and matching

TEST(KnownHostsLineTest, ParsesEntriesAndRejectsJunk) {
  // Text gives the key as it stands in a file, type and data, so a case only puts the host field
  // in front and perhaps a comment behind.
  std::string key = Keys::Get().ed1.key.Text();
  // Twenty bytes is the length of a SHA-1 hash, so this one text can stand in the salt and in the
  // hash position of the malformed cases.
  std::string salt = Base64Encode(std::string(20, 's'));
  struct Case {
    std::string line;
    bool ok;
    Marker marker;
    std::vector<std::string> hosts;
    std::string comment;
  } cases[] = {
      {"example.org " + key, true, Marker::None, {"example.org"}, ""},
      {"  a,b,[c]:2222\t" + key + "  my comment here \r", true, Marker::None,
       {"a", "b", "[c]:2222"}, "my comment here"},
      {"@revoked * " + key, true, Marker::Revoked, {"*"}, ""},
      {"@cert-authority *.example.org " + key + " ca", true, Marker::CertAuthority,
       {"*.example.org"}, "ca"},
      {HashHostName("h", "saltsaltsaltsaltsalt") + " " + key, true, Marker::None,
       {HashHostName("h", "saltsaltsaltsaltsalt")}, ""},
      {"", false, {}, {}, ""},
      {"# example.org " + key, false, {}, {}, ""},
      {"@bogus example.org " + key, false, {}, {}, ""},
      {"@revoked", false, {}, {}, ""},
      {"example.org", false, {}, {}, ""},
      {"example.org ssh-ed25519", false, {}, {}, ""},
      {"example.org ssh-ed25519 AAAA", false, {}, {}, ""},
      {"|1|" + salt + " " + key, false, {}, {}, ""},                  // three parts
      {"|2|" + salt + "|" + salt + " " + key, false, {}, {}, ""},     // unknown hash kind
      {"|1|" + salt + "|not*base64 " + key, false, {}, {}, ""},
      {"|1|" + salt + "|" + salt + ",other " + key, false, {}, {}, ""},
      {std::string(kMaxLineBytes, 'a') + " " + key, false, {}, {}, ""},
  };
  for (const auto& c : cases) {
    // The trace is cut to 80 characters because one case is longer than kMaxLineBytes.
    SCOPED_TRACE(c.line.substr(0, 80));
    auto parsed = ParseLine(c.line);
    // ASSERT stops the test here, so the lines below never read a value out of a failed result.
    ASSERT_EQ(parsed.ok(), c.ok) << (parsed.ok() ? "" : parsed.error().Text());
    if (!c.ok) continue;
    EXPECT_EQ(parsed->marker, c.marker);
    EXPECT_EQ(parsed->hosts, c.hosts);
    EXPECT_EQ(parsed->comment, c.comment);
    // Each accepted case carries ed1, whatever its marker, host list or comment, so one comparison
    // covers them all.
    EXPECT_TRUE(parsed->key == Keys::Get().ed1.key);
  }
}

// One host must end up with one spelling however it was dialled: lower case, no port when it is
// 22, and brackets around an IPv6 address or in front of another port.
TEST(KnownHostsLineTest, NormalizesDialledAddresses) {
  struct Case {
    const char* address;
    const char* normalized;
  } cases[] = {
      {"example.org:22", "example.org"},
      {"Example.ORG:22", "example.org"},
      {"example.org:2222", "[example.org]:2222"},
      {"example.org", "example.org"},
      {"10.0.0.1:22", "10.0.0.1"},
      {"10.0.0.1:2200", "[10.0.0.1]:2200"},
      {"[::1]:22", "[::1]"},
      {"[::1]:2222", "[::1]:2222"},
      {"[FE80::1]:22", "[fe80::1]"},
      {"::1", "[::1]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeHost(c.address), c.normalized) << c.address;
    // What the program writes must count as one concrete host, or the next
    // clean-up of the file would throw it away.
    EXPECT_TRUE(IsConcreteHost(c.normalized)) << c.normalized;
    // Normalising a second time changes nothing: "[example.org]:2222" is split and rebuilt the
    // same, and "[::1]" has no port to split off and keeps its brackets.
    EXPECT_EQ(NormalizeHost(c.normalized), c.normalized);
  }
}

// A concrete line names exactly one host and is no certificate authority. Lists, wildcards,
// negations, ports outside 1 to 65535 and lines that don't parse all fail, while a revoked or
// hashed line passes.
TEST(KnownHostsLineTest, ConcreteLines) {
  std::string key = Keys::Get().ed1.key.Text();
  struct Case {
    std::string line;
    bool concrete;
  } cases[] = {
      {"example.org " + key, true},
      {"  [example.org]:2222 " + key + " comment  ", true},
      {"@revoked example.org " + key, true},
      {HashHostName("example.org", "0123456789abcdefghij") + " " + key, true},
      {"10.1.2.3 " + key, true},
      {"fe80::1 " + key, true},
      {"[fe80::1] " + key, true},
      {"", false},
      {"# example.org " + key, false},
      {"@cert-authority example.org " + key, false},
      {"a,b " + key, false},
      {"*.example.org " + key, false},
      {"ex?mple.org " + key, false},
      {"!example.org " + key, false},
      {"host:22 " + key, false},
      {"[example.org]:0 " + key, false},
      {"[example.org]:65536 " + key, false},
      {"[example.org]:22a " + key, false},
      {"[]:22 " + key, false},
      {"[ex*]:22 " + key, false},
      {"[example.org] " + key, false},
      {"example.org ssh-ed25519 AAAA", false},
  };
  // The cases go on after a failure, and the printed line tells which one it was.
  for (const auto& c : cases) EXPECT_EQ(IsConcreteLine(c.line), c.concrete) << c.line;
}

// Our matcher against ssh-keygen -F, on the same file plain and hashed by
// ssh-keygen -H: the same lines must match the same hosts.
TEST(KnownHostsMatchTest, AgreesWithOpenSSH) {
  TempDir dir;
  std::string key = Keys::Get().ed1.key.Text();
  // One field for each rule of matching: plain name, other port, mixed case, negation beside a
  // wildcard, "?", IPv6, IPv4, a list, and a wildcard port.
  const char* hostFields[] = {
      "example.org",
      "[example.org]:2222",
      "Mixed.Example.COM",
      "*.wild.test,!deny.wild.test",
      "h?.q.test",
      "[::1]:2200",
      "10.0.0.1",
      "alpha,beta.example",
      "[10.0.0.2]:*",
  };
  std::string content;
  // Each field gets a line of its own, so in the plain file the line number is the index in
  // hostFields plus one.
  for (const char* h : hostFields) content += std::string(h) + " " + key + "\n";
  fs::path plain = dir.path() / "plain", hashed = dir.path() / "hashed";
  WriteFile(plain, content);
  WriteFile(hashed, content);
  int status = -1;
  // The -H option rewrites the file in place, so its text has to be read again afterwards.
  RunProgram({"ssh-keygen", "-H", "-f", hashed.string()}, &status);
  ASSERT_EQ(status, 0);
  std::string hashedContent = ReadFile(hashed);
  // Without a hashed name in the file, the second round would only repeat the plain comparison.
  ASSERT_NE(hashedContent.find("|1|"), std::string::npos);

  // Near misses stand beside the hits: the wrong port, "h12" against "h?", and "wild.test" against
  // "*.wild.test".
  const char* addresses[] = {
      "example.org:22",   "EXAMPLE.org:22",   "example.org:2222", "example.org:2200",
      "mixed.example.com:22", "a.wild.test:22", "deny.wild.test:22", "wild.test:22",
      "h1.q.test:22",     "h12.q.test:22",    "[::1]:2200",       "[::1]:22",
      "10.0.0.1:22",      "10.0.0.1:2222",    "beta.example:22",  "gamma.example:22",
      "10.0.0.2:2022",
  };
  for (const auto& [file, text] : {std::pair{plain, content}, std::pair{hashed, hashedContent}}) {
    auto parsed = KnownHostsFile::Parse(text, file.string());
    ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
    for (const char* address : addresses) {
      // The -F option looks for a name as it is written in the file, so both sides get the
      // normalised form and not the dialled address.
      std::string host = NormalizeHost(address);
      SCOPED_TRACE(file.filename().string() + " " + host);
      // Sets of line numbers are compared, because one host may match several lines and the order
      // of the answers doesn't matter.
      std::set<int> want;
      // The exit status is not looked at: a host that isn't found prints no "found" line and
      // leaves the set empty, which is a valid answer to compare.
      std::istringstream found(RunProgram({"ssh-keygen", "-F", host, "-f", file.string()}));
      for (std::string line; std::getline(found, line);) {
        auto at = line.find("found: line ");
        // 12 is the length of "found: line ", so stoi starts at the number and stops at the first
        // character that is no digit.
        if (at != std::string::npos) want.insert(std::stoi(line.substr(at + 12)));
      }
      std::set<int> got;
      for (const auto& r : parsed->Recorded(host)) got.insert(r.line);
      EXPECT_EQ(got, want);
    }
  }
}

TEST(KnownHostsMatchTest, Patterns) {
  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  } cases[] = {
      {"abc", "abc", true},   {"ABC", "abc", true},       {"abc", "a*", true},
      {"abc", "*c", true},    {"abc", "a?c", true},       {"abc", "a?", false},
      {"", "*", true},        {"", "", true},             {"a", "", false},
      {"abc", "*b*c*", true}, {"abcbd", "a*b?", true},    {"ab", "a*b*c", false},
      {std::string(5000, 'a').c_str(), "*a*a*a*a*a*a*a*a*a*a*b", false},
  };
  // Letter case is ignored, "*" may stand for nothing, and "?" needs exactly one character, so
  // "a?" doesn't match "abc".
  for (const auto& c : cases) EXPECT_EQ(MatchPattern(c.text, c.pattern), c.match) << c.pattern;
  // "secret.example.org" matches the wildcard first and the negated entry after it. The negated
  // one decides, so the answer is -1 and not 1.
  std::vector<std::string> list{"*.example.org", "!secret.example.org", "other"};
  EXPECT_EQ(MatchPatternList("a.example.org", list), 1);
  EXPECT_EQ(MatchPatternList("secret.example.org", list), -1);
  EXPECT_EQ(MatchPatternList("nothing", list), 0);
}

// ---------------------------------------------------------------------------
// The verifier

class VerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "data" directory isn't there yet, so the first save has to create it as well as the
    // file.
    file_ = dir_.path() / "data" / "known_hosts";
    Make(file_.string());
  }
  void Make(const std::string& file) {
    // The callback reaches the verifier through the fixture, so it reads back from whichever one
    // Make installed last.
    verifier_ = std::make_unique<Verifier>(Verifier::Options{file, [this] {
      ++changed_;
      // Runs with no lock held: a callback that reads the list back must
      // not deadlock.
      auto listed = verifier_->List();
      EXPECT_TRUE(listed.ok());
    }});
  }
  Verifier& v() { return *verifier_; }
  // Also "" when the file is missing.
  std::string Content() const { return ReadFile(file_); }
  // Changes the file behind the verifier's back. Tests do this between calls, so they also show
  // that the verifier sees the new text and doesn't answer from an older reading.
  void SetContent(const std::string& text) {
    fs::create_directories(file_.parent_path());
    WriteFile(file_, text);
  }
  // Check for tests that expect an answer. On an error the test is marked as failed and goes on
  // with an empty Result.
  Result MustCheck(const std::string& host, const PublicKey& key) {
    auto r = v().Check(host, "", key);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : Result{};
  }
  // The line numbers in the order the result reports them, so a comparison checks the order as
  // well.
  static std::vector<int> LinesOf(const Result& r) {
    std::vector<int> out;
    for (const auto& k : r.Known) out.push_back(k.Line);
    return out;
  }
  // Files the rewrite left behind besides known_hosts itself.
  std::vector<std::string> Strays() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(file_.parent_path()))
      if (e.path().filename() != "known_hosts") out.push_back(e.path().filename());
    return out;
  }

  // Declared ahead of verifier_, so the verifier is destroyed first and the directory removed
  // after it.
  TempDir dir_;
  fs::path file_;
  std::unique_ptr<Verifier> verifier_;
  // Atomic because the concurrent test saves from several threads, and each save runs the
  // callback.
  std::atomic<int> changed_{0};
  const Keys& keys_ = Keys::Get();
};

TEST_F(VerifierTest, UnknownHostThenSavedInKnownHostsForm) {
  // No file exists at this point, and that counts as an unknown host, not as an error.
  auto r = MustCheck("example.org:22", keys_.ed1.key);
  EXPECT_EQ(r.Verdict, Verdict::Unknown);
  EXPECT_EQ(r.Host, "example.org");
  EXPECT_EQ(r.KeyType, "ssh-ed25519");
  EXPECT_EQ(r.Fingerprint, keys_.ed1.key.Fingerprint());
  EXPECT_TRUE(r.Known.empty());
  auto algs = v().HostKeyAlgorithms("example.org:22");
  ASSERT_TRUE(algs.ok());
  EXPECT_TRUE(algs->empty());
  // Asking questions is not a change, so nothing has been announced.
  EXPECT_EQ(changed_, 0);

  ASSERT_TRUE(v().Save("example.org:22", keys_.ed1.key).ok());
  ASSERT_TRUE(v().Save("Example.org:2222", keys_.rsa.key).ok());
  // Port 22 is left out and the other port is written in brackets. "Example.org" is saved in lower
  // case, and the second save adds to the file without touching the first line.
  EXPECT_EQ(Content(), "example.org " + keys_.ed1.key.Text() + "\n[example.org]:2222 " +
                           keys_.rsa.key.Text() + "\n");
  EXPECT_EQ(changed_, 2);
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  // Only the owner may read or write the file, and only the owner may enter the directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(file_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(MustCheck("example.org:22", keys_.ed1.key).Verdict, Verdict::Known);
  EXPECT_EQ(MustCheck("example.org:2222", keys_.rsa.key).Verdict, Verdict::Known);
  // OpenSSH reads what we wrote the same way.
  std::string found = RunProgram({"ssh-keygen", "-F", "[example.org]:2222", "-f", file_.string()});
  EXPECT_NE(found.find("found: line 2"), std::string::npos) << found;
}

TEST_F(VerifierTest, KnownChangedAndAlgorithmsForHostWithTwoKeys) {
  ASSERT_TRUE(v().Save("other.example:22", keys_.ed3.key).ok());
  ASSERT_TRUE(v().Save("example.org:22", keys_.ed1.key).ok());
  ASSERT_TRUE(v().Save("example.org:22", keys_.rsa.key).ok());

  EXPECT_EQ(MustCheck("example.org:22", keys_.rsa.key).Verdict, Verdict::Known);
  // ed2 has the same type as the recorded ed1 but is another key. The verdict is Changed, and
  // every key recorded for the host is listed, the RSA one too.
  auto changed = MustCheck("example.org:22", keys_.ed2.key);
  EXPECT_EQ(changed.Verdict, Verdict::Changed);
  EXPECT_EQ(LinesOf(changed), (std::vector<int>{2, 3}));
  ASSERT_EQ(changed.Known.size(), 2u);
  EXPECT_EQ(changed.Known[0].Type, "ssh-ed25519");
  EXPECT_EQ(changed.Known[0].Fingerprint, keys_.ed1.key.Fingerprint());
  EXPECT_EQ(changed.Known[1].Type, "ssh-rsa");
  // A key known for one host means nothing for another.
  auto elsewhere = MustCheck("third.example:22", keys_.ed1.key);
  EXPECT_EQ(elsewhere.Verdict, Verdict::Unknown);

  auto algs = v().HostKeyAlgorithms("example.org:22");
  ASSERT_TRUE(algs.ok());
  // The order follows the lines of the file. One ssh-rsa key gives three names, since the same RSA
  // key can sign with SHA-512, SHA-256 or SHA-1.
  EXPECT_EQ(*algs,
            (std::vector<std::string>{"ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}));
  // Keys accepted for this run follow, without repeating a name.
  v().AcceptOnce("example.org:22", keys_.ecdsa.key);
  // ed2 would add "ssh-ed25519", which ed1 has put in the list already, so only the ECDSA name is
  // new below.
  v().AcceptOnce("example.org:22", keys_.ed2.key);
  algs = v().HostKeyAlgorithms("example.org:22");
  ASSERT_TRUE(algs.ok());
  EXPECT_EQ(*algs, (std::vector<std::string>{"ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256",
                                             "ssh-rsa", "ecdsa-sha2-nistp256"}));
}

TEST_F(VerifierTest, RevokedKeyIsRevokedForEveryHost) {
  SetContent("example.org " + keys_.ed1.key.Text() + "\n@revoked elsewhere.example " +
             keys_.ed1.key.Text() + "\n");
  for (const char* host : {"example.org:22", "unrelated.example:2222"}) {
    auto r = MustCheck(host, keys_.ed1.key);
    EXPECT_EQ(r.Verdict, Verdict::Revoked) << host;
    EXPECT_EQ(LinesOf(r), std::vector<int>{2});
  }
  // Accepting a revoked key once does not make it trusted.
  v().AcceptOnce("example.org:22", keys_.ed1.key);
  EXPECT_EQ(MustCheck("example.org:22", keys_.ed1.key).Verdict, Verdict::Revoked);
}

TEST_F(VerifierTest, AcceptOnceLastsUntilClear) {
  ASSERT_TRUE(v().Save("example.org:22", keys_.ed1.key).ok());
  // Accepted under a name in capitals and checked in lower case, so AcceptOnce must normalise the
  // address as Check does.
  v().AcceptOnce("EXAMPLE.org:22", keys_.ed2.key);
  auto r = MustCheck("example.org:22", keys_.ed2.key);
  EXPECT_EQ(r.Verdict, Verdict::Known);
  EXPECT_EQ(LinesOf(r), std::vector<int>{1}) << "the recorded key is still reported";
  EXPECT_EQ(MustCheck("example.org:2222", keys_.ed2.key).Verdict, Verdict::Unknown)
      << "accepted for one port only";
  EXPECT_EQ(Content(), "example.org " + keys_.ed1.key.Text() + "\n") << "never written";

  int before = changed_;
  ASSERT_TRUE(v().Clear().ok());
  EXPECT_EQ(changed_, before + 1);
  EXPECT_FALSE(fs::exists(file_));
  // Unknown, not Known or Changed: both the key accepted for this run and the line in the file are
  // gone.
  EXPECT_EQ(MustCheck("example.org:22", keys_.ed2.key).Verdict, Verdict::Unknown);
  ASSERT_TRUE(v().Clear().ok()) << "a missing file is fine";
}

TEST_F(VerifierTest, ReplaceLeavesOneLineForTheHostAtTheEnd) {
  // The new key is ECDSA while the old lines hold other types, so Replace must drop the lines of
  // the host by name and not by key type.
  std::string ed1 = keys_.ed1.key.Text(), ed2 = keys_.ed2.key.Text(), rsa = keys_.rsa.key.Text();
  std::string others = "# kept\nother.example " + ed1 + "\n";
  struct Case {
    const char* name;
    std::string before;
    // What must be left in front of the new line. In the first case three lines go, and the blank
    // line at the end stays as a second line feed.
    std::string after;
  } cases[] = {
      {"three lines, two of one type",
       "example.org " + ed1 + "\n# kept\nexample.org " + rsa + "\nother.example " + ed1 +
           "\nexample.org " + ed2 + "\n\n",
       "# kept\nother.example " + ed1 + "\n\n"},
      {"hashed line for the host", HashHostName("example.org", "01234567890123456789") + " " +
                                       ed1 + "\n" + others,
       others},
      {"other port untouched", "[example.org]:2222 " + ed1 + "\n" + others,
       "[example.org]:2222 " + ed1 + "\n" + others},
      {"last line without line feed", others + "last.example " + rsa,
       others + "last.example " + rsa + "\n"},
      {"no file", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty text stands for no file at all, so the one left by the case before is removed.
    if (c.before.empty())
      fs::remove(file_);
    else
      SetContent(c.before);
    // The counter runs on through all cases, so each one compares with its own start: one
    // announcement for each Replace, however many lines went.
    int before = changed_;
    ASSERT_TRUE(v().Replace("example.org:22", keys_.ecdsa.key).ok());
    EXPECT_EQ(Content(), c.after + "example.org " + keys_.ecdsa.key.Text() + "\n");
    EXPECT_EQ(changed_, before + 1);
    EXPECT_EQ(MustCheck("example.org:22", keys_.ecdsa.key).Verdict, Verdict::Known);
    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A temporary file used for the rewrite must not be left beside the real one.
    EXPECT_TRUE(Strays().empty());
  }
}

TEST_F(VerifierTest, AppendingNeverGluesOntoALastLineWithoutLineFeed) {
  std::string ed1 = keys_.ed1.key.Text();
  struct Case {
    std::string before;
    // The old text as it must stand in front of the saved line, with the missing line feed
    // supplied and no second one added.
    std::string after;
  } cases[] = {
      {"a.example " + ed1, "a.example " + ed1 + "\n"},
      {"a.example " + ed1 + "\n", "a.example " + ed1 + "\n"},
      {"# just a comment", "# just a comment\n"},
      {"\n", "\n"},
  };
  // Joined to an unfinished last line, the new entry would be read as part of that line's comment
  // and both the new host and the comment would be wrong.
  for (const auto& c : cases) {
    SetContent(c.before);
    ASSERT_TRUE(v().Save("example.org:22", keys_.ed2.key).ok());
    EXPECT_EQ(Content(), c.after + "example.org " + keys_.ed2.key.Text() + "\n");
    EXPECT_EQ(MustCheck("example.org:22", keys_.ed2.key).Verdict, Verdict::Known);
    // rfind from position 0 tests for a prefix. Only the cases that start with a.example have an
    // older entry to check again.
    if (c.before.rfind("a.example", 0) == 0) {
      EXPECT_EQ(MustCheck("a.example:22", keys_.ed1.key).Verdict, Verdict::Known);
    }
  }
}

TEST_F(VerifierTest, SanitisingDropsLinesTheProgramWouldNeverWrite) {
  std::string ed1 = keys_.ed1.key.Text(), ed2 = keys_.ed2.key.Text();
  // Three lines have to go: the wildcard, the list of two names and the certificate authority.
  // Comments, blank lines and the revoked line stay in place.
  SetContent("# my hosts\n\n*.example.org " + ed1 + "\na.example,b.example " + ed1 +
             "\n@cert-authority ca.example " + ed2 + "\nexample.org " + ed1 +
             "\n@revoked bad.example " + ed2 + "\n  # indented comment\n");
  // x.example.org would match "*.example.org", so Unknown shows that Check drops such lines before
  // it compares and not afterwards.
  auto r = MustCheck("x.example.org:22", keys_.ed1.key);
  EXPECT_EQ(r.Verdict, Verdict::Unknown) << "the wildcard line is gone";
  EXPECT_EQ(Content(), "# my hosts\n\nexample.org " + ed1 + "\n@revoked bad.example " + ed2 +
                           "\n  # indented comment\n");
  // Three dropped lines make one rewrite and one announcement.
  EXPECT_EQ(changed_, 1);
  EXPECT_TRUE(Strays().empty());
  // Nothing left to drop: no further rewrite, no further announcement.
  ASSERT_TRUE(v().Lines().ok());
  ASSERT_TRUE(v().HostKeyAlgorithms("example.org:22").ok());
  EXPECT_EQ(changed_, 1);
}

TEST_F(VerifierTest, UnparsableLineFailsChecksButIsKept) {
  std::string ed1 = keys_.ed1.key.Text();
  std::string content = "example.org " + ed1 + "\nthis is not a key line\n*.wild " + ed1 + "\n";
  SetContent(content);
  auto r = v().Check("example.org:22", "", keys_.ed1.key);
  ASSERT_FALSE(r.ok());
  // The message names the file and the line, so the user can find it. rfind from position 0
  // compares only the start and leaves the rest of the text open.
  EXPECT_EQ(r.error().Text().rfind("reading known_hosts: " + file_.string() + ":2: ", 0), 0u)
      << r.error().Text();
  // A line that can't be read may be something the user wrote by hand, so it is kept even though
  // it blocks the checks.
  EXPECT_EQ(Content(), "example.org " + ed1 + "\nthis is not a key line\n");
  EXPECT_EQ(changed_, 1) << "the wildcard line was still dropped and announced";
  auto algs = v().HostKeyAlgorithms("example.org:22");
  ASSERT_FALSE(algs.ok());
  EXPECT_EQ(algs.error().Text().rfind("reading known_hosts: ", 0), 0u);
  // Replace refuses too: with an unreadable line it can't tell which lines belong to the host.
  EXPECT_FALSE(v().Replace("example.org:22", keys_.ed2.key).ok());
  // The list still shows the good lines, so the user sees what is there.
  auto listed = v().List();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Line, 1);
}

TEST_F(VerifierTest, ListAndRemove) {
  std::string ed1 = keys_.ed1.key.Text(), ed2 = keys_.ed2.key.Text();
  std::string hashed = HashHostName("h.example", "01234567890123456789");
  SetContent("# header\n\nexample.org " + ed1 + " laptop\n" + hashed + " " + ed2 +
             "\n@revoked old.example " + ed2 + "\n");
  auto listed = v().List();
  ASSERT_TRUE(listed.ok());
  base::Json j = *listed;
  // A hashed name is shown as it is written, since the host can't be read back from it, and
  // "marker" appears only on the revoked entry.
  base::Json want = base::Json::parse(
      R"([{"hosts":["example.org"],"hashed":false,"keyType":"ssh-ed25519","fingerprint":")" +
      keys_.ed1.key.Fingerprint() + R"(","line":3},{"hosts":[")" + hashed +
      R"("],"hashed":true,"keyType":"ssh-ed25519","fingerprint":")" + keys_.ed2.key.Fingerprint() +
      R"(","line":4},{"hosts":["old.example"],"hashed":false,"marker":"revoked","keyType":"ssh-ed25519","fingerprint":")" +
      keys_.ed2.key.Fingerprint() + R"(","line":5}])");
  EXPECT_EQ(j, want);

  std::string before = Content();
  struct Stale {
    int line;
    std::string fingerprint;
  } stale[] = {{3, keys_.ed2.key.Fingerprint()},
               {4, keys_.ed1.key.Fingerprint()},
               {1, keys_.ed1.key.Fingerprint()},
               {99, keys_.ed1.key.Fingerprint()},
               {0, keys_.ed1.key.Fingerprint()}};
  for (const auto& s : stale) {
    auto st = v().Remove(s.line, s.fingerprint);
    ASSERT_FALSE(st.ok()) << s.line;
    // Each gives the same kind of error, so a caller can tell a list that is out of date from a
    // failure to read or write.
    EXPECT_TRUE(IsEntryChanged(st.error())) << st.error().Text();
  }
  // A refused removal leaves the file as it was and announces nothing.
  EXPECT_EQ(Content(), before);
  EXPECT_EQ(changed_, 0);

  ASSERT_TRUE(v().Remove(4, keys_.ed2.key.Fingerprint()).ok());
  EXPECT_EQ(Content(), "# header\n\nexample.org " + ed1 + " laptop\n@revoked old.example " + ed2 + "\n");
  EXPECT_EQ(changed_, 1);
  EXPECT_TRUE(Strays().empty());

  fs::remove(file_);
  auto st = v().Remove(3, keys_.ed1.key.Fingerprint());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsEntryChanged(st.error()));
  listed = v().List();
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
  // An empty list must be written as "[]" and not as null.
  EXPECT_EQ(base::Json(*listed).dump(), "[]");
}

TEST_F(VerifierTest, LinesAndMerge) {
  std::string a = "a.example " + keys_.ed1.key.Text();
  std::string b = "[b.example]:2222 " + keys_.ed2.key.Text();
  std::string c = "c.example " + keys_.rsa.key.Text();
  // A wildcard line, which the merge neither adds nor keeps.
  std::string wild = "*.example " + keys_.ed3.key.Text();

  // Into a missing file: each added line ends with a line feed; junk and
  // lines the program would never write are not taken.
  auto merged = v().Merge({"  " + a + "  ", b, wild, "not a line", a}, {});
  ASSERT_TRUE(merged.ok());
  EXPECT_TRUE(*merged);
  // The blanks around the first line are trimmed, and its second copy at the end of the list is
  // not added again.
  EXPECT_EQ(Content(), a + "\n" + b + "\n");
  EXPECT_EQ(changed_, 0) << "merging never announces";

  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> add, remove;
    // What Merge must return: whether the text of the file became different.
    bool changed;
    std::string after;
  } cases[] = {
      {"already present", a + "\n" + b + "\n", {a, " " + b}, {}, false, a + "\n" + b + "\n"},
      {"remove and add", "# note\n" + a + "\n\n" + b + "\n", {c}, {" " + a}, true,
       "# note\n\n" + b + "\n" + c + "\n"},
      {"remove everything", a + "\n" + b + "\n", {}, {a, b}, true, ""},
      {"entries the program never writes go", wild + "\n" + a + "\n", {}, {}, true, a + "\n"},
      {"a comment is not removed", "# " + a + "\n", {}, {"# " + a}, false, "# " + a + "\n"},
      {"duplicates kept", a + "\n" + a + "\n", {}, {}, false, a + "\n" + a + "\n"},
      {"trailing line feeds folded", a + "\n\n\n", {b}, {}, true, a + "\n" + b + "\n"},
  };
  // Lines are compared without their surrounding blanks. Copies already in the file are kept, but
  // a line that is there is not added once more.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SetContent(k.before);
    auto m = v().Merge(k.add, k.remove);
    ASSERT_TRUE(m.ok()) << m.error().Text();
    EXPECT_EQ(*m, k.changed);
    EXPECT_EQ(Content(), k.after);
  }

  // Lines gives only entries, trimmed and in file order. The comment and the wildcard are left
  // out, while the copy and the revoked entry are kept.
  SetContent("# c\n  " + a + "  \n" + wild + "\n" + a + "\n@revoked x.example " +
             keys_.ed3.key.Text() + "\n");
  auto lines = v().Lines();
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(*lines, (std::vector<std::string>{a, a, "@revoked x.example " + keys_.ed3.key.Text()}));
}

TEST_F(VerifierTest, WithoutFileNothingIsKnownOrSaved) {
  // An empty name means that no file is configured: questions are answered as if nothing were
  // recorded, and writes fail with a clear message.
  Make("");
  EXPECT_EQ(MustCheck("example.org:22", keys_.ed1.key).Verdict, Verdict::Unknown);
  // Both calls run while the list is built, before the loop looks at the first status.
  for (const auto& st : {v().Save("example.org:22", keys_.ed1.key),
                         v().Replace("example.org:22", keys_.ed1.key)}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "no known_hosts file configured");
  }
  auto m = v().Merge({"a.example " + keys_.ed1.key.Text()}, {});
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Text(), "no known_hosts file configured");
  auto listed = v().List();
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
}

TEST_F(VerifierTest, ConcurrentSavesAndChecksLoseNothing) {
  // 4 threads with 25 hosts each make 100 hosts, and none is shared between threads.
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string host = "h" + std::to_string(t) + "-" + std::to_string(i) + ".example:22";
        // Failures are only counted inside the threads and compared once after all have been
        // joined.
        if (!v().Save(host, keys_.ed1.key).ok()) ++failures;
        auto r = v().Check(host, "", keys_.ed1.key);
        if (!r.ok() || r->Verdict != Verdict::Known) ++failures;
        // Every fifth host gets its key replaced. That swaps one line for another, so the number
        // of lines stays the same.
        if (i % 5 == 0 && !v().Replace(host, keys_.ed2.key).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto lines = v().Lines();
  ASSERT_TRUE(lines.ok());
  // One line for each host, 100 in all. Two writers working from the same old text would lose a
  // line and leave fewer.
  EXPECT_EQ(lines->size(), size_t{kThreads * kEach});
  EXPECT_TRUE(Strays().empty());
}

TEST(ResultJson, KeysAndOmittedFields) {
  Result r;
  r.Verdict = Verdict::Changed;
  r.Host = "[example.org]:2222";
  r.KeyType = "ssh-ed25519";
  r.Fingerprint = "SHA256:abc";
  r.Known = {{"ssh-rsa", "SHA256:def", 3}};
  // The text is compared and not the parsed value, so the order of the members is checked as well.
  EXPECT_EQ(base::Json(r).dump(),
            R"({"verdict":"changed","host":"[example.org]:2222","keyType":"ssh-ed25519",)"
            R"("fingerprint":"SHA256:abc","known":[{"type":"ssh-rsa","fingerprint":"SHA256:def","line":3}]})");
  r.Verdict = Verdict::Unknown;
  r.Known.clear();
  // An empty Known leaves the "known" member out altogether; it is not written as an empty list.
  EXPECT_EQ(base::Json(r).dump(),
            R"({"verdict":"unknown","host":"[example.org]:2222","keyType":"ssh-ed25519",)"
            R"("fingerprint":"SHA256:abc"})");
}

// ---------------------------------------------------------------------------
// The page's service and the application's wiring

}  // namespace
}  // namespace hostkey
