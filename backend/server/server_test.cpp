// The sync server over real HTTP(S), driven with libcurl: sign-in, access
// rules under attack, code and proof guessing, dead sessions, what the
// database file holds, pushes and their conflicts, and the event stream.
#include <curl/curl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "e2ee/hierarchy.h"
#include "e2ee/keys.h"
#include "server/db.h"
#include "server/events.h"
#include "server/handlers.h"
#include "server/http_server.h"
#include "server/instance_link.h"
#include "server/mailer.h"
#include "server/service.h"
#include "server/testing/pg_cluster.h"
#include "wire/codes.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using wire::Json;

// What a test sees of one HTTP exchange. The status stays 0 when the transfer fails before a
// response arrives, so a status check then fails with a readable number.
struct Answer {
  long status = 0;
  std::string body;
  // Parsing with exceptions off gives a discarded value for a body that is not JSON, such as the
  // empty body of a 204. That is why code() asks is_object() before looking inside.
  Json json() const { return Json::parse(body, nullptr, false); }
  // Returns an empty string for an answer without an "error" member, so a test that expects a code
  // shows a plain mismatch when the request succeeded instead.
  std::string code() const {
    auto j = json();
    return j.is_object() && j.contains("error") ? j["error"].value("code", "") : "";
  }
};

// libcurl's write callback. It may run several times for one body, hence the append, and it has to
// return the full byte count: a different number makes libcurl abort the transfer.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// The smallest parameters the device accepts: tests stretch many passphrases.
e2ee::KDFParams fastKDF() {
  // The salt is the same in each call, which lets SignInWithPassphraseProof compare the salt in a
  // ticket with that of a fresh fastKDF().
  return e2ee::KDFParams{"argon2id", e2ee::kMinKDFTime, e2ee::kMinKDFMemoryKiB, 1, Bytes(16, 7)};
}

// The device's side of an account as SignUp leaves it: the unlocked keys next to the id and token
// the server answered with. The token belongs to the session registration opened, and email keeps
// the spelling the test passed in, not the cleaned one.
struct User {
  std::string email, id, token, personalVault;
  e2ee::Unlocked keys;
  Bytes publicKey;
};

enum class Storage { SQLite, PostgreSQL };

// GoogleTest accepts only letters, digits and underscores in these names; they become the suffix
// of the test name, so one engine can be picked with a filter.
std::string StorageName(const ::testing::TestParamInfo<Storage>& info) {
  return info.param == Storage::SQLite ? "SQLite" : "PostgreSQL";
}

// A PostgreSQL database of its own for one test, or a skip where
// PostgreSQL is not installed.
std::string PostgresForTest() {
  // An empty string means there is no database, which Start turns into a skip. A cluster that is
  // available but cannot create a database is also recorded as a failure, so that case does not
  // pass as a mere skip.
  auto& cluster = pgtest::PgCluster::Shared();
  if (!cluster.Available()) return "";
  std::string url = cluster.NewDatabase();
  EXPECT_FALSE(url.empty()) << cluster.Why();
  return url;
}

// A complete server inside the test process, on a port of its own and with a fresh directory,
// which tests drive over HTTP. Derived fixtures change the storage engine, the limits or the HTTP
// options and reuse Start and Stop. Time is under the tests' control through skew_, so cooldowns
// and expiries need no waiting.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void TearDown() override { Stop(); }

  // Start asks this from SetUp, when the object is fully constructed, so the override of a derived
  // fixture is the one that answers.
  virtual Storage storage() const { return Storage::SQLite; }

  // Builds from the bottom up, since each part is given references to earlier ones: database,
  // mailer, service, instance link, HTTP server. An ASSERT or a skip returns from Start at that
  // point, and TearDown still runs, so Stop has to cope with whatever was not built. A test may
  // call Stop and then Start again with other options.
  void Start(HttpOptions http) {
    dir_ = fs::temp_directory_path() / ("shellwick-sync-test-" + e2ee::NewID());
    fs::create_directories(dir_);
    if (storage() == Storage::PostgreSQL) {
      pgURL_ = PostgresForTest();
      // A skip raised during SetUp keeps the test body from running, so tests need no check of
      // their own for a missing PostgreSQL.
      if (pgURL_.empty()) GTEST_SKIP() << pgtest::PgCluster::Shared().Why();
    }
    auto db = pgURL_.empty() ? OpenSQLite((dir_ / "sync.db").string()) : OpenPostgres(pgURL_, 4);
    ASSERT_TRUE(db) << db.error().detail;
    db_ = std::move(db).value();
    mailer_ = NewOutboxMailer((dir_ / "outbox").string());
    // The server's clock is the real one plus skew_ seconds, read afresh on each call. Adding to
    // skew_ therefore moves the time of a server that is already running: after skew_ += 31 its
    // next reading is 31 seconds further on.
    service_ = std::make_unique<Service>(*db_, *mailer_, hub_, limits_, [this] {
      return std::chrono::time_point_cast<wire::Time::duration>(std::chrono::system_clock::now()) +
             skew_.load() * std::chrono::seconds(1);
    });
    // Port 0 lets the system choose a free port, so test processes can run side by side; BaseURL
    // then tells which one it was.
    http.listen = "127.0.0.1:0";
    // The link carries events between instances through PostgreSQL. With SQLite pgURL_ is empty
    // and link_ stays null.
    if (!pgURL_.empty()) {
      auto link = InstanceLink::Start(pgURL_, *db_, hub_);
      ASSERT_TRUE(link) << link.error().detail;
      link_ = std::move(link).value();
    }
    auto srv = HttpServer::Start(http, *service_, hub_);
    ASSERT_TRUE(srv) << srv.error().message;
    server_ = std::move(srv).value();
    base_ = server_->BaseURL();
  }
  // Takes things down in the reverse direction of use: the HTTP server first, so that requests no
  // longer reach the service, then the service and the link, and the database they refer to last.
  // Resetting a null pointer does nothing, so this also works after a Start that broke off and
  // when called twice.
  void Stop() {
    if (server_) server_->Stop();
    server_.reset();
    service_.reset();
    link_.reset();
    db_.reset();
    std::error_code ec;
    // The error code overload keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = "") {
    return CallAt(base_, method, path, body, token);
  }
  // Sends one request on a curl handle of its own and keeps no state between calls, which lets the
  // writer threads of InstancesTest call it at the same time. The base address is a parameter so
  // that a test can choose the instance it talks to.
  Answer CallAt(const std::string& base, const std::string& method, const std::string& path,
                const std::string& body = "", const std::string& token = "") {
    CURL* c = curl_easy_init();
    Answer a;
    curl_easy_setopt(c, CURLOPT_URL, (base + path).c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + contentType_).c_str());
    // An empty token sends no Authorization header, which is how tests make a request without a
    // session.
    if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // CUSTOMREQUEST changes only the method word. Setting the fields for an empty POST or PATCH
    // too makes libcurl send a body of length zero.
    if (!body.empty() || method == "POST" || method == "PATCH") {
      // libcurl keeps this pointer and does not copy the bytes; body is a reference to a string
      // that outlives the transfer below.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(body.size()));
    }
    // Set by TlsServerTest alone, whose self-signed certificate would otherwise fail libcurl's
    // verification.
    if (!caFile_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
    // A request that hangs becomes a failed expectation after 30 seconds and does not block the
    // whole run.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    CURLcode rc = curl_easy_perform(c);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " " << method << " " << path;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    // The header list is used during the transfer and not copied by libcurl, so it can be freed
    // only now.
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return a;
  }

  // The newest code mailed to an address, read from the outbox.
  std::string CodeFor(std::string email) {
    email = NormaliseEmail(email);  // the server mails the cleaned address
    std::vector<fs::path> files;
    // Names starting with a dot are passed over, so they are not read as mails.
    for (const auto& e : fs::directory_iterator(dir_ / "outbox"))
      if (e.path().filename().string()[0] != '.') files.push_back(e.path());
    // A directory is listed in no particular order. Walking the sorted names from the back finds
    // the newest mail first, which relies on outbox names sorting in the order of mailing.
    std::sort(files.begin(), files.end());
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
      std::ifstream in(*it);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      if (text.rfind("To: " + email + "\n", 0) != 0) continue;
      std::smatch m;
      // A mail to the address that holds no code does not end the search; the loop goes on to the
      // next older one.
      if (std::regex_search(text, m, std::regex("Your code is ([2-9A-Z]{6})"))) return m[1];
    }
    ADD_FAILURE() << "no code mailed to " << email;
    return "";
  }

  // Walks the e-mail step of signing in: asks for a code, reads it from the outbox and trades it
  // for a ticket. For a known address the answer also carries the key settings and a first
  // challenge. Each call moves the server's clock on by 31 seconds, which counts towards every
  // expiry a test looks at afterwards.
  Json Ticket(const std::string& email) {
    skew_ += 31;  // past the cooldown between two codes to one address
    EXPECT_EQ(Call("POST", "/v1/auth/code", Json{{"email", email}}.dump()).status, 204);
    auto v = Call("POST", "/v1/auth/code/verify", Json{{"email", email}, {"code", CodeFor(email)}}.dump());
    EXPECT_EQ(v.status, 200) << v.body;
    return v.json();
  }

  // Plays the device during registration. The keys are derived and the personal vault is sealed
  // here, and the request carries the auth key, the verifier and the encrypted keys, but not the
  // passphrase. The default passphrase is the one later sign-ins in these tests use to compute
  // their proofs.
  User SignUp(const std::string& email, const std::string& passphrase = "correct horse 1") {
    Json t = Ticket(email);
    EXPECT_TRUE(t.value("newAccount", false));
    auto reg = e2ee::PrepareRegistration(passphrase, e2ee::AsBytes(R"({"name":"Personal"})"), fastKDF());
    EXPECT_TRUE(reg);
    wire::RegisterRequest r;
    r.Ticket = t["ticket"];
    r.AuthKey = Bytes(reg->AuthKey.begin(), reg->AuthKey.end());
    r.AuthVerifier = Bytes(reg->AuthVerifier.begin(), reg->AuthVerifier.end());
    r.KDF = reg->KDF;
    r.Keys = {reg->Keys.EncryptedUserKey, reg->Keys.PublicKey, reg->Keys.EncryptedPrivateKey};
    r.PersonalVault = {reg->PersonalVault.ID, reg->PersonalVault.EncryptedData, reg->PersonalVault.EncryptedKey};
    r.Device = "test device";
    auto a = Call("POST", "/v1/auth/register", wire::Encode(r));
    EXPECT_EQ(a.status, 200) << a.body;
    auto res = wire::Decode<wire::AuthResult>(a.body);
    EXPECT_TRUE(res);
    // The unlocked keys are moved into the user for later sealing and wrapping; the request above
    // was filled from other members of reg.
    return User{email, res->Account.ID, res->Session.Token, res->Account.PersonalVaultID,
                std::move(reg->Account), reg->Keys.PublicKey};
  }

  // A shared vault owned by owner; returns its id and key.
  std::pair<std::string, e2ee::SecretBytes> NewSharedVault(const User& owner) {
    // The device picks the id before it seals, because NewVault takes the id along with the data
    // to seal.
    std::string id = e2ee::NewID();
    auto nv = owner.keys.NewVault(id, e2ee::AsBytes(R"({"name":"Team"})"));
    EXPECT_TRUE(nv);
    auto a = Call("POST", "/v1/vaults", wire::Encode(wire::NewVault{id, nv->Vault.EncryptedData, nv->Vault.EncryptedKey}),
                  owner.token);
    EXPECT_EQ(a.status, 200) << a.body;
    // The plain vault key goes back to the test, which needs it to seal items and to invite
    // members; the server was sent only its encrypted form.
    return {id, std::move(nv->VaultKey)};
  }

  // Adds a member in the two steps of the protocol: the owner seals the vault key for the member's
  // public key, then the member answers with the key wrapped under their own keys. With accept
  // false it stops after the first step and leaves the invitation pending. Key version 1 is fixed
  // here, so it suits vaults that have not been rotated.
  void Invite(const User& owner, const std::string& vault, const e2ee::SecretBytes& key, const User& member,
              const std::string& role, bool accept) {
    auto sealed = owner.keys.SealVaultKeyFor(member.publicKey, 1, vault, key);
    ASSERT_TRUE(sealed);
    auto a = Call("POST", "/v1/vaults/" + vault + "/members",
                  wire::Encode(wire::AddMemberRequest{member.id, role, 1, *sealed}), owner.token);
    ASSERT_EQ(a.status, 204) << a.body;
    if (!accept) return;
    // The test wraps the key it already holds and does not open the sealed copy, so this exercises
    // the server's accept step and not the unsealing.
    auto wrapped = member.keys.WrapVaultKey(vault, 1, key);
    ASSERT_TRUE(wrapped);
    auto acc = Call("POST", "/v1/vaults/" + vault + "/accept",
                    wire::Encode(wire::VaultKeyRequest{1, *wrapped}), member.token);
    ASSERT_EQ(acc.status, 200) << acc.body;
  }

  // The values in a change are, in order: id, kind, name, data, deleted, and the revision the edit
  // is based on. Base 0 stands for an item the writer believes to be new, so pushing an existing
  // id with base 0 is a conflict.
  std::string PushBody(int64_t keyVersion, std::vector<wire::Change> changes) {
    return wire::Encode(wire::PushRequest{keyVersion, std::move(changes)});
  }

  // Holds the outbox and, with SQLite, the database files. Stop deletes it, so a test has to look
  // at files before that.
  fs::path dir_;
  std::string contentType_ = "application/json";  // sent with every call
  // Handed to the service in Start, so a fixture that wants other limits sets them before calling
  // it, as InstancesTest does.
  Limits limits_;
  // Seconds the server's clock runs ahead. It is atomic because server threads read it while the
  // test thread adds to it.
  std::atomic<int64_t> skew_{0};
  std::unique_ptr<Db> db_;
  std::unique_ptr<Mailer> mailer_;
  // A plain member, so it stays in place across Stop and Start and outlives the service, link and
  // server that refer to it.
  Hub hub_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<InstanceLink> link_;
  // An empty caFile_ leaves libcurl with its default certificates, and an empty pgURL_ means
  // SQLite.
  std::string base_, caFile_, pgURL_;
};

