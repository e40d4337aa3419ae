// The client against the real sync server, started by the test on a free
// loopback port with its data in a temporary folder and HTTPS under a test
// certificate authority made here with openssl. Every operation runs at
// least once, with the answers the sync engine relies on: codes, tickets
// and challenges, sessions ending, conflicts told apart from stale keys,
// paging, sharing, revocation through the event stream.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/context.h"
#include "client/client.h"
#include "client/watch.h"
#include "e2ee/envelope.h"
#include "e2ee/hierarchy.h"
#include "e2ee/keys.h"
#include "server/testing/pg_cluster.h"

// Drives the client end to end: a SyncServer child process prints its address on a pipe, Register
// signs up an account through it, and the cases go on from there with the keys and tokens that
// gives them. ClientServer cases share one server per storage engine, so they stay apart through
// fresh e-mail addresses and vault ids, not through a clean database. Codes travel outside the
// client: the server writes its mail to an outbox folder and Code reads it back, so a code must be
// requested before it is looked up. The stream cases run Watch on a second thread against a
// RecordingCache and poll with Eventually, because events arrive in their own time.
extern char** environ;

namespace client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// For calls that need no cancelling. The sharing case derives its cancellable context from this
// one, so ending that watch leaves the other calls alone.
const base::Context kCtx;

// Runs a program found through PATH and waits for it. Returns its exit code, or -1 when it could
// not be started or was ended by a signal. The arguments reach it without a shell, so paths need
// no quoting.
int Run(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers refer into args, which must stay unchanged until the spawn returns; the null
  // entry ends the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// shellwick-sync on 127.0.0.1:0 with --data in a temporary folder, on its
// SQLite file there or on the PostgreSQL database given.
class SyncServer {
 public:
  // Starts the server and blocks until it has printed its first line or closed its output.
  // Failures do not throw: the address stays empty or incomplete, so callers check URL() and show
  // Log().
  explicit SyncServer(bool tls, const std::string& database = "") {
    // mkdtemp replaces the six X's in place, which is why this is a writable array.
    char tmpl[] = "/tmp/client_server_testXXXXXX";
    dir_ = mkdtemp(tmpl);
    // No cooldown between codes: the flows mail one address several times.
    std::vector<std::string> args = {SHELLWICK_SYNC_BIN, "--listen", "127.0.0.1:0", "--data",
                                     dir_ + "/data", "--code-cooldown", "0"};
    if (!database.empty()) args.insert(args.end(), {"--database", database});
    if (tls) {
      // The certificate files have to exist before the server starts, as its arguments name them.
      MakeCertificates();
      args.insert(args.end(), {"--tls-cert", dir_ + "/server.pem", "--tls-key", dir_ + "/server.key"});
    }
    int out[2];
    if (pipe(out) != 0) return;
    // args must be complete by here: argv points into its strings, and a later insert could move
    // them.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the pipe, and its standard error goes to server.log,
    // where Log() finds it for failure messages.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/server.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // On failure pid_ returns to 0, which keeps the destructor from signalling and waiting for a
    // process that was never started.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up its write end before reading. If it kept one, the loop below would never
    // see the end of the pipe when the server dies without printing a line.
    close(out[1]);
    // The first line is the base address.
    char ch;
    while (read(out[0], &ch, 1) == 1 && ch != '\n') url_ += ch;
    close(out[0]);
  }

  // Waits for the server to end before deleting the folder, so that it is not still writing there
  // and does not stay behind as a zombie.
  ~SyncServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  const std::string& URL() const { return url_; }
  // Empty when no certificates were made, which Client::New takes as no additional authority.
  std::string CA() const { return fs::exists(dir_ + "/ca.pem") ? dir_ + "/ca.pem" : ""; }
  std::string Log() const {
    std::ifstream in(dir_ + "/server.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The code in the newest message to `to` ("Your code is XXXXXX").
  std::string Code(const std::string& to) const {
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(dir_ + "/data/outbox"))
      if (e.path().filename().string()[0] != '.') files.push_back(e.path());
    // Sorting through reverse iterators puts the greatest name first. That is the newest message
    // as long as the file names sort by time.
    std::sort(files.rbegin(), files.rend());
    for (auto& f : files) {
      std::ifstream in(f);
      std::string text(std::istreambuf_iterator<char>(in), {});
      // The recipient must be the very first line. The newline in the pattern keeps an address
      // from matching a longer one that begins with it.
      if (text.find("To: " + to + "\n") != 0) continue;
      auto at = text.find("Your code is ");
      // "Your code is " has 13 characters, so the code is the six that follow. A message without
      // the phrase is passed over and the search goes on to older ones.
      if (at != std::string::npos) return text.substr(at + 13, 6);
    }
    return "";
  }

  // Each call gives a client without a token, standing for a separate device. Copying a signed-in
  // client instead gives a second holder of the same session.
  Client NewClient() const {
    auto c = Client::New(url_, CA());
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Text());
    return std::move(*c);
  }

 private:
  // Makes a self-signed authority and a server certificate signed by it, both valid for two days.
  // The order is fixed: the last command needs the authority's key, the server's request and
  // ext.cnf.
  void MakeCertificates() {
    std::string d = dir_ + "/";
    std::ofstream(d + "ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", d + "ca.key", "-out", d + "ca.pem", "-days", "2", "-subj", "/CN=Sync Test CA"});
    Run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", d + "server.key", "-out", d + "server.csr", "-subj", "/CN=127.0.0.1"});
    Run({"openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey",
         d + "ca.key", "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile",
         d + "ext.cnf"});
  }

  std::string dir_;
  std::string url_;
  pid_t pid_ = 0;
};

