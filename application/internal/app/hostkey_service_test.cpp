// The known-hosts service on the bridge and its wiring into App: exact
// messages for the page, and "knownhosts:changed" when the verifier saves.
#include <filesystem>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/app_internals_test.h"
#include "app/hostkey_service.h"
#include "hostkey/verifier.h"
#include "secretstore/store.h"
#include "sshkey/public_key.h"
#include "support/env_guard.h"
#include "support/sshd.h"

namespace app {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() : path_(testsupport::MakeTempDir("sw-hostkey-service")) {}
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Two host keys made by ssh-keygen.
struct Keys {
  explicit Keys(const fs::path& dir) : ed1(Make(dir / "ed1")), ed2(Make(dir / "ed2")) {}
  struct Key {
    sshkey::PublicKey key;
  };
  Key ed1, ed2;

  static Key Make(const fs::path& file) {
    EXPECT_TRUE(testsupport::GenerateKey(file.string()));
    auto key = sshkey::PublicKey::Parse(testsupport::ReadFile(file.string() + ".pub"));
    EXPECT_TRUE(key.ok()) << (key.ok() ? "" : key.error().Text());
    return {key.ok() ? *key : sshkey::PublicKey()};
  }
};

TEST(HostKeyServiceTest, ResultsAndExactMessages) {
  TempDir dir;
  const Keys keys(dir.path());
  fs::path file = dir.path() / "known_hosts";
  hostkey::Verifier verifier(hostkey::Verifier::Options{file.string(), nullptr});
  HostKeyService service(verifier);
  bridge::Service bound = service.Bind();
  ASSERT_EQ(bound.name, "HostKeyService");
  auto call = [&](const std::string& op, const base::Json& args) {
    for (const auto& o : bound.operations)
      if (o.name == op) return o.handler(base::Context::Background(), args);
    return apperr::Result<base::Json>(apperr::Error::Plain("no operation " + op));
  };

  auto listed = call("List", base::Json::array());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->dump(), "[]");

  ASSERT_TRUE(verifier.Save("example.org:22", keys.ed1.key).ok());
  listed = call("List", base::Json::array());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["line"], 1);

  auto stale = call("Remove", base::Json::array({1, keys.ed2.key.Fingerprint()}));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().code(), apperr::kInvalidArgument);
  EXPECT_EQ(stale.error().message(),
            "The known hosts list changed since it was loaded. Reload and try again.");
  ASSERT_TRUE(call("Remove", base::Json::array({1, keys.ed1.key.Fingerprint()})).ok());
  EXPECT_EQ(testsupport::ReadFile(file), "");

  // A folder where the file should be makes every operation fail.
  fs::remove(file);
  fs::create_directories(file / "inside");
  struct Case {
    const char* op;
    base::Json args;
    const char* message;
  } cases[] = {
      {"List", base::Json::array(), "We couldn't read Shellwick's known hosts file. Try again."},
      {"Remove", base::Json::array({1, keys.ed1.key.Fingerprint()}),
       "We couldn't remove the host key. Refresh the known hosts list and try again."},
      {"Clear", base::Json::array(), "We couldn't clear the known hosts list. Please try again."},
  };
  for (const auto& c : cases) {
    auto r = call(c.op, c.args);
    ASSERT_FALSE(r.ok()) << c.op;
    EXPECT_EQ(r.error().code(), apperr::kInternal) << c.op;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(apperr::Marshal(r.error()).find(file.string()), std::string::npos)
        << "paths stay out of what the page sees";
  }
}

class RecordingPeer : public bridge::Peer {
 public:
  std::string Window() const override { return "main"; }
  void Send(std::string message) override {
    std::lock_guard lock(mu);
    got.push_back(base::Json::parse(message));
  }
  std::mutex mu;
  std::vector<base::Json> got;
};

TEST(AppWiring, VerifierAnnouncesChangesToThePage) {
  TempDir dir;
  const Keys keys(dir.path());
  apperr::Result<std::unique_ptr<App>> a = apperr::Error::Plain("not made");
  {
    testsupport::EnvGuard dataDir("SHELLWICK_DATA_DIR", dir.path().c_str());
    a = App::New(0, std::make_shared<base::MemoryLogger>(),
                 std::make_shared<secretstore::MemoryStore>());
  }
  ASSERT_TRUE(a.ok()) << a.error().Text();
  auto peer = std::make_shared<RecordingPeer>();
  (*a)->Events().Attach(peer);

  ASSERT_TRUE(AppInternals::HostKeys(**a).Save("example.org:22", keys.ed1.key).ok());
  EXPECT_TRUE(fs::exists(dir.path() / "known_hosts"));
  std::lock_guard lock(peer->mu);
  ASSERT_EQ(peer->got.size(), 1u);
  EXPECT_EQ(peer->got[0]["name"], "knownhosts:changed");
  EXPECT_EQ(peer->got[0]["payload"], 0);
}

}  // namespace
}  // namespace app
