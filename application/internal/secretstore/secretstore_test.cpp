/*
 * Tests the Base64 helpers, the error identities, the in-memory store and the OS store. An OsStore
 * test runs twice: in the parent InChild() is false and RunInChild starts this same program
 * filtered to that one test, and in the child the body does the real work. The child writes a
 * marker file named by its environment, and the parent checks both the marker and the exit status.
 * Where a keyring is wanted, the child starts a KeyringDaemon before it uses the store. RawItems
 * and DefaultCollectionPath read the keyring through libsecret directly, so what OsStore wrote is
 * checked without relying on OsStore.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2ee/envelope.h"
#include "secretstore/e2ee_errors.h"
#include "secretstore/libsecret_store.h"
#include "secretstore/store.h"

extern char** environ;

namespace secretstore {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds a string byte by byte, so zero bytes are kept; a string made from a plain C literal would
// end at the first one.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// ---------------------------------------------------------------------------
// Base64 and the in-memory store.

TEST(Base64, EncodesPaddedStandardAlphabetAndDecodesBack) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // One, two and three input bytes cover two, one and no padding characters. In the last case the
  // bits of fb ff bf split into the six-bit values 62, 63, 62, 63, which are the characters + / +
  // /.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {Bytes({0x00, 0xff, 0x00, 0x10, 0x80, 0x00}), "AP8AEIAA"},
      {Bytes({0xfb, 0xff, 0xbf}), "+/+/"},  // the two characters URL-safe Base64 replaces
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EncodeBase64(c.bytes), c.text);
    auto back = DecodeBase64(c.text);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base64, RejectsTextThatIsNotPaddedStandardBase64) {
  // Covers missing or short padding (also after a full block, as in "Zm9vYg"), a stray character,
  // a line feed, the URL-safe alphabet and an inner space. The decoder must refuse each one
  // instead of skipping what it does not know.
  for (const std::string text : {"Zg", "Zg=", "Zm9v!", "Zm9v\n", "-_-_", "Zm9vYg", "Zm 9v"}) {
    SCOPED_TRACE(text);
    auto decoded = DecodeBase64(text);
    ASSERT_FALSE(decoded.ok());
    // Damaged text means a secret is there but unreadable, which must stay distinct from no secret
    // at all.
    EXPECT_FALSE(IsNotFound(decoded.error()));
  }
}

TEST(NotFound, IsRecognisedByIdentityNotByText) {
  EXPECT_EQ(ErrNotFound().Text(), "secretstore: not found");
  EXPECT_TRUE(IsNotFound(ErrNotFound()));
  EXPECT_TRUE(IsNotFound(apperr::Error::Wrap("reading the local cache key", ErrNotFound())));
  EXPECT_FALSE(IsNotFound(apperr::Error::Plain("secretstore: not found")));
  EXPECT_FALSE(IsNotFound(apperr::Error::Plain("secretstore: the keyring is unavailable")));
  // Sharing the kNotFound code is not enough either; only the sentinel itself, bare or wrapped,
  // counts.
  EXPECT_FALSE(IsNotFound(apperr::Error::New(apperr::kNotFound, "not found")));
}

// e2ee's two fixed failures stay recognisable once they are part of the
// program's error chain, by identity, not by text; other e2ee failures
// become plain errors with the same text.
TEST(E2eeErrors, FixedFailuresKeepTheirIdentityInTheChain) {
  apperr::Error decrypt = FromE2ee(e2ee::ErrDecryptionFailed());
  apperr::Error malformed = FromE2ee(e2ee::ErrMalformedEnvelope());
  EXPECT_TRUE(IsDecryptionFailed(decrypt));
  EXPECT_TRUE(IsMalformedEnvelope(malformed));
  EXPECT_FALSE(IsMalformedEnvelope(decrypt));
  EXPECT_FALSE(IsDecryptionFailed(malformed));
  EXPECT_TRUE(IsDecryptionFailed(apperr::Error::Wrap("opening item", decrypt)));
  EXPECT_EQ(apperr::Error::Wrap("opening item", decrypt).Text(),
            "opening item: e2ee: decryption failed");
  EXPECT_FALSE(IsDecryptionFailed(apperr::Error::Plain("e2ee: decryption failed")));

  apperr::Error other = FromE2ee(e2ee::Invalid("e2ee: key must be 32 bytes"));
  EXPECT_EQ(other.Text(), "e2ee: key must be 32 bytes");
  EXPECT_FALSE(IsDecryptionFailed(other) || IsMalformedEnvelope(other));
  // Nothing of it is for the user: it shows as the internal record.
  EXPECT_EQ(apperr::From(other).code(), apperr::kInternal);
}

TEST(MemoryStore, KeepsBinaryValuesReplacesAndDeletes) {
  MemoryStore store;
  const std::string key = Bytes({0x00, 0x01, 0x00, 0xff, 0x7f, 0x00});

  auto missing = store.Get("local-cache");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error()));

  ASSERT_TRUE(store.Set("local-cache", key).ok());
  ASSERT_TRUE(store.Set("session:u1", "token").ok());
  auto got = store.Get("local-cache");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, key);

  ASSERT_TRUE(store.Set("local-cache", "second").ok());
  EXPECT_EQ(*store.Get("local-cache"), "second");

  ASSERT_TRUE(store.Delete("local-cache").ok());
  auto gone = store.Get("local-cache");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsNotFound(gone.error()));
  // Deleting a name that is already gone succeeds, so callers need no check beforehand.
  EXPECT_TRUE(store.Delete("local-cache").ok());
  EXPECT_EQ(*store.Get("session:u1"), "token");
}

TEST(MemoryStore, RefusesValuesWhoseBase64IsLongerThanTheLimit) {
  MemoryStore store;
  const std::string largest(kMaxEncodedSize / 4 * 3, '\x01');  // Base64 exactly 2560 bytes
  ASSERT_EQ(EncodeBase64(largest).size(), kMaxEncodedSize);
  ASSERT_TRUE(store.Set("big", largest).ok());

  // The limit applies to the encoded size: 2560 / 4 * 3 = 1920 bytes fill 640 blocks exactly, and
  // byte 1921 starts another block, giving 2564 characters.
  const std::string one_block_more = largest + "x";
  auto refused = store.Set("big", one_block_more);
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(IsNotFound(refused.error()));
  // A refused Set must leave the earlier value in place.
  EXPECT_EQ(*store.Get("big"), largest);
}

TEST(MemoryStore, UnavailableModeFailsEveryCallWithoutLosingValues) {
  MemoryStore store;
  ASSERT_TRUE(store.Set("local-cache", "key").ok());
  store.SetUnavailable(true);

  auto got = store.Get("local-cache");
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(IsNotFound(got.error()));
  // Even a name that was never set must not read as not found here, because an unavailable store
  // cannot know what it holds.
  auto never = store.Get("never-set");
  ASSERT_FALSE(never.ok());
  EXPECT_FALSE(IsNotFound(never.error()));
  EXPECT_FALSE(store.Set("local-cache", "other").ok());
  EXPECT_FALSE(store.Delete("local-cache").ok());

  store.SetUnavailable(false);
  EXPECT_EQ(*store.Get("local-cache"), "key");
}

// ---------------------------------------------------------------------------
// The OS store against a real gnome-keyring.
//
// A process keeps its first D-Bus session connection for good, so every case
// below runs in a child copy of this program with an environment of its own:
// a scratch HOME and XDG folders, nothing that leads to the user's desktop
// session, and (for most cases) a private bus started by dbus-run-session.
// The parent only sets that up and checks that the child passed.

constexpr const char* kChildVar = "SHELLWICK_SECRETSTORE_CHILD";
constexpr const char* kKeyringPassword = "shellwick-test-keyring";
// Upper bound for one call on an unusable store. It is compared after the call returns, so a call
// that hangs is ended by the parent's timeout instead.
constexpr auto kQuick = std::chrono::seconds(5);

// A folder under the system temporary folder, removed with everything in it.
struct Scratch {
  // Stays empty when mkdtemp fails; RunInChild tests for that, and the destructor then removes
  // nothing.
  fs::path dir;
  Scratch() {
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable string and not a temporary.
    std::string pattern = (fs::temp_directory_path() / "shellwick-secret-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir = pattern;
    for (const char* sub : {"home", "data", "config", "cache", "run"}) fs::create_directory(dir / sub);
    // The folder becomes XDG_RUNTIME_DIR, which the XDG base directory rules want accessible to
    // its owner alone.
    chmod((dir / "run").c_str(), 0700);
  }
  ~Scratch() {
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// A bus of our own: no activatable services, so nothing starts unless the
// test starts it, and no prompter a keyring could show a dialog through.
fs::path WriteBusConfig(const Scratch& scratch) {
  // The file lies inside the scratch folder, so the Scratch object must outlive the bus that reads
  // it.
  fs::path conf = scratch.dir / "bus.conf";
  std::ofstream out(conf);
  out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path="
      << (scratch.dir / "run" / "bus").string()
      << "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
  return conf;
}

// Variables that would lead the child to the user's own session, keyring or
// test settings.
bool Dropped(const std::string& entry) {
  // Entries ending in "=" match one variable, while "XDG_" and "GTEST_" drop whole families. For
  // example "HOME=/x" is dropped but "HOMEPAGE=x" stays. Dropping GTEST_ settings keeps an outer
  // filter or shard choice from changing what the child runs.
  static const char* const kPrefixes[] = {
      "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY=", "WAYLAND_DISPLAY=", "GNOME_KEYRING_CONTROL=",
      "SECRET_SERVICE_BUS_NAME=", "SSH_AUTH_SOCK=", "HOME=", "XDG_", "GTEST_", kChildVar};
  for (const char* p : kPrefixes)
    if (entry.rfind(p, 0) == 0) return true;
  return false;
}

struct ChildRun {
  std::string spawn_error;  // set when the program could not be started
  bool timed_out = false;
  int status = 0;
};

// Runs argv in a process group of its own and waits for it; after timeout
// the whole group (bus, keyring daemon, test) is killed.
ChildRun RunChild(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  std::chrono::seconds timeout) {
  ChildRun run;
  // The pointer arrays borrow the characters of args and env, which outlive the spawn call. Both
  // arrays must end with a null pointer.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid, which is what lets kill(-pid) below
  // reach its descendants in that group too.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawnp returns the error number instead of setting errno, so rc is what goes to
    // strerror.
    run.spawn_error = args[0] + ": " + std::strerror(rc);
    return run;
  }
  const auto deadline = Clock::now() + timeout;
  // With WNOHANG, waitpid gives 0 while the child still runs; once it has ended, the same call
  // reaps it and fills in run.status.
  while (waitpid(pid, &run.status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      run.timed_out = true;
      kill(-pid, SIGKILL);
      // Reaps the killed child. Its status then records a signal and not an exit, so the caller's
      // WIFEXITED check fails as well.
      waitpid(pid, &run.status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return run;
}

// Private starts a bus for the child, Missing names a socket that does not exist, and Unset gives
// the child no bus address at all.
enum class Bus { Private, Missing, Unset };

// True in the child copy, which leaves a mark so the parent knows the test
// really ran there.
bool InChild() {
  // The variable's value is the path of the marker file, so one variable both tells the child its
  // role and says where to report.
  const char* marker = std::getenv(kChildVar);
  if (marker == nullptr) return false;
  std::ofstream(marker) << "ran\n";
  return true;
}

// Runs the current test again in a child copy of this program, on the bus
// asked for, and checks that it passed.
void RunInChild(Bus bus) {
  Scratch scratch;
  if (scratch.dir.empty()) {
    ADD_FAILURE() << "cannot make a scratch folder";
    return;
  }
  const fs::path marker = scratch.dir / "child-ran";
  std::vector<std::string> env;
  // The parent's own values are filtered out before the replacements are added, so no replaced
  // variable appears twice in the child's environment.
  for (char** e = environ; *e != nullptr; ++e)
    if (!Dropped(*e)) env.emplace_back(*e);
  env.push_back("HOME=" + (scratch.dir / "home").string());
  env.push_back("XDG_DATA_HOME=" + (scratch.dir / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (scratch.dir / "config").string());
  env.push_back("XDG_CACHE_HOME=" + (scratch.dir / "cache").string());
  env.push_back("XDG_RUNTIME_DIR=" + (scratch.dir / "run").string());
  env.push_back(std::string(kChildVar) + "=" + marker.string());
  if (bus == Bus::Missing)
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (scratch.dir / "run" / "no-such-bus").string());

  // Suite and test name of the running test form the child's filter, such as
  // OsStoreKeyring.NoDefaultKeyringIsUnavailable, so this function must be called from within a
  // test body.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> args;
  if (bus == Bus::Private)
    args = {"dbus-run-session", "--config-file=" + WriteBusConfig(scratch).string(), "--"};
  // The link is resolved here in the parent. Passed on unresolved, /proc/self/exe would mean
  // whichever process opens it, which under dbus-run-session is not this program.
  args.push_back(fs::read_symlink("/proc/self/exe").string());
  args.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());

  ChildRun run = RunChild(args, env, std::chrono::seconds(120));
  if (!run.spawn_error.empty()) {
    ADD_FAILURE() << "cannot start " << run.spawn_error
                  << (bus == Bus::Private ? " (dbus-run-session comes with Debian's dbus-daemon "
                                            "package; scripts/setup.sh installs it)"
                                          : "");
    return;
  }
  EXPECT_FALSE(run.timed_out) << "the child run took over two minutes and was killed";
  // dbus-run-session hands on the exit status of the program it ran, so this check holds with and
  // without the private bus.
  const bool passed = WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
  EXPECT_TRUE(passed) << "the child run failed (wait status " << run.status
                      << "); its output is above";
  // A filter that matches no test can still end with status 0, so the exit status alone would not
  // prove that the body ran.
  EXPECT_TRUE(fs::exists(marker)) << "the child did not run this test";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// gnome-keyring-daemon serving the Secret Service on the child's bus, with
// the login keyring (the default one) created or unlocked by a password.
class KeyringDaemon {
 public:
  // A failed ASSERT returns early from the test body, and the destructor still ends the daemon
  // then.
  ~KeyringDaemon() { Stop(); }

  // Returns an empty text once the service answers, else what went wrong.
  std::string Start(bool with_login_keyring = true) {
    // Start belongs in the child only, where RunInChild has set this variable; a null value must
    // not reach the path constructor.
    const fs::path run_dir = std::getenv("XDG_RUNTIME_DIR");
    log_ = run_dir / "gnome-keyring.log";
    // In the foreground the daemon remains a direct child, so pid_ stays valid for waitpid and
    // kill.
    std::vector<std::string> args = {"gnome-keyring-daemon", "--foreground", "--components=secrets",
                                     "--control-directory=" + (run_dir / "keyring").string()};
    if (with_login_keyring) args.push_back("--unlock");  // reads the password from stdin
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    // The daemon must not keep its own copy of the write end, or its standard input would never
    // reach end of file.
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    // Must follow the open of descriptor 1, so that error output lands in the same log. The log is
    // opened for appending, so a restart keeps the earlier output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[0]);
    if (rc != 0) {
      close(pipe_fds[1]);
      pid_ = -1;
      return std::string("cannot start gnome-keyring-daemon: ") + std::strerror(rc) +
             " (Debian's gnome-keyring package; scripts/setup.sh installs it)";
    }
    if (with_login_keyring) {
      ssize_t n = write(pipe_fds[1], kKeyringPassword, std::strlen(kKeyringPassword));
      (void)n;
    }
    // Closes the last write end, which is how the reader learns that the password is complete.
    // Without a login keyring it simply sees empty input.
    close(pipe_fds[1]);

    GError* err = nullptr;
    // GLib shares one session connection within the process, so the unrefs below give up this
    // reference only and do not close the connection for other holders.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (bus == nullptr) {
      std::string text = std::string("no session bus: ") + err->message;
      g_error_free(err);
      return text;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    std::string last;
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The process has been reaped here, so its pid may be used again; clearing it keeps Stop
        // from signalling a stranger.
        pid_ = -1;
        g_object_unref(bus);
        return "gnome-keyring-daemon exited (status " + std::to_string(status) +
               "); its output:\n" + ReadFile(log_);
      }
      // Ready when the service answers and, with a login keyring, the
      // default alias points at it.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
          "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
          G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &err);
      // An answer alone shows that the service is up. A failed call is not fatal: its message is
      // kept for the final report and the loop tries again until the deadline.
      if (reply != nullptr) {
        const gchar* path = nullptr;
        // The & in the format borrows the string from reply, so path has to be compared before
        // reply is released.
        g_variant_get(reply, "(&o)", &path);
        // ReadAlias answers "/" when the alias names no collection. With a login keyring that
        // means it is not ready yet; without one it is the expected state.
        const bool ready = !with_login_keyring || std::string(path) != "/";
        g_variant_unref(reply);
        if (ready) {
          g_object_unref(bus);
          return {};
        }
        last = "no default keyring yet";
      } else {
        last = err->message;
        // Also resets err to null, which GLib requires before the pointer is passed to another
        // call.
        g_clear_error(&err);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    g_object_unref(bus);
    return "gnome-keyring-daemon did not come up within 20 s (" + last + "); its output:\n" +
           ReadFile(log_);
  }

  // Asks with SIGTERM, waits up to five seconds, then kills. It reaps the process in either case
  // and clears pid_, so a second Stop does nothing and Start may be called again on the same
  // object.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  fs::path log_;
};

// What the keyring itself holds for a name, read with libsecret by the
// attributes alone, the way other tools (secret-tool) find the items.
struct RawItem {
  std::string secret;
  std::string label;
  std::string schema;
  std::string path;
  bool locked = false;
};

std::vector<RawItem> RawItems(const std::string& name) {
  std::vector<RawItem> out;
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (service == nullptr) {
    ADD_FAILURE() << "libsecret: " << err->message;
    g_error_free(err);
    return out;
  }
  // The table is made without free functions and only borrows its strings, so name has to stay
  // alive until the search is done.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>("Shellwick"));
  g_hash_table_insert(attrs, const_cast<char*>("name"), const_cast<char*>(name.c_str()));
  // SECRET_SEARCH_ALL returns each match and not just the first, which lets a test notice
  // duplicates. The null schema leaves matching to the attributes, and without the unlock flag
  // locked items are listed but remain locked.
  GList* items = secret_service_search_sync(
      service, nullptr, attrs, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &err);
  g_hash_table_unref(attrs);
  if (err != nullptr) {
    ADD_FAILURE() << "libsecret search: " << err->message;
    g_error_free(err);
  }
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    RawItem raw;
    raw.locked = secret_item_get_locked(item);
    // A locked item yields no value here, and raw.secret then stays empty.
    if (SecretValue* value = secret_item_get_secret(item)) {
      // The text getter returns null when the secret's content type is not plain text, hence the
      // fallback.
      raw.secret = secret_value_get_text(value) ? secret_value_get_text(value) : "";
      secret_value_unref(value);
    }
    gchar* label = secret_item_get_label(item);
    raw.label = label ? label : "";
    g_free(label);
    GHashTable* item_attrs = secret_item_get_attributes(item);
    // libsecret keeps the schema name as an ordinary attribute under this key.
    if (auto* schema = static_cast<const char*>(g_hash_table_lookup(item_attrs, "xdg:schema")))
      raw.schema = schema;
    g_hash_table_unref(item_attrs);
    // The path belongs to the proxy, so it is copied into the string before the list is freed.
    raw.path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    out.push_back(std::move(raw));
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  return out;
}

// Gives an empty string when the service cannot be reached or no default collection exists, so
// callers check for that before building a prefix from it.
std::string DefaultCollectionPath() {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  if (service == nullptr) return {};
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, nullptr, nullptr);
  std::string out;
  if (collection != nullptr) {
    out = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
    g_object_unref(collection);
  }
  g_object_unref(service);
  return out;
}

std::string RandomKeyWithNuls() {
  std::random_device rd;
  std::string key(32, '\0');
  for (auto& c : key) c = static_cast<char>(rd() & 0xff);
  // Zero bytes at the start and in the middle expose code that treats the key as a C string: it
  // would see length 0 instead of 32.
  key[0] = '\0';
  key[17] = '\0';
  return key;
}

// Each call on a store that cannot be used fails at once, and never as
// "not found": callers would take that as leave to make a new key.
void ExpectUnavailable(OsStore& store, const std::string& existing) {
  const std::string value = RandomKeyWithNuls();
  struct Call {
    const char* what;
    std::function<apperr::Status()> run;
  };
  // Each entry reduces its operation to a Status so that one loop can check them alike. The last
  // Get repeats the first, to show that the failed Set and Delete did not change how the store
  // answers.
  const Call calls[] = {
      {"Get of a stored name", [&]() -> apperr::Status {
         auto r = store.Get(existing);
         if (r.ok()) return {};
         return r.error();
       }},
      {"Get of a name never set", [&]() -> apperr::Status {
         auto r = store.Get("never-set");
         if (r.ok()) return {};
         return r.error();
       }},
      {"Set", [&] { return store.Set(existing, value); }},
      {"Delete", [&] { return store.Delete(existing); }},
      {"Get once more", [&]() -> apperr::Status {
         auto r = store.Get(existing);
         if (r.ok()) return {};
         return r.error();
       }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.what);
    const auto start = Clock::now();
    apperr::Status status = call.run();
    EXPECT_LT(Clock::now() - start, kQuick);
    ASSERT_FALSE(status.ok());
    EXPECT_FALSE(IsNotFound(status.error())) << status.error().Text();
    // Error texts may be logged or shown, so the encoded secret must not appear in them.
    EXPECT_EQ(status.error().Text().find(EncodeBase64(value)), std::string::npos);
  }
}

TEST(OsStoreKeyring, RoundTripsReplacesAndDeletesBinaryValues) {
  if (!InChild()) return RunInChild(Bus::Private);
  KeyringDaemon keyring;
  ASSERT_EQ(keyring.Start(), "");

  OsStore store;
  auto never = store.Get("local-cache");
  ASSERT_FALSE(never.ok());
  EXPECT_TRUE(IsNotFound(never.error())) << never.error().Text();

  const std::string first = RandomKeyWithNuls();
  const std::string second = RandomKeyWithNuls();
  ASSERT_TRUE(store.Set("local-cache", first).ok());
  ASSERT_TRUE(store.Set("session:u1", "token-1").ok());
  auto got = store.Get("local-cache");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, first);

  // Replacing leaves one item, not two.
  ASSERT_TRUE(store.Set("local-cache", second).ok());
  EXPECT_EQ(*store.Get("local-cache"), second);
  // Counted in the keyring itself, since Get returns a single value and could not reveal a
  // leftover duplicate.
  EXPECT_EQ(RawItems("local-cache").size(), 1u);

  // A second store (a later run of the program) sees the same values.
  OsStore other;
  EXPECT_EQ(*other.Get("local-cache"), second);

  ASSERT_TRUE(store.Delete("local-cache").ok());
  auto gone = store.Get("local-cache");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsNotFound(gone.error())) << gone.error().Text();
  EXPECT_TRUE(RawItems("local-cache").empty());
  EXPECT_TRUE(store.Delete("local-cache").ok());
  EXPECT_TRUE(store.Delete("never-set").ok());
  EXPECT_EQ(*store.Get("session:u1"), "token-1");

  // An empty value is a stored value: Get must succeed with "" and not report not found.
  ASSERT_TRUE(store.Set("empty", "").ok());
  auto empty = store.Get("empty");
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_EQ(*empty, "");
}

TEST(OsStoreKeyring, StoresTheBase64TextInTheDefaultKeyring) {
  if (!InChild()) return RunInChild(Bus::Private);
  KeyringDaemon keyring;
  ASSERT_EQ(keyring.Start(), "");

  std::string key;
  // Bytes 0 to 31 give a text that can be written out below: 00 01 02 becomes "AAEC", and 32 bytes
  // make 11 blocks, or 44 characters with one padding sign.
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i));
  OsStore store;
  ASSERT_TRUE(store.Set("device-key:u1", key).ok());

  auto items = RawItems("device-key:u1");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].secret, "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=");
  EXPECT_EQ(items[0].label, "Shellwick:device-key:u1");
  EXPECT_EQ(items[0].schema, "com.shellwick.Secret");
  const std::string collection = DefaultCollectionPath();
  ASSERT_FALSE(collection.empty());
  // Position 0 means the item's path starts with the collection's path. The added slash keeps a
  // collection whose name merely begins the same from matching.
  EXPECT_EQ(items[0].path.rfind(collection + "/", 0), 0u) << items[0].path;
}

TEST(OsStoreKeyring, RefusesOversizedValuesAndBadNames) {
  if (!InChild()) return RunInChild(Bus::Private);
  KeyringDaemon keyring;
  ASSERT_EQ(keyring.Start(), "");

  OsStore store;
  const std::string largest(kMaxEncodedSize / 4 * 3, '\0');  // Base64 exactly 2560 bytes
  ASSERT_TRUE(store.Set("big", largest).ok());
  EXPECT_EQ(*store.Get("big"), largest);
  // Reads the stored text itself, confirming that a value of exactly the limit is kept at full
  // length.
  EXPECT_EQ(RawItems("big").at(0).secret.size(), kMaxEncodedSize);

  auto refused = store.Set("big", largest + "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(IsNotFound(refused.error()));
  EXPECT_EQ(*store.Get("big"), largest);

  // D-Bus strings must be UTF-8; such a name is an error, not "not found".
  const std::string bad_name = "session:\xff";
  EXPECT_FALSE(store.Set(bad_name, "v").ok());
  auto bad_get = store.Get(bad_name);
  ASSERT_FALSE(bad_get.ok());
  EXPECT_FALSE(IsNotFound(bad_get.error()));
}

TEST(OsStoreKeyring, ReconnectsAfterTheKeyringDaemonRestarts) {
  if (!InChild()) return RunInChild(Bus::Private);
  KeyringDaemon keyring;
  ASSERT_EQ(keyring.Start(), "");

  OsStore store;
  const std::string key = RandomKeyWithNuls();
  ASSERT_TRUE(store.Set("local-cache", key).ok());
  // The store's kept connection dates from before this stop. The Get below must succeed without
  // any retry by the caller, and the key survives because the login keyring is stored in the
  // scratch data folder.
  keyring.Stop();
  ASSERT_EQ(keyring.Start(), "");  // unlocks the same login keyring from disk

  auto got = store.Get("local-cache");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, key);
  EXPECT_TRUE(store.Set("local-cache", "after restart").ok());
}

TEST(OsStoreKeyring, LockedKeyringIsUnavailableAndNothingIsLost) {
  if (!InChild()) return RunInChild(Bus::Private);
  KeyringDaemon keyring;
  ASSERT_EQ(keyring.Start(), "");

  OsStore store;
  ASSERT_TRUE(store.Set("local-cache", "key").ok());

  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  ASSERT_NE(service, nullptr) << err->message;
  SecretCollection* login =
      secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_NE(login, nullptr);
  // The list borrows login, and g_list_free releases only the list nodes, so login is released
  // separately afterwards.
  GList* objects = g_list_append(nullptr, login);
  // The call returns how many objects were locked, so 1 confirms that the default keyring is
  // locked before the store is tried.
  EXPECT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &err), 1);
  g_list_free(objects);
  g_object_unref(login);
  g_object_unref(service);

  ExpectUnavailable(store, "local-cache");
  // ExpectUnavailable also tried Set and Delete, so the one remaining, still locked item shows
  // that neither took effect.
  auto items = RawItems("local-cache");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].locked);
}

TEST(OsStoreKeyring, NoDefaultKeyringIsUnavailable) {
  if (!InChild()) return RunInChild(Bus::Private);
  KeyringDaemon keyring;
  // Without --unlock no login keyring is created in the fresh scratch home, and Start then accepts
  // a service whose default alias is unset.
  ASSERT_EQ(keyring.Start(/*with_login_keyring=*/false), "");

  OsStore store;
  ExpectUnavailable(store, "local-cache");
}

// No Secret Service to reach at all: a bus address whose socket does not
// exist, no address (and no X display to start a bus through), or a bus on
// which nothing provides the service.
TEST(OsStoreUnreachable, EveryCallFailsQuicklyAndNeverAsNotFound) {
  if (!InChild()) {
    // Each turn starts a separate child with its own scratch folder. All three run the same body
    // below, which does not know its bus setup, and no KeyringDaemon is started even on the
    // private bus.
    for (Bus bus : {Bus::Missing, Bus::Unset, Bus::Private}) {
      SCOPED_TRACE(bus == Bus::Missing ? "socket missing"
                   : bus == Bus::Unset ? "no bus address"
                                       : "bus without a Secret Service");
      RunInChild(bus);
    }
    return;
  }
  OsStore store;
  ExpectUnavailable(store, "local-cache");
}

}  // namespace
}  // namespace secretstore
