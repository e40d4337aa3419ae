// Remote file panes end to end: the application connected to a real sshd,
// and FSService called with the page's JSON. The server's sftp-server logs
// every folder it opens, so the tests can tell which listings reached the
// server and which the directory cache answered.
#include <signal.h>

#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_internals_test.h"
#include "profile/store.h"
#include "secretstore/store.h"
#include "support/env_guard.h"
#include "support/sshd.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using testsupport::Sh;

class EventLog : public bridge::Peer {
 public:
  std::string Window() const override { return "main"; }
  void Send(std::string m) override {
    std::lock_guard lk(mu_);
    got_.push_back(base::Json::parse(m));
    cv_.notify_all();
  }
  // The payloads of the events of that name so far.
  std::vector<base::Json> Named(const std::string& name) const {
    std::lock_guard lk(mu_);
    return namedLocked(name);
  }
  // Waits until n events of that name have arrived.
  bool WaitFor(const std::string& name, std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return namedLocked(name).size() >= n; });
  }

 private:
  std::vector<base::Json> namedLocked(const std::string& name) const {
    std::vector<base::Json> out;
    for (const auto& m : got_)
      if (m["name"] == name) out.push_back(m["payload"]);
    return out;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Json> got_;
};

class RemotePane : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("sw-fsremote");
    env_.emplace("SHELLWICK_DATA_DIR", (dir_ + "/data").c_str());
    const std::string sshdDir = dir_ + "/sshd";
    ASSERT_EQ(Sh("mkdir -p '" + sshdDir + "' '" + dir_ + "/tree'"), 0);
    ASSERT_TRUE(testsupport::GenerateKey(sshdDir + "/id_user"));
    // Every session runs sftp-server with its log in a file of ours.
    const std::string forced = "ForceCommand exec /usr/lib/openssh/sftp-server -e -l VERBOSE 2>>" + serverLog();
    sshd_.emplace(sshdDir, std::vector<std::string>{forced});
    ASSERT_TRUE(sshd_->Running()) << sshd_->Log();
    sshd_->Authorize(testsupport::ReadFile(sshdDir + "/id_user.pub"));

    auto a = App::New(0, std::make_shared<base::MemoryLogger>(),
                      std::make_shared<secretstore::MemoryStore>());
    ASSERT_TRUE(a.ok()) << a.error().Text();
    app_ = std::move(a).value();
    app_->Events().Attach(events_);
    ASSERT_EQ(Sh("echo '[127.0.0.1]:" + std::to_string(sshd_->Port()) + " " +
                 sshd_->HostKeyLine() + "' > '" + dir_ + "/data/known_hosts'"),
              0);
    profile::Profile p;
    p.name = "local sshd";
    p.host = "127.0.0.1";
    p.port = sshd_->Port();
    p.user = testsupport::ShOut("id -un");
    p.auth = profile::kAuthKeyFile;
    p.keyPath = sshdDir + "/id_user";
    auto saved = AppInternals::Profiles(*app_).SaveProfile(p);
    ASSERT_TRUE(saved.ok()) << saved.error().Text();
    auto id = Call("SessionService", "Connect", base::Json::array({saved->id}));
    ASSERT_TRUE(id.ok()) << id.error().Text();
    session_ = *id;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline &&
           (state() == session::State::Connecting || state() == session::State::Authenticating))
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(state(), session::State::Connected);
    // The after-connect step has read the server's system over the browsing
    // channel: the tests start with that channel open, as a pane does.
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = AppInternals::Profiles(*app_).Get(saved->id);
      if (got.ok() && !got->os.empty()) break;
      std::this_thread::sleep_for(20ms);
    }
    pane_ = {{"kind", "remote"}, {"sessionId", session_}};
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "server log:\n" << testsupport::ReadFile(serverLog());
    app_.reset();
    sshd_.reset();
    Sh("rm -rf '" + dir_ + "'");
  }

  session::State state() {
    auto s = AppInternals::Sessions(*app_).Get(session_);
    return s.ok() ? (*s)->GetInfo().state : session::State::Failed;
  }
  std::string serverLog() const { return dir_ + "/sftp.log"; }
  // How many times the server opened this folder.
  int serverReads(const std::string& path) const {
    std::string log = testsupport::ReadFile(serverLog());
    std::string needle = "opendir \"" + path + "\"";
    int n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
      if (at + needle.size() == log.size() || log[at + needle.size()] == '\r' ||
          log[at + needle.size()] == '\n')
        ++n;
    return n;
  }
  bool waitForServerReads(const std::string& path, int n) const {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (serverReads(path) < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return serverReads(path) >= n;
  }

  apperr::Result<base::Json> Call(const std::string& service, const std::string& op,
                                  base::Json args) {
    const auto* found = app_->Services().Find(service, op);
    if (!found) return apperr::Error::Plain("no such operation " + op);
    return found->handler(base::Context(), args);
  }
  apperr::Result<base::Json> List(const std::string& path, bool refresh = false,
                                  bool hidden = false) {
    base::Json view = {{"sort", "name"}, {"desc", false}, {"hidden", hidden}, {"filter", ""}};
    return Call("FSService", "List", base::Json::array({pane_, path, view, refresh}));
  }
  // "name" of each row, with "/" after a folder.
  std::vector<std::string> Rows(const base::Json& listed) {
    auto rows = Call("FSService", "Rows", base::Json::array({listed["id"], 0, 1000}));
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().Text());
    std::vector<std::string> out;
    if (rows.ok())
      for (const auto& r : *rows)
        out.push_back(r["name"].get<std::string>() + (r["isDir"].get<bool>() ? "/" : ""));
    return out;
  }
  void make(const std::string& shell) { ASSERT_EQ(Sh("cd '" + dir_ + "/tree' && " + shell), 0); }
  std::string tree() const { return dir_ + "/tree"; }

  std::string dir_;
  std::optional<testsupport::EnvGuard> env_;
  std::optional<testsupport::Sshd> sshd_;
  std::unique_ptr<App> app_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::string session_;
  base::Json pane_;
};

