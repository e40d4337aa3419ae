/*
 * Tests the session layer in two parts: first with in-process fakes that need no network, then
 * against real sshd processes started in a temporary directory. A test builds a Manager from
 * options, calls Connect with a Target and scripted credentials, and then learns the outcome
 * through the events object, because Connect returns before the connection succeeds or fails.
 * State changes and log lines are written by the session's side and read by the test, so both go
 * through one mutex, and a condition variable wakes the waiting test. The real-server tests share
 * a fixture that owns the server, the key verifier, the events and the manager. Tests that need a
 * separate account with a password run in a derived fixture, as root.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include "hostkey/verifier.h"
#include "session/agent.h"
#include "session/locale_env.h"
#include "session/libssh_client.h"
#include "session/session.h"
#include "support/env_guard.h"
#include "support/sshd.h"

namespace session {
namespace {

using namespace std::chrono_literals;
using apperr::Error;
using testsupport::Sh;

// Records what sessions report.
class RecordingEvents : public Events {
 public:
  void SessionLog(const std::string&, const LogEntry& e) override {
    std::lock_guard lk(mu_);
    // Does not wake cv_, since WaitFor looks at states_ alone. A log check is therefore a look at
    // one moment: wait first for a state that the session reports after the expected line.
    logs_.push_back(e.message);
  }
  void SessionState(const Info& info) override {
    std::lock_guard lk(mu_);
    // Keeps the whole history, so a state reported before the test starts waiting still satisfies
    // WaitFor at once.
    states_.push_back(info);
    cv_.notify_all();
  }
  // Waits until the session reaches one of the end states (or connected).
  Info WaitFor(const std::string& id, std::initializer_list<State> states, std::chrono::milliseconds wait = 20s) {
    std::unique_lock lk(mu_);
    Info found;
    // Searches from the newest report backwards and stops at the first one for this id, so the
    // session's latest state alone counts. If Connected and then Lost arrive before the waiter
    // looks, a wait for Connected runs into its timeout, while a wait for Lost succeeds. A session
    // that soon leaves a state should be waited for by its final one.
    cv_.wait_for(lk, wait, [&] {
      for (auto it = states_.rbegin(); it != states_.rend(); ++it)
        if (it->id == id) {
          for (State s : states)
            if (it->state == s) {
              found = *it;
              return true;
            }
          return false;
        }
      return false;
    });
    // After a timeout this is a default Info, not the last state seen. Callers compare the state
    // first and stop there, before they use the optional error.
    return found;
  }
  // Searches the lines of all sessions in the test, not those of one. A check that something was
  // not logged has to come before a later connection that may log it.
  bool Logged(const std::string& part) {
    std::lock_guard lk(mu_);
    for (auto& l : logs_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string AllLogs() {
    std::lock_guard lk(mu_);
    std::string out;
    for (auto& l : logs_) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> logs_;
  std::vector<Info> states_;
};

// Answers questions as a test says, and counts them.
class ScriptedCreds : public Credentials {
 public:
  // The defaults let a plain connection through and refuse the rest: an unknown host key is
  // accepted once without saving, a changed one is rejected, and there is neither a passphrase nor
  // a password. A test replaces just the answer it is about, before it calls Connect.
  std::function<apperr::Result<HostKeyDecision>(const hostkey::Result&)> unknownKey =
      [](const hostkey::Result&) { return HostKeyDecision::Once; };
  std::function<apperr::Result<HostKeyDecision>(const hostkey::Result&)> changedKey =
      [](const hostkey::Result&) { return HostKeyDecision::Reject; };
  std::function<apperr::Result<std::string>(const std::string&)> passphrase =
      [](const std::string&) -> apperr::Result<std::string> { return NoCredential(); };
  std::function<apperr::Result<PasswordAnswer>()> password =
      []() -> apperr::Result<PasswordAnswer> { return Error::New(apperr::kCanceled, apperr::kCanceledMessage); };
  // Counts questions of every kind, so a value of zero proves that a connection was completely
  // silent. It is atomic because questions are answered off the test's thread while the test reads
  // it.
  std::atomic<int> asked{0};
  std::atomic<int> askedPassphrase{0};

  apperr::Result<std::string> Username(const base::Context&, const Target&) override {
    asked++;
    // A test that leaves the user name empty compares the resulting target with the output of id
    // -un, so USER has to name the account that runs the tests.
    return std::string(getenv("USER") ? getenv("USER") : "root");
  }
  apperr::Result<PasswordAnswer> Password(const base::Context&, const Target&) override {
    asked++;
    return password();
  }
  apperr::Result<std::string> Passphrase(const base::Context&, const std::string& label) override {
    asked++;
    askedPassphrase++;
    return passphrase(label);
  }
  std::function<apperr::Result<std::vector<std::string>>(const std::vector<std::string>&)> kbdint =
      [](const std::vector<std::string>&) -> apperr::Result<std::vector<std::string>> {
    return Error::New(apperr::kCanceled, apperr::kCanceledMessage);
  };
  std::atomic<int> kbdRounds{0};
  apperr::Result<std::vector<std::string>> KeyboardInteractive(const base::Context&, const Target&,
                                                               const std::string&, const std::string&,
                                                               const std::vector<std::string>& questions,
                                                               const std::vector<bool>&) override {
    asked++;
    kbdRounds++;
    return kbdint(questions);
  }
  apperr::Result<HostKeyDecision> UnknownHostKey(const base::Context&, const Target&,
                                                 const hostkey::Result& r) override {
    asked++;
    return unknownKey(r);
  }
  apperr::Result<HostKeyDecision> ChangedHostKey(const base::Context&, const Target&,
                                                 const hostkey::Result& r) override {
    asked++;
    return changedKey(r);
  }
};

// Takes the name from the system and not from the environment, since the real server signs in an
// actual account.
std::string CurrentUser() { return testsupport::ShOut("id -un"); }

// ---- without a network ----

class FakeClient : public Client {
 public:
  std::atomic<bool> answer{true};
  std::atomic<int> probes{0};
  Error Run() override {
    std::unique_lock lk(mu_);
    // Stands for a connection that stays up: Run blocks until Close. The flag is remembered, so a
    // Close that comes before Run makes Run return at once, and a second Close changes nothing.
    cv_.wait(lk, [&] { return closed_; });
    return Error::Plain("connection closed by test");
  }
  void Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void SendKeepalive(std::function<void(std::optional<Error>)> done) override {
    probes++;
    // With answer off, the callback is dropped without being called. That is how a silent server
    // looks to the session: the probe went out and was counted, but neither a reply nor an error
    // came back.
    if (answer) done(std::nullopt);
  }
  std::string ServerVersion() const override { return "SSH-2.0-Fake"; }
  apperr::Result<std::shared_ptr<ShellStream>> OpenShell(const base::Context&, const std::string&, int,
                                                         int) override {
    return Error::Plain("no shells here");
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

TEST(Manager, RefusesBadTargetsAndFillsDefaults) {
  RecordingEvents events;
  // This connector fails at once, so the test covers argument checks, defaults and the failure
  // path without opening a socket.
  Manager m({nullptr, &events, {}, [](Connecting&) -> apperr::Result<std::unique_ptr<Client>> {
               return Error::Plain("dial tcp: connection refused");
             }});
  auto creds = std::make_shared<ScriptedCreds>();
  // A bad target is refused in the result of Connect itself, and no session comes out of it.
  // Compare the valid target below, where Connect succeeds and the failure arrives later as a
  // state.
  auto empty = m.Connect(Target{}, creds);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "Enter a host name or IP address.");
  Target bad;
  bad.host = "example.org";
  bad.port = 70000;
  auto badPort = m.Connect(bad, creds);
  ASSERT_FALSE(badPort.ok());
  EXPECT_EQ(badPort.error().code(), apperr::kInvalidArgument);
  EXPECT_EQ(badPort.error().message(), "Port 70000 isn't valid. Use a number from 1 to 65535.");

  Target t;
  // An IPv6 literal shows that Addr puts brackets around the host, which keeps the colons of the
  // address apart from the one before the port. Port, methods, timeout and keepalive limit are
  // left unset, so the values checked below are the defaults.
  t.host = "::1";
  auto s = m.Connect(t, creds);
  ASSERT_TRUE(s.ok());
  Target got = (*s)->GetTarget();
  EXPECT_EQ(got.port, 22);
  EXPECT_EQ(got.Addr(), "[::1]:22");
  EXPECT_EQ(got.methods, (std::vector<std::string>{"agent", "publickey", "keyboard-interactive", "password"}));
  EXPECT_EQ(got.connectTimeout, 15s);
  EXPECT_EQ(got.keepaliveMaxMissed, 3);
  // The connector's error reaches the test through the events, wrapped in a record with a code and
  // a retry hint.
  Info failed = events.WaitFor((*s)->ID(), {State::Failed});
  ASSERT_EQ(failed.state, State::Failed);
  EXPECT_EQ(failed.error->code(), apperr::kConnectFailed);
  EXPECT_TRUE(failed.error->retryable());

  // A failed session stays until disconnected, then leaves the table.
  EXPECT_EQ(m.List().size(), 1u);
  (*s)->Disconnect();
  // Disconnect on a failed session ends it for good: it is done, the table no longer finds its id,
  // and its state moves from Failed to Disconnected. The caller's pointer stays usable afterwards.
  EXPECT_TRUE((*s)->IsDone());
  EXPECT_TRUE(m.List().empty());
  EXPECT_EQ(m.Get((*s)->ID()).error().code(), apperr::kNotFound);
  EXPECT_EQ((*s)->GetInfo().state, State::Disconnected);
}

TEST(RingLog, KeepsTheLast500OldestFirst) {
  RingLog log;
  EXPECT_TRUE(log.Snapshot().empty());
  for (int i = 1; i <= 501; ++i) log.Add({i, LogLevel::Info, "line " + std::to_string(i)});
  auto snap = log.Snapshot();
  ASSERT_EQ(snap.size(), 500u);
  EXPECT_EQ(snap.front().message, "line 2");
  EXPECT_EQ(snap.back().message, "line 501");
}

TEST(Session, KeepaliveMeasuresLatencyAndDropsASilentServer) {
  RecordingEvents events;
  auto client = std::make_shared<FakeClient>();
  std::atomic<FakeClient*> raw{client.get()};
  ManagerOptions o;
  o.events = &events;
  // Two early probes 20 ms apart follow the first one, so a latency figure is there before the
  // first regular interval has passed.
  o.quickProbes = 2;
  o.quickProbeSpacing = 20ms;
  // The connector must give up ownership of a client, yet the test needs to switch answers off and
  // count probes later. It therefore hands out a thin wrapper that forwards each call to the
  // shared FakeClient, and the test keeps its own reference.
  o.connector = [client](Connecting&) -> apperr::Result<std::unique_ptr<Client>> {
    // Hand out a client the test keeps a view of.
    struct Shared : Client {
      std::shared_ptr<FakeClient> c;
      Error Run() override { return c->Run(); }
      void Close() override { c->Close(); }
      void SendKeepalive(std::function<void(std::optional<Error>)> d) override { c->SendKeepalive(std::move(d)); }
      std::string ServerVersion() const override { return c->ServerVersion(); }
      apperr::Result<std::shared_ptr<ShellStream>> OpenShell(const base::Context& ctx, const std::string& t,
                                                             int cols, int rows) override {
        return c->OpenShell(ctx, t, cols, rows);
      }
    };
    auto s = std::make_unique<Shared>();
    s->c = client;
    return std::unique_ptr<Client>(std::move(s));
  };
  Manager m(o);
  Target t;
  t.host = "fake";
  t.keepaliveInterval = 100ms;
  t.keepaliveMaxMissed = 3;
  auto s = m.Connect(t, std::make_shared<ScriptedCreds>());
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(events.WaitFor((*s)->ID(), {State::Connected}).state, State::Connected);
  // In 350 ms there is room for the first probe, two quick ones and about three at 100 ms
  // intervals. The check asks for just three, which leaves slack on a busy machine.
  std::this_thread::sleep_for(350ms);
  EXPECT_GE(client->probes.load(), 3) << "first probe, quick probes and interval probes";
  // The fake replies inside SendKeepalive, so the measured time can be next to nothing; the bound
  // includes zero for that reason. The test with a real server asks for more than zero.
  EXPECT_GE((*s)->GetInfo().latencyMs, 0.0);

  // Opening a channel on a lost session never calls the opener.
  client->answer = false;
  // Probes now go unanswered. Three misses at 100 ms intervals take well under a second, so the 5
  // s limit matters only if the rule does not fire.
  Info lost = events.WaitFor((*s)->ID(), {State::Lost}, 5s);
  ASSERT_EQ(lost.state, State::Lost);
  EXPECT_EQ(lost.error->code(), apperr::kSessionLost);
  EXPECT_TRUE(lost.error->retryable());
  EXPECT_TRUE(events.Logged("keepalive: no reply (3/3)"));
  // Open has to refuse before it runs the opener, because the opener would receive a client whose
  // connection is gone. The code differs too: the loss itself is reported as kSessionLost, a later
  // Open as kSessionClosed.
  bool called = false;
  auto ch = (*s)->Open([&](const base::Context&, Client&) -> apperr::Result<std::shared_ptr<Channel>> {
    called = true;
    return Error::Plain("x");
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(ch.error().code(), apperr::kSessionClosed);

  // Two concurrent disconnects: both return only when the teardown is done.
  std::thread other([&] { (*s)->Disconnect(); });
  (*s)->Disconnect();
  // Checked before the join, so this thread's own Disconnect must have waited for the teardown,
  // whichever of the two calls started it.
  EXPECT_TRUE((*s)->IsDone());
  other.join();
}

// A server that ends an established connection and says why: the lost
// session shows the server's words, escaped and kept short.
TEST(Session, TheServersReasonForEndingTheConnectionIsShown) {
  struct Ending : FakeClient {
    std::string said;
    // Returns at once with the kind kServerEnded, which marks the text as the server's own words.
    // The session thus goes from connected to lost almost immediately, and the test waits for Lost
    // directly since Connected may already be overtaken.
    Error Run() override { return Error::Plain(said, kServerEnded); }
  };
  struct Case {
    std::string said;
    std::string shown;
  };
  // The quoted text is made fit for one line of a message: a newline is shown as a backslash and
  // an n, and 300 characters are cut to the first 200.
  const std::vector<Case> cases = {
      {"Maintenance at 22:00", "The server ended the connection, saying \"Maintenance at 22:00\". Reconnect to continue."},
      {"line\nbreak", "The server ended the connection, saying \"line\\nbreak\". Reconnect to continue."},
      {std::string(300, 'x'), "The server ended the connection, saying \"" + std::string(200, 'x') +
                                   "\". Reconnect to continue."},
  };
  for (const auto& c : cases) {
    RecordingEvents events;
    ManagerOptions o;
    o.events = &events;
    // Captures the case by reference, which holds because the manager is destroyed at the end of
    // the same loop pass. The events are declared before the manager so that they outlive it.
    o.connector = [&](Connecting&) -> apperr::Result<std::unique_ptr<Client>> {
      auto client = std::make_unique<Ending>();
      client->said = c.said;
      return std::unique_ptr<Client>(std::move(client));
    };
    Manager m(o);
    Target t;
    t.host = "fake";
    auto s = m.Connect(t, std::make_shared<ScriptedCreds>());
    ASSERT_TRUE(s.ok());
    Info lost = events.WaitFor((*s)->ID(), {State::Lost}, 5s);
    ASSERT_EQ(lost.state, State::Lost);
    EXPECT_EQ(lost.error->code(), apperr::kSessionLost);
    EXPECT_EQ(lost.error->message(), c.shown);
  }
}

TEST(Classify, FailuresBecomeRecords) {
  Target t;
  t.host = "h";
  t.port = 22;
  t.user = "u";
  struct Case {
    Error err;
    std::string code;
    bool retryable;
  };
  // Each row pairs a raw error with the record the user gets. Kinds and codes must survive Wrap: a
  // wrapped sign-in refusal is still kAuthFailed and a wrapped revoked key keeps its own code.
  // Connection trouble and timeouts may be retried; a refused sign-in, a cancel and a revoked key
  // may not, as the same attempt would end the same way.
  Case cases[] = {
      {Error::Plain("dial tcp h:22: connect: Connection refused"), apperr::kConnectFailed, true},
      {Error::Plain("ssh: handshake failed: kex error", kHandshakeFailed), apperr::kConnectFailed, true},
      {Error::Plain("ssh: sign-in refused: attempted methods [none]", kSignInRefused), apperr::kAuthFailed,
       false},
      {Error::Wrap("connecting", Error::Plain("ssh: sign-in: Received SSH_MSG_DISCONNECT: 2:Too many "
                                              "authentication failures",
                                              kSignInRefused)),
       apperr::kAuthFailed, false},
      {Error::Wrap("dial", Error::DeadlineExceeded()), apperr::kTimeout, true},
      {Error::Canceled(), apperr::kCanceled, false},
      {Error::Wrap("x", Error::New(apperr::kHostkeyRevoked, "Revoked.")), apperr::kHostkeyRevoked, false},
  };
  for (auto& c : cases) {
    Error rec = ClassifyConnectError(c.err, t);
    EXPECT_EQ(rec.code(), c.code) << c.err.Text();
    EXPECT_EQ(rec.retryable(), c.retryable) << c.err.Text();
  }
  // The three messages tell the user where to look: the server's SSH service, the network, or the
  // sign-in details. Sign-in names the user as well as the address, the others just host and port.
  const std::string sessionFailed =
      "We couldn't start an SSH session with h:22. Check that it's an SSH server, then try again.";
  const std::string notConnected =
      "We couldn't connect to h:22. Check the address and your network, then try again.";
  const std::string refused =
      "The server did not accept the sign-in details for u@h:22. Check the username, SSH key or "
      "password, and then try again.";
  EXPECT_EQ(ClassifyConnectError(Error::Plain("ssh: handshake failed: x", kHandshakeFailed), t).message(),
            sessionFailed);
  EXPECT_EQ(ClassifyConnectError(Error::Plain("unable to authenticate", kSignInRefused), t).message(), refused);
  EXPECT_EQ(ClassifyConnectError(Error::Plain("dial tcp h:22: connect: Connection refused"), t).message(),
            notConnected);
  // The kind decides, not the wording: text that reads like another kind
  // stays what it was raised as.
  EXPECT_EQ(ClassifyConnectError(Error::Plain("ssh: handshake failed: unable to authenticate"), t).message(),
            notConnected);
  // The word "timeout" in the text is not enough for kTimeout; in the table above that code comes
  // from a deadline error.
  EXPECT_EQ(ClassifyConnectError(Error::Plain("dial tcp h:22: i/o timeout"), t).code(), apperr::kConnectFailed);
}

TEST(Agent, ParsesAnswersAndRefusesMalformedOnes) {
  // The length is given because the text contains zero bytes. It breaks down as 4 bytes of count
  // (1), 4 of length (3), "abc", 4 of length (2) and "hi": 4+4+3+4+2 = 17.
  std::string good("\0\0\0\1\0\0\0\3abc\0\0\0\2hi", 17);
  auto keys = ParseIdentitiesAnswer(good);
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].blob, "abc");
  EXPECT_EQ((*keys)[0].comment, "hi");
  // In order: no count at all; a count of 1 with no entry behind it; an entry that claims 255
  // bytes where none follow; and a count of 4294967295 with nothing after it. Lengths and counts
  // from the agent must be checked against the bytes that are really there.
  for (std::string bad : {std::string(), std::string("\0\0\0\1", 4), std::string("\0\0\0\1\0\0\0\xff", 8),
                          std::string("\xff\xff\xff\xff", 4)})
    EXPECT_FALSE(ParseIdentitiesAnswer(bad).ok());
}

// libssh closes its socket by itself when the peer goes away. Freeing the
// session afterwards must leave alone a descriptor opened since under the
// freed number (in the program: another connection's socket or wake-up).
TEST(LibsshSocket, FreeingAFailedSessionLeavesAReusedNumberAlone) {
  // Both ways of freeing are tried, with and without a disconnect first, as each may touch the
  // socket that libssh has already closed.
  for (bool disconnect : {true, false}) {
    SCOPED_TRACE(disconnect ? "disconnect" : "free only");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    close(sv[1]);  // the server hangs up before its version line
    int probe = dup(0);  // the lowest free number: the one libssh's copy gets
    close(probe);
    ssh_session s = ssh_new();
    int off = 0;
    // Keeps the SSH configuration files of the machine out of the test, so they cannot change how
    // the connection is made.
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off);
    ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
    int copy = HandSocket(s, sv[0]);
    // HandSocket gives libssh a duplicate and leaves sv[0] with the caller. The test relies on
    // descriptors being handed out lowest number first, so it confirms here that the duplicate got
    // the predicted number before building on it.
    ASSERT_EQ(copy, probe);
    long sec = 5;
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
    // The peer is already closed, so the connection fails and libssh closes its duplicate. The 5 s
    // timeout keeps a different outcome from hanging the test.
    EXPECT_NE(ssh_connect(s), SSH_OK);
    // Takes the number that has just become free, as another connection would in the running
    // program. Nothing else in the process may open a descriptor between the failure and this
    // line.
    int reused = eventfd(0, EFD_CLOEXEC);
    ASSERT_EQ(reused, probe) << "libssh did not close its copy; nothing to check";
    // F_GETFD is used afterwards as a test for openness: it returns -1 on a closed descriptor. The
    // reused number must still be open, while sv[0], which FreeSession takes over, must be closed.
    FreeSession(s, sv[0], copy, disconnect);
    EXPECT_NE(fcntl(reused, F_GETFD), -1) << "a descriptor opened after the failure was closed";
    EXPECT_EQ(fcntl(sv[0], F_GETFD), -1) << "our own socket was left open";
    close(reused);
  }
}

TEST(ShellLocale, PassesLangAndLcVariablesOnlyWhenOneNamesUtf8) {
  struct Case {
    std::vector<const char*> env;
    std::vector<EnvVar> want;
  };
  // Used whenever no LANG or LC_ value names UTF-8. The variables found are then dropped
  // altogether, so LC_TIME=de_DE next to an ISO-8859-1 LANG is not passed on.
  const std::vector<EnvVar> fallback = {{"LANG", "C.UTF-8"}};
  // One UTF-8 value is enough to pass on the whole set, including a LANG of C. LANG comes first
  // and LC_CTYPE before LC_TIME, although the input has them in another order. The spellings
  // UTF-8, utf-8 and utf8 all count, LANGUAGE and PATH are left out, and an entry without an
  // equals sign is passed over.
  const Case cases[] = {
      {{}, fallback},
      {{"HOME=/root", "LANGUAGE=de"}, fallback},
      {{"LANG=C"}, fallback},
      {{"LANG=de_DE.ISO-8859-1", "LC_TIME=de_DE"}, fallback},
      {{"LANG=", "LC_ALL="}, fallback},
      {{"LANG=en_US.UTF-8"}, {{"LANG", "en_US.UTF-8"}}},
      {{"LANG=C.utf8", "PATH=/bin"}, {{"LANG", "C.utf8"}}},
      {{"LC_TIME=de_DE.UTF-8", "LANG=C", "LC_CTYPE=en_GB.utf-8"},
       {{"LANG", "C"}, {"LC_CTYPE", "en_GB.utf-8"}, {"LC_TIME", "de_DE.UTF-8"}}},
      {{"NOEQUALS", "LC_ALL=fr_FR.UTF-8"}, {{"LC_ALL", "fr_FR.UTF-8"}}},
  };
  for (const auto& c : cases) {
    std::vector<const char*> env = c.env;
    // ShellLocale reads a list ended by a null pointer, the form of environ, so the copy gets its
    // terminator here. The empty case thus becomes a list with just the terminator.
    env.push_back(nullptr);
    EXPECT_EQ(ShellLocale(env.data()), c.want) << (c.env.empty() ? "(empty)" : c.env[0]);
  }
}

// ---- against a real sshd ----

class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("sw-sshd");
    ASSERT_TRUE(testsupport::GenerateKey(dir_ + "/id_user"));
    sshd_ = std::make_unique<testsupport::Sshd>(dir_);
    // A server that did not start makes the rest pointless; its log is printed because the reason
    // is usually there.
    ASSERT_TRUE(sshd_->Running()) << sshd_->Log();
    sshd_->Authorize(testsupport::ReadFile(dir_ + "/id_user.pub"));
    // Saved host keys go to the temporary directory, so the tests neither read nor change the
    // user's own known_hosts.
    verifier_ = std::make_unique<hostkey::Verifier>(hostkey::Verifier::Options{dir_ + "/known_hosts", {}});
    ManagerOptions o;
    o.verifier = verifier_.get();
    o.events = &events_;
    // Looks the path up at the time of the call, so a test can set or change agentSocket_ after
    // SetUp and the manager sees the new value.
    o.agentSocket = [this] { return agentSocket_; };
    manager_ = std::make_unique<Manager>(o);
  }
  void TearDown() override {
    // The order matters: sessions end while the server still runs, then the server stops, and the
    // directory with its keys, log and configuration goes last.
    manager_->Close();
    sshd_.reset();
    Sh("rm -rf " + dir_);
  }
  // Restarts the server with extra configuration (same port and host key).
  void Restart(std::vector<std::string> config, const std::string& keyType = "ed25519") {
    // The port is read before the old server goes away, and the old one must be gone before the
    // new one can bind to it. Keeping the port keeps the address, so entries in known_hosts go on
    // matching after a restart.
    int port = sshd_->Port();
    sshd_.reset();
    sshd_ = std::make_unique<testsupport::Sshd>(dir_, std::move(config), port, keyType);
    ASSERT_TRUE(sshd_->Running()) << sshd_->Log();
  }
  Target KeyTarget() {
    Target t;
    t.host = "127.0.0.1";
    t.port = sshd_->Port();
    t.user = CurrentUser();
    // One method and one authorized key, so by default signing in asks the user nothing and a
    // counted question comes from the host key. Tests change the copy they get.
    t.methods = {"publickey"};
    t.identityFiles = {dir_ + "/id_user"};
    t.connectTimeout = 5s;
    return t;
  }
  Info ConnectAndWait(const Target& t, std::shared_ptr<ScriptedCreds> creds, std::shared_ptr<Session>* out = nullptr) {
    auto s = manager_->Connect(t, creds);
    // EXPECT and an explicit return are used because ASSERT needs a function that returns nothing.
    // A refused target yields a default Info, which the caller's state check is meant to catch.
    EXPECT_TRUE(s.ok());
    if (!s.ok()) return {};
    // Set before the wait, so the caller holds the session even when it ends up failed.
    if (out) *out = *s;
    return events_.WaitFor((*s)->ID(), {State::Connected, State::Failed});
  }
  // Connects with the test key and opens a 100x40 shell as one of the
  // session's channels.
  void OpenShellChannel(std::shared_ptr<Session>* s, std::shared_ptr<ShellStream>* shell,
                        std::shared_ptr<Channel>* channel) {
    auto creds = std::make_shared<ScriptedCreds>();
    // A failed ASSERT leaves just this helper, not the test that called it. Callers wrap the call
    // in ASSERT_NO_FATAL_FAILURE so that they do not go on with empty pointers.
    ASSERT_EQ(ConnectAndWait(KeyTarget(), creds, s).state, State::Connected);
    auto opened = (*s)->Open([&](const base::Context& ctx, Client& c) -> apperr::Result<std::shared_ptr<Channel>> {
      auto sh = c.OpenShell(ctx, "xterm-256color", 100, 40);
      if (!sh.ok()) return sh.error();
      *shell = *sh;
      // The smallest channel that ties a shell to its session: closing the channel or losing the
      // session closes the stream, which ends a pending read. The test keeps the stream itself for
      // reading and writing, and returns the channel with Release.
      struct Ch : Channel {
        std::shared_ptr<ShellStream> sh;
        void Close() override { sh->Close(); }
        std::string ID() const override { return "t1"; }
        std::string Kind() const override { return "term"; }
        void SessionLost(const apperr::Error&) override { sh->Close(); }
      };
      auto ch = std::make_shared<Ch>();
      ch->sh = *sh;
      return std::shared_ptr<Channel>(ch);
    });
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    *channel = *opened;
  }

  // The manager holds plain pointers to the verifier and the events, so it is declared after them:
  // members are destroyed in reverse order, and the manager has to go first.
  std::string dir_;
  std::string agentSocket_;
  std::unique_ptr<testsupport::Sshd> sshd_;
  std::unique_ptr<hostkey::Verifier> verifier_;
  RecordingEvents events_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(RealServer, UnknownKeyAsksAndSavingMakesTheNextConnectionSilent) {
  auto creds = std::make_shared<ScriptedCreds>();
  std::string seenFingerprint;
  creds->unknownKey = [&](const hostkey::Result& r) {
    seenFingerprint = r.Fingerprint;
    return HostKeyDecision::Store;
  };
  Info first = ConnectAndWait(KeyTarget(), creds);
  ASSERT_EQ(first.state, State::Connected) << (first.error ? first.error->Text() : "") << events_.AllLogs();
  // One question in all, the one about the host key; the key sign-in added none.
  EXPECT_EQ(creds->asked.load(), 1);
  // The user must see the same fingerprint that ssh-keygen prints, whose second field it is, so
  // that the two can be compared by eye.
  EXPECT_EQ(seenFingerprint, testsupport::ShOut("ssh-keygen -lf " + dir_ + "/host_ed25519.pub | cut -d' ' -f2"));
  EXPECT_TRUE(events_.Logged("authenticated as " + CurrentUser() + " (publickey)"));
  EXPECT_TRUE(events_.Logged("server version SSH-2.0-OpenSSH"));

  auto again = std::make_shared<ScriptedCreds>();
  Info second = ConnectAndWait(KeyTarget(), again);
  ASSERT_EQ(second.state, State::Connected);
  EXPECT_EQ(again->asked.load(), 0) << "a saved key asks nothing";
  // The saved line uses the bracketed form for a port other than 22.
  EXPECT_EQ(testsupport::ReadFile(dir_ + "/known_hosts").rfind("[127.0.0.1]:" + std::to_string(sshd_->Port()), 0), 0u);
}

TEST_F(RealServer, ChangedAndRevokedKeysStopBeforeSignIn) {
  ASSERT_TRUE(testsupport::GenerateKey(dir_ + "/other_host"));
  std::string hostField = "[127.0.0.1]:" + std::to_string(sshd_->Port());
  std::string otherKey = testsupport::ShOut("cut -d' ' -f1,2 " + dir_ + "/other_host.pub");
  // Puts a different key under the server's own address. The stream is a temporary, so the file is
  // closed and complete at the end of this statement, before the connection reads it.
  std::ofstream(dir_ + "/known_hosts") << hostField << " " << otherKey << "\n";
  auto creds = std::make_shared<ScriptedCreds>();
  int changedAsked = 0;
  creds->changedKey = [&](const hostkey::Result& r) {
    ++changedAsked;
    EXPECT_EQ(r.Known.size(), 1u);
    return HostKeyDecision::Reject;
  };
  Info changed = ConnectAndWait(KeyTarget(), creds);
  ASSERT_EQ(changed.state, State::Failed);
  EXPECT_EQ(changed.error->code(), apperr::kHostkeyChanged);
  EXPECT_EQ(changedAsked, 1);
  // Has to stand before the next connection, which does sign in and adds to the same log.
  EXPECT_FALSE(events_.Logged("auth: trying")) << "no sign-in before the key is accepted";

  // Trusting it once connects; the file keeps the old key.
  creds->changedKey = [](const hostkey::Result&) { return HostKeyDecision::Once; };
  ASSERT_EQ(ConnectAndWait(KeyTarget(), creds).state, State::Connected);
  EXPECT_TRUE(events_.Logged("trusted until Shellwick exits"));

  // Revoked under another name: revoked for every host.
  std::ofstream(dir_ + "/known_hosts") << "@revoked other.example " << sshd_->HostKeyLine() << "\n";
  auto revokedCreds = std::make_shared<ScriptedCreds>();
  // The same server key was accepted a moment ago, yet the revoked mark wins and no question is
  // asked. Opening the file for writing also emptied it, so the old entry for this address is
  // gone.
  Info revoked = ConnectAndWait(KeyTarget(), revokedCreds);
  ASSERT_EQ(revoked.state, State::Failed);
  EXPECT_EQ(revoked.error->code(), apperr::kHostkeyRevoked);
  EXPECT_EQ(revokedCreds->asked.load(), 0);
}

TEST_F(RealServer, FailuresAreClassified) {
  auto creds = std::make_shared<ScriptedCreds>();
  // A closed port.
  Target closed = KeyTarget();
  closed.port = testsupport::FreePort();
  Info refused = ConnectAndWait(closed, creds);
  ASSERT_EQ(refused.state, State::Failed);
  EXPECT_EQ(refused.error->code(), apperr::kConnectFailed);
  EXPECT_TRUE(refused.error->retryable());
  // A key the server does not know.
  ASSERT_TRUE(testsupport::GenerateKey(dir_ + "/stranger"));
  Target wrong = KeyTarget();
  // The server is reachable and the key file readable, so the one thing wrong is that the key is
  // not authorized. That has to come out as a sign-in failure and not as a connection failure.
  wrong.identityFiles = {dir_ + "/stranger"};
  Info denied = ConnectAndWait(wrong, creds);
  ASSERT_EQ(denied.state, State::Failed);
  EXPECT_EQ(denied.error->code(), apperr::kAuthFailed) << denied.error->Text();
}

TEST_F(RealServer, EncryptedKeyFileAsksForItsPassphrase) {
  ASSERT_TRUE(testsupport::GenerateKey(dir_ + "/id_enc", "ed25519", "open sesame"));
  sshd_->Authorize(testsupport::ReadFile(dir_ + "/id_enc.pub"));
  Target t = KeyTarget();
  t.identityFiles = {dir_ + "/id_enc"};
  auto creds = std::make_shared<ScriptedCreds>();
  std::string label;
  creds->passphrase = [&](const std::string& l) -> apperr::Result<std::string> {
    label = l;
    return std::string("open sesame");
  };
  Info ok = ConnectAndWait(t, creds);
  ASSERT_EQ(ok.state, State::Connected) << events_.AllLogs();
  // The question names the key by its path, which tells a user with several keys which passphrase
  // is meant.
  EXPECT_EQ(label, dir_ + "/id_enc");

  auto wrongCreds = std::make_shared<ScriptedCreds>();
  wrongCreds->passphrase = [](const std::string&) -> apperr::Result<std::string> { return std::string("wrong"); };
  Info bad = ConnectAndWait(t, wrongCreds);
  // The key is authorized on the server, so the wrong passphrase is what makes this fail.
  ASSERT_EQ(bad.state, State::Failed);
  EXPECT_TRUE(events_.Logged("passphrase is wrong"));
}

TEST_F(RealServer, AgentKeysSignInAndAMissingAgentIsLogged) {
  testsupport::Agent agent(dir_);
  ASSERT_TRUE(agent.Add(dir_ + "/id_user"));
  // Picked up by the next Connect through the agentSocket callback.
  agentSocket_ = agent.Socket();
  Target t = KeyTarget();
  t.methods = {"agent"};
  auto creds = std::make_shared<ScriptedCreds>();
  Info viaAgent = ConnectAndWait(t, creds);
  ASSERT_EQ(viaAgent.state, State::Connected) << events_.AllLogs();
  EXPECT_TRUE(events_.Logged("auth: agent offered 1 key(s)"));
  // Checked before the second connection, which allows publickey and may well log such a line.
  EXPECT_FALSE(events_.Logged("auth: offering key " + dir_)) << "agent only: no identity files";

  // Nothing listens at this path. A missing agent is noted in the log and the next method gets its
  // turn; it does not end the sign-in.
  agentSocket_ = dir_ + "/no-agent.sock";
  t.methods = {"agent", "publickey"};
  Info fallback = ConnectAndWait(t, creds);
  ASSERT_EQ(fallback.state, State::Connected);
  EXPECT_TRUE(events_.Logged("auth: agent unavailable"));
}

TEST_F(RealServer, WaitingForTheUserDoesNotCountAgainstTheBudget) {
  auto creds = std::make_shared<ScriptedCreds>();
  creds->unknownKey = [](const hostkey::Result&) {
    // The answer takes 2.5 s with a limit of 1 s for the whole connection. It can succeed only if
    // the clock stands still while the user is being asked.
    std::this_thread::sleep_for(2500ms);
    return HostKeyDecision::Once;
  };
  Target t = KeyTarget();
  t.connectTimeout = 1s;
  Info info = ConnectAndWait(t, creds);
  EXPECT_EQ(info.state, State::Connected) << (info.error ? info.error->Text() : "") << events_.AllLogs();
}

TEST_F(RealServer, DisconnectWhileAskingReturnsPromptly) {
  auto creds = std::make_shared<ScriptedCreds>();
  std::atomic<bool> inQuestion{false};
  std::shared_ptr<Session> s;
  creds->unknownKey = [&](const hostkey::Result&) -> apperr::Result<HostKeyDecision> {
    // Behaves like a question nobody answers: it signals that it is open, then blocks until the
    // session's context is canceled and returns that context's error.
    inQuestion = true;
    s->Context().Wait();
    return *s->Context().Err();
  };
  auto made = manager_->Connect(KeyTarget(), creds);
  ASSERT_TRUE(made.ok());
  s = *made;
  // Waits up to 500 × 10 ms = 5 s for the question to open, so that Disconnect really meets a
  // blocked callback.
  for (int i = 0; i < 500 && !inQuestion; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(inQuestion);
  auto start = std::chrono::steady_clock::now();
  s->Disconnect();
  // Disconnect waits for the teardown, which includes this callback. Without the cancel, it would
  // wait as long as the question stays open.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(s->IsDone());
}

TEST_F(RealServer, AStoppedServerIsLostByTheKeepaliveRule) {
  auto creds = std::make_shared<ScriptedCreds>();
  Target t = KeyTarget();
  t.keepaliveInterval = 300ms;
  t.keepaliveMaxMissed = 3;
  std::shared_ptr<Session> s;
  ASSERT_EQ(ConnectAndWait(t, creds, &s).state, State::Connected);
  std::this_thread::sleep_for(400ms);
  EXPECT_GT(s->GetInfo().latencyMs, 0.0) << events_.AllLogs();
  // Each probe really reaches the server as its own request.
  std::string log = sshd_->Log();
  size_t requests = 0;
  for (size_t at = log.find("rtype keepalive@openssh.com"); at != std::string::npos;
       at = log.find("rtype keepalive@openssh.com", at + 1))
    ++requests;
  EXPECT_GE(requests, 2u) << log;
  auto pids = sshd_->ConnectionPids();
  ASSERT_FALSE(pids.empty());
  // A stopped process keeps its TCP connection open but answers nothing, so no close or reset
  // tells the client. The missed replies are the one sign of trouble.
  for (pid_t p : pids) kill(p, SIGSTOP);
  Info lost = events_.WaitFor(s->ID(), {State::Lost}, 10s);
  // Continued before the ASSERT below, so that a failed check does not leave stopped processes
  // behind.
  for (pid_t p : pids) kill(p, SIGCONT);
  ASSERT_EQ(lost.state, State::Lost) << events_.AllLogs();
  EXPECT_TRUE(events_.Logged("keepalive: no reply (3/3)"));
}

TEST_F(RealServer, AKeyChosenInThePasswordQuestionIsOfferedOnce) {
  // The server allows passwords, so the password question comes up; the
  // user answers with a key file instead.
  int port = sshd_->Port();
  sshd_.reset();
  sshd_ = std::make_unique<testsupport::Sshd>(dir_, std::vector<std::string>{"PasswordAuthentication yes"}, port);
  ASSERT_TRUE(sshd_->Running());
  ASSERT_TRUE(testsupport::GenerateKey(dir_ + "/picked", "ed25519", "pick-pass"));
  sshd_->Authorize(testsupport::ReadFile(dir_ + "/picked.pub"));
  Target t = KeyTarget();
  t.user = "";  // asked for first
  t.methods = {"password"};
  t.identityFiles.clear();

  auto creds = std::make_shared<ScriptedCreds>();
  int passwordAsked = 0, passphraseAsked = 0;
  creds->password = [&]() -> apperr::Result<PasswordAnswer> {
    ++passwordAsked;
    // The answer carries a typed password, the path of a key file or a pasted key, in that order,
    // with the unused ones empty.
    return PasswordAnswer{"", dir_ + "/picked", ""};
  };
  // The first passphrase question is dismissed: the password question returns.
  creds->passphrase = [&](const std::string&) -> apperr::Result<std::string> {
    if (++passphraseAsked == 1) return NoCredential();
    return std::string("pick-pass");
  };
  std::shared_ptr<Session> s;
  Info ok = ConnectAndWait(t, creds, &s);
  ASSERT_EQ(ok.state, State::Connected) << events_.AllLogs();
  // The first round picks the key, but its passphrase is dismissed, so the key is skipped and the
  // password question comes back. The second round picks the same key again and gets the
  // passphrase. Dismissing one question therefore does not use up the chance to sign in.
  EXPECT_EQ(passwordAsked, 2);
  EXPECT_EQ(s->GetTarget().user, CurrentUser());
  EXPECT_TRUE(events_.Logged("auth: user chose the key file " + dir_ + "/picked"));
  EXPECT_TRUE(events_.Logged("skipped: no credential available"));

  // A chosen key the server refuses ends with the authorized_keys advice.
  ASSERT_TRUE(testsupport::GenerateKey(dir_ + "/refused"));
  // This key has no passphrase and was never authorized, so the refusal comes from the server. The
  // message must name the chosen file and the account, which the general sign-in message does not
  // do.
  auto refusedCreds = std::make_shared<ScriptedCreds>();
  refusedCreds->password = [&]() -> apperr::Result<PasswordAnswer> {
    return PasswordAnswer{"", dir_ + "/refused", ""};
  };
  Info refused = ConnectAndWait(t, refusedCreds);
  ASSERT_EQ(refused.state, State::Failed);
  EXPECT_EQ(refused.error->code(), apperr::kAuthFailed);
  EXPECT_EQ(refused.error->message(), "The server didn't accept the key file " + dir_ +
                                          "/refused. Check that its public key is in "
                                          "~/.ssh/authorized_keys for " + CurrentUser() +
                                          " on the server, then try again.");
  // A pasted public key is not a private key.
  auto pastedCreds = std::make_shared<ScriptedCreds>();
  pastedCreds->password = [&]() -> apperr::Result<PasswordAnswer> {
    return PasswordAnswer{"", "", testsupport::ReadFile(dir_ + "/refused.pub")};
  };
  Info pasted = ConnectAndWait(t, pastedCreds);
  ASSERT_EQ(pasted.state, State::Failed);
  EXPECT_EQ(pasted.error->message(),
            "We couldn't read the pasted key. Paste a private key (not a .pub public key) or choose a "
            "private key file, then try again.");
}

// A server that allows one channel per connection turns the second down:
// that open fails with the user's record, and the first channel and the
// connection go on (a refused channel must never be closed under another
// channel's number).
TEST_F(RealServer, ARefusedChannelLeavesTheConnectionAndItsOtherChannelsBe) {
  ASSERT_NO_FATAL_FAILURE(Restart({"MaxSessions 1"}));
  std::shared_ptr<Session> s;
  std::shared_ptr<ShellStream> shell;
  std::shared_ptr<Channel> opened;
  ASSERT_NO_FATAL_FAILURE(OpenShellChannel(&s, &shell, &opened));

  auto second = s->Open([&](const base::Context& ctx, Client& c) -> apperr::Result<std::shared_ptr<Channel>> {
    auto sh = c.OpenShell(ctx, "xterm-256color", 80, 24);
    if (!sh.ok()) return sh.error();
    (*sh)->Close();
    // Reached only if the server allowed the second channel after all. The opener then closes it
    // and reports an error of its own, so the test's checks on the result tell the two cases
    // apart.
    return apperr::Error::Plain("a second channel opened");
  });
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code(), apperr::kChannelFailed) << second.error().Text();
  EXPECT_EQ(second.error().message(), kChannelRefusedMessage);
  // A subsystem takes another path through the client than a shell, and must give the same message
  // when it is refused.
  auto sftp = s->Open([&](const base::Context& ctx, Client& c) -> apperr::Result<std::shared_ptr<Channel>> {
    auto st = c.OpenSubsystem(ctx, "sftp");
    if (!st.ok()) return st.error();
    (*st)->Close();
    return apperr::Error::Plain("a second channel opened");
  });
  ASSERT_FALSE(sftp.ok());
  EXPECT_EQ(sftp.error().message(), kChannelRefusedMessage);

  // The shell works out the 42. The terminal echoes the typed command with the expression in it,
  // so finding "still-42" proves that the first shell ran the command after both refusals.
  ASSERT_TRUE(shell->Write("echo still-$((6*7))\n").ok());
  std::string out;
  char buf[4096];
  for (auto until = std::chrono::steady_clock::now() + 20s;
       out.find("still-42") == std::string::npos && std::chrono::steady_clock::now() < until;) {
    auto n = shell->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_NE(out.find("still-42"), std::string::npos) << "the first shell ended: " << out << "\n" << sshd_->Log();
  EXPECT_EQ(s->GetInfo().state, State::Connected);
  s->Release(*opened);
}

TEST_F(RealServer, ShellRunsAndReportsItsExit) {
  std::shared_ptr<Session> s;
  std::shared_ptr<ShellStream> shell;
  std::shared_ptr<Channel> opened;
  ASSERT_NO_FATAL_FAILURE(OpenShellChannel(&s, &shell, &opened));
  ASSERT_TRUE(shell->Write("stty size; echo mark-$((6*7)); exit 3\n").ok());
  std::string out;
  char buf[4096];
  // A read of 0 bytes is the end of the output. Reading up to there before Wait means that nothing
  // printed ahead of the exit is missed.
  for (;;) {
    auto n = shell->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  // stty prints rows before columns, so a shell opened with 100 columns and 40 rows reports "40
  // 100".
  EXPECT_NE(out.find("40 100"), std::string::npos) << out;
  EXPECT_NE(out.find("mark-42"), std::string::npos) << out;
  ShellExit exit = shell->Wait();
  EXPECT_TRUE(exit.hasStatus);
  // A status other than 0 shows that the number comes from the shell and is not a default.
  EXPECT_EQ(exit.status, 3);
  s->Release(*opened);
}

// The locale reaches the shell through environment requests; the server
// runs without PAM, so nothing else sets one (as on a server whose system
// locale is unset). In the POSIX locale an interactive bash reads UTF-8
// input as meta keys, so the typed letters survive only in a UTF-8 locale.
TEST_F(RealServer, ShellGetsTheLocaleWhereTheServerAcceptsIt) {
  struct Case {
    bool accepts;
    const char* lang;
    const char* lcTime;
    std::string want;
  };
  // First, no locale is set here and the fallback arrives; second, both variables pass through;
  // third, the server does not accept them, so the shell sees neither, although the connection and
  // the shell still work.
  const Case cases[] = {
      {true, nullptr, nullptr, "locale=C.UTF-8/"},
      {true, "en_US.UTF-8", "C.UTF-8", "locale=en_US.UTF-8/C.UTF-8"},
      {false, "en_US.UTF-8", nullptr, "locale=/"},
  };
  // Only the variables a case names: every other LC_* is taken out.
  std::vector<std::string> lcNames;
  // The names are collected before anything is removed, because unsetting variables changes
  // environ while the loop would still be walking it.
  for (char** e = environ; *e; ++e)
    if (!std::strncmp(*e, "LC_", 3)) lcNames.emplace_back(*e, std::strchr(*e, '=') - *e);
  std::vector<std::unique_ptr<testsupport::EnvGuard>> cleared;
  for (const auto& n : lcNames) cleared.push_back(std::make_unique<testsupport::EnvGuard>(n.c_str(), nullptr));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_NO_FATAL_FAILURE(Restart(c.accepts ? std::vector<std::string>{"AcceptEnv LANG LC_*"}
                                              : std::vector<std::string>{}));
    // Set before the shell is opened, since that is when the variables are sent. The guards belong
    // to one loop pass, so a case does not leak into the next.
    testsupport::EnvGuard lang("LANG", c.lang), lcTime("LC_TIME", c.lcTime);
    std::shared_ptr<Session> s;
    std::shared_ptr<ShellStream> shell;
    std::shared_ptr<Channel> opened;
    ASSERT_NO_FATAL_FAILURE(OpenShellChannel(&s, &shell, &opened));
    // The letters are written as code points and sent as UTF-8. They are typed to the interactive
    // shell, so they have to get through its line editing before echo prints them.
    ASSERT_TRUE(shell->Write("echo \"locale=$LANG/$LC_TIME\"; echo \"$((6*7))-\u00fcn\u00f6\u00e9\u00df\"; exit\n").ok());
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = shell->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok());
      if (*n == 0) break;
      out.append(buf, *n);
    }
    // The line ending is part of the search, so "locale=C.UTF-8/" cannot match a line that goes on
    // with an LC_TIME value. The terminal turns the newline into a carriage return and newline.
    EXPECT_NE(out.find(c.want + "\r\n"), std::string::npos) << out;
    // Without an accepted locale the shell may mangle the letters on input, so nothing is promised
    // about them.
    if (c.accepts) {
      EXPECT_NE(out.find("42-\u00fcn\u00f6\u00e9\u00df"), std::string::npos) << out;
    }
    s->Release(*opened);
    s->Disconnect();
  }
}

// Closing a session with an open shell sends the server a disconnect, so
// it ends the shell as a user's logout and not as a dropped connection.
TEST_F(RealServer, DisconnectIsSentToTheServer) {
  std::shared_ptr<Session> s;
  std::shared_ptr<ShellStream> shell;
  std::shared_ptr<Channel> opened;
  ASSERT_NO_FATAL_FAILURE(OpenShellChannel(&s, &shell, &opened));
  s->Disconnect();
  std::string log;
  // The server writes its log in its own time, so the test looks again for up to 100 × 50 ms = 5
  // s. A dropped connection would not produce this line.
  for (int i = 0; i < 100; ++i) {
    log = sshd_->Log();
    if (log.find("Received disconnect from 127.0.0.1") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(log.find("Received disconnect from 127.0.0.1"), std::string::npos) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
}

// Resident memory of this process, in bytes.
std::size_t ResidentBytes() {
  // The file's first two fields are the total and the resident size, both counted in pages, hence
  // the multiplication. With pages of 4096 bytes, 1000 resident pages give 4096000. An unreadable
  // file gives 0.
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Bytes a process has written so far ("wchar" of /proc/PID/io); -1 once it
// is gone.
long long WrittenBy(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = 0;
  // The file consists of name and number pairs, which the loop reads two at a time. If the process
  // has ended, the file cannot be opened, the loop does not start and the result is -1.
  while (in >> key >> value)
    if (key == "wchar:") return value;
  return -1;
}

// A shell printing far more than any buffer holds to a reader that first
// does not read, then reads slowly: what waits between the printing command
// and the reader (sshd_, the connection, libssh's channel buffer, the
// read-ahead) must stay near the SSH window, however long the stream.
// libssh re-grows the window on every read it serves, whatever it already
// buffers, so reading it in small pieces let the server send on and the
// stream pile up in this process. The server runs on this machine, so the
// test sees what the command has written from its /proc entry.
// A shell's output taken through Deliver by a consumer that holds at most
// kCap bytes: it declines the rest and asks for it again (Resume) once it
// has read below the cap, as the terminal's pump does.
class DeliveredOutput {
 public:
  static constexpr std::size_t kCap = 256 * 1024;

  explicit DeliveredOutput(std::shared_ptr<ShellStream> shell)
      : shell_(std::move(shell)), state_(std::make_shared<State>()) {
    // The receiver captures the shared state and not this object, because the connection may still
    // call it after the object is gone. Empty input means the end of the output; otherwise it
    // returns how many bytes it took.
    delivering_ = shell_->Deliver([state = state_](std::string_view bytes) -> std::size_t {
      std::lock_guard lk(state->mu);
      if (bytes.empty()) {
        state->ended = true;
      } else {
        // Takes what still fits. With 260000 bytes held and 4096 arriving, the room is 262144 -
        // 260000 = 2144, so 2144 are kept and the rest declined. The inner min keeps the unsigned
        // subtraction from going below zero.
        std::size_t n = std::min(bytes.size(), kCap - std::min(kCap, state->held.size()));
        state->held.append(bytes.data(), n);
        if (n < bytes.size()) state->declined = true;
        // Narrows the view to the accepted part, so the size returned below is the number of bytes
        // taken.
        bytes = bytes.substr(0, n);
      }
      state->cv.notify_all();
      return bytes.size();
    });
  }
  bool Delivering() const { return delivering_; }

  // Mirrors the Read of a shell stream, so the test can use either one: it blocks until there is
  // something to give and returns 0 only when the output has ended and all held bytes were handed
  // out.
  apperr::Result<std::size_t> Read(char* buf, std::size_t max) {
    std::size_t n = 0;
    bool resume = false;
    {
      std::unique_lock lk(state_->mu);
      state_->cv.wait(lk, [&] { return !state_->held.empty() || state_->ended; });
      if (state_->held.empty()) return std::size_t{0};
      n = std::min(max, state_->held.size());
      std::memcpy(buf, state_->held.data(), n);
      state_->held.erase(0, n);
      // Clears the mark in the same step, so one refusal leads to one Resume, made after room has
      // become free. Without that call, the declined bytes would not be asked for again.
      resume = std::exchange(state_->declined, false);
    }
    // Called without the lock. The declined bytes come back through the receiver, which takes the
    // same mutex, so holding it here could block this thread on itself.
    if (resume) shell_->Resume();
    return n;
  }

 private:
  // Shared with the receiver, which the connection may call until it ends.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::string held;
    bool declined = false;
    bool ended = false;
  };
  std::shared_ptr<ShellStream> shell_;
  std::shared_ptr<State> state_;
  bool delivering_ = false;
};

// How the test takes the shell's output: reading it, or having it delivered
// with back-pressure.
enum class Taking { Read, Deliver };

// Runs the same test body for both ways of taking output, since each has its own point where the
// stream must be held back.
class SlowConsumer : public RealServer, public ::testing::WithParamInterface<Taking> {};

INSTANTIATE_TEST_SUITE_P(Takings, SlowConsumer, ::testing::Values(Taking::Read, Taking::Deliver),
                         [](const auto& info) { return std::string(info.param == Taking::Read ? "Read" : "Deliver"); });

TEST_P(SlowConsumer, KeepsTheBufferedOutputBoundedAndLosesNothing) {
  std::shared_ptr<Session> s;
  std::shared_ptr<ShellStream> shell;
  std::shared_ptr<Channel> opened;
  ASSERT_NO_FATAL_FAILURE(OpenShellChannel(&s, &shell, &opened));
  std::optional<DeliveredOutput> delivered;
  if (GetParam() == Taking::Deliver) {
    delivered.emplace(shell);
    ASSERT_TRUE(delivered->Delivering());
  }
  auto read = [&](char* buf, std::size_t max) {
    return delivered ? delivered->Read(buf, max) : shell->Read(buf, max);
  };

  constexpr long long kStream = 64LL << 20;  // random bytes given to base64
  // sshd and libssh hold at most a window (1.28 MB) each, the client about
  // another plus its read-ahead: some 4 MiB. Measured: 2.4 MiB in flight.
  constexpr double kBoundMiB = 8;
  // Base64 turns each started group of 3 bytes into 4 characters: 67108864 bytes are 22369622
  // groups, which gives 89478488 characters.
  const long long text = (kStream + 2) / 3 * 4;   // base64 characters, newlines aside
  // Taken with the shell already open, so the growth measured later comes from the stream and not
  // from setting up the connection.
  const std::size_t base = ResidentBytes();
  std::size_t peak = base;
  auto sample = [&] { peak = std::max(peak, ResidentBytes()); };

  // base64 writes lines of 76 characters and a newline; its pid tells how far it is.
  const std::string pidFile = dir_ + "/producer.pid";
  // The inner shell writes its own pid and then becomes base64 through exec, so the pid in the
  // file is that of the process whose output is counted. The end mark is printed when the pipeline
  // has finished, and its 42 is computed so that the echoed command does not match.
  ASSERT_TRUE(shell
                  ->Write("head -c " + std::to_string(kStream) + " /dev/urandom | sh -c 'echo $$ > " + pidFile +
                          "; exec base64'; echo END-$((6*7))\n")
                  .ok());
  pid_t producer = 0;
  for (auto until = std::chrono::steady_clock::now() + 90s; !producer && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    // An empty pid file converts to 0, so the loop goes on until a number is there.
    producer = static_cast<pid_t>(std::atol(testsupport::ReadFile(pidFile).c_str()));
  }
  if (!producer) {
    // Closing first makes the reads below come to an end, so the message can include what the
    // shell printed, such as an error from one of the commands.
    shell->Close();
    std::string printed;
    char b[4096];
    for (auto n = read(b, sizeof b); n.ok() && *n > 0; n = read(b, sizeof b)) printed.append(b, *n);
    FAIL() << "the command did not start; the shell printed: " << printed;
  }
  long long total = 0, letters = 0;
  // Written by base64 and not yet read, in MiB; the largest seen.
  double inFlightMiB = 0;
  auto measure = [&] {
    long long written = WrittenBy(producer);
    if (written < 0) return;
    // Every 77th byte written is a newline, which letters does not count, so newlines are taken
    // off first. With 7700000 bytes written and 3800000 letters read, 7600000 - 3800000 are in
    // flight, about 3.62 MiB. Once the producer is gone there is no figure, and the largest one so
    // far stays.
    double now = static_cast<double>((written - written / 77) - letters) / (1024.0 * 1024.0);
    inFlightMiB = std::max(inFlightMiB, now);
  };
  // Not reading for a while: the server must stop when the window is used up.
  for (auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    measure();
    sample();
  }

  // A stalled stream fails the test instead of hanging it.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false, timedOut = false;
  // Closing the shell makes a blocked read return, which lets the loops below finish. From here to
  // the join the test must not return early, so no ASSERT may stand in between: destroying a
  // thread that was not joined ends the program.
  std::thread watchdog([&] {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 120s, [&] { return finished; })) {
      timedOut = true;
      shell->Close();
    }
  });

  std::string tail;
  bool ended = false;
  char buf[4096];
  // Reads once, then updates the byte count, the base64 characters and the search for the end
  // mark. It returns false at the end of the output or on an error.
  auto take = [&](std::size_t max) -> bool {
    auto n = read(buf, max);
    if (!n.ok() || *n == 0) return false;
    total += static_cast<long long>(*n);
    for (std::size_t i = 0; i < *n; i++) {
      char c = buf[i];
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
          c == '=')
        letters++;
    }
    tail.append(buf, *n);
    if (tail.find("END-42") != std::string::npos) ended = true;
    // The search runs on the old tail plus the new bytes, and 64 bytes are kept for the next
    // round. A mark split between two reads, such as "END-" and "42", is still found, and the
    // string stays small over the whole stream.
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    return true;
  };
  // Reading slowly: 1 KiB every 2 ms, at most about 0.5 MiB/s, far below
  // what the server can send. A growing backlog ends this early.
  for (auto until = std::chrono::steady_clock::now() + 4s;
       std::chrono::steady_clock::now() < until && !ended && inFlightMiB < kBoundMiB;) {
    if (!take(1024)) break;
    measure();
    sample();
    std::this_thread::sleep_for(2ms);
  }
  // Then at full speed to the end: nothing may be lost or stuck.
  for (int i = 0; !ended; i++) {
    if (!take(sizeof buf)) break;
    // Sampling opens a file in /proc, so at full speed it is done once in 64 reads, which is at
    // most every 256 KiB.
    if (i % 64 == 0) sample();
  }
  {
    std::lock_guard lk(mu);
    // Set under the mutex, so the watchdog cannot miss it between checking the condition and going
    // to sleep. The join that follows also makes timedOut fit to read without a lock.
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  EXPECT_FALSE(timedOut) << "the stream stalled after " << total << " bytes";
  EXPECT_TRUE(ended) << "read " << total << " bytes";
  // At least, not exactly: the prompt and the echoed command contain letters and digits that are
  // counted too.
  EXPECT_GE(letters, text) << "read " << total << " bytes";

  double grewMiB = static_cast<double>(peak - base) / (1024.0 * 1024.0);
  std::printf("at most %.2f MiB written and not yet read; resident memory grew %.2f MiB over a %lld MiB stream\n",
              inFlightMiB, grewMiB, kStream >> 20);
  // Two separate limits are needed. The first sees a backlog wherever it sits between the command
  // and the reader, including in the server; the second sees memory growth in this process.
  EXPECT_LT(inFlightMiB, kBoundMiB) << "output piled up while the reader was slow";
  EXPECT_LT(grewMiB, kBoundMiB) << "output piled up in memory while the reader was slow";

  // After a timeout the shell is already closed, so nothing can be written to it. Otherwise the
  // remaining output is read to its end before the exit status is fetched, which shows that the
  // stream still works after so much data.
  if (!timedOut) {
    ASSERT_TRUE(shell->Write("exit 0\n").ok());
    while (take(sizeof buf)) {
    }
    ShellExit exit = shell->Wait();
    EXPECT_TRUE(exit.hasStatus);
    EXPECT_EQ(exit.status, 0);
  }
  s->Release(*opened);
}

// ---- as root: a test user with a password, PAM and server policies ----

constexpr const char* kTestUser = "shellwick-test";
constexpr const char* kTestPassword = "Corr3ct-Horse";

class RootServer : public RealServer {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to add a test user and run sshd with PAM";
    // Creates the account only if it does not exist, so repeated runs work. The password is set
    // each time, which puts an account left from an earlier run back into the expected state.
    Sh(std::string("id ") + kTestUser + " >/dev/null 2>&1 || useradd -m -s /bin/sh " + kTestUser);
    ASSERT_EQ(Sh(std::string("echo '") + kTestUser + ":" + kTestPassword + "' | chpasswd"), 0);
    RealServer::SetUp();
    // sshd reads authorized_keys as the signing-in user.
    Sh("chmod 0755 " + dir_ + " && chmod 0644 " + dir_ + "/authorized_keys");
  }
  // Starts from the key target, so the identity file is still listed; whether it is used depends
  // on the methods given.
  Target UserTarget(std::vector<std::string> methods) {
    Target t = KeyTarget();
    t.user = kTestUser;
    t.methods = std::move(methods);
    return t;
  }
  static std::shared_ptr<ScriptedCreds> PasswordCreds(std::string password) {
    auto c = std::make_shared<ScriptedCreds>();
    c->password = [password]() -> apperr::Result<PasswordAnswer> { return PasswordAnswer{password, "", ""}; };
    c->kbdint = [password](const std::vector<std::string>& q) -> apperr::Result<std::vector<std::string>> {
      // Gives the password to each question of a round. The number of answers has to match the
      // number of questions, and a round without questions gets an empty list.
      return std::vector<std::string>(q.size(), password);
    };
    return c;
  }
};

TEST_F(RootServer, PasswordAndKeyboardInteractiveThroughPam) {
  Restart({"UsePAM yes", "PasswordAuthentication yes", "KbdInteractiveAuthentication yes",
           "Banner " + dir_ + "/banner.txt"});
  std::ofstream(dir_ + "/banner.txt") << "  Authorised use only.  \n";
  Restart({"UsePAM yes", "PasswordAuthentication yes", "KbdInteractiveAuthentication yes",
           "Banner " + dir_ + "/banner.txt"});
  struct Case {
    std::vector<std::string> methods;
    std::string password;
    State want;
    std::string method;
  };
  // The last column is the method name expected in the log, which shows that the sign-in took the
  // intended way and not another one. It is empty for the wrong password, where an error code is
  // checked instead.
  Case cases[] = {
      {{"password"}, kTestPassword, State::Connected, "password"},
      {{"keyboard-interactive"}, kTestPassword, State::Connected, "keyboard-interactive"},
      {{"password"}, "wrong", State::Failed, ""},
  };
  for (auto& c : cases) {
    Info info = ConnectAndWait(UserTarget(c.methods), PasswordCreds(c.password));
    ASSERT_EQ(info.state, c.want) << c.methods[0] << " " << events_.AllLogs();
    if (c.want == State::Connected)
      EXPECT_TRUE(events_.Logged(std::string("authenticated as ") + kTestUser + " (" + c.method + ")"));
    else
      EXPECT_EQ(info.error->code(), apperr::kAuthFailed);
  }
  // The file has spaces around the text and a newline after it; the log line shows the text
  // without them.
  EXPECT_TRUE(events_.Logged("banner: Authorised use only."));

  // Dismissing the keyboard-interactive question leads to the password one.
  auto creds = PasswordCreds(kTestPassword);
  // Just the keyboard-interactive question is canceled; the password answer from PasswordCreds
  // stays. Canceling one method must move on to the next one in the list and not end the attempt.
  creds->kbdint = [](const std::vector<std::string>&) -> apperr::Result<std::vector<std::string>> {
    return Error::New(apperr::kCanceled, apperr::kCanceledMessage);
  };
  Info fallback = ConnectAndWait(UserTarget({"keyboard-interactive", "password"}), creds);
  ASSERT_EQ(fallback.state, State::Connected) << events_.AllLogs();
}

TEST_F(RootServer, TwoStepSignInAndTooManyKeys) {
  Restart({"UsePAM yes", "KbdInteractiveAuthentication yes",
           "AuthenticationMethods publickey,keyboard-interactive"});
  Target t = UserTarget({"publickey", "keyboard-interactive", "password"});
  auto creds = PasswordCreds(kTestPassword);
  Info both = ConnectAndWait(t, creds);
  ASSERT_EQ(both.state, State::Connected) << events_.AllLogs();
  // The server demands both steps, so the key alone gets no further than a partial success. At
  // least one round is asked for, not exactly one, because PAM decides how many it holds.
  EXPECT_GE(creds->kbdRounds.load(), 1);

  // More agent keys than the server allows attempts: a refused sign-in.
  Restart({"MaxAuthTries 2"});
  testsupport::Agent agent(dir_);
  // Four keys that the server does not know, against a limit of two attempts: the server hangs up
  // while the client still has keys to offer. This must be reported as a refused sign-in and not
  // as a lost or failed connection.
  for (int i = 0; i < 4; ++i) {
    std::string k = dir_ + "/agent_key" + std::to_string(i);
    ASSERT_TRUE(testsupport::GenerateKey(k));
    ASSERT_TRUE(agent.Add(k));
  }
  agentSocket_ = agent.Socket();
  Info tooMany = ConnectAndWait(UserTarget({"agent"}), std::make_shared<ScriptedCreds>());
  ASSERT_EQ(tooMany.state, State::Failed);
  EXPECT_EQ(tooMany.error->code(), apperr::kAuthFailed) << tooMany.error->Text();
}

TEST_F(RootServer, AHostKeySwappedBetweenConnectionsIsAChange) {
  auto creds = std::make_shared<ScriptedCreds>();
  // Stores the first key, so the server's address is known when the key type changes.
  creds->unknownKey = [](const hostkey::Result&) { return HostKeyDecision::Store; };
  ASSERT_EQ(ConnectAndWait(KeyTarget(), creds).state, State::Connected);
  // Same address, now only an ECDSA host key: still the changed-key question.
  Restart({}, "ecdsa");
  int changed = 0;
  creds->changedKey = [&](const hostkey::Result& r) {
    ++changed;
    // The address has a saved key of another type. Treating the new type as simply unknown would
    // hide the swap behind a milder question, so the changed-key question has to come, and it has
    // to name the new type.
    EXPECT_EQ(r.KeyType, "ecdsa-sha2-nistp256");
    return HostKeyDecision::Store;
  };
  Info info = ConnectAndWait(KeyTarget(), creds);
  ASSERT_EQ(info.state, State::Connected) << events_.AllLogs();
  EXPECT_EQ(changed, 1);
  // Replaced: the next connection is silent.
  auto quiet = std::make_shared<ScriptedCreds>();
  // The default answer for a changed key is to reject it, so this connection succeeds only if the
  // stored key really took effect.
  ASSERT_EQ(ConnectAndWait(KeyTarget(), quiet).state, State::Connected);
  EXPECT_EQ(quiet->asked.load(), 0);
}

}  // namespace
}  // namespace session
