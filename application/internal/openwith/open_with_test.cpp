// The remembered-application stores, the safety rules (what runs code, how
// names are shown), the choice between saved, default and chosen
// applications with a launcher and shell that record what they were asked,
// and the real GIO launcher on a private MIME database and desktop entry.
#include "openwith/open_with.h"
#include "openwith/open_with_files.h"
#include "openwith/open_with_gio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/json.h"
#include "shell/shell.h"

namespace openwith {
namespace {

namespace stdfs = std::filesystem;

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

std::string tempDir() {
  char tmpl[] = "/tmp/sw-openwith-XXXXXX";
  EXPECT_NE(mkdtemp(tmpl), nullptr);
  return tmpl;
}

TEST(OpenWithRules, KeyOfAName) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.PDF", ".pdf"},          {"archive.tar.gz", ".gz"},
      {"/srv/a.b/readme", ""},         {"C:\\dir.x\\notes.TXT", ".txt"},
      {"Makefile", ""},                {".bashrc", ".bashrc"},
      {"dir/trailing.", "."},          {"", ""},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(OpenWithKey(name), key) << name;
}

TEST(OpenWithRules, WhichNamesRunCode) {
  const std::pair<std::string, bool> cases[] = {
      {"setup.exe", true},      {"SETUP.EXE", true},        {"run.ps1", true},
      {"tool.exe. . ", true},   {"a.settingcontent-ms", true},
      // The Linux kinds.
      {"x.desktop", true},      {"install.sh", true},       {"app.AppImage", true},
      {"pkg.deb", true},        {"pkg.rpm", true},          {"b.run", true},
      {"fw.bin", true},         {"org.app.flatpakref", true},
      // Look-alikes and plain documents.
      {"notes.txt", false},     {"exe", false},             {"shell.shx", false},
      {"script.sh.txt", false}, {"", false},                {"dir.exe/file", false},
  };
  for (const auto& [name, runs] : cases) EXPECT_EQ(RunsWhenOpened(name), runs) << name;
}

TEST(OpenWithRules, DisplayNameWritesOutDirectionMarks) {
  const std::pair<std::string, std::string> cases[] = {
      {"evil\u202Etxt.exe", "evil[U+202E]txt.exe"},
      {"\u061C\u200E\u200F", "[U+061C][U+200E][U+200F]"},
      {"\u202A\u202B\u202C\u202D", "[U+202A][U+202B][U+202C][U+202D]"},
      {"\u2066a\u2067b\u2068c\u2069", "[U+2066]a[U+2067]b[U+2068]c[U+2069]"},
      // Neighbours of the marks and other scripts stay as they are.
      {"\u200D\u2065\u206A\u202F", "\u200D\u2065\u206A\u202F"},
      {"Grüße – 日本.txt", "Grüße – 日本.txt"},
      // Bytes that are not UTF-8 pass through; a cut-off mark is no mark.
      {"a\xE2\x80", "a\xE2\x80"},
      {"\xff\xfe", "\xff\xfe"},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(DisplayName(name), shown) << shown;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tempDir(); }
  void TearDown() override { stdfs::remove_all(dir_); }
  std::string path() const { return dir_ + "/data/open-with.json"; }
  std::string dir_;
};

TEST_F(StoreTest, SavesReadsAndForgetsByKind) {
  OpenWithStore store(path());
  auto none = store.AppFor("a.txt");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(stdfs::exists(path()));  // reading never creates the file

  ASSERT_TRUE(store.Set("notes.TXT", "/usr/bin/gedit").ok());
  ASSERT_TRUE(store.Set("Makefile", "org.gnome.TextEditor.desktop").ok());
  struct stat st {};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(path()).back(), '\n');
  auto file = base::Json::parse(slurp(path()));
  EXPECT_EQ(file, base::Json::parse(R"({"": "org.gnome.TextEditor.desktop", ".txt": "/usr/bin/gedit"})"));