// The tests that hold for any storage engine run once on each.
class StoreTest : public ServerTest, public ::testing::WithParamInterface<Storage> {
 protected:
  Storage storage() const override { return GetParam(); }
};
// Makes two tests from each TEST_P of StoreTest. Where PostgreSQL is missing, its half reports as
// skipped while the SQLite half still runs.
INSTANTIATE_TEST_SUITE_P(Storage, StoreTest,
                         ::testing::Values(Storage::SQLite, Storage::PostgreSQL), StorageName);

TEST_P(StoreTest, SignInWithPassphraseProof) {
  // The leading space and the capitals are deliberate: the account has to come back under the
  // cleaned address.
  User alice = SignUp(" Alice@Example.com");
  auto acct = Call("GET", "/v1/account", "", alice.token).json();
  EXPECT_EQ(acct["email"], "alice@example.com");
  EXPECT_EQ(acct["credentialsVersion"], 1);
  EXPECT_EQ(acct["fingerprint"], e2ee::Fingerprint(alice.publicKey));

  // Existing account: the ticket carries the stored settings and a challenge.
  Json t = Ticket(" alice@example.COM ");
  EXPECT_FALSE(t["newAccount"].get<bool>());
  auto ticket = wire::Decode<wire::Ticket>(t.dump());
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->KDF.Salt, fastKDF().Salt);
  ASSERT_EQ(ticket->Nonce.size(), 32u);

  // This proof uses the genuine nonce and key settings, so the passphrase is the one thing wrong
  // with it.
  auto wrong = e2ee::PassphraseProof("not it 1", ticket->Nonce, ticket->KDF);
  ASSERT_TRUE(wrong);
  wire::SignInRequest req{ticket->Ticket, ticket->ChallengeID, *wrong, "laptop"};
  auto a = Call("POST", "/v1/auth/unlock", wire::Encode(req));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.code(), "invalid_passphrase");
  // The challenge was used up by that try, even with the right proof.
  auto right = e2ee::PassphraseProof("correct horse 1", ticket->Nonce, ticket->KDF);
  // Only the proof changes and the challenge id stays, so the move from 403 to 400 shows that the
  // first try consumed the challenge.
  req.Proof = *right;
  a = Call("POST", "/v1/auth/unlock", wire::Encode(req));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.code(), "challenge_expired");

  // A wrong passphrase costs the challenge but not the ticket: the same ticket buys a new
  // challenge, and a proof over the new nonce signs in.
  auto ch = Call("POST", "/v1/auth/challenge", Json{{"ticket", ticket->Ticket}}.dump());
  ASSERT_EQ(ch.status, 200) << ch.body;
  auto challenge = wire::Decode<wire::PassphraseChallenge>(ch.body);
  req.ChallengeID = challenge->ChallengeID;
  // The nonce comes from the new challenge, while the key settings still come from the ticket,
  // which carries them for the account.
  req.Proof = *e2ee::PassphraseProof("correct horse 1", challenge->Nonce, ticket->KDF);
  a = Call("POST", "/v1/auth/unlock", wire::Encode(req));
  ASSERT_EQ(a.status, 200) << a.body;
  auto res = wire::Decode<wire::AuthResult>(a.body);
  EXPECT_EQ(res->Account.ID, alice.id);
  EXPECT_EQ(Call("GET", "/v1/account", "", res->Session.Token).status, 200);
  // The ticket is spent.
  EXPECT_EQ(Call("POST", "/v1/auth/challenge", Json{{"ticket", ticket->Ticket}}.dump()).code(), "invalid_ticket");
  // Two sessions now; the list marks the caller's.
  auto sessions = Call("GET", "/v1/account/sessions", "", res->Session.Token).json()["sessions"];
  ASSERT_EQ(sessions.size(), 2u);
  // The two flags add up as 0 or 1 each, so a sum of 1 means exactly one session is marked,
  // whatever order the list has.
  EXPECT_EQ(sessions[0]["current"].get<bool>() + sessions[1]["current"].get<bool>(), 1);

  // A second registration for the same address is refused.
  Json t2 = Ticket("alice@example.com");
  EXPECT_EQ(Call("POST", "/v1/auth/challenge", Json{{"ticket", "forged"}}.dump()).code(), "invalid_ticket");
  EXPECT_EQ(t2["newAccount"], false);
}

TEST_P(StoreTest, GuessingCodesAndProofsIsStopped) {
  User alice = SignUp("alice@example.com");
  // Another code at once is refused: the cooldown protects the inbox.
  skew_ += 31;
  EXPECT_EQ(Call("POST", "/v1/auth/code", Json{{"email", "alice@example.com"}}.dump()).status, 204);
  // No skew_ is added between the two requests, so the second falls inside the cooldown that the
  // first one started.
  auto again = Call("POST", "/v1/auth/code", Json{{"email", "alice@example.com"}}.dump());
  EXPECT_EQ(again.status, 429);
  EXPECT_EQ(again.code(), "rate_limited");

  std::string code = CodeFor("alice@example.com");
  // Picks a guess that cannot be the real code: a code starting with 'A' is answered with
  // "BBBBBB", and one starting with another character with "AAAAAA".
  std::string wrong = code[0] == 'A' ? "BBBBBB" : "AAAAAA";
  auto verify = [&](const std::string& c) {
    return Call("POST", "/v1/auth/code/verify", Json{{"email", "alice@example.com"}, {"code", c}}.dump());
  };
  // Four misses are answered as plain errors and the fifth, below, ends the code. The correct code
  // is tried only after that, to show that the count and not the guess decides.
  for (int i = 0; i < 4; ++i) {
    auto a = verify(wrong);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.code(), "invalid_code");
  }
  auto last = verify(wrong);
  EXPECT_EQ(last.status, 429);
  EXPECT_EQ(last.code(), "too_many_attempts");
  // The code is burned: even the right one no longer works.
  EXPECT_EQ(verify(code).code(), "code_expired");

  // Proofs: five bad ones end the ticket's tries.
  skew_ += 3600;  // past the hourly count of mails
  Json t = Ticket("alice@example.com");
  std::string ticket = t["ticket"];
  // A fresh challenge is fetched for each try because a try uses its challenge up; reusing one
  // would give "challenge_expired" and not test the count. The made-up proofs are 64 equal bytes
  // that differ per round.
  for (int i = 0; i < 5; ++i) {
    auto ch = wire::Decode<wire::PassphraseChallenge>(
        Call("POST", "/v1/auth/challenge", Json{{"ticket", ticket}}.dump()).body);
    ASSERT_TRUE(ch);
    wire::SignInRequest req{ticket, ch->ChallengeID, Bytes(64, uint8_t(i)), "d"};
    auto a = Call("POST", "/v1/auth/unlock", wire::Encode(req));
    // Rounds 0 to 3 report a wrong passphrase and round 4, the fifth miss, reports the limit.
    EXPECT_EQ(a.code(), i < 4 ? "invalid_passphrase" : "too_many_attempts") << i;
  }
  auto ch = wire::Decode<wire::PassphraseChallenge>(
      Call("POST", "/v1/auth/challenge", Json{{"ticket", ticket}}.dump()).body);
  auto kdf = wire::Decode<wire::Ticket>(t.dump())->KDF;
  // This proof is correct and its challenge is new, so the refusal can only come from the misses
  // counted against the ticket.
  wire::SignInRequest req{ticket, ch->ChallengeID, *e2ee::PassphraseProof("correct horse 1", ch->Nonce, kdf), "d"};
  EXPECT_EQ(Call("POST", "/v1/auth/unlock", wire::Encode(req)).code(), "too_many_attempts");
}