// Uses the lowest time and memory cost that e2ee names, since almost every case registers at least
// one account and would otherwise spend its time deriving keys.
e2ee::KDFParams FastKDF() {
  e2ee::KDFParams k;
  k.Algorithm = "argon2id";
  k.Time = e2ee::kMinKDFTime;
  k.MemoryKiB = e2ee::kMinKDFMemoryKiB;
  k.Threads = 1;
  k.Salt = e2ee::Bytes(16, 0x5a);
  return k;
}

e2ee::Bytes Text(std::string_view s) { return e2ee::ToBytes(e2ee::AsBytes(s)); }

// A registered user with what its device would hold: the signed-in client, the passphrase and, in
// reg, the unlocked keys. The account field is the server's answer at sign-up and is not
// refreshed, so cases can compare later answers with it.
struct Account {
  explicit Account(Client client) : c(std::move(client)) {}
  Client c;
  std::string email;
  std::string passphrase;
  e2ee::Registration reg;
  wire::Account account;
};

std::string NewEmail() {
  static std::atomic<int> n = 0;
  return "user" + std::to_string(getpid()) + "-" + std::to_string(n++) + "@example.com";
}

// Signs up as a device does: ask for a code, trade it for a ticket, prepare the keys locally, then
// register. On return the client holds the new session's token. It checks with EXPECT because
// ASSERT cannot be used in a function that returns a value.
Account Register(const SyncServer& s, const std::string& passphrase = "correct horse") {
  Account a(s.NewClient());
  a.email = NewEmail();
  a.passphrase = passphrase;
  EXPECT_TRUE(a.c.RequestCode(kCtx, a.email).ok());
  auto ticket = a.c.VerifyCode(kCtx, a.email, s.Code(a.email));
  EXPECT_TRUE(ticket.ok()) << ticket.error().Text();
  // The flag tells signing up from signing in: an address that already has an account gets false
  // and a challenge to answer.
  EXPECT_TRUE(ticket->NewAccount);
  // The keys and the personal vault are made on this side. The request below carries the auth key,
  // the verifier, the public key and encrypted material, but not the passphrase.
  auto reg = e2ee::PrepareRegistration(passphrase, Text(R"({"name":"Personal"})"), FastKDF());
  EXPECT_TRUE(reg.ok());
  a.reg = std::move(*reg);
  wire::RegisterRequest req;
  req.Ticket = ticket->Ticket;
  req.AuthKey = e2ee::ToBytes(a.reg.AuthKey);
  req.AuthVerifier = e2ee::Bytes(a.reg.AuthVerifier.begin(), a.reg.AuthVerifier.end());
  req.KDF = a.reg.KDF;
  req.Keys = {a.reg.Keys.EncryptedUserKey, a.reg.Keys.PublicKey, a.reg.Keys.EncryptedPrivateKey};
  req.PersonalVault = {a.reg.PersonalVault.ID, a.reg.PersonalVault.EncryptedData,
                       a.reg.PersonalVault.EncryptedKey};
  req.Device = "test device";
  auto auth = a.c.Register(kCtx, req);
  EXPECT_TRUE(auth.ok()) << auth.error().Text();
  a.account = auth->Account;
  return a;
}

// Gives the server's own error inside a client error. If there is none, as after a failed
// connection, the expectation fails and an empty error is returned, so later comparisons fail too
// instead of reading a null pointer. The reference points into e, which must outlive it.
const ServerError& ServerErr(const Error& e) {
  static const ServerError none;
  EXPECT_NE(e.server(), nullptr) << e.Text();
  return e.server() ? *e.server() : none;
}