  // A second store on the same file (the next start) reads what was saved.
  OpenWithStore again(path());
  auto app = again.AppFor("/remote/other.txt");
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app->value_or(""), "/usr/bin/gedit");
  auto noExt = again.AppFor("README");
  ASSERT_TRUE(noExt.ok());
  EXPECT_EQ(noExt->value_or(""), "org.gnome.TextEditor.desktop");

  ASSERT_TRUE(again.Delete("x.txt").ok());
  ASSERT_TRUE(again.Delete("never-saved.pdf").ok());
  EXPECT_EQ(base::Json::parse(slurp(path())),
            base::Json::parse(R"({"": "org.gnome.TextEditor.desktop"})"));
}

TEST_F(StoreTest, FileThatDoesNotParseIsAnErrorNamingIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"{not json", "does not parse"}, {"[1,2]", "not an object"}, {R"({".txt": 5})", "not text"}};
  for (const auto& [text, what] : cases) {
    stdfs::create_directories(dir_ + "/data");
    writeFile(path(), text);
    OpenWithStore store(path());
    auto got = store.AppFor("a.txt");
    ASSERT_FALSE(got.ok()) << what;
    EXPECT_EQ(got.error().Text().rfind("open-with: " + path() + ": ", 0), 0u) << got.error().Text();
    // Nothing is written over a file the store could not read.
    EXPECT_FALSE(store.Set("a.txt", "/bin/true").ok()) << what;
    EXPECT_EQ(slurp(path()), text) << what;
  }
}

// A launcher that records its calls and answers as told.
struct RecordingLauncher : Launcher {
  apperr::Status OpenDefault(const std::string& path) override {
    calls.push_back("default " + path);
    return openDefault;
  }
  apperr::Status EditDefault(const std::string& path) override {
    calls.push_back("editor " + path);
    return editDefault;
  }
  apperr::Status Launch(const std::string& app, const std::string& path) override {
    calls.push_back("launch " + app + " " + path);
    return failingApps.count(app) ? apperr::Status(apperr::Error::Plain("cannot start")) : apperr::Status();
  }
  apperr::Status openDefault, editDefault;
  std::set<std::string> failingApps;
  std::vector<std::string> calls;
};

struct ChooserShell : shell::Application {
  apperr::Status OpenWindow(const shell::WindowOptions&) override { return {}; }
  apperr::Status Run() override { return {}; }
  void Quit() override {}
  bool SetClipboard(const std::string&) override { return false; }
  apperr::Result<shell::AppChoice> ChooseApp(const shell::AppChooserOptions& o) override {
    asked.push_back(o);
    return answer;
  }
  apperr::Result<shell::AppChoice> answer = shell::AppChoice{};
  std::vector<shell::AppChooserOptions> asked;
};

class OpenerTest : public ::testing::Test {
 protected:
  void TearDown() override { stdfs::remove_all(dir_); }

  LocalOpener opener(bool withShell = true) {
    return LocalOpener(launcher_, openWith_, editWith_,
                       [this, withShell]() -> shell::Application* { return withShell ? &shell_ : nullptr; },
                       [this](const base::Context&, const std::string& title, const std::string& message) {
                         questions_.push_back(title + " | " + message);
                         return apperr::Result<bool>(agree_);
                       });
  }

  std::string dir_ = tempDir();
  OpenWithStore openWith_{dir_ + "/open-with.json"};
  OpenWithStore editWith_{dir_ + "/edit-with.json"};
  RecordingLauncher launcher_;
  ChooserShell shell_;
  std::vector<std::string> questions_;
  bool agree_ = false;
};