TEST_P(StoreTest, DeadSessionsAreRefused) {
  User alice = SignUp("alice@example.com");
  // Logout ends the token.
  EXPECT_EQ(Call("POST", "/v1/auth/logout", "", alice.token).status, 204);
  auto a = Call("GET", "/v1/account", "", alice.token);
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.code(), "unauthorized");
  // The first request carries no Authorization header and the second an unknown token; both have
  // to end in the same 401.
  EXPECT_EQ(Call("GET", "/v1/account", "", "").status, 401);
  EXPECT_EQ(Call("GET", "/v1/account", "", "garbage").status, 401);

  // A session revoked from another one.
  User bob = SignUp("bob@example.com");
  // Signs Bob in a second time, so that he has two sessions and one can end the other.
  Json tb = Ticket("bob@example.com");
  auto ticket = wire::Decode<wire::Ticket>(tb.dump());
  auto proof = e2ee::PassphraseProof("correct horse 1", ticket->Nonce, ticket->KDF);
  auto second = wire::Decode<wire::AuthResult>(
      Call("POST", "/v1/auth/unlock", wire::Encode(wire::SignInRequest{ticket->Ticket, ticket->ChallengeID, *proof, "phone"})).body);
  ASSERT_TRUE(second);
  auto sessions = Call("GET", "/v1/account/sessions", "", second->Session.Token).json()["sessions"];
  // Will hold the id of Bob's sign-up session, the one whose token is bob.token: the list is
  // fetched with the second session's token, so that other one is not marked current.
  std::string other;
  for (const auto& s : sessions)
    if (!s["current"].get<bool>()) other = s["id"];
  // Carol cannot end Bob's session; Bob can.
  EXPECT_EQ(Call("DELETE", "/v1/account/sessions/" + other, "", SignUp("carol@example.com").token).status, 404);
  // The id is the same one Carol was just told does not exist. Bob's token dies with it, while the
  // session that made the request goes on working.
  EXPECT_EQ(Call("DELETE", "/v1/account/sessions/" + other, "", second->Session.Token).status, 204);
  EXPECT_EQ(Call("GET", "/v1/account", "", bob.token).status, 401);
  EXPECT_EQ(Call("GET", "/v1/account", "", second->Session.Token).status, 200);

  // Expiry: a session unused for longer than its lifetime.
  skew_ += std::chrono::duration_cast<std::chrono::seconds>(limits_.sessionTTL).count() + 1;
  // The clock now stands one second beyond sessionTTL, counted from the last request this session
  // made just above.
  EXPECT_EQ(Call("GET", "/v1/account", "", second->Session.Token).status, 401);
}

TEST_P(StoreTest, PassphraseChangeEndsEverySessionWithItsReason) {
  User alice = SignUp("alice@example.com");
  // A second vault besides the personal one, so that the change has two held keys to carry over
  // and leaving one out is possible.
  auto [vault, key] = NewSharedVault(alice);
  auto account = wire::Decode<wire::Account>(Call("GET", "/v1/account", "", alice.token).body);
  // Works out on the device everything the change needs: proof of the old passphrase, the new auth
  // key and verifier, and the account keys encrypted anew. Its Next member is the key set that the
  // vault keys are wrapped for below.
  auto change = alice.keys.Rewrap("correct horse 1", account->KDF, "new horse 2", fastKDF());
  ASSERT_TRUE(change);
  wire::ChangePassphraseRequest r;
  r.ChangeID = change->ChangeID;
  r.AuthKey = Bytes(change->AuthKey.begin(), change->AuthKey.end());
  r.NewAuthKey = Bytes(change->NewAuthKey.begin(), change->NewAuthKey.end());
  r.AuthVerifier = Bytes(change->AuthVerifier.begin(), change->AuthVerifier.end());
  r.KDF = change->KDF;
  r.EncryptedUserKey = change->EncryptedUserKey;
  r.EncryptedPrivateKey = change->EncryptedPrivateKey;
  auto vaults = wire::Decode<wire::VaultList>(Call("GET", "/v1/vaults", "", alice.token).body);
  ASSERT_EQ(vaults->Vaults.size(), 2u);
  // One held key left out: stale, nothing changes.
  auto first = vaults->Vaults[0];
  // Takes one vault key from the present key set to the next. The result names the previous
  // wrapped key as well as the new one, and both are sent.
  auto wrap = e2ee::RewrapHeldVaultKey(alice.keys, change->Next,
                                       e2ee::WrappedVaultKey{first.ID, false, false, first.EncryptedKey, {}, first.MemberKeyVersion});
  ASSERT_TRUE(wrap);
  r.VaultKeys.push_back({wrap->VaultID, wrap->PreviousKey, wrap->EncryptedKey});
  // The request names one of two held keys. Accepting it would leave the other vault's key wrapped
  // under keys the account no longer has.
  auto a = Call("POST", "/v1/account/passphrase", wire::Encode(r), alice.token);
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.code(), "stale_rotation");
  auto second = vaults->Vaults[1];
  wrap = e2ee::RewrapHeldVaultKey(alice.keys, change->Next,
                                  e2ee::WrappedVaultKey{second.ID, false, false, second.EncryptedKey, {}, second.MemberKeyVersion});
  // The same request is completed and sent again further down. Its success shows that the refused
  // attempt changed nothing, because it still builds on the old credentials.
  r.VaultKeys.push_back({wrap->VaultID, wrap->PreviousKey, wrap->EncryptedKey});
  // A wrong old auth key is a definite refusal, never a sign-out.
  auto bad = r;
  // Damages a copy, so r stays valid for the real change below, which is sent with the same token
  // and so also shows that this refusal left the session alive.
  bad.AuthKey = Bytes(32, 1);
  EXPECT_EQ(Call("POST", "/v1/account/passphrase", wire::Encode(bad), alice.token).code(), "invalid_passphrase");

  a = Call("POST", "/v1/account/passphrase", wire::Encode(r), alice.token);
  ASSERT_EQ(a.status, 200) << a.body;
  auto res = wire::Decode<wire::SessionAndAccount>(a.body);
  // Registration gave version 1, which one change raises to 2.
  EXPECT_EQ(res->Account.CredentialsVersion, 2);
  auto old = Call("GET", "/v1/account", "", alice.token);
  EXPECT_EQ(old.status, 401);
  // The code differs from the "unauthorized" that follows a logout, so a device can tell a changed
  // passphrase from an ordinary sign-out.
  EXPECT_EQ(old.code(), "credentials_changed");
  EXPECT_EQ(Call("GET", "/v1/account", "", res->Session.Token).status, 200);

  // The answer was "lost": the device recovers with the change id and the
  // new auth key, whatever token it still sends.
  wire::RecoverPassphraseRequest rec{alice.id, r.ChangeID, r.NewAuthKey, "laptop"};
  // The token sent here died with the change. Recovery has to go by the change id and the new auth
  // key and must not turn the request away for its token.
  auto recovered = Call("POST", "/v1/auth/passphrase/recover", wire::Encode(rec), alice.token);
  EXPECT_EQ(recovered.status, 200) << recovered.body;
  // Replaces the new auth key with the old one while the change id stays right, so knowing the id
  // alone is shown not to be enough.
  rec.NewAuthKey = r.AuthKey;
  EXPECT_EQ(Call("POST", "/v1/auth/passphrase/recover", wire::Encode(rec)).code(), "invalid_change");
}