// A cache that records wipes, for Watch and Reconcile against the server.
class RecordingCache : public Cache {
 public:
  RecordingCache(std::vector<std::string> held, std::string personal)
      : held_(std::move(held)), personal_(std::move(personal)) {}
  // Returns a copy made under the lock, because the watch thread reads the list while the test
  // thread may extend it with Hold.
  std::vector<std::string> VaultIDs() override {
    std::lock_guard lk(mu_);
    return held_;
  }
  // Also takes the id off the held list, as a real wipe would. An id held again later can be wiped
  // again, and wiped_ keeps both entries in order.
  apperr::Status Wipe(const std::string& id, const std::string& reason) override {
    std::lock_guard lk(mu_);
    wiped_.emplace_back(id, reason);
    std::erase(held_, id);
    return {};
  }
  // Needs no lock, as personal_ does not change after construction.
  std::string PersonalVaultID() override { return personal_; }
  std::vector<std::pair<std::string, std::string>> Wiped() {
    std::lock_guard lk(mu_);
    return wiped_;
  }
  void Hold(const std::string& id) {
    std::lock_guard lk(mu_);
    held_.push_back(id);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> held_;
  std::string personal_;
  std::vector<std::pair<std::string, std::string>> wiped_;
};

// Polls f every 20 ms on the calling thread, for 10 s unless told otherwise. The last call after
// the deadline catches a condition that came true during the final sleep. f takes any locks it
// needs itself.
template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

enum class Storage { SQLite, PostgreSQL };

// Every case runs against a server on each storage engine; one server per
// engine serves all the cases.
class ClientServer : public ::testing::TestWithParam<Storage> {
 protected:
  // Emptying the map destroys the servers, which ends their processes and removes their folders,
  // instead of leaving that to static destruction.
  static void TearDownTestSuite() { servers_.clear(); }
  void SetUp() override {
    auto& slot = servers_[GetParam()];
    // operator[] inserts a null pointer the first time an engine is seen, so the first case starts
    // the server and later ones reuse it.
    if (!slot) {
      std::string database;
      if (GetParam() == Storage::PostgreSQL) {
        auto& cluster = server::pgtest::PgCluster::Shared();
        // Skipping leaves the slot null, so the next PostgreSQL case asks again and is skipped in
        // the same way.
        if (!cluster.Available()) GTEST_SKIP() << cluster.Why();
        database = cluster.NewDatabase();
        ASSERT_FALSE(database.empty()) << cluster.Why();
      }
      slot = std::make_unique<SyncServer>(true, database);
    }
    server_ = slot.get();
    // Checked for each case, not only the one that started the server. A server that failed to
    // start still fills the slot, and its cases then fail here with its log instead of midway
    // through a flow.
    ASSERT_TRUE(server_->URL().starts_with("https://127.0.0.1:")) << server_->Log();
  }
  SyncServer* server_ = nullptr;
  static std::map<Storage, std::unique_ptr<SyncServer>> servers_;
};
std::map<Storage, std::unique_ptr<SyncServer>> ClientServer::servers_;
// The generator puts the engine's name in the test name, such as
// Storage/ClientServer.AccountItemsAndNetworks/SQLite, where the default would be an index.
INSTANTIATE_TEST_SUITE_P(Storage, ClientServer, ::testing::Values(Storage::SQLite, Storage::PostgreSQL),
                         [](const auto& info) {
                           return std::string(info.param == Storage::SQLite ? "SQLite" : "PostgreSQL");
                         });

TEST_P(ClientServer, TheTestAuthorityIsNeeded) {
  auto plain = Client::New(server_->URL());  // system authorities only
  ASSERT_TRUE(plain.ok());
  auto r = plain->RequestCode(kCtx, NewEmail());
  ASSERT_FALSE(r.ok());
  // No server error means that no HTTP answer was decoded: the connection failed over the unknown
  // authority, and that has to show as a transport failure.
  EXPECT_EQ(r.error().server(), nullptr);
  EXPECT_TRUE(r.error().ToApp().HasCode(kTransportCode)) << r.error().Text();
}

// Follows one vault from creation to deletion. The order matters: the conflict and deletion steps
// use the revisions returned by the first push, and the vault itself goes last.
TEST_P(ClientServer, VaultsItemsPagingConflictsAndStaleKeys) {
  auto a = Register(*server_);
  std::string id = e2ee::NewID();
  auto nv = a.reg.Account.NewVault(id, Text(R"({"name":"Work"})"));
  ASSERT_TRUE(nv.ok());
  auto created = a.c.CreateVault(kCtx, {id, nv->Vault.EncryptedData, nv->Vault.EncryptedKey});
  ASSERT_TRUE(created.ok()) << created.error().Text();
  EXPECT_EQ(created->Role, "owner");
  EXPECT_EQ(created->KeyVersion, 1);
  // The client chooses vault ids, so a repeated id has to be refused rather than replace the vault
  // that has it.
  auto taken = a.c.CreateVault(kCtx, {id, nv->Vault.EncryptedData, nv->Vault.EncryptedKey});
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(ServerErr(taken.error()).Code, "conflict");

  auto vaults = a.c.Vaults(kCtx);
  ASSERT_TRUE(vaults.ok()) << vaults.error().Text();
  std::set<std::string> ids;
  for (auto& v : *vaults) ids.insert(v.ID);
  // Registration already made the personal vault, so the list holds exactly these two.
  EXPECT_EQ(ids, (std::set<std::string>{id, a.reg.PersonalVault.ID}));

  std::vector<wire::Change> changes;
  for (int i = 0; i < 5; i++) {
    std::string itemId = "h" + std::to_string(i);
    auto data = e2ee::SealItem(nv->VaultKey, id, 1, itemId, "host", Text("{}"));
    ASSERT_TRUE(data.ok());
    changes.push_back(wire::Change{itemId, "host", "", *data, false, 0});
  }
  auto pushed = a.c.Push(kCtx, id, 1, changes);
  ASSERT_TRUE(pushed.ok()) << pushed.error().Text();
  ASSERT_EQ(pushed->Items.size(), 5u);

  auto first = a.c.Items(kCtx, id, 0, 2);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->Items.size(), 2u);
  EXPECT_TRUE(first->More);
  // Revision tells where the vault stands, not how far the reading got. It already equals the
  // push's revision after two of five items, so going on from it would skip the other three.
  EXPECT_EQ(first->Revision, pushed->Revision);
  // At two items a page, the five arrive as 2, 2 and 1, so this joins several pages.
  auto all = a.c.AllItems(kCtx, id, 0, 2);
  ASSERT_TRUE(all.ok()) << all.error().Text();
  EXPECT_EQ(all->Items.size(), 5u);
  EXPECT_FALSE(all->More);
  // Reading from the latest revision is the ordinary case of nothing new: an empty page and no
  // error.
  auto none = a.c.Items(kCtx, id, pushed->Revision);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Items.empty());

  // A change made against an old revision: 409 with the server's copy.
  auto stale = changes[0];
  // Base 0 fitted when h0 was created. The item now has a revision of its own, so the same base no
  // longer matches.
  stale.BaseRevision = 0;
  auto conflict = a.c.Push(kCtx, id, 1, {stale});
  ASSERT_FALSE(conflict.ok());
  const auto& ce = ServerErr(conflict.error());
  EXPECT_EQ(ce.Code, "conflict");
  ASSERT_EQ(ce.Conflicts.size(), 1u);
  EXPECT_EQ(ce.Conflicts[0].ID, "h0");
  EXPECT_EQ(ce.Conflicts[0].Revision, pushed->Items[0].Revision);
  EXPECT_FALSE(StaleKey(conflict.error()));

  // A write with an outdated key version is told apart from a conflict.
  auto wrongKey = a.c.Push(kCtx, id, 2, {changes[1]});
  ASSERT_FALSE(wrongKey.ok());
  // The vault is at key version 1, so the 2 here and the 5 in the update below are ahead of it: a
  // version that is too high counts as stale as well.
  EXPECT_TRUE(StaleKey(wrongKey.error())) << wrongKey.error().Text();
  EXPECT_NE(ServerErr(wrongKey.error()).Status, 409);
  auto staleUpdate = a.c.UpdateVault(kCtx, id, 5, nv->Vault.EncryptedData);
  ASSERT_FALSE(staleUpdate.ok());
  EXPECT_TRUE(StaleKey(staleUpdate.error()));

  // A deletion at the right base.
  auto del = changes[2];
  del.Deleted = true;
  del.Data.clear();
  // The base is the item's own revision from the push, not the vault's; a deletion is checked
  // against it like any other change.
  del.BaseRevision = pushed->Items[2].Revision;
  auto deleted = a.c.Push(kCtx, id, 1, {del});
  ASSERT_TRUE(deleted.ok()) << deleted.error().Text();
  EXPECT_TRUE(deleted->Items.at(0).Deleted);

  auto data = e2ee::SealVaultData(nv->VaultKey, id, 1, Text(R"({"name":"Renamed"})"));
  auto updated = a.c.UpdateVault(kCtx, id, 1, *data);
  ASSERT_TRUE(updated.ok()) << updated.error().Text();
  EXPECT_EQ(updated->EncryptedData, *data);
  auto one = a.c.Vault(kCtx, id);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->EncryptedData, *data);

  // The personal vault cannot be deleted by itself, not even by its owner.
  auto personalDelete = a.c.DeleteVault(kCtx, a.reg.PersonalVault.ID);
  EXPECT_FALSE(personalDelete.ok());
  ASSERT_TRUE(a.c.DeleteVault(kCtx, id).ok());
  auto gone = a.c.Vault(kCtx, id);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(ServerErr(gone.error()).Status, 404);
}

