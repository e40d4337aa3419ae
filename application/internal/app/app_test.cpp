/*
 * Tests for application start-up and the plain functions around it, run with GoogleTest. The pure
 * parts (policy text, start route, address parsing, process status) are checked against tables of
 * inputs and exact results. Tests that need a whole application point SHELLWICK_DATA_DIR at a
 * uniquely named temporary folder and then call App::New with an in-memory logger and secret
 * store. What such an application does is read back through its registry, its event hub or
 * AppInternals. The environment guard must be set before App::New, because the data folder is
 * resolved there.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_internals_test.h"
#include "app/csp.h"
#include "app/diag_service.h"
#include "app/entry.h"
#include "app/files_dropped.h"
#include "app/session_service.h"
#include "base/ids.h"
#include "secretstore/store.h"
#include "support/env_guard.h"

#ifndef SHELLWICK_BRIDGE_API
#error "SHELLWICK_BRIDGE_API must name the service list"
#endif

namespace app {
namespace {

namespace fs = std::filesystem;

// Compared by plain string equality, so directive order, spacing and semicolons all count. The
// same text later serves as the header value in the middleware test.
const char kPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self' data:; connect-src 'self' ws://127.0.0.1:4567; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

TEST(Policy, NormalAndDevelopment) {
  EXPECT_EQ(ContentSecurityPolicy("ws://127.0.0.1:4567", 0), kPolicy);
  EXPECT_EQ(ContentSecurityPolicy("ws://127.0.0.1:4567", 5173),
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
            "'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; connect-src 'self' "
            "ws://127.0.0.1:4567 ws://127.0.0.1:5173 ws://localhost:5173; object-src 'none'; "
            "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  // App::New passes this list to the terminal socket server, so a changed origin here also changes
  // which origins that server is given.
  EXPECT_EQ(WebviewOrigins(0), std::vector<std::string>{"shellwick://app"});
  EXPECT_EQ(WebviewOrigins(5173), (std::vector<std::string>{"shellwick://app", "shellwick://app:5173"}));
  EXPECT_EQ(CSPMetaTag("a 'b'"), R"(<meta http-equiv="Content-Security-Policy" content="a 'b'">)");
}

TEST(Policy, DevServerPortAndStartRoute) {
  struct PortCase {
    const char* url;
    int port;
  };
  PortCase ports[] = {{nullptr, 0},
                      {"", 0},
                      {"http://localhost:5173", 5173},
                      {"http://localhost:5173/", 5173},
                      {"http://user@127.0.0.1:3000/x?y", 3000},
                      {"http://[::1]:8080", 8080},
                      {"http://localhost", 0},
                      {"http://localhost:abc", 0},
                      {"http://localhost:99999", 0},
                      {"localhost:5173", 0},
                      {"not a url", 0}};
  for (auto& c : ports) EXPECT_EQ(DevServerPort(c.url), c.port) << (c.url ? c.url : "null");
  // A development URL without a port leaves the policy as in normal use.
  EXPECT_EQ(ContentSecurityPolicy("ws://127.0.0.1:4567", DevServerPort("http://localhost")), kPolicy);

  EXPECT_EQ(StartRoute(nullptr), "/");
  EXPECT_EQ(StartRoute(""), "/");
  EXPECT_EQ(StartRoute("settings"), "/#settings");
  // At most one leading # is absorbed: "#settings" and "settings" give the same route, while "##x"
  // keeps its second # and becomes "/##x".
  EXPECT_EQ(StartRoute("#settings"), "/#settings");
  EXPECT_EQ(StartRoute("#/w/abc"), "/#/w/abc");
  EXPECT_EQ(StartRoute("##x"), "/##x");
}

TEST(Middleware, MetaTagOnDocumentsHeaderEverywhere) {
  const std::string tag = CSPMetaTag(kPolicy);
  std::map<std::string, std::pair<std::string, std::string>> files = {
      {"/index.html", {"text/html; charset=utf-8", "<!doctype html><html><head><title>x</title></head></html>"}},
      {"/upper.html", {"text/html", "<HTML><HEAD></HEAD></HTML>"}},
      {"/attrs.html", {"text/html", "<html><head lang=\"en\"></head></html>"}},
      {"/assets/app-1a2b.js", {"text/javascript", "console.log('<head>')"}},
      {"/data.html", {"application/json", "{\"<head>\":1}"}},
  };
  // Stands in for the asset server. It sets Content-Length for the body as it is before the tag
  // goes in, so the middleware has to correct the length whenever it inserts something.
  auto inner = [&](const bridge::HttpRequest& req, bridge::HttpResponse& res) {
    std::string p = req.path.empty() || req.path == "/" ? "/index.html" : req.path;
    auto it = files.find(p);
    if (it == files.end()) {
      res.status = 404;
      res.SetHeader("Content-Type", "text/plain");
      res.body = "nf";
      res.SetHeader("Content-Length", "2");
      return;
    }
    res.SetHeader("Content-Type", it->second.first);
    res.SetHeader("Content-Length", std::to_string(it->second.second.size()));
    res.body = it->second.second;
  };
  auto handler = CSPMiddleware(kPolicy, tag, inner);
  // The header and length checks sit in this helper so that they run for every path requested
  // below, the 404 included. A stale length after the tag is inserted would show up here.
  auto get = [&](const std::string& path) {
    bridge::HttpResponse res;
    handler({"GET", path}, res);
    EXPECT_EQ(res.Header("Content-Security-Policy"), kPolicy) << path;
    EXPECT_EQ(res.Header("Content-Length"), std::to_string(res.body.size())) << path;
    return res;
  };
  for (const char* doc : {"", "/", "/index.html"})
    EXPECT_EQ(get(doc).body, "<!doctype html><html><head>" + tag + "<title>x</title></head></html>")
        << doc;
  // The search for the head tag ignores letter case, and the document's own spelling is kept.
  EXPECT_EQ(get("/upper.html").body, "<HTML><HEAD>" + tag + "</HEAD></HTML>");
  // A head tag with attributes is not matched, so the policy tag goes to the very front of the
  // document instead.
  EXPECT_EQ(get("/attrs.html").body, tag + "<html><head lang=\"en\"></head></html>");
  // The script contains the text <head> but is not HTML, so its body must come through byte for
  // byte.
  EXPECT_EQ(get("/assets/app-1a2b.js").body, "console.log('<head>')");
  EXPECT_EQ(get("/data.html").body, "{\"<head>\":1}") << "only HTML gets the tag";
  auto missing = get("/missing.js");
  EXPECT_EQ(missing.status, 404);
}

using testsupport::EnvGuard;

TEST(DataDir, EnvironmentRules) {
  {
    EnvGuard d("SHELLWICK_DATA_DIR", "/tmp/sw-data");
    // An explicit folder is used exactly as given; "/shellwick" is appended only to the per-user
    // configuration folder.
    EXPECT_EQ(*ResolveDataDir(), "/tmp/sw-data");
  }
  // Stays in force for both blocks below; the second one overrides it with a nested guard.
  EnvGuard xdg("XDG_CONFIG_HOME", "/tmp/sw-xdg");
  {
    EnvGuard d("SHELLWICK_DATA_DIR", "");  // empty behaves as unset
    EXPECT_EQ(*ResolveDataDir(), "/tmp/sw-xdg/shellwick");
  }
  {
    EnvGuard d("SHELLWICK_DATA_DIR", nullptr);
    // A value that does not start with "/" is skipped rather than joined to the working directory,
    // so the lookup moves on to HOME and adds "/.config".
    EnvGuard relXdg("XDG_CONFIG_HOME", "relative");
    EnvGuard home("HOME", "/tmp/sw-home");
    EXPECT_EQ(*ResolveDataDir(), "/tmp/sw-home/.config/shellwick");
  }
}

TEST(AppNew, CreatesThePrivateDataFolder) {
  // Neither "deep" nor its parent exists yet, so the start has to create several levels, not just
  // the last one.
  fs::path dir = fs::temp_directory_path() / ("sw-app-" + base::NewID()) / "deep" / "data";
  EnvGuard d("SHELLWICK_DATA_DIR", dir.c_str());
  auto log = std::make_shared<base::MemoryLogger>();
  // Passing a store matters: with a null one App::New would use the desktop keyring.
  auto a = App::New(0, log, std::make_shared<secretstore::MemoryStore>());
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(AppInternals::DataDir(**a), dir.string());
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Two steps up from deep/data is the uniquely named folder, so the whole tree goes.
  fs::remove_all(dir.parent_path().parent_path());

  // A data folder that cannot be created stops the start.
  EnvGuard bad("SHELLWICK_DATA_DIR", "/proc/self/cannot/create");
  auto failed = App::New(0, log, std::make_shared<secretstore::MemoryStore>());
  ASSERT_FALSE(failed.ok());
  // The internal code shows that the start stopped while creating the folder; every refusal by
  // SecureDataDir carries kPermissionDenied.
  EXPECT_EQ(failed.error().code(), apperr::kInternal);
}

// A data folder that already exists is checked, not trusted: ours with
// wider permissions is tightened, another user's stops the start. The
// second half needs another user's folder, which only root can make here
// (chown); CI runs as root, elsewhere that half is skipped.
TEST(AppNew, AnExistingDataFolderIsMadePrivateOrRefused) {
  fs::path dir = fs::temp_directory_path() / ("sw-open-" + base::NewID());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // The mode is set in a separate call because mkdir applies the umask to its mode and chmod does
  // not. Without it the folder would start at 0700 and there would be nothing to tighten.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  EnvGuard d("SHELLWICK_DATA_DIR", dir.c_str());
  auto log = std::make_shared<base::MemoryLogger>();
  {
    auto a = App::New(0, log, std::make_shared<secretstore::MemoryStore>());
    ASSERT_TRUE(a.ok()) << a.error().Text();
  }
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  bool logged = false;
  // The old mode is logged as three octal digits, so 0755 appears as "755".
  for (const auto& line : log->Lines())
    logged |= line.msg == "made the data folder private" && line.Field("was") == "755";
  EXPECT_TRUE(logged);

  if (geteuid() != 0) {
    fs::remove_all(dir);
    GTEST_SKIP() << "a folder of another user needs root to make";
  }
  // The first half left the folder at 0700. It is opened up again so that the final mode check can
  // tell an untouched folder from a tightened one.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  auto refused = App::New(0, log, std::make_shared<secretstore::MemoryStore>());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), apperr::kPermissionDenied);
  EXPECT_EQ(refused.error().message(),
            "Shellwick's data folder “" + dir.string() +
                "” belongs to another user. Set SHELLWICK_DATA_DIR to a folder of your own.");
  // SecureDataDir compares the owner before it looks at the mode, so the wide permissions of a
  // foreign folder never lead to a chmod.
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "another user's folder was changed";
  fs::remove_all(dir);
}

// Terminal sizes from the page are whole numbers up to what the terminal
// socket can carry (16 bits); anything else is refused before the session
// is even looked up, so nothing wraps on its way to the server.
TEST(TermServiceOpen, RefusesSizesThatDoNotFit) {
  fs::path dir = fs::temp_directory_path() / ("sw-term-" + base::NewID());
  EnvGuard d("SHELLWICK_DATA_DIR", dir.c_str());
  auto a = App::New(0, std::make_shared<base::MemoryLogger>(), std::make_shared<secretstore::MemoryStore>());
  ASSERT_TRUE(a.ok()) << a.error().Text();
  // The handler is fetched from the registry and called with raw JSON, so the conversion of the
  // page's arguments is tested along with the service.
  const bridge::Operation* open = (*a)->Services().Find("TermService", "Open");
  ASSERT_NE(open, nullptr);
  struct Case {
    const char* args;
    const char* code;
  };
  // "not_found" is the passing result for sizes, since it means the call got as far as the session
  // lookup. Cut to 16 bits, 65536 would become 0; cut to 32 bits, 4294967297 would become 1 and
  // look like a valid size.
  const Case cases[] = {
      {R"(["none", 80, 24])", "not_found"},  // the sizes pass; there is no such session
      {R"(["none", 65535, 65535])", "not_found"},
      {R"(["none", 65536, 65536])", "invalid_argument"},
      {R"(["none", 1e9, 24])", "invalid_argument"},
      {R"(["none", 4294967297, 24])", "invalid_argument"},
      {R"(["none", 1.5, 24])", "invalid_argument"},
      {R"(["none", 80, true])", "invalid_argument"},
      {R"(["none", -80, 24])", "invalid_argument"},
  };
  for (const auto& c : cases) {
    auto got = open->handler(base::Context::Background(), base::Json::parse(c.args));
    ASSERT_FALSE(got.ok()) << c.args;
    EXPECT_EQ(got.error().code(), c.code) << c.args << ": " << got.error().Text();
  }
  // Destroying the application runs Shutdown, so its components are closed before their folder is
  // removed.
  a->reset();
  fs::remove_all(dir);
}

// The machine-readable service list and the program's registry agree.
TEST(ServiceList, MatchesTheRegistry) {
  std::ifstream in(SHELLWICK_BRIDGE_API);
  ASSERT_TRUE(in) << SHELLWICK_BRIDGE_API;
  base::Json list = base::Json::parse(in);
  EnvGuard d("SHELLWICK_DATA_DIR", (fs::temp_directory_path() / ("sw-list-" + base::NewID())).c_str());
  auto a = App::New(0, std::make_shared<base::MemoryLogger>(), std::make_shared<secretstore::MemoryStore>());
  ASSERT_TRUE(a.ok());
  const auto& services = (*a)->Services().Services();
  // Must be fatal: the loop uses one index for both lists. They are compared by position, so a
  // service or operation that is merely reordered fails too.
  ASSERT_EQ(services.size(), list["services"].size());
  for (size_t i = 0; i < services.size(); ++i) {
    const auto& want = list["services"][i];
    EXPECT_EQ(services[i].name, want["name"]);
    ASSERT_EQ(services[i].operations.size(), want["operations"].size()) << services[i].name;
    for (size_t j = 0; j < services[i].operations.size(); ++j) {
      const auto& op = services[i].operations[j];
      const auto& wop = want["operations"][j];
      EXPECT_EQ(op.name, wop["name"]) << services[i].name;
      // The context is supplied by the program and not by the page, so it is counted apart. An
      // operation listed with a context and two strings must have arity 2 and takesContext set.
      size_t pageParams = 0;
      bool ctx = false;
      for (const auto& p : wop["params"]) {
        if (p["type"] == "context")
          ctx = true;
        else
          ++pageParams;
      }
      EXPECT_EQ(op.arity, pageParams) << services[i].name << "." << op.name;
      EXPECT_EQ(op.takesContext, ctx) << services[i].name << "." << op.name;
    }
  }
  std::vector<std::string> events;
  for (const auto& e : list["events"]) events.push_back(e["name"]);
  // Sorting makes the order of events in the list file irrelevant, but the comparison still relies
  // on Registered() returning names in ascending order.
  std::sort(events.begin(), events.end());
  EXPECT_EQ((*a)->Events().Registered(), events);
}

TEST(Diag, StatsAndMark) {
  auto log = std::make_shared<base::MemoryLogger>();
  DiagService diag(log);
  auto s = diag.Stats();
  ASSERT_TRUE(s.ok());
  EXPECT_GE(s->tasks, 1);
  EXPECT_GT(s->rssBytes, 0u);
  // Demands a nonzero sysBytes only when heap use was reported; with heapBytes at 0 any value
  // passes.
  EXPECT_GE(s->sysBytes, s->heapBytes > 0 ? 1u : 0u);
  base::Json j = *s;
  // The 13 characters are the opening brace, the quoted key and its colon, so heapBytes has to be
  // the first key written.
  EXPECT_EQ(j.dump().substr(0, 13), "{\"heapBytes\":");

  // The kB figure is converted to bytes: 2048 becomes 2,097,152. The tab and extra spaces before
  // the number must be skipped.
  auto st = ParseProcStatus("Name:\tx\nVmRSS:\t  2048 kB\nThreads:\t7\n");
  EXPECT_EQ(st.rssBytes, 2048u * 1024);
  EXPECT_EQ(st.threads, 7);
  EXPECT_EQ(ParseProcStatus("garbage").rssBytes, 0u);

  ASSERT_TRUE(diag.Mark("first-paint", 12.5).ok());
  auto lines = log->Lines();
  // Exactly one line also shows that the earlier Stats call logged nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].msg, "mark");
  EXPECT_EQ(lines[0].Field("name"), "first-paint");
  EXPECT_EQ(lines[0].Field("pageMs"), "12.5");
  EXPECT_FALSE(lines[0].Field("sinceStartMs").empty());
}

// A window connection that parses each message and keeps it in arrival order. The name given at
// construction is what events aimed at a single window are matched against.
class RecordingPeer : public bridge::Peer {
 public:
  explicit RecordingPeer(std::string w) : w_(std::move(w)) {}
  std::string Window() const override { return w_; }
  void Send(std::string m) override { got.push_back(base::Json::parse(m)); }
  std::vector<base::Json> got;

 private:
  std::string w_;
};

TEST(FilesDropped, OnlyOnElementsNamingSessionAndFolder) {
  bridge::Events events(std::make_shared<base::MemoryLogger>());
  // Registers the same names as the App constructor, since this test uses an event hub without an
  // application.
  for (const auto& n : EventNames()) events.Register(n);
  auto main = std::make_shared<RecordingPeer>("main");
  auto other = std::make_shared<RecordingPeer>("tab-2");
  events.Attach(main);
  events.Attach(other);
  using Attrs = std::map<std::string, std::string>;
  struct Case {
    std::vector<std::string> paths;
    Attrs attrs;
    bool sent;
  };
  // The two attributes are treated differently when empty: an empty drop folder is still sent, an
  // empty session id is not. A missing attribute or an empty path list sends nothing.
  Case cases[] = {
      {{"/tmp/a"}, Attrs{{"data-session-id", "s1"}, {"data-drop-dir", "/home/u"}}, true},
      {{"/tmp/a"}, Attrs{{"data-session-id", "s1"}, {"data-drop-dir", ""}}, true},
      {{"/tmp/a"}, Attrs{{"data-drop-dir", "/home/u"}}, false},
      {{"/tmp/a"}, Attrs{{"data-session-id", ""}, {"data-drop-dir", "/home/u"}}, false},
      {{"/tmp/a"}, Attrs{{"data-session-id", "s1"}}, false},
      {{}, Attrs{{"data-session-id", "s1"}, {"data-drop-dir", "/home/u"}}, false},
  };
  size_t expected = 0;
  for (auto& c : cases) {
    HandleFilesDropped(events, "main", c.paths, c.attrs);
    // Adds 1 or 0, giving a running total. A case that must stay silent is caught because the
    // count would move past it.
    expected += c.sent;
    EXPECT_EQ(main->got.size(), expected);
  }
  EXPECT_TRUE(other->got.empty()) << "only the window that received the drop hears it";
  EXPECT_EQ(main->got[0]["payload"],
            (base::Json{{"sessionId", "s1"}, {"dir", "/home/u"}, {"paths", {"/tmp/a"}}}));
}

TEST(ShellOptions, CopyKeyGoesToTheFocusedWindowOnly) {
  EnvGuard d("SHELLWICK_DATA_DIR", (fs::temp_directory_path() / ("sw-key-" + base::NewID())).c_str());
  auto a = App::New(0, std::make_shared<base::MemoryLogger>(), std::make_shared<secretstore::MemoryStore>());
  ASSERT_TRUE(a.ok());
  auto opts = MakeShellOptions(**a, 0, [](const bridge::HttpRequest&, bridge::HttpResponse& r) {
    r.SetHeader("Content-Type", "text/html");
    r.body = "<head></head>";
  });
  EXPECT_EQ(opts.name, "Shellwick");
  EXPECT_EQ(opts.description, "SSH terminal and SFTP client");
  auto main = std::make_shared<RecordingPeer>("main");
  auto tab = std::make_shared<RecordingPeer>("tab-1");
  (*a)->Events().Attach(main);
  (*a)->Events().Attach(tab);
  ASSERT_EQ(opts.keyBindings.count("ctrl+shift+c"), 1u);
  // Calls the binding directly with a window name, as the shell would on a key press. The command
  // must reach that window and not default to "main".
  opts.keyBindings["ctrl+shift+c"]("tab-1");
  EXPECT_TRUE(main->got.empty());
  ASSERT_EQ(tab->got.size(), 1u);
  EXPECT_EQ(tab->got[0]["name"], "menu:command");
  EXPECT_EQ(tab->got[0]["payload"], (base::Json{{"command", "terminal.copy"}}));

  bridge::HttpResponse res;
  opts.assets({"GET", "/"}, res);
  // Finding the tag directly after <head> shows that the options wrap the given asset handler in
  // the policy middleware.
  EXPECT_NE(res.body.find("<head><meta http-equiv=\"Content-Security-Policy\""), std::string::npos);

  auto w = MainWindowOptions("/#settings");
  EXPECT_EQ(w.name, "main");
  EXPECT_EQ(w.url, "/#settings");
  // Exact comparison works because 1.125 is nine eighths, which binary floating point holds
  // without rounding.
  EXPECT_EQ(w.zoom, 1.125);
  EXPECT_EQ(std::tie(w.bgRed, w.bgGreen, w.bgBlue, w.bgAlpha),
            std::make_tuple((unsigned char)20, (unsigned char)16, (unsigned char)25, (unsigned char)255));
}

TEST(QuickConnect, ParsesAddresses) {
  struct Good {
    const char* text;
    std::string user, host;
    int port;
  };
  // The last @ separates user from host, so "me@corp@host" has the user "me@corp". An address with
  // several colons and no brackets is read whole as IPv6 with port 22; giving a port with it needs
  // brackets. Outer spaces are dropped.
  Good good[] = {
      {"alice@example.org", "alice", "example.org", 22},
      {"  example.org:2222 ", "", "example.org", 2222},
      {"bob@[2001:db8::1]:2200", "bob", "2001:db8::1", 2200},
      {"2001:db8::1", "", "2001:db8::1", 22},
      {"[::1]", "", "::1", 22},
      {"me@corp@host", "me@corp", "host", 22},
  };
  for (auto& g : good) {
    auto t = ParseSpec(g.text);
    ASSERT_TRUE(t.ok()) << g.text << ": " << t.error().Text();
    EXPECT_EQ(t->user, g.user) << g.text;
    EXPECT_EQ(t->host, g.host) << g.text;
    EXPECT_EQ(t->port, g.port) << g.text;
  }
  struct Bad {
    const char* text;
    const char* message;
  };
  // An empty user is refused only when an @ is present; a bare host is fine and leaves the user
  // empty. A bad port is quoted back in the message with any quote mark escaped, so the input "22
  // preceded by a quote appears as \"22.
  Bad bad[] = {
      {"@host", "The connection address is not valid. Use host, host:port or user@host:port."},
      {"user@", "The connection address is not valid. Use host, host:port or user@host:port."},
      {"", "The connection address is not valid. Use host, host:port or user@host:port."},
      {"host:0", "Port \"0\" isn't a number. Use a number from 1 to 65535."},
      {"host:ssh", "Port \"ssh\" isn't a number. Use a number from 1 to 65535."},
      {"host:\"22", "Port \"\\\"22\" isn't a number. Use a number from 1 to 65535."},
      {"my host", "Enter a host name or IP address."},
      {"a/b:22", "Enter a host name or IP address."},
  };
  for (auto& b : bad) {
    auto t = ParseSpec(b.text);
    ASSERT_FALSE(t.ok()) << b.text;
    EXPECT_EQ(t.error().code(), apperr::kInvalidArgument);
    EXPECT_EQ(t.error().message(), b.message) << b.text;
  }
}

}  // namespace
}  // namespace app