TEST_P(StoreTest, AccessRulesHoldUnderAttack) {
  // One user for each standing towards the shared vault: Alice owns it, Bob is a viewer, Pat has
  // an invitation not yet accepted, and Mallory has no tie to it.
  User alice = SignUp("alice@example.com"), bob = SignUp("bob@example.com"),
       mallory = SignUp("mallory@example.com"), pat = SignUp("pat@example.com");
  auto [shared, key] = NewSharedVault(alice);
  Invite(alice, shared, key, bob, "viewer", true);
  Invite(alice, shared, key, pat, "editor", false);  // still pending
  // One accepted item, so that the check after the table can tell "nothing was added" from
  // "nothing can be read".
  auto item = e2ee::SealItem(key, shared, 1, "h1", "host", e2ee::AsBytes("{}"));
  ASSERT_EQ(Call("POST", "/v1/vaults/" + shared + "/items", PushBody(1, {{"h1", "host", "", *item, false, 0}}),
                 alice.token).status, 200);

  // These two bodies are reused by several rows, which then differ in who sends them and not in
  // what is sent.
  std::string rotate = wire::Encode(wire::RotateRequest{1, 1, Bytes{1}, Bytes{1}, {}, {}});
  std::string push = PushBody(1, {{"h2", "host", "", Bytes{1, 2}, false, 0}});
  // One row is one request with the status it must get. The pattern is 404 for someone outside the
  // vault, so that its existence does not show, and 403 for someone inside it who lacks the right.
  // A new rule is tested by adding a row.
  struct Case {
    const User* who;
    std::string method, path, body;
    long status;
  } cases[] = {
      // A stranger learns nothing, not even that the vault exists.
      {&mallory, "GET", "/v1/vaults/" + shared, "", 404},
      {&mallory, "GET", "/v1/vaults/" + alice.personalVault, "", 404},
      {&mallory, "GET", "/v1/vaults/" + shared + "/items", "", 404},
      {&mallory, "GET", "/v1/vaults/" + alice.personalVault + "/items", "", 404},
      {&mallory, "POST", "/v1/vaults/" + shared + "/items", push, 404},
      {&mallory, "PATCH", "/v1/vaults/" + shared, wire::Encode(wire::UpdateVaultRequest{1, Bytes{1}}), 404},
      {&mallory, "DELETE", "/v1/vaults/" + shared, "", 404},
      {&mallory, "GET", "/v1/vaults/" + shared + "/members", "", 404},
      {&mallory, "POST", "/v1/vaults/" + shared + "/members",
       wire::Encode(wire::AddMemberRequest{mallory.id, "editor", 1, Bytes{1}}), 404},
      {&mallory, "POST", "/v1/vaults/" + shared + "/accept", wire::Encode(wire::VaultKeyRequest{1, Bytes{1}}), 404},
      {&mallory, "POST", "/v1/vaults/" + shared + "/rotate", rotate, 404},
      {&mallory, "DELETE", "/v1/vaults/" + shared + "/members/" + bob.id, "", 404},
      {&mallory, "POST", "/v1/vaults", wire::Encode(wire::NewVault{shared, Bytes{1}, Bytes{1}}), 409},
      // A viewer reads but never writes.
      {&bob, "GET", "/v1/vaults/" + shared + "/items", "", 200},
      {&bob, "POST", "/v1/vaults/" + shared + "/items", push, 403},
      {&bob, "PATCH", "/v1/vaults/" + shared, wire::Encode(wire::UpdateVaultRequest{1, Bytes{1}}), 403},
      {&bob, "POST", "/v1/vaults/" + shared + "/members",
       wire::Encode(wire::AddMemberRequest{mallory.id, "editor", 1, Bytes{1}}), 403},
      {&bob, "PATCH", "/v1/vaults/" + shared + "/members/" + bob.id, R"({"role":"editor"})", 403},
      {&bob, "POST", "/v1/vaults/" + shared + "/rotate", rotate, 403},
      {&bob, "DELETE", "/v1/vaults/" + shared, "", 403},
      {&bob, "DELETE", "/v1/vaults/" + shared + "/members/" + pat.id, "", 403},
      // An invitation grants nothing until it is accepted.
      {&pat, "GET", "/v1/vaults/" + shared, "", 200},
      {&pat, "GET", "/v1/vaults/" + shared + "/items", "", 403},
      {&pat, "GET", "/v1/vaults/" + shared + "/members", "", 403},
      {&pat, "POST", "/v1/vaults/" + shared + "/items", push, 403},
      // The owner cannot share or rotate the personal vault.
      {&alice, "POST", "/v1/vaults/" + alice.personalVault + "/members",
       wire::Encode(wire::AddMemberRequest{bob.id, "editor", 1, Bytes{1}}), 403},
      {&alice, "DELETE", "/v1/vaults/" + alice.personalVault, "", 403},
  };
  // The rows share one server and run in order. This works because the rows that try to write all
  // expect a refusal, so no row prepares or spoils the state for the next.
  for (const auto& c : cases) {
    auto a = Call(c.method, c.path, c.body, c.who->token);
    // The message names the user and the request, as a failure would otherwise point to the same
    // source line for every row.
    EXPECT_EQ(a.status, c.status) << c.who->email << " " << c.method << " " << c.path << " " << a.body;
  }
  // Nothing a refused request tried is visible.
  auto page = wire::Decode<wire::ItemPage>(Call("GET", "/v1/vaults/" + shared + "/items", "", alice.token).body);
  // The push body that Mallory, Bob and Pat sent carried "h2"; finding "h1" alone shows that none
  // of those attempts was stored.
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0].ID, "h1");
  auto members = Call("GET", "/v1/vaults/" + shared + "/members", "", alice.token).json()["members"];
  EXPECT_EQ(members.size(), 3u);  // owner, viewer and the invitation

  // Account items belong to their account only.
  std::string snippet = wire::Encode(wire::AccountPushRequest{{{"s1", "snippet", "deploy", Bytes{9}, false, 0, {}}}});
  ASSERT_EQ(Call("POST", "/v1/account/items", snippet, alice.token).status, 200);
  auto malloryItems = Call("GET", "/v1/account/items", "", mallory.token).json();
  EXPECT_TRUE(malloryItems["items"].empty());
  // Mallory's own snippet with the same id lives beside Alice's, never over it.
  ASSERT_EQ(Call("POST", "/v1/account/items", snippet, mallory.token).status, 200);
  // Had Mallory's push reached Alice's row, the revision would have moved on from 1.
  EXPECT_EQ(Call("GET", "/v1/account/items", "", alice.token).json()["items"][0]["revision"], 1);

  // A removed member is refused from then on.
  ASSERT_EQ(Call("DELETE", "/v1/vaults/" + shared + "/members/" + bob.id, "", alice.token).status, 204);
  // A removed member gets the 404 of a stranger and not the 403 a viewer gets for writing.
  EXPECT_EQ(Call("GET", "/v1/vaults/" + shared + "/items", "", bob.token).status, 404);
  auto list = wire::Decode<wire::VaultList>(Call("GET", "/v1/vaults", "", bob.token).body);
  ASSERT_EQ(list->Vaults.size(), 1u);  // only the personal vault
  // The owner is asked to rotate, and only the owner sees that.
  EXPECT_TRUE(Call("GET", "/v1/vaults/" + shared, "", alice.token).json()["rotateNeeded"].get<bool>());
  // Pat is still only invited and has to see false at the same moment the owner sees true.
  EXPECT_FALSE(Call("GET", "/v1/vaults/" + shared, "", pat.token).json()["rotateNeeded"].get<bool>());
}

TEST_P(StoreTest, PushIsAllOrNothingAndTellsConflictsFromStaleKeys) {
  User alice = SignUp("alice@example.com");
  auto [vault, key] = NewSharedVault(alice);
  std::string path = "/v1/vaults/" + vault + "/items";
  auto first = Call("POST", path, PushBody(1, {{"a", "host", "", Bytes{1}, false, 0}, {"b", "key", "k", Bytes{2}, false, 0}}),
                    alice.token);
  ASSERT_EQ(first.status, 200) << first.body;
  auto pushed = wire::Decode<wire::PushResult>(first.body);
  // Each change in a batch takes the next revision, so two changes in a new vault give 1 and 2,
  // and the result's own revision is the last one given.
  EXPECT_EQ(pushed->Revision, 2);
  ASSERT_EQ(pushed->Items.size(), 2u);
  EXPECT_EQ(pushed->Items[0].Revision, 1);
  EXPECT_EQ(pushed->Items[1].Name, "k");

  // A stale key version: 412 with the current version, never 409.
  auto stale = Call("POST", path, PushBody(7, {{"c", "host", "", Bytes{1}, false, 0}}), alice.token);
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(stale.code(), "stale_key");
  // The answer carries the vault's current key version, so the client learns what it has to catch
  // up to.
  EXPECT_EQ(stale.json()["keyVersion"], 1);

  // One stale change refuses the whole batch with the server's copies.
  auto conflict = Call("POST", path, PushBody(1, {{"c", "host", "", Bytes{3}, false, 0}, {"a", "host", "", Bytes{4}, false, 0}}),
                       alice.token);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.code(), "conflict");
  auto decoded = wire::DecodeErrorBody(conflict.body);
  // Only "a" is listed, because its base 0 is behind the stored revision 1. The change to "c" was
  // fine by itself and is dropped with the batch.
  ASSERT_EQ(decoded.Conflicts.size(), 1u);
  EXPECT_EQ(decoded.Conflicts[0].ID, "a");
  EXPECT_EQ(decoded.Conflicts[0].Revision, 1);
  EXPECT_EQ(decoded.Body.KeyVersion, 1);
  auto page = wire::Decode<wire::ItemPage>(Call("GET", path, "", alice.token).body);
  EXPECT_EQ(page->Items.size(), 2u);  // "c" was not stored
  EXPECT_EQ(page->Revision, 2);

  // Deleting keeps a tombstone without name or data; its base revives it.
  auto del = Call("POST", path, PushBody(1, {{"b", "key", "", {}, true, 2}}), alice.token);
  ASSERT_EQ(del.status, 200) << del.body;
  // The deletion is a write like others: the vault stood at revision 2, so the tombstone gets 3.
  auto tomb = wire::Decode<wire::PushResult>(del.body)->Items[0];
  EXPECT_TRUE(tomb.Deleted);
  EXPECT_TRUE(tomb.Name.empty());
  EXPECT_TRUE(tomb.Data.empty());
  // Base 3 is the tombstone's own revision. Editing on top of it brings the item back, where base
  // 0 or 2 would be out of date.
  EXPECT_EQ(Call("POST", path, PushBody(1, {{"b", "key", "k2", Bytes{5}, false, 3}}), alice.token).status, 200);

  // Bad input is refused as a whole, with the message the client reads.
  auto kind = Call("POST", path, PushBody(1, {{"z", "vault_order", "", Bytes{1}, false, 0}}), alice.token);
  EXPECT_EQ(kind.status, 400);
  EXPECT_EQ(kind.json()["error"]["message"], "unknown item kind vault_order");
  // The same kind is accepted in the personal vault, so the refusal above is about the vault it
  // was sent to.
  EXPECT_EQ(Call("POST", "/v1/vaults/" + alice.personalVault + "/items",
                 PushBody(1, {{"vault-order", "vault_order", "", Bytes{1}, false, 0}}), alice.token).status, 200);
  // Four ways to be malformed: an id with path characters, the same id twice in one batch, data
  // one byte over 64 KiB (65,537 bytes), and data that does not decode. The last is written by
  // hand, since PushBody encodes its data properly.
  for (const auto& body : {PushBody(1, {{"../x", "host", "", Bytes{1}, false, 0}}),
                           PushBody(1, {{"d", "host", "", Bytes{1}, false, 0}, {"d", "host", "", Bytes{1}, false, 0}}),
                           PushBody(1, {{"d", "host", "", Bytes(64 * 1024 + 1, 1), false, 0}}),
                           std::string(R"({"keyVersion":1,"changes":[{"id":"d","kind":"host","data":"%%"}]})")})
    EXPECT_EQ(Call("POST", path, body, alice.token).status, 400) << body.substr(0, 80);
}