// Follows a share through its life: invitation, acceptance, editing, a lower role, removal and
// rotation. Each step builds on the server state left by the one before.
TEST_P(ClientServer, SharingRolesRevocationAndRotation) {
  auto owner = Register(*server_);
  auto member = Register(*server_);
  std::string id = e2ee::NewID();
  auto nv = owner.reg.Account.NewVault(id, Text(R"({"name":"Shared"})"));
  ASSERT_TRUE(owner.c.CreateVault(kCtx, {id, nv->Vault.EncryptedData, nv->Vault.EncryptedKey}).ok());

  auto user = owner.c.LookupUser(kCtx, member.email);
  ASSERT_TRUE(user.ok()) << user.error().Text();
  EXPECT_EQ(user->ID, member.account.ID);
  // The vault key is about to be sealed for this public key, so it must be the very key the member
  // registered.
  EXPECT_EQ(user->PublicKey, member.reg.Keys.PublicKey);
  auto nobody = owner.c.LookupUser(kCtx, "nobody-" + NewEmail());
  ASSERT_FALSE(nobody.ok());
  EXPECT_EQ(ServerErr(nobody.error()).Code, "account_not_found");

  // The vault key leaves the owner only sealed for the member, and the member opens it below with
  // the owner's public key.
  auto sealed = owner.reg.Account.SealVaultKeyFor(user->PublicKey, 1, id, nv->VaultKey);
  ASSERT_TRUE(sealed.ok());
  // Tried before the valid invitation, so that the refusal is about the role and not about an
  // existing membership.
  auto badRole = owner.c.AddMember(kCtx, id, user->ID, "admin", 1, *sealed);
  EXPECT_FALSE(badRole.ok());
  ASSERT_TRUE(owner.c.AddMember(kCtx, id, user->ID, "editor", 1, *sealed).ok());

  // The member's watch: the invitation is only pending, so a vault the
  // device holds under that id counts as revoked.
  RecordingCache cache({member.reg.PersonalVault.ID, id}, member.reg.PersonalVault.ID);
  auto [ctx, cancel] = base::WithCancel(kCtx);
  std::vector<std::string> events;
  std::mutex evMu;
  // ctx is a structured binding, which lambdas could not capture directly before C++20, so the
  // thread gets its own copy through an init capture.
  std::thread watch([&, ctx = ctx] {
    Error err = Watch(ctx, member.c, cache, [&](const wire::Event& e) {
      std::lock_guard lk(evMu);
      events.push_back(e.Type + ":" + e.VaultID + ":" + e.Reason);
    });
    // Watch returns only when it stops following the stream; the one ending accepted here is the
    // cancel() further down.
    EXPECT_TRUE(err.IsCanceled()) << err.Text();
  });
  // This wait also makes sure that the watch is running before the steps below cause events.
  ASSERT_TRUE(Eventually([&] { return !cache.Wiped().empty(); }));
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(cache.Wiped().at(0), (P{id, "revoked"}));

  auto pending = member.c.Vault(kCtx, id);
  ASSERT_TRUE(pending.ok()) << pending.error().Text();
  EXPECT_TRUE(pending->Pending);
  ASSERT_TRUE(pending->Inviter.has_value());
  EXPECT_EQ(pending->Inviter->ID, owner.account.ID);
  // While the invitation is pending the key comes from the sealed copy, hence the inviter's public
  // key. It is then wrapped with the member's own keys, which is what AcceptVault sends.
  auto key = member.reg.Account.VaultKey(
      e2ee::WrappedVaultKey{id, true, false, pending->EncryptedKey, pending->SealedKey,
                            pending->MemberKeyVersion},
      pending->Inviter->PublicKey);
  ASSERT_TRUE(key.ok()) << key.error().Text();
  auto wrapped = member.reg.Account.WrapVaultKey(id, 1, *key);
  auto accepted = member.c.AcceptVault(kCtx, id, 1, *wrapped);
  ASSERT_TRUE(accepted.ok()) << accepted.error().Text();
  EXPECT_FALSE(accepted->Pending);
  EXPECT_EQ(accepted->Role, "editor");
  // The first wipe took the id off the list. Holding it again stands for the device storing the
  // accepted vault, so the removal below has something to wipe.
  cache.Hold(id);

  auto members = owner.c.Members(kCtx, id);
  ASSERT_TRUE(members.ok()) << members.error().Text();
  EXPECT_EQ(members->size(), 2u);

  auto item = e2ee::SealItem(*key, id, 1, "k1", "key", Text("{}"));
  auto edit = member.c.Push(kCtx, id, 1, {wire::Change{"k1", "key", "name", *item, false, 0}});
  ASSERT_TRUE(edit.ok()) << edit.error().Text();
  ASSERT_TRUE(owner.c.SetMemberRole(kCtx, id, user->ID, "viewer").ok());
  // Let the watch take in the role change (vault.changed reconciles), so
  // the removal below reaches it as an event rather than through a list.
  auto changes = [&] {
    std::lock_guard lk(evMu);
    // Whole strings are compared, so only events with an empty reason count.
    return std::count(events.begin(), events.end(), "vault.changed:" + id + ":");
  };
  ASSERT_TRUE(Eventually([&] { return changes() >= 2; }));
  // The data was sealed for k1, not k2. That makes no difference here, as the push is to be
  // refused for the viewer role.
  auto viewerPush =
      member.c.Push(kCtx, id, 1, {wire::Change{"k2", "key", "", *item, false, 0}});
  ASSERT_FALSE(viewerPush.ok());
  EXPECT_EQ(ServerErr(viewerPush.error()).Status, 403);
  auto memberInvite = member.c.AddMember(kCtx, id, owner.account.ID, "viewer", 1, *sealed);
  EXPECT_FALSE(memberInvite.ok());

  // Removing the member reaches its stream as vault.revoked and wipes.
  ASSERT_TRUE(owner.c.RemoveMember(kCtx, id, user->ID).ok());
  ASSERT_TRUE(Eventually([&] { return cache.Wiped().size() >= 2; }));
  // Cancelling before the second wipe was seen could end the watch ahead of the event. The join
  // makes sure the thread is done with the locals it holds by reference.
  cancel();
  watch.join();
  {
    std::lock_guard lk(evMu);
    // The reason shows which path wiped the vault: "removed" comes with the event, while a
    // comparison with the vault list gives "revoked", as in the first wipe.
    EXPECT_EQ(cache.Wiped().at(1), (P{id, "removed"}));
    EXPECT_NE(std::find(events.begin(), events.end(), "vault.revoked:" + id + ":removed"),
              events.end());
  }
  auto refused = member.c.Items(kCtx, id, 0);
  EXPECT_FALSE(refused.ok());
  auto wiped = cache.Wiped();
  EXPECT_TRUE(std::none_of(wiped.begin(), wiped.end(),
                           [&](const P& w) { return w.first == member.reg.PersonalVault.ID; }));

  // The owner now owes a rotation: a new key, the item re-sealed.
  auto v = owner.c.Vault(kCtx, id);
  ASSERT_TRUE(v.ok());
  // The removed member has held the vault key, so the vault stays flagged until the owner replaces
  // it.
  EXPECT_TRUE(v->RotateNeeded);
  // Rotation needs every live item, so all pages are read: an item left out would still be sealed
  // with the old key.
  auto items = owner.c.AllItems(kCtx, id, 0);
  ASSERT_TRUE(items.ok());
  std::vector<e2ee::RotationPlaintext> plain;
  // Deleted items have no content to seal again. The plaintext is written out as {} instead of
  // being decrypted, because k1 was sealed with exactly that.
  for (auto& it : items->Items)
    if (!it.Deleted) plain.push_back({it.ID, it.Kind, e2ee::SecretBytes{'{', '}'}});
  auto rot = owner.reg.Account.PrepareRotation(id, 1, items->Revision, Text(R"({"name":"S"})"),
                                               {}, plain);
  ASSERT_TRUE(rot.ok()) << rot.error().Text();
  wire::RotateRequest rr;
  rr.KeyVersion = rot->Request.KeyVersion;
  rr.Revision = rot->Request.Revision;
  rr.EncryptedData = rot->Request.EncryptedData;
  rr.OwnerKey = rot->Request.OwnerKey;
  for (auto& it : rot->Request.Items) rr.Items.push_back({it.ID, it.Data});
  auto rotated = owner.c.RotateVault(kCtx, id, rr);
  ASSERT_TRUE(rotated.ok()) << rotated.error().Text();
  EXPECT_EQ(rotated->Vault.KeyVersion, 2);
  EXPECT_FALSE(rotated->Vault.RotateNeeded);
  // The same request was prepared for key version 1, which the first call replaced with 2, so a
  // repeat is refused instead of rotating twice.
  auto again = owner.c.RotateVault(kCtx, id, rr);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(StaleKey(again.error())) << again.error().Text();
  // The owner's own key, re-wrapped: RekeyVault at the current version.
  auto rekeyed = owner.c.RekeyVault(kCtx, id, 2, rr.OwnerKey);
  ASSERT_TRUE(rekeyed.ok()) << rekeyed.error().Text();
  EXPECT_FALSE(rekeyed->Rekey);
}