TEST_F(RemotePane, ListingsAreServedFromTheCacheUntilRefreshed) {
  make("mkdir -p plain/sub1 plain/sub2 && touch plain/a plain/b");
  const std::string plain = tree() + "/plain";
  auto first = List(plain);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  auto second = List(plain + "/");  // the same folder, spelled otherwise
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_NE((*first)["id"], (*second)["id"]);
  EXPECT_EQ(Rows(*second), (std::vector<std::string>{"sub1/", "sub2/", "a", "b"}));
  EXPECT_EQ(serverReads(plain), 1);

  // A change on the server shows only once the page asks for a refresh.
  make("touch plain/c");
  auto cached = List(plain);
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ((*cached)["count"], 4);
  auto fresh = List(plain, true);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Text();
  EXPECT_EQ((*fresh)["count"], 5);
  EXPECT_EQ(serverReads(plain), 2);
  // Earlier listings keep what they were opened with.
  EXPECT_EQ(Rows(*first), (std::vector<std::string>{"sub1/", "sub2/", "a", "b"}));
  auto after = List(plain);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ((*after)["count"], 5);
  EXPECT_EQ(serverReads(plain), 2);

  // The subfolders of a listing are read ahead, so opening one asks the
  // server nothing more.
  ASSERT_TRUE(waitForServerReads(plain + "/sub1", 1));
  ASSERT_TRUE(waitForServerReads(plain + "/sub2", 1));
  auto sub = List(plain + "/sub1");
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ((*sub)["count"], 0);
  EXPECT_EQ(serverReads(plain + "/sub1"), 1);

  for (const auto* l : {&*first, &*second, &*cached, &*fresh, &*after, &*sub})
    EXPECT_TRUE(Call("FSService", "Release", base::Json::array({(*l)["id"]})).ok());
}

TEST_F(RemotePane, FileOperationsMakeTheNextListingReadAgain) {
  make("mkdir -p ops/old/inner && touch ops/file");
  const std::string ops = tree() + "/ops";
  auto before = List(ops);
  ASSERT_TRUE(before.ok()) << before.error().Text();
  EXPECT_EQ(Rows(*before), (std::vector<std::string>{"old/", "file"}));
  ASSERT_TRUE(waitForServerReads(ops + "/old", 1));

  ASSERT_TRUE(Call("FSService", "Mkdir", base::Json::array({pane_, ops + "/made"})).ok());
  auto made = List(ops);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ(Rows(*made), (std::vector<std::string>{"made/", "old/", "file"}));
  EXPECT_EQ(serverReads(ops), 2);

  // A renamed folder takes its cached contents with it: the folder below
  // the new name is read from the server, not taken from the old one.
  auto renamed = Call("FSService", "Rename", base::Json::array({pane_, ops + "/old", ops + "/new"}));
  ASSERT_TRUE(renamed.ok()) << renamed.error().Text();
  auto gone = List(ops + "/old");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code(), "not_found");
  auto moved = List(ops + "/new");
  ASSERT_TRUE(moved.ok()) << moved.error().Text();
  EXPECT_EQ(Rows(*moved), (std::vector<std::string>{"inner/"}));
  auto top = List(ops);
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(Rows(*top), (std::vector<std::string>{"made/", "new/", "file"}));
}