TEST_P(StoreTest, PagesAscendAndSayWhenMoreRemain) {
  User alice = SignUp("alice@example.com");
  std::string path = "/v1/vaults/" + alice.personalVault + "/items";
  std::vector<wire::Change> changes;
  // All five go into one push, so they receive the revisions 1 to 5 in this order.
  for (int i = 0; i < 5; ++i) changes.push_back({"k" + std::to_string(i), "known_host", "", Bytes{uint8_t(i)}, false, 0});
  ASSERT_EQ(Call("POST", path, PushBody(1, changes), alice.token).status, 200);
  int64_t since = 0;
  std::vector<int64_t> seen;
  // With two items a page this takes three rounds: 1 and 2, then 3 and 4, then 5. The bound of
  // five ends the test with a failure, not an endless loop, should More stay set.
  for (int round = 0; round < 5; ++round) {
    auto page = wire::Decode<wire::ItemPage>(
        Call("GET", path + "?limit=2&since=" + std::to_string(since), "", alice.token).body);
    ASSERT_TRUE(page);
    // This is the revision of the whole vault, so it reads 5 on the first page too, although that
    // page ends at 2.
    EXPECT_EQ(page->Revision, 5);
    for (const auto& it : page->Items) seen.push_back(it.Revision);
    if (!page->More) break;
    // The next page starts after this revision. Were the bound inclusive, the last item of a page
    // would turn up twice in seen.
    since = page->Items.back().Revision;
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Call("GET", path + "?since=x", "", alice.token).status, 400);
}

// Runs on SQLite only, because it searches the database files on disk for text that must not be
// there.
TEST_F(ServerTest, DatabaseNeverHoldsWhatTheClientSealed) {
  User alice = SignUp("alice@example.com");
  const std::string host = "db-prod-7.internal.example";
  auto account = wire::Decode<wire::Account>(Call("GET", "/v1/account", "", alice.token).body);
  auto vaults = wire::Decode<wire::VaultList>(Call("GET", "/v1/vaults", "", alice.token).body);
  const auto& pv = vaults->Vaults[0];
  // Opens the personal vault's key with the device's keys, so the item can be sealed just as a
  // real client would seal it.
  auto key = alice.keys.VaultKey(e2ee::WrappedVaultKey{pv.ID, false, false, pv.EncryptedKey, {}, pv.MemberKeyVersion}, {});
  ASSERT_TRUE(key);
  std::string plaintext = R"({"name":"Production DB","host":")" + host + R"(","port":22,"user":"deploy","auth":"agent"})";
  auto sealed = e2ee::SealItem(*key, pv.ID, 1, "p1", "host", e2ee::AsBytes(plaintext));
  ASSERT_TRUE(sealed);
  ASSERT_EQ(Call("POST", "/v1/vaults/" + pv.ID + "/items", PushBody(1, {{"p1", "host", "", *sealed, false, 0}}),
                 alice.token).status, 200);
  (void)account;
  // Gathers every regular file directly in the test directory, the write-ahead log included, where
  // recent writes may still sit. The outbox is a subdirectory and is left out.
  std::string all;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    all += std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Guards the searches below, which would succeed trivially on missing or nearly empty files.
  ASSERT_GT(all.size(), 4096u);
  EXPECT_EQ(all.find(host), std::string::npos);
  EXPECT_EQ(all.find("Production DB"), std::string::npos);
  // Nor the session token: only its hash is kept.
  EXPECT_EQ(all.find(alice.token), std::string::npos);
  // The sealed bytes themselves are there: the search does look at the data.
  std::string sealedText(sealed->begin(), sealed->end());
  EXPECT_NE(all.find(sealedText.substr(sealedText.size() - 24)), std::string::npos);
}

// A server-sent event reader on its own thread.
class EventReader {
 public:
  // Opens the stream at once, on a thread that stays inside curl_easy_perform for as long as the
  // stream lives. The strings are captured by value because the caller's may be gone before the
  // thread uses them. The thread starts in the constructor's body, when the mutex, the condition
  // and the lists it uses are already initialised.
  EventReader(const std::string& url, const std::string& token, const std::string& ca = "") {
    thread_ = std::thread([this, url, token, ca] {
      CURL* c = curl_easy_init();
      curl_easy_setopt(c, CURLOPT_URL, (url + "/v1/events").c_str());
      curl_slist* h = curl_slist_append(nullptr, "Accept: text/event-stream");
      h = curl_slist_append(h, ("Authorization: Bearer " + token).c_str());
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
      if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &EventReader::onData);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
      // libcurl calls the progress function only with this set to 0. That call is how the thread
      // notices stop_ while the stream is silent.
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &EventReader::onProgress);
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
      curl_easy_perform(c);
      // Written before ended_ is set under the lock, so a reader that has seen WaitEnded return
      // true also sees the final status.
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status_);
      curl_slist_free_all(h);
      curl_easy_cleanup(c);
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  // An open stream does not end by itself, so the flag makes the next progress call abort the
  // transfer; only then can the join return.
  ~EventReader() {
    stop_ = true;
    thread_.join();
  }
  // Waits for an event of that type and returns it.
  std::optional<Json> WaitFor(const std::string& type, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    // Events are consumed in order: a match moves next_ behind it and so passes over the events
    // before it, which later calls no longer find. After "hello", "a", "b", waiting for "b" makes
    // "a" unreachable. A wait that finds nothing leaves next_ where it was.
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<Json> found;
    cv_.wait_for(lock, timeout, [&] {
      for (std::size_t i = next_; i < events_.size(); ++i)
        if (events_[i]["type"] == type) {
          found = events_[i];
          next_ = i + 1;
          return true;
        }
      // Checked after the list, so an event that arrived just before the stream closed is still
      // delivered. A closed stream ends the wait early with an empty result.
      return ended_;
    });
    return found;
  }
  // False means the stream was still open after ten seconds.
  bool WaitEnded() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_; });
  }
  // Read without the lock, so call it only once WaitEnded has returned true.
  long status() const { return status_; }

 private:
  // Collects the stream and cuts it into events. Network chunks do not respect event borders: one
  // call may bring half a frame or several, so the rest stays in buf_ until its closing blank line
  // arrives.
  static size_t onData(char* p, size_t s, size_t n, void* self) {
    auto* r = static_cast<EventReader*>(self);
    std::lock_guard<std::mutex> lock(r->mu_);
    r->buf_.append(p, s * n);
    std::size_t end;
    while ((end = r->buf_.find("\n\n")) != std::string::npos) {
      std::string frame = r->buf_.substr(0, end);
      r->buf_.erase(0, end + 2);
      // Frames that do not start with "data: " are dropped, such as the comment lines a stream may
      // use as a sign of life. The six characters of the prefix are cut off before parsing.
      if (frame.rfind("data: ", 0) == 0) r->events_.push_back(Json::parse(frame.substr(6)));
    }
    r->cv_.notify_all();
    return s * n;
  }
  // A return value other than zero makes libcurl break off the transfer.
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<EventReader*>(self)->stop_ ? 1 : 0;
  }
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  std::vector<Json> events_;
  // Index of the first event no WaitFor has passed yet; like events_, buf_ and ended_ it is
  // guarded by mu_.
  std::size_t next_ = 0;
  bool ended_ = false;
  // Atomic because the destructor sets it and the progress callback reads it without taking mu_.
  std::atomic<bool> stop_{false};
  long status_ = 0;
};

TEST_P(StoreTest, EventStreamDeliversPushesRevocationsAndSignOut) {
  User alice = SignUp("alice@example.com"), bob = SignUp("bob@example.com");
  auto [vault, key] = NewSharedVault(alice);
  Invite(alice, vault, key, bob, "editor", true);

  // Both streams open before anything is changed. Waiting for "hello" on each makes sure the
  // server has them registered, as a push sent earlier could go unheard.
  EventReader aliceEvents(base_, alice.token), bobEvents(base_, bob.token);
  auto hello = aliceEvents.WaitFor("hello");
  ASSERT_TRUE(hello);
  ASSERT_TRUE(bobEvents.WaitFor("hello"));

  auto push = Call("POST", "/v1/vaults/" + vault + "/items", PushBody(1, {{"h", "host", "", Bytes{1}, false, 0}}), bob.token);
  ASSERT_EQ(push.status, 200);
  // Bob did the writing, so this event crossed from one account to another member of the vault.
  auto changed = aliceEvents.WaitFor("items.changed");
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["vaultId"], vault);
  EXPECT_EQ((*changed)["revision"], 1);

  ASSERT_EQ(Call("DELETE", "/v1/vaults/" + vault + "/members/" + bob.id, "", alice.token).status, 204);
  auto revoked = bobEvents.WaitFor("vault.revoked");
  ASSERT_TRUE(revoked);
  EXPECT_EQ((*revoked)["vaultId"], vault);
  EXPECT_EQ((*revoked)["reason"], "removed");

  // Signing out elsewhere ends the stream with the reason first.
  ASSERT_EQ(Call("POST", "/v1/auth/logout", "", bob.token).status, 204);
  auto out = bobEvents.WaitFor("session.revoked");
  ASSERT_TRUE(out);
  // The order matters: WaitFor has already returned the reason by now, so the event came before
  // the close.
  EXPECT_TRUE(bobEvents.WaitEnded());

  // A dead token gets 401 instead of a stream.
  EventReader dead(base_, bob.token);
  EXPECT_TRUE(dead.WaitEnded());
  EXPECT_EQ(dead.status(), 401);
}