TEST_P(ClientServer, AccountItemsAndNetworks) {
  auto a = Register(*server_);
  auto empty = a.c.AccountItems(kCtx, 0);
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_TRUE(empty->Items.empty());
  auto data = a.reg.Account.SealAccountItem(a.account.ID, "s1", "snippet", Text("{}"));
  wire::AccountChange ch{"s1", "snippet", "deploy", *data, false, 0, {}};
  auto pushed = a.c.PushAccountItems(kCtx, {ch});
  ASSERT_TRUE(pushed.ok()) << pushed.error().Text();
  ASSERT_EQ(pushed->Items.size(), 1u);
  EXPECT_EQ(pushed->Items[0].Name, "deploy");
  // The same change again, still with base revision 0 although s1 now exists. Conflicts of account
  // items come in a list of their own, AccountConflicts.
  auto conflict = a.c.PushAccountItems(kCtx, {ch});
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(ServerErr(conflict.error()).Status, 409);
  EXPECT_EQ(ServerErr(conflict.error()).AccountConflicts.size(), 1u);
  auto page = a.c.AllAccountItems(kCtx, 0, 1000);
  ASSERT_TRUE(page.ok()) << page.error().Text();
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Revision, pushed->Revision);
  // "host" is a kind for vault items, not for account items. The new id s2 keeps the conflict on
  // s1 out of the result, so the 400 is about the kind.
  auto badKind = ch;
  badKind.ID = "s2";
  badKind.Kind = "host";
  auto refused = a.c.PushAccountItems(kCtx, {badKind});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(ServerErr(refused.error()).Status, 400);

  auto nets = a.c.Networks(kCtx, {"192.0.2.1", "2001:db8::1"});
  ASSERT_TRUE(nets.ok()) << nets.error().Text();
  EXPECT_TRUE(nets->empty());  // the server was started without an address database
}