TEST_F(OpenerTest, ProgramsAreRunOnlyAfterTheUserAgrees) {
  const std::string path = "/tmp/copy/inst\u202Eall.sh";
  ASSERT_TRUE(opener().OpenFile({}, path, false).ok());  // a refusal is no error
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_EQ(questions_[0],
            "Run “inst[U+202E]all.sh”? | “inst[U+202E]all.sh” is a program or script. Opening it "
            "runs it on your computer with your permissions. Open it only if you trust where it "
            "came from. To read it instead, use Open with… and choose a text editor.");
  EXPECT_TRUE(launcher_.calls.empty());

  agree_ = true;
  ASSERT_TRUE(opener().OpenFile({}, path, false).ok());
  EXPECT_EQ(launcher_.calls, std::vector<std::string>{"default " + path});

  // A document is opened without a question.
  questions_.clear();
  ASSERT_TRUE(opener().OpenFile({}, "/tmp/copy/a.txt", false).ok());
  EXPECT_TRUE(questions_.empty());
}

TEST_F(OpenerTest, SavedAppComesFirstAndIsForgottenWhenItNoLongerStarts) {
  ASSERT_TRUE(openWith_.Set("x.log", "/opt/viewer").ok());
  ASSERT_TRUE(opener().OpenFile({}, "/tmp/c/a.log", false).ok());
  EXPECT_EQ(launcher_.calls, std::vector<std::string>{"launch /opt/viewer /tmp/c/a.log"});

  // The saved viewer is gone: forgotten, and the user picks again, this
  // time for good.
  launcher_.calls.clear();
  launcher_.failingApps = {"/opt/viewer"};
  shell_.answer = shell::AppChoice{"org.example.Viewer.desktop", true};
  ASSERT_TRUE(opener().OpenFile({}, "/tmp/c/a.log", false).ok());
  EXPECT_EQ(launcher_.calls, (std::vector<std::string>{"launch /opt/viewer /tmp/c/a.log",
                                                        "launch org.example.Viewer.desktop /tmp/c/a.log"}));
  ASSERT_EQ(shell_.asked.size(), 1u);
  EXPECT_EQ(shell_.asked[0].title, "Choose an app to open “a.log”");
  EXPECT_EQ(shell_.asked[0].rememberLabel, "Use it for all .log files?");
  EXPECT_EQ(openWith_.AppFor("b.LOG")->value_or(""), "org.example.Viewer.desktop");

  // Without a desktop shell nothing can be chosen: the failure names the
  // app that did not start.
  ASSERT_TRUE(openWith_.Set("x.log", "/opt/viewer").ok());
  auto st = opener(false).OpenFile({}, "/tmp/c/a.log", false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(apperr::From(st.error()).message(), "We couldn't open “a.log” with viewer. Try another app.");
  EXPECT_FALSE(openWith_.AppFor("a.log")->has_value());
}

TEST_F(OpenerTest, ChoosingForAFileWithoutExtensionRemembersTheEmptyKind) {
  shell_.answer = shell::AppChoice{"org.example.Edit.desktop", true};
  ASSERT_TRUE(opener().EditFile({}, "/tmp/c/Makefile", true).ok());
  ASSERT_EQ(shell_.asked.size(), 1u);
  EXPECT_EQ(shell_.asked[0].title, "Choose an editor for “Makefile”");
  EXPECT_EQ(shell_.asked[0].rememberLabel, "Use it for all files with no extension?");
  EXPECT_EQ(editWith_.AppFor("README")->value_or(""), "org.example.Edit.desktop");
  EXPECT_FALSE(openWith_.AppFor("README")->has_value());

  // "Just once" starts it without remembering; closing the chooser does nothing.
  shell_.answer = shell::AppChoice{"org.example.Other.desktop", false};
  ASSERT_TRUE(opener().EditFile({}, "/tmp/c/notes.md", true).ok());
  EXPECT_FALSE(editWith_.AppFor("a.md")->has_value());
  shell_.answer = shell::AppChoice{};
  launcher_.calls.clear();
  ASSERT_TRUE(opener().EditFile({}, "/tmp/c/notes.md", true).ok());
  EXPECT_TRUE(launcher_.calls.empty());
}

TEST_F(OpenerTest, FailuresAndTheirMessages) {
  const auto noApp = apperr::Status(apperr::Error::Plain("none", kNoApp));
  struct Case {
    std::string what;
    bool edit, choose, withShell;
    apperr::Status launcher;  // answer of OpenDefault / EditDefault
    apperr::Result<shell::AppChoice> chooser;
    std::string code, message;
  };
  const Case cases[] = {
      {"no app, no shell", false, false, false, noApp, shell::AppChoice{}, apperr::kInternal,
       "We couldn't open “a.xyz”. No app is set up for this type of file. Set a default app for "
       "it in your system settings, then try again."},
      {"no app, browser mode", false, false, true, noApp,
       apperr::Error::Plain("no chooser", shell::kNoAppChooser), apperr::kInternal,
       "We couldn't open “a.xyz”. No app is set up for this type of file. Set a default app for "
       "it in your system settings, then try again."},
      {"open with in browser mode", false, true, true, {},
       apperr::Error::Plain("no chooser", shell::kNoAppChooser), apperr::kInvalidArgument,
       "Choosing an app works only in the Shellwick window, not in a browser. Use Open instead, or "
       "set a default app in your system settings."},
      {"chooser broke", false, true, true, {}, apperr::Error::Plain("gtk said no"), apperr::kInternal,
       "We couldn't choose an app for “a.xyz”. Try again."},
      {"no editor, no shell", true, false, false, noApp, shell::AppChoice{}, apperr::kInternal,
       "We couldn't find a text editor to open “a.xyz”. Use Edit with… to choose one, then try "
       "again."},
      {"editor picker broke", true, true, true, {}, apperr::Error::Plain("gtk said no"),
       apperr::kInternal, "We couldn't choose an editor for “a.xyz”. Try again."},
  };
  for (const auto& c : cases) {
    launcher_.openDefault = launcher_.editDefault = c.launcher;
    shell_.answer = c.chooser;
    auto o = opener(c.withShell);
    auto st = c.edit ? o.EditFile({}, "/tmp/c/a.xyz", c.choose) : o.OpenFile({}, "/tmp/c/a.xyz", c.choose);
    ASSERT_FALSE(st.ok()) << c.what;
    const auto rec = apperr::From(st.error());
    EXPECT_EQ(rec.code(), c.code) << c.what;
    EXPECT_EQ(rec.message(), c.message) << c.what;
  }

  // No app for the type, but a shell: the user chooses, and the choice is used.
  launcher_.openDefault = noApp;
  launcher_.calls.clear();
  shell_.answer = shell::AppChoice{"org.example.Any.desktop", false};
  ASSERT_TRUE(opener().OpenFile({}, "/tmp/c/a.xyz", false).ok());
  EXPECT_EQ(launcher_.calls.back(), "launch org.example.Any.desktop /tmp/c/a.xyz");
}

TEST(TerminalEditor, SplitsTheEditorWithoutAShell) {
  EXPECT_EQ(TerminalEditorCommand("xterm", " vim  -p ", "/t/a b;rm -rf x"),
            (std::vector<std::string>{"xterm", "-e", "vim", "-p", "/t/a b;rm -rf x"}));
  EXPECT_TRUE(TerminalEditorCommand("xterm", " \t", "/t/a").empty());
}

// The real GIO path: a private XDG data folder holds a MIME type of our own
// for "*.swtest", a desktop entry for it whose command writes a marker
// file, and a mimeapps.list that makes it the default.
class GioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v update-mime-database >/dev/null") != 0)
      GTEST_SKIP() << "update-mime-database (shared-mime-info) is not installed";
    root_ = tempDir();
    const std::string data = root_ + "/share", config = root_ + "/config";
    stdfs::create_directories(data + "/mime/packages");
    stdfs::create_directories(data + "/applications");
    stdfs::create_directories(config);
    writeFile(data + "/mime/packages/shellwick-test.xml",
              R"(<?xml version="1.0"?>
<mime-info xmlns="http://www.freedesktop.org/standards/shared-mime-info">
  <mime-type type="application/x-shellwick-test"><glob pattern="*.swtest"/></mime-type>
</mime-info>
)");
    ASSERT_EQ(system(("update-mime-database " + data + "/mime >/dev/null 2>&1").c_str()), 0);
    marker_ = root_ + "/opened";
    const std::string script = root_ + "/record.sh";
    // The file it was given, and what it sees of a variable the test's
    // process may have set for itself.
    writeFile(script, "#!/bin/sh\nprintf '%s|%s' \"$1\" \"${SHELLWICK_TEST_OWN-unset}\" > " + marker_ +
                          ".tmp && mv " + marker_ + ".tmp " + marker_ + "\n");
    chmod(script.c_str(), 0755);
    writeFile(data + "/applications/shellwick-test-viewer.desktop",
              "[Desktop Entry]\nType=Application\nName=Test viewer\nExec=" + script +
                  " %f\nMimeType=application/x-shellwick-test;\nNoDisplay=true\n");
    writeFile(config + "/mimeapps.list",
              "[Default Applications]\napplication/x-shellwick-test=shellwick-test-viewer.desktop\n");
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_DATA_DIRS", data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_CONFIG_DIRS", config.c_str(), 1);
    unsetenv("VISUAL");
    unsetenv("EDITOR");
  }
  void TearDown() override {
    if (!root_.empty()) stdfs::remove_all(root_);
  }

  // What the viewer wrote, once it has run (it runs as its own process).
  std::string opened() {
    for (int i = 0; i < 100 && !stdfs::exists(marker_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return slurp(marker_);
  }

  std::string root_, marker_;
};

// Also: settings the program made for its own libraries (GTK's and WebKit's
// on a machine without a GPU) stay out of the apps it starts, however they
// are started. (One test: GIO keeps what it read of the XDG folders.)
TEST_F(GioTest, OpensWithTheDefaultAppOfTheContentTypeAndWithAChosenEntry) {
  base::SetOwnDefault("SHELLWICK_TEST_OWN", "set for this process");
  ASSERT_STREQ(getenv("SHELLWICK_TEST_OWN"), "set for this process");
  const std::string file = root_ + "/report one.swtest";
  writeFile(file, "data");
  auto launcher = NewGioLauncher();
  ASSERT_TRUE(launcher->OpenDefault(file).ok());
  EXPECT_EQ(opened(), file + "|unset");

  stdfs::remove(marker_);
  const std::string other = root_ + "/other.txt";
  writeFile(other, "text");
  ASSERT_TRUE(launcher->Launch("shellwick-test-viewer.desktop", other).ok());
  EXPECT_EQ(opened(), other + "|unset");
  stdfs::remove(marker_);
  ASSERT_TRUE(launcher->Launch(root_ + "/record.sh", other).ok());  // a program by its path
  EXPECT_EQ(opened(), other + "|unset");
  unsetenv("SHELLWICK_TEST_OWN");
  // A value the user set is theirs: kept, and passed on.
  setenv("SHELLWICK_TEST_USER", "users", 1);
  base::SetOwnDefault("SHELLWICK_TEST_USER", "ours");
  EXPECT_STREQ(getenv("SHELLWICK_TEST_USER"), "users");
  auto env = base::ChildEnvironment();
  EXPECT_NE(std::find(env.begin(), env.end(), "SHELLWICK_TEST_USER=users"), env.end());
  unsetenv("SHELLWICK_TEST_USER");

  // Nothing handles this type here, and a desktop id that does not exist
  // fails to start rather than quietly doing nothing.
  const std::string blob = root_ + "/blob.unknownext";
  writeFile(blob, std::string("\x00\x01\x02", 3));
  auto none = launcher->OpenDefault(blob);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().HasCode(kNoApp)) << none.error().Text();
  EXPECT_FALSE(launcher->Launch("no-such-app.desktop", other).ok());
  EXPECT_FALSE(launcher->Launch("relative/tool", other).ok());
  EXPECT_FALSE(launcher->Launch(file, other).ok());  // not executable
}

}  // namespace
}  // namespace openwith