// A browser page on any site may send text/plain or form bodies here
// without asking first; only application/json is read, and nothing happens
// for anything else.
TEST_F(ServerTest, BodiesOnlyAsJson) {
  const std::string body = Json{{"email", "victim@example.com"}}.dump();
  // The last type begins with "application/json" but goes on, so a server that compared only the
  // beginning would let it through.
  for (const std::string type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data",
                                 "application/jsonx"}) {
    contentType_ = type;
    EXPECT_EQ(Call("POST", "/v1/auth/code", body).status, 415) << type;
  }
  std::error_code ec;
  // The outbox may not have been created yet; a missing directory counts as no mail just as an
  // empty one does.
  EXPECT_TRUE(!fs::exists(dir_ / "outbox") || fs::is_empty(dir_ / "outbox", ec)) << "a code was mailed";
  // The other side of the check: a charset parameter and a different case still name the same
  // media type.
  for (const std::string type : {"application/json; charset=utf-8", "Application/JSON"}) {
    contentType_ = type;
    skew_ += 31;  // past the cooldown between two codes to one address
    EXPECT_EQ(Call("POST", "/v1/auth/code", body).status, 204) << type;
  }
}

// The database holds account e-mails and sealed data: its files are this
// user's alone, and an existing file readable by others is made private.
TEST_F(ServerTest, DatabaseFilesArePrivate) {
  User alice = SignUp("alice@example.com");  // writes through the WAL
  // SQLite keeps the last two beside a database in WAL mode. They hold the same data as the main
  // file, so they need the same permissions.
  for (const char* name : {"sync.db", "sync.db-wal", "sync.db-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0) << name;
    // The mask strips the file type bits from st_mode. What remains must be exactly read and write
    // for the owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  const fs::path wide = dir_ / "old.db";
  { std::ofstream(wide) << ""; }
  fs::permissions(wide, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  // An empty file is a valid new SQLite database, so the open succeeds; the point is the file's
  // mode afterwards, which began as 0644.
  auto db = OpenSQLite(wide.string());
  ASSERT_TRUE(db) << db.error().detail;
  struct stat st {};
  ASSERT_EQ(::stat(wide.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// One client address cannot take every connection, and a request head
// that never ends does not hold its connection for long.
TEST_F(ServerTest, ConnectionsPerAddressAndHalfSentHeadsAreBounded) {
  // The options are read when a server starts, so the one SetUp made is replaced.
  Stop();
  HttpOptions o;
  o.maxPerAddress = 3;
  o.headTimeout = std::chrono::seconds(1);
  Start(o);
  // Opens a bare TCP connection, because libcurl would send a complete request and the test needs
  // one that stops halfway.
  auto dial = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server_->Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  // Whether the server closed fd within the time given.
  auto closedWithin = [](int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    // Nothing to read within the time, or a failed poll, counts as still open.
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    // Only a recv of 0, the peer's orderly close, counts as closed. An answer sent on the
    // connection would return 1 and count as open.
    return ::recv(fd, &c, 1, 0) == 0;
  };
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(dial());
    // The blank line that ends an HTTP head is missing, so the server goes on waiting for more.
    const char* partial = "POST /v1/auth/code HTTP/1.1\r\nHost: x\r\n";  // never finished
    ASSERT_GT(::send(held.back(), partial, std::strlen(partial), 0), 0);
  }
  // The pause lets the server accept the three connections, yet stays well under the one-second
  // headTimeout, so they still take up all the places when the fourth arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all three admitted
  int extra = dial();
  EXPECT_TRUE(closedWithin(extra, 2000)) << "a fourth connection from the same address was kept";
  ::close(extra);
  for (int fd : held) {
    // The limit is one second from the head's start; five seconds leave room for a slow machine.
    EXPECT_TRUE(closedWithin(fd, 5000)) << "a half-sent head held its connection";
    ::close(fd);
  }
  // With those gone the address is served again.
  EXPECT_EQ(Call("GET", "/v1/vaults").status, 401);
}

TEST_F(ServerTest, OversizedBodiesAreRefused) {
  User alice = SignUp("alice@example.com");
  // 17 shifted by 20 is 17 MiB, or 17,825,792 bytes.
  std::string huge(17 << 20, 'x');
  auto a = Call("POST", "/v1/vaults/" + alice.personalVault + "/items", huge, alice.token);
  EXPECT_EQ(a.status, 413);
  // Only 400 bytes long but nested 200 levels deep, so the size limit does not catch it and the
  // answer must come from reading the JSON.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(Call("POST", "/v1/auth/code", deep).status, 400);
}

// Several server instances on one PostgreSQL database, as behind a load
// balancer: each a full server of its own in this process.
class InstancesTest : public ServerTest {
 protected:
  Storage storage() const override { return Storage::PostgreSQL; }
  // Sets the limit before Start builds the service; StartPeer passes the same limits_ on, so both
  // instances enforce the same number.
  void SetUp() override {
    limits_.itemsPerVault = 48;  // room for the racing writers, then a race for the rest
    Start({});
  }
  // Peers go first, because their services use the mailer and the clock offset that belong to this
  // fixture.
  void TearDown() override {
    for (auto& p : peers_) p->Stop();
    peers_.clear();
    Stop();
  }

  // What ServerTest holds as members, once more for another instance. It has a hub and a
  // connection pool of its own, so an event reaches the other instance's streams by way of the
  // links and not through shared memory.
  struct Peer {
    std::unique_ptr<Db> db;
    Hub hub;
    std::unique_ptr<Service> service;
    std::unique_ptr<InstanceLink> link;
    std::unique_ptr<HttpServer> server;
    std::string base;
    // The same order as ServerTest::Stop, for the same reason: the server before the service, and
    // the database last.
    void Stop() {
      if (server) server->Stop();
      server.reset();
      service.reset();
      link.reset();
      db.reset();
    }
  };

  // Another instance on the same database and outbox; its base address.
  std::string StartPeer() {
    // Allocated on the heap because the service, link and server refer to p->hub; the hub keeps
    // its address when the pointer moves into peers_.
    auto p = std::make_unique<Peer>();
    auto db = OpenPostgres(pgURL_, 4);
    EXPECT_TRUE(db) << db.error().detail;
    if (!db) return "";
    p->db = std::move(db).value();
    // Uses this fixture's mailer and skew_, so codes land in the one outbox and the clocks of both
    // instances move together.
    p->service = std::make_unique<Service>(*p->db, *mailer_, p->hub, limits_, [this] {
      return std::chrono::time_point_cast<wire::Time::duration>(std::chrono::system_clock::now()) +
             skew_.load() * std::chrono::seconds(1);
    });
    auto link = InstanceLink::Start(pgURL_, *p->db, p->hub);
    EXPECT_TRUE(link) << link.error().detail;
    if (!link) return "";
    p->link = std::move(link).value();
    HttpOptions http;
    http.listen = "127.0.0.1:0";
    auto srv = HttpServer::Start(http, *p->service, p->hub);
    EXPECT_TRUE(srv) << srv.error().message;
    if (!srv) return "";
    p->server = std::move(srv).value();
    p->base = p->server->BaseURL();
    // Joins the list only when complete, so TearDown finds no half-built entries. The earlier
    // returns give "" and let the unique_ptr clean up.
    peers_.push_back(std::move(p));
    return peers_.back()->base;
  }

  std::vector<std::unique_ptr<Peer>> peers_;
};

TEST_F(InstancesTest, EventsReachStreamsHeldByAnotherInstance) {
  std::string other = StartPeer();
  ASSERT_FALSE(other.empty());
  User alice = SignUp("alice@example.com"), bob = SignUp("bob@example.com");
  auto [vault, key] = NewSharedVault(alice);
  Invite(alice, vault, key, bob, "editor", true);

  // Alice and Bob hold their streams on this instance; Bob writes through
  // the other one.
  EventReader aliceEvents(base_, alice.token), bobEvents(base_, bob.token);
  ASSERT_TRUE(aliceEvents.WaitFor("hello"));
  ASSERT_TRUE(bobEvents.WaitFor("hello"));
  // The request goes to the peer while Alice's stream hangs on the first instance, so the event
  // below has to cross between them.
  auto push = CallAt(other, "POST", "/v1/vaults/" + vault + "/items",
                     PushBody(1, {{"h", "host", "", Bytes{1}, false, 0}}), bob.token);
  ASSERT_EQ(push.status, 200) << push.body;
  auto changed = aliceEvents.WaitFor("items.changed");
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["vaultId"], vault);
  EXPECT_EQ((*changed)["revision"], 1);

  // A removal and a sign-out on the other instance end Bob's access and
  // his stream here, with their reasons.
  ASSERT_EQ(CallAt(other, "DELETE", "/v1/vaults/" + vault + "/members/" + bob.id, "", alice.token).status, 204);
  auto revoked = bobEvents.WaitFor("vault.revoked");
  ASSERT_TRUE(revoked);
  // The reason must survive the trip between instances, not just the event's type.
  EXPECT_EQ((*revoked)["reason"], "removed");
  ASSERT_EQ(CallAt(other, "POST", "/v1/auth/logout", "", bob.token).status, 204);
  EXPECT_TRUE(bobEvents.WaitFor("session.revoked"));
  EXPECT_TRUE(bobEvents.WaitEnded());
}

// Writers on both instances race on one vault: every accepted write gets
// its own revision, stale bases lose with 409 (never a lost update or a
// 5xx), and a limit holds exactly however the requests interleave.
TEST_F(InstancesTest, ConcurrentPushesThroughBothInstancesStayConsistent) {
  std::string other = StartPeer();
  ASSERT_FALSE(other.empty());
  // Four members, each with a session of their own (one session's requests
  // would queue behind its own row), half of them on each instance.
  std::vector<User> users = {SignUp("alice@example.com"), SignUp("bob@example.com"),
                             SignUp("carol@example.com"), SignUp("dave@example.com")};
  auto [vault, key] = NewSharedVault(users[0]);
  // Starts at 1 because users[0] is the owner and already a member.
  for (std::size_t i = 1; i < users.size(); ++i) Invite(users[0], vault, key, users[i], "editor", true);
  const std::string path = "/v1/vaults/" + vault + "/items";
  ASSERT_EQ(Call("POST", path, PushBody(1, {{"shared", "host", "", Bytes{0}, false, 0}}), users[0].token).status, 200);

  // 4 writers with 8 rounds make 32 pushes. Even if all succeed, the vault holds 1 + 32 = 33
  // items, below the limit of 48, so the limit plays no part in this phase.
  constexpr int kWriters = 4, kRounds = 8;
  // Guards the list and the three counters below, which the writer threads share.
  std::mutex mu;
  std::vector<int64_t> revisions;  // of every item write accepted
  int sharedWins = 0, conflicts = 0, others = 0;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Odd writers use the peer and even ones the first instance, so two write through each.
      const std::string& base = w % 2 ? other : base_;
      const std::string& token = users[w].token;
      for (int round = 0; round < kRounds; ++round) {
        // Each writer's own item, plus the one they all edit from the
        // revision they last read.
        auto page = wire::Decode<wire::ItemPage>(CallAt(base, "GET", path, "", token).body);
        // Stays 0 if the page cannot be read or lacks the item; the push then ends as a conflict
        // and is counted there.
        int64_t sharedBase = 0;
        if (page)
          for (const auto& it : page->Items)
            if (it.ID == "shared") sharedBase = it.Revision;
        std::string own = "w" + std::to_string(w) + "-" + std::to_string(round);
        // Two changes in one push: a new item that cannot conflict and the shared one that can.
        // They stand or fall together, so an accepted push yields exactly two revisions and a
        // refused one leaves no item of its own.
        auto a = CallAt(base, "POST", path,
                        PushBody(1, {{own, "host", "", Bytes{1}, false, 0},
                                     {"shared", "host", "", Bytes{uint8_t(w)}, false, sharedBase}}),
                        token);
        // Taken after the request has finished; holding it earlier would line the writers up and
        // remove the race.
        std::lock_guard<std::mutex> lock(mu);
        if (a.status == 200) {
          ++sharedWins;
          for (const auto& it : wire::Decode<wire::PushResult>(a.body)->Items) revisions.push_back(it.Revision);
        } else if (a.status == 409 && a.code() == "conflict") {
          ++conflicts;
        } else {
          // Whatever is neither success nor conflict, a 503 for instance, means that a lost race
          // in the database reached the client.
          ++others;
          ADD_FAILURE() << a.status << " " << a.body;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(others, 0);
  // Every push is accounted for: 32 in total, however they divide.
  EXPECT_EQ(sharedWins + conflicts, kWriters * kRounds);
  EXPECT_GT(sharedWins, 0);

  // Revisions 2…N, each once, and the vault's revision is the last of them.
  std::sort(revisions.begin(), revisions.end());
  // In a sorted list duplicates stand next to each other, so finding no equal neighbours means no
  // revision was given twice.
  EXPECT_EQ(std::adjacent_find(revisions.begin(), revisions.end()), revisions.end());
  // Together with the checks around it this rules out gaps. With 10 wins there are 20 distinct
  // numbers from 2 to 21, which leaves none out; revision 1 went to the first push of "shared".
  ASSERT_EQ(revisions.size(), std::size_t(2 * sharedWins));
  EXPECT_EQ(revisions.front(), 2);
  EXPECT_EQ(revisions.back(), 1 + 2 * sharedWins);
  auto page = wire::Decode<wire::ItemPage>(Call("GET", path + "?limit=1000", "", users[0].token).body);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Revision, 1 + 2 * sharedWins);
  EXPECT_EQ(page->Items.size(), std::size_t(1 + sharedWins));  // "shared" and each winner's own item

  // A limit under the same race: new items pushed at once through both
  // instances, more than there is room for; exactly the room is filled.
  const int room = int(limits_.itemsPerVault) - int(page->Items.size());
  // With 10 wins the vault holds 11 items and 37 places are left. Even 32 wins leave 15, so the
  // second race has something to fill.
  ASSERT_GT(room, 0);
  std::atomic<int> stored{0}, full{0};
  std::vector<std::thread> fillers;
  // Eight pushes more than there are places, one thread for each and each with its own id, so no
  // conflict can occur and the limit alone decides.
  for (int i = 0; i < room + 8; ++i) {
    fillers.emplace_back([&, i] {
      auto a = CallAt(i % 2 ? other : base_, "POST", path,
                      PushBody(1, {{"fill" + std::to_string(i), "host", "", Bytes{1}, false, 0}}), users[i % users.size()].token);
      // Success or "item_limit" are the two permitted outcomes.
      if (a.status == 200) ++stored;
      else if (a.status == 422 && a.code() == "item_limit") ++full;
      else ADD_FAILURE() << a.status << " " << a.body;
    });
  }
  for (auto& t : fillers) t.join();
  // Both numbers are exact. Two instances that each counted the items before the other's write was
  // visible would store more than room.
  EXPECT_EQ(stored.load(), room);
  EXPECT_EQ(full.load(), 8);
}

// One publish to many accounts is split into notifications under the
// size PostgreSQL accepts, and reads back whole and in order.
TEST(InstanceRelay, SplitsLargePublishesAndReadsThemBack) {
  std::vector<AccountEvent> events;
  for (int i = 0; i < 300; ++i)
    events.push_back({"account-" + std::to_string(i), wire::Event{"items.changed", "vault-1", 42, ""}});
  // A second event for an account that already appears above, of another type and for another
  // vault, so that mixed-up entries or a changed order would show.
  events.push_back({"account-7", wire::Event{"vault.revoked", "vault-2", 0, "removed"}});
  std::vector<std::pair<std::string, std::string>> revoked = {{"session-1", "credentials_changed"}};
  // The last argument is the largest size of one payload in bytes; it is set low here to force the
  // split.
  auto payloads = EncodeRelay("me", events, revoked, 1000);
  ASSERT_GT(payloads.size(), 3u);
  std::vector<AccountEvent> back;
  std::vector<std::pair<std::string, std::string>> backRevoked;
  for (const auto& p : payloads) {
    EXPECT_LE(p.size(), 1000u);
    std::string from;
    // DecodeRelay appends to both lists, so decoding the payloads in turn puts the whole publish
    // together again.
    ASSERT_TRUE(DecodeRelay(p, from, back, backRevoked)) << p;
    EXPECT_EQ(from, "me");
  }
  ASSERT_EQ(back.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(back[i].accountId, events[i].accountId);
    // Events are compared by their encoded form, which covers the fields that go over the wire.
    EXPECT_EQ(wire::Encode(back[i].event), wire::Encode(events[i].event));
  }
  EXPECT_EQ(backRevoked, revoked);
  // Anything else on the channel is not ours.
  std::string from;
  // From no text at all to JSON that comes close: the last one has a sender and an entry, but the
  // entry holds nothing except its "to" list.
  for (const char* other : {"", "hello", "{}", R"({"f":"x","e":[{"to":["a"]}]})"})
    EXPECT_FALSE(DecodeRelay(other, from, back, backRevoked)) << other;
}

TEST(NetworkTable, FindsTheRangeHoldingAnAddress) {
  auto table = NetworkTable::Parse(
      "# first\tlast\tprovider\tcode\tcountry\n"
      "192.0.2.0\t192.0.2.255\tExample Net\tNL\tNetherlands\n"
      "198.51.100.0\t198.51.100.127\tSecond\tDE\n"
      "2001:db8::\t2001:db8::ffff\tSix Net\tFR\tFrance\r\n");
  ASSERT_TRUE(table) << table.error().detail;
  struct Case {
    const char* address;
    const char* provider;  // nullptr: unknown
  } cases[] = {
      {"192.0.2.0", "Example Net"},   {"192.0.2.255", "Example Net"}, {"192.0.3.0", nullptr},
      {"192.0.1.255", nullptr},       {"198.51.100.5", "Second"},      {"198.51.100.128", nullptr},
      {"2001:db8::1", "Six Net"},     {"2001:db8::1:0", nullptr},      {"::ffff:192.0.2.9", "Example Net"},
      {"example.com", nullptr},       {"", nullptr},                   {"10.0.0.1", nullptr},
  };
  for (const auto& c : cases) {
    auto n = (*table)->Find(c.address);
    // For an unknown address Find must return nothing; an entry with empty fields would be a
    // different answer.
    if (!c.provider) {
      EXPECT_FALSE(n) << c.address;
    } else {
      ASSERT_TRUE(n) << c.address;
      EXPECT_EQ(n->Provider, c.provider) << c.address;
    }
  }
  EXPECT_EQ((*table)->Find("192.0.2.1")->Country, "Netherlands");
  EXPECT_EQ((*table)->Find("198.51.100.1")->CountryCode, "DE");
  // The line for this range has four fields, so the country was not given and stays empty.
  EXPECT_TRUE((*table)->Find("198.51.100.1")->Country.empty());

  for (const char* bad : {"192.0.2.0\n", "192.0.2.9\t192.0.2.1\tbackwards\n", "x\t192.0.2.1\n",
                          "10.0.0.0\t10.0.0.9\n10.0.0.5\t10.0.1.0\n"})
    EXPECT_FALSE(NetworkTable::Parse(bad)) << bad;
}

TEST_F(ServerTest, NetworksAnswerFromTheOperatorsTableOnly) {
  User alice = SignUp("alice@example.com");
  auto ask = [&](std::vector<std::string> addresses) {
    return Call("POST", "/v1/networks", Json{{"addresses", addresses}}.dump(), alice.token);
  };
  // No table: nothing is known.
  auto none = ask({"192.0.2.1"});
  ASSERT_EQ(none.status, 200);
  // An absent "networks" member and an empty one both pass; either way nothing is claimed about
  // the address.
  EXPECT_TRUE(none.json().value("networks", Json::object()).empty()) << none.body;

  auto table = NetworkTable::Parse("192.0.2.0\t192.0.2.255\tExample Net\tNL\tNetherlands\n");
  ASSERT_TRUE(table);
  // The table goes into the service while the server is running, and the next request already uses
  // it.
  service_->SetNetworks(std::move(table).value());
  auto some = ask({"192.0.2.1", "203.0.113.1"});
  ASSERT_EQ(some.status, 200);
  auto nets = some.json()["networks"];
  ASSERT_EQ(nets.size(), 1u) << some.body;  // the unknown address is left out
  EXPECT_EQ(nets["192.0.2.1"]["provider"], "Example Net");
  EXPECT_EQ(nets["192.0.2.1"]["countryCode"], "NL");
  EXPECT_EQ(nets["192.0.2.1"]["country"], "Netherlands");

  // The same known address 51 times: the request is refused for its length, not for what it asks.
  EXPECT_EQ(ask(std::vector<std::string>(51, "192.0.2.1")).status, 400);
  // The same question without a token, which shows that the lookup is open to signed-in callers
  // only.
  EXPECT_EQ(Call("POST", "/v1/networks", Json{{"addresses", {"192.0.2.1"}}}.dump()).status, 401);
}

// Runs the server with a certificate made for the one test. The openssl command has to be
// installed, or SetUp fails.
class TlsServerTest : public ServerTest {
 protected:
  void SetUp() override {
    // A directory of its own, because Start creates dir_ and the certificate must exist before
    // Start is called.
    certDir_ = fs::temp_directory_path() / ("shellwick-sync-tls-" + e2ee::NewID());
    fs::create_directories(certDir_);
    // The address stands in subjectAltName because clients reach the server by IP and libcurl
    // compares the certificate with the host in the URL.
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                      (certDir_ / "key.pem").string() + " -out " + (certDir_ / "cert.pem").string() +
                      " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    HttpOptions o;
    o.tlsCert = (certDir_ / "cert.pem").string();
    o.tlsKey = (certDir_ / "key.pem").string();
    Start(o);
    // The certificate is self-signed and therefore its own authority, so trusting the file itself
    // is enough for Call and EventReader.
    caFile_ = o.tlsCert;
  }
  void TearDown() override {
    // Stops the server before its certificate and key are deleted.
    ServerTest::TearDown();
    fs::remove_all(certDir_);
  }
  fs::path certDir_;
};

TEST_F(TlsServerTest, ServesHttpsAndItsEventStream) {
  // A prefix test: rfind limited to position 0 matches only at the start. The port after it
  // differs from run to run.
  ASSERT_EQ(base_.rfind("https://127.0.0.1:", 0), 0u) << base_;
  User alice = SignUp("alice@example.com");
  EventReader events(base_, alice.token, caFile_);
  ASSERT_TRUE(events.WaitFor("hello"));
  ASSERT_EQ(Call("POST", "/v1/vaults/" + alice.personalVault + "/items",
                 PushBody(1, {{"h", "host", "", Bytes{1}, false, 0}}), alice.token).status, 200);
  // Alice receives the event for her own push, so one user is enough to test the stream over TLS.
  EXPECT_TRUE(events.WaitFor("items.changed"));
}

TEST(ServerListen, PlainHttpOnlyOnLoopback) {
  auto db = OpenSQLite(":memory:");
  ASSERT_TRUE(db);
  // The path need not exist, as no request is made here and so no mail is written.
  auto mailer = NewOutboxMailer("/nonexistent");
  Hub hub;
  Service service(**db, *mailer, hub);
  HttpOptions o;
  // All interfaces and no certificate: the combination that must be refused before it listens.
  o.listen = "0.0.0.0:0";
  auto srv = HttpServer::Start(o, service, hub);
  ASSERT_FALSE(srv);
  EXPECT_NE(srv.error().message.find("loopback"), std::string::npos);
  // The same options with the IPv6 loopback address, which must be recognised as loopback too.
  // This needs a host with IPv6 enabled.
  o.listen = "[::1]:0";
  auto v6 = HttpServer::Start(o, service, hub);
  ASSERT_TRUE(v6) << v6.error().message;
  EXPECT_EQ((*v6)->BaseURL().rfind("http://[::1]:", 0), 0u);
}

// The program as scripts run it: first line the address, codes in the outbox.
TEST(ServerProgram, PrintsItsAddressAndMailsToTheOutbox) {
  fs::path dir = fs::temp_directory_path() / ("shellwick-sync-cli-" + e2ee::NewID());
  // The program's standard output comes back through this pipe; its first line is the only way to
  // learn the port.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(SHELLWICK_SYNC_BIN, SHELLWICK_SYNC_BIN, "--listen", "127.0.0.1:0", "--data", dir.c_str(),
          "--log-level", "warn", nullptr);
    // Reached only when execl failed. _exit ends the child at once, so it does not go on to run
    // the rest of the test as a second copy.
    _exit(127);
  }
  // The parent has to give up its copy of the write end: with it open, the read loop below would
  // wait forever if the program died without printing.
  close(out[1]);
  std::string line;
  char ch;
  while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ASSERT_EQ(line.rfind("http://127.0.0.1:", 0), 0u) << line;

  CURL* c = curl_easy_init();
  std::string body = R"({"email":"someone@example.com"})", answer;
  curl_easy_setopt(c, CURLOPT_URL, (line + "/v1/auth/code").c_str());
  // Setting the fields makes libcurl send a POST. It keeps the pointer, so body has to live until
  // the transfer is done.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_slist* json = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, json);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  curl_slist_free_all(json);
  EXPECT_EQ(status, 204) << answer;
  kill(pid, SIGTERM);
  int ws = 0;
  // Waiting for the end makes sure the files are final before they are looked at, and leaves no
  // zombie process behind.
  waitpid(pid, &ws, 0);
  // A process killed by the signal itself would fail WIFEXITED, so the program has to catch
  // SIGTERM and finish by itself with code 0.
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
  close(out[0]);

  EXPECT_TRUE(fs::exists(dir / "sync.db"));
  int mails = 0;
  for (const auto& e : fs::directory_iterator(dir / "outbox")) {
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(std::regex_search(text, std::regex("Your code is [2-9A-HJ-NP-Z]{6}"))) << text;
    // A mail holds a live code, so the file must be readable by its owner alone.
    EXPECT_EQ(fs::status(e.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    ++mails;
  }
  EXPECT_EQ(mails, 1);
  fs::remove_all(dir);
}

// A one-message SMTP server on loopback: enough of the protocol for one
// delivery without login or STARTTLS, keeping what it was told.
class FakeSmtp {
 public:
  // The port is left at 0, so the system picks one and getsockname reads it back. Listening starts
  // before the thread does, so a client can connect as soon as the constructor returns, even if
  // accept has not been reached yet.
  FakeSmtp() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // serve() returns once its one client has quit or hung up, so a test has to let a client connect
  // before this object goes.
  ~FakeSmtp() {
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // Joining first means the log is complete and no other thread touches it any more. The empty
  // thread put in its place gives the destructor something it can join, as joining a finished
  // std::thread twice is an error.
  std::string Wait() {
    thread_.join();
    thread_ = std::thread([] {});
    return log_;
  }

 private:
  // Answers one connection and then ends. It switches between two states: reading commands line by
  // line, and after DATA reading the message until its end mark.
  void serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    auto say = [&](const std::string& s) { (void)!write(c, s.data(), s.size()); };
    // In SMTP the server speaks first; without this greeting the client would go on waiting.
    say("220 fake ESMTP\r\n");
    std::string buf;
    bool data = false;
    char b[4096];
    for (;;) {
      ssize_t n = read(c, b, sizeof b);
      if (n <= 0) break;
      buf.append(b, n);
      // The log gets the raw bytes before they are interpreted, so tests see line endings and
      // doubled dots as they were sent.
      log_.append(b, n);
      std::size_t end;
      // Handles complete lines only and keeps the rest for the next read. The check of data stops
      // the loop right after DATA, so lines of the message are not answered as commands.
      while (!data && (end = buf.find("\r\n")) != std::string::npos) {
        std::string line = buf.substr(0, end);
        buf.erase(0, end + 2);
        // A one-line reply offers no extensions, so the client finds neither STARTTLS nor a login
        // method.
        if (line.rfind("EHLO", 0) == 0) say("250 fake\r\n");
        else if (line.rfind("DATA", 0) == 0) { say("354 go\r\n"); data = true; }
        else if (line.rfind("QUIT", 0) == 0) { say("221 bye\r\n"); close(c); return; }
        else say("250 ok\r\n");
      }
      // A dot alone on a line ends the message. The mark is five characters long and may arrive
      // split over two reads, which is why the search runs on buf and not on the new bytes.
      if (data && (end = buf.find("\r\n.\r\n")) != std::string::npos) {
        buf.erase(0, end + 5);
        data = false;
        say("250 queued\r\n");
      }
    }
    close(c);
  }
  int fd_ = -1, port_ = 0;
  std::thread thread_;
  std::string log_;
};

TEST(SmtpMailer, DeliversTheCodeInTheBackground) {
  FakeSmtp smtp;
  {
    auto mailer = NewSmtpMailer({"smtp://127.0.0.1:" + std::to_string(smtp.port()), "", "", "sync@example.com"});
    ASSERT_TRUE(mailer->Send(Mail{"alice@example.com", "Your Shellwick sign-in code", "Your code is ABC234\n.hidden"}));
  }  // the mailer finishes its queue before it goes
  // Safe to wait for, because the mailer has been destroyed and its connection is finished. The
  // log then holds the entire conversation.
  std::string log = smtp.Wait();
  EXPECT_NE(log.find("MAIL FROM:<sync@example.com>"), std::string::npos) << log;
  EXPECT_NE(log.find("RCPT TO:<alice@example.com>"), std::string::npos) << log;
  EXPECT_NE(log.find("Subject: Your Shellwick sign-in code\r\n"), std::string::npos) << log;
  // The blank line separates headers from text, and the text's plain line feed must have become CR
  // LF on the wire.
  EXPECT_NE(log.find("\r\n\r\nYour code is ABC234\r\n"), std::string::npos) << log;
  // A line starting with a dot is doubled, so it cannot end the message.
  EXPECT_NE(log.find("\r\n..hidden"), std::string::npos) << log;
}

}  // namespace
}  // namespace server