// Builds the whole request for moving from a.passphrase to next. The account passed in keeps its
// old keys and passphrase; the new unlocked keys go to nextKeys, which must not be null.
wire::ChangePassphraseRequest ChangeRequest(Account& a, const std::string& next,
                                            e2ee::Unlocked* nextKeys) {
  auto change = a.reg.Account.Rewrap(a.passphrase, a.reg.KDF, next, FastKDF());
  EXPECT_TRUE(change.ok());
  wire::ChangePassphraseRequest req;
  req.ChangeID = change->ChangeID;
  req.AuthKey = e2ee::ToBytes(change->AuthKey);
  req.NewAuthKey = e2ee::ToBytes(change->NewAuthKey);
  req.AuthVerifier = e2ee::Bytes(change->AuthVerifier.begin(), change->AuthVerifier.end());
  req.KDF = change->KDF;
  req.EncryptedUserKey = change->EncryptedUserKey;
  req.EncryptedPrivateKey = change->EncryptedPrivateKey;
  // The vault keys are wrapped with the old account keys and have to be wrapped again for
  // change->Next, so the current list is read from the server first.
  auto vaults = a.c.Vaults(kCtx);
  EXPECT_TRUE(vaults.ok());
  for (auto& v : *vaults) {
    // No key is wrapped for this vault, so there is nothing to carry over and it stays out of the
    // request.
    if (v.EncryptedKey.empty()) continue;
    auto w = e2ee::RewrapHeldVaultKey(
        a.reg.Account, change->Next,
        e2ee::WrappedVaultKey{v.ID, v.Pending, v.Rekey, v.EncryptedKey, v.SealedKey,
                              v.MemberKeyVersion});
    EXPECT_TRUE(w.ok());
    req.VaultKeys.push_back({w->VaultID, w->PreviousKey, w->EncryptedKey});
  }
  *nextKeys = std::move(change->Next);
  return req;
}