// More links than the listing resolves while the page waits: it opens with
// them unresolved and is updated in place; a second listing of the folder
// then opens resolved. A few links are resolved before List returns.
TEST_F(RemotePane, LinksAreResolvedWithoutHoldingUpTheListing) {
  make("mkdir -p many/target few && touch many/zfile && cd many && for i in $(seq 10 45); do "
       "ln -s target l$i; done && ln -s zfile lfile && ln -s nowhere ldangling && cd ../few && "
       "ln -s ../many/target ldir && ln -s ../many/zfile lfile");
  const std::string many = tree() + "/many";
  auto opened = List(many);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ((*opened)["count"], 40);

  ASSERT_TRUE(events_->WaitFor("listing:updated", 1, 20s)) << "links never resolved";
  auto updates = events_->Named("listing:updated");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["id"], (*opened)["id"]);
  EXPECT_EQ(updates[0]["count"], 40);
  auto rows = Call("FSService", "Rows", base::Json::array({(*opened)["id"], 0, 1000}));
  ASSERT_TRUE(rows.ok());
  // Folders first: the 36 links and their target, then the files.
  ASSERT_EQ(rows->size(), 40u);
  for (int i = 0; i < 37; ++i) EXPECT_TRUE((*rows)[i]["isDir"].get<bool>()) << (*rows)[i]["name"];
  EXPECT_EQ((*rows)[0]["name"], "l10");
  EXPECT_EQ((*rows)[0]["linkTarget"], "target");
  EXPECT_EQ((*rows)[36]["name"], "target");
  EXPECT_EQ((*rows)[37]["name"], "ldangling");
  EXPECT_FALSE((*rows)[37]["isDir"].get<bool>());
  EXPECT_EQ((*rows)[38]["name"], "lfile");
  EXPECT_EQ((*rows)[38]["linkTarget"], "zfile");

  auto again = List(many);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Rows(*again).at(0), "l10/");
  EXPECT_EQ(serverReads(many), 1);

  auto few = List(tree() + "/few");
  ASSERT_TRUE(few.ok()) << few.error().Text();
  EXPECT_EQ(Rows(*few), (std::vector<std::string>{"ldir/", "lfile"}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(events_->Named("listing:updated").size(), 1u) << "only the first listing waited";
}

TEST_F(RemotePane, TypedPathsCompleteFromTheServer) {
  make("mkdir -p sug/alpha sug/Almond sug/beta sug/.also && touch sug/alfile && "
       "ln -s alpha sug/allink && ln -s alfile sug/alfilelink");
  auto got = Call("FSService", "Suggest", base::Json::array({pane_, tree() + "/sug/al", false}));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  std::vector<std::string> paths;
  for (const auto& s : *got)
    paths.push_back(s["path"].get<std::string>() + (s["isLink"].get<bool>() ? " (link)" : ""));
  const std::string sug = tree() + "/sug/";
  // Remote names are matched with their case: "Almond" is not offered.
  EXPECT_EQ(paths, (std::vector<std::string>{sug + "allink (link)", sug + "alpha"}));
  // The folder it read is in the cache for the listing that follows.
  auto listed = List(tree() + "/sug");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ((*listed)["count"], 6);
  EXPECT_EQ(serverReads(tree() + "/sug"), 1);
}

// The connection dies while a listing waits for the server: the listing
// ends with a clear error, and the session's listings are gone.
TEST_F(RemotePane, AConnectionLostInTheMiddleOfAListing) {
  // Below a child of the listed folder, so that reading ahead misses it.
  make("mkdir -p x/big && cd x/big && seq -f 'f%05g' 1 2000 | xargs touch");
  auto kept = List(tree());
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  auto pids = sshd_->ConnectionPids();
  ASSERT_FALSE(pids.empty());
  for (pid_t p : pids) kill(p, SIGSTOP);
  auto pending = std::async(std::launch::async, [&] { return List(tree() + "/x/big"); });
  EXPECT_EQ(pending.wait_for(500ms), std::future_status::timeout);
  for (pid_t p : pids) kill(p, SIGKILL);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready) << "the listing hangs";
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  // The session's record, or the channel's when it ended first.
  const std::map<std::string, std::string> clear = {
      {"session_lost", "The connection was lost. Check your network and reconnect to continue."},
      {"channel_failed", "The connection to the server's files has closed. Reconnect to continue."},
      {"canceled", "The connection has ended."}};
  ASSERT_TRUE(clear.count(r.error().code())) << r.error().Text();
  EXPECT_EQ(r.error().message(), clear.at(r.error().code()));

  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (state() != session::State::Lost && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(state(), session::State::Lost);
  auto stale = Call("FSService", "Rows", base::Json::array({(*kept)["id"], 0, 10}));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().code(), "not_found");
  auto later = List(tree());
  EXPECT_FALSE(later.ok());
}

}  // namespace
}  // namespace app