TEST_P(ClientServer, PassphraseChangeAndRecovery) {
  auto a = Register(*server_);
  Client other = a.c;  // a copy shares the session
  e2ee::Unlocked next;
  auto req = ChangeRequest(a, "a new passphrase", &next);
  auto changed = a.c.ChangePassphrase(kCtx, req);
  ASSERT_TRUE(changed.ok()) << changed.error().Text();
  EXPECT_EQ(changed->CredentialsVersion, a.account.CredentialsVersion + 1);
  // The copy was made before the change and keeps the old token, which makes it a device that
  // missed the answer.
  EXPECT_NE(a.c.Token(), other.Token());
  ASSERT_TRUE(a.c.Account(kCtx).ok());
  auto old = other.Account(kCtx);
  ASSERT_FALSE(old.ok());
  // The pair holds the reason and whether the session is over. The old token must give both, so
  // that a device can tell a changed passphrase from another failure.
  EXPECT_EQ(SignOutReason(old.error()), std::make_pair(std::string("credentials_changed"), true));

  // The answer was lost: the device recovers with the same change, holding
  // only its old token (which the server ignores).
  auto recovered = other.RecoverPassphrase(kCtx, a.account.ID, req, "test device");
  ASSERT_TRUE(recovered.ok()) << recovered.error().Text();
  EXPECT_EQ(recovered->ID, a.account.ID);
  // Works again because RecoverPassphrase put a new session in place of the old token.
  ASSERT_TRUE(other.Account(kCtx).ok());
  auto forged = req;
  // Only the change id differs from the request that was just accepted, so the refusal shows that
  // the server goes by it.
  forged.ChangeID = e2ee::Bytes(32, 1);
  auto refused = other.RecoverPassphrase(kCtx, a.account.ID, forged, "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(ServerErr(refused.error()).Code, "invalid_change");
  // A refused recovery must not count as the end of the session.
  EXPECT_FALSE(SignOutReason(refused.error()).second);
}

// Uses three accounts because each way of erasing one uses it up: a goes by e-mailed code, b by
// auth key and c by reset.
TEST_P(ClientServer, EmailChangeDeletionAndReset) {
  auto a = Register(*server_);
  std::string fresh = NewEmail();
  ASSERT_TRUE(a.c.RequestEmailChange(kCtx, fresh).ok());
  // The current address confirms first, with the code mailed to it. The new address is confirmed
  // afterwards with a code of its own.
  ASSERT_TRUE(a.c.VerifyCurrentEmail(kCtx, fresh, server_->Code(a.email)).ok());
  ASSERT_TRUE(a.c.ResendEmailCode(kCtx, fresh).ok());
  // One wrong code must not cancel the change, as the right one is accepted straight after.
  auto wrong = a.c.ConfirmEmailChange(kCtx, fresh, "222222");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(ServerErr(wrong.error()).Code, "invalid_code");
  auto confirmed = a.c.ConfirmEmailChange(kCtx, fresh, server_->Code(fresh));
  ASSERT_TRUE(confirmed.ok()) << confirmed.error().Text();
  EXPECT_EQ(confirmed->Email, fresh);

  // Deletion with the auth key, and with an e-mailed code.
  auto b = Register(*server_);
  auto wrongKey = b.c.DeleteAccount(kCtx, e2ee::Bytes(32, 9));
  ASSERT_FALSE(wrongKey.ok());
  EXPECT_EQ(ServerErr(wrongKey.error()).Code, "invalid_passphrase");
  ASSERT_TRUE(b.c.DeleteAccount(kCtx, e2ee::ToBytes(b.reg.AuthKey)).ok());
  EXPECT_FALSE(b.c.Account(kCtx).ok());

  ASSERT_TRUE(a.c.RequestDeleteCode(kCtx).ok());
  // The code is looked up under the new address, because the confirmed change made it the
  // account's own.
  ASSERT_TRUE(a.c.DeleteAccountWithCode(kCtx, server_->Code(fresh)).ok());
  auto gone = a.c.Account(kCtx);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(SignOutReason(gone.error()).second);

  // Reset erases the account; the e-mail signs up afresh.
  auto c = Register(*server_);
  // This client has no session: a reset has to work with nothing but the code sent to the address.
  Client d = server_->NewClient();
  ASSERT_TRUE(d.RequestResetCode(kCtx, c.email).ok());
  ASSERT_TRUE(d.ResetAccount(kCtx, c.email, server_->Code(c.email)).ok());
  EXPECT_FALSE(c.c.Account(kCtx).ok());
  ASSERT_TRUE(d.RequestCode(kCtx, c.email).ok());
  auto ticket = d.VerifyCode(kCtx, c.email, server_->Code(c.email));
  ASSERT_TRUE(ticket.ok()) << ticket.error().Text();
  EXPECT_TRUE(ticket->NewAccount);
}

TEST_P(ClientServer, SignOutOnTheStreamWipesEveryVault) {
  auto a = Register(*server_);
  // The copy carries the same token, so both clients are one session and a.c's sign-out ends the
  // stream that device follows.
  Client device = a.c;
  RecordingCache cache({a.reg.PersonalVault.ID, "other"}, a.reg.PersonalVault.ID);
  std::optional<Error> result;
  std::thread watch([&] { result = Watch(kCtx, device, cache); });
  // The stream is open once hello has reconciled ("other" is not listed).
  ASSERT_TRUE(Eventually([&] { return !cache.Wiped().empty(); }));
  ASSERT_TRUE(a.c.RevokeOtherSessions(kCtx).ok());  // not this device
  Client third = a.c;
  ASSERT_TRUE(a.c.Logout(kCtx).ok());  // the shared session ends
  watch.join();
  // The watch thread writes result, which needs no lock because it is read only after the join.
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->IsSignedOut()) << result->Text();
  using P = std::pair<std::string, std::string>;
  // "other" was already wiped when the stream opened, so only the personal vault is left for the
  // sign-out.
  EXPECT_EQ(cache.Wiped(), (std::vector<P>{{"other", "revoked"},
                                           {a.reg.PersonalVault.ID, "signed_out"}}));
}

TEST_P(ClientServer, SignUpSignInOnASecondDeviceAndSessions) {
  auto a = Register(*server_);
  auto acct = a.c.Account(kCtx);
  ASSERT_TRUE(acct.ok()) << acct.error().Text();
  EXPECT_EQ(acct->Email, a.email);
  EXPECT_EQ(acct->PersonalVaultID, a.reg.PersonalVault.ID);
  EXPECT_EQ(acct->Fingerprint, e2ee::Fingerprint(a.reg.Keys.PublicKey));

  // A second device: the code gives a ticket with a challenge.
  Client d = server_->NewClient();
  ASSERT_TRUE(d.RequestCode(kCtx, a.email).ok());
  auto wrongCode = d.VerifyCode(kCtx, a.email, "222222");
  ASSERT_FALSE(wrongCode.ok());
  EXPECT_EQ(ServerErr(wrongCode.error()).Code, "invalid_code");
  auto ticket = d.VerifyCode(kCtx, a.email, server_->Code(a.email));
  ASSERT_TRUE(ticket.ok()) << ticket.error().Text();
  EXPECT_FALSE(ticket->NewAccount);
  EXPECT_FALSE(ticket->ChallengeID.empty());
  auto renewed = d.RenewChallenge(kCtx, ticket->Ticket);
  ASSERT_TRUE(renewed.ok()) << renewed.error().Text();
  EXPECT_NE(renewed->ChallengeID, ticket->ChallengeID);
  // The passphrase proof is made from the ticket's nonce, so without this step it would answer the
  // old challenge.
  ApplyChallenge(*ticket, *renewed);
  EXPECT_EQ(ticket->ChallengeID, renewed->ChallengeID);

  auto wrong = d.SignInWithPassphrase(kCtx, *ticket, "wrong passphrase", "laptop");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(ServerErr(wrong.error()).Code, "invalid_passphrase");
  EXPECT_FALSE(SignOutReason(wrong.error()).second);
  // Each try uses up its challenge; take a fresh one.
  auto again = d.RenewChallenge(kCtx, ticket->Ticket);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  ApplyChallenge(*ticket, *again);
  auto ok = d.SignInWithPassphrase(kCtx, *ticket, a.passphrase, "laptop");
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  // Signing in stores the new token in the client itself; the caller does not have to set it.
  EXPECT_EQ(d.Token(), ok->Session.Token);
  EXPECT_EQ(ok->Account.ID, a.account.ID);

  auto sessions = a.c.Sessions(kCtx);
  ASSERT_TRUE(sessions.ok()) << sessions.error().Text();
  ASSERT_EQ(sessions->size(), 2u);
  // The list is seen from a's session, so the one not marked current must be the laptop.
  auto laptop = std::find_if(sessions->begin(), sessions->end(),
                             [](const wire::SessionInfo& s) { return !s.Current; });
  ASSERT_NE(laptop, sessions->end());
  EXPECT_EQ(laptop->Device, "laptop");

  ASSERT_TRUE(a.c.RevokeSession(kCtx, laptop->ID).ok());
  auto gone = d.Account(kCtx);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(SignOutReason(gone.error()).second);
  // Revoking a session that has already ended is an error, not a silent success.
  auto missing = a.c.RevokeSession(kCtx, laptop->ID);
  EXPECT_FALSE(missing.ok());

  // The laptop's session is gone by now, so this also covers success with no other session left to
  // end.
  ASSERT_TRUE(a.c.RevokeOtherSessions(kCtx).ok());
  ASSERT_TRUE(a.c.Logout(kCtx).ok());
  auto after = a.c.Account(kCtx);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(ServerErr(after.error()).Status, 401);
}

TEST(ClientServerPlain, LoopbackHTTPWorks) {
  SyncServer s(false);
  ASSERT_TRUE(s.URL().starts_with("http://127.0.0.1:")) << s.Log();
  auto a = Register(s);
  EXPECT_TRUE(a.c.Account(kCtx).ok());
}

}  // namespace
}  // namespace client
