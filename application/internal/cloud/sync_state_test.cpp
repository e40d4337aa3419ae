// The sync engine's files: the state file's format and conversions of older
// contents, the settings file, and the sealed device keys.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "cloud/sync_state.h"

namespace cloud {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh folder under /tmp and deletes it with its contents afterwards, so no
// test sees files another one left.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/sync_state_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Opening without append truncates, so the text replaces whatever the file held. The stream is a
  // temporary that closes at the end of the statement, so a load on the next line sees the whole
  // text.
  void Write(const char* name, const std::string& text) {
    std::ofstream(fs::path(dir_) / name, std::ios::binary) << text;
  }
  // A missing file reads as an empty string, so a check that some text is absent does not by
  // itself prove that the file exists.
  std::string Read(const char* name) {
    std::ifstream in(fs::path(dir_) / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

// Each row parses one older text and hands the state to its check. An ASSERT inside a check
// returns only from that lambda, so later rows still run; a parse error in the loop below ends the
// whole test.
TEST(SyncStateParse, OlderContentsAreConverted) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const SyncState&)> check;
  } cases[] = {
      {"owner pin becomes owner and key",
       R"({"ownerPins":{"v1":{"userId":"u9","fingerprint":"SHA256:abc"}}})",
       [](const SyncState& s) {
         ASSERT_EQ(s.Trust.Owners.count("v1"), 1u);
         EXPECT_EQ(s.Trust.Owners.at("v1").UserID, "u9");
         EXPECT_EQ(s.Trust.Owners.at("v1").ApprovedAt, 0);
         ASSERT_EQ(s.Trust.Keys.count("u9"), 1u);
         EXPECT_EQ(s.Trust.Keys.at("u9").Fingerprint, "SHA256:abc");
         EXPECT_TRUE(s.LegacyOwnerPins.empty());
       }},
      {"owner pin keeps an approved key",
       R"({"ownerPins":{"v1":{"userId":"u9","fingerprint":"SHA256:old"}},
           "sharingTrust":{"keys":{"u9":{"fingerprint":"SHA256:new","approvedAt":5}}}})",
       [](const SyncState& s) {
         // An approved key outranks the pin: u9 keeps SHA256:new with time 5 and SHA256:old is
         // discarded, while v1 still gets u9 as its owner.
         EXPECT_EQ(s.Trust.Keys.at("u9").Fingerprint, "SHA256:new");
         EXPECT_EQ(s.Trust.Keys.at("u9").ApprovedAt, 5);
         EXPECT_EQ(s.Trust.Owners.at("v1").UserID, "u9");
       }},
      {"owner pin without user ignored", R"({"ownerPins":{"v1":{"fingerprint":"SHA256:x"}}})",
       [](const SyncState& s) {
         // Without a user id there is nothing to file the fingerprint under, so neither map gains
         // an entry.
         EXPECT_TRUE(s.Trust.Owners.empty());
         EXPECT_TRUE(s.Trust.Keys.empty());
       }},
      {"older retry time, later one kept",
       R"({"vaultOrderRetryAfter":500,"personalKindRetryAfter":{"vault_order":700}})",
       [](const SyncState& s) {
         EXPECT_EQ(s.PersonalKindRetryAfter.at("vault_order"), 700);
         EXPECT_EQ(s.VaultOrderRetryAfter, 0);
       }},
      {"older retry time, later than the map",
       R"({"vaultOrderRetryAfter":900,"personalKindRetryAfter":{"vault_order":700,"host":3}})",
       [](const SyncState& s) {
         // Here the old field is the later one, 900 against 700, so it replaces the vault_order
         // entry; the host time stays as it was.
         EXPECT_EQ(s.PersonalKindRetryAfter.at("vault_order"), 900);
         EXPECT_EQ(s.PersonalKindRetryAfter.at("host"), 3);
       }},
      {"older retry time without the map", R"({"vaultOrderRetryAfter":500})",
       [](const SyncState& s) { EXPECT_EQ(s.PersonalKindRetryAfter.at("vault_order"), 500); }},
      {"snippet records leave the vaults",
       R"({"vaults":{"v1":{"revision":3,"items":{"s1":{"kind":"snippet","rev":2},
           "h1":{"kind":"host","rev":3}}}}})",
       [](const SyncState& s) {
         ASSERT_EQ(s.Vaults.at("v1").Items.size(), 1u);
         EXPECT_EQ(s.Vaults.at("v1").Items.count("h1"), 1u);
       }},
      {"maps absent or null load empty",
       R"({"server":"https://s","vaults":null,"sharingTrust":{"keys":null},
           "account":{"revision":4},"knownHosts":null})",
       [](const SyncState& s) {
         EXPECT_TRUE(s.Vaults.empty());
         // An account object with only a revision still counts as an account; without the key the
         // optional stays empty, as the last row checks.
         ASSERT_TRUE(s.Account.has_value());
         EXPECT_EQ(s.Account->Revision, 4);
         EXPECT_TRUE(s.Account->Items.empty());
       }},
      {"vault without items", R"({"vaults":{"v1":{"revision":2}}})",
       [](const SyncState& s) { EXPECT_TRUE(s.Vaults.at("v1").Items.empty()); }},
      {"no account", R"({})", [](const SyncState& s) { EXPECT_FALSE(s.Account.has_value()); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = ParseState(tc.text);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    tc.check(*st);
  }
}

// Each text must be refused, and a field error must contain the dotted path from the root to the
// bad value, with map keys as path parts. A root that is not an object is named by the file name
// instead. Numbers are not converted: rev given as "7" or as 1.5 fails.
TEST(SyncStateParse, WrongTypesAreErrorsNamingTheField) {
  struct Case {
    std::string text;
    const char* field;
  } cases[] = {
      {"[]", "cloud.json"},
      {"not json", nullptr},
      {R"({"server":5})", "server"},
      {R"({"vaults":{"v1":{"items":{"i1":{"rev":"7"}}}}})", "vaults.v1.items.i1.rev"},
      {R"({"vaults":{"v1":{"items":{"i1":{"rev":1.5}}}}})", "vaults.v1.items.i1.rev"},
      {R"({"vaults":[]})", "vaults"},
      {R"({"sharingTrust":{"vaults":{"v":{"members":{"u":{"removed":1}}}}}})",
       "sharingTrust.vaults.v.members.u.removed"},
      {R"({"personalKindRetryAfter":{"host":"x"}})", "personalKindRetryAfter.host"},
      {R"({"account":[]})", "account"},
  };
  for (const auto& tc : cases) {
    auto st = ParseState(tc.text);
    ASSERT_FALSE(st.ok()) << tc.text;
    // Text that is not JSON has no field to name, so that row only checks for the failure.
    if (tc.field) {
      EXPECT_NE(st.error().Text().find(tc.field), std::string::npos)
          << tc.text << " -> " << st.error().Text();
    }
  }
}

TEST(SyncStateFormat, IndentedSortedAndOmittingEmptyFields) {
  SyncState st;
  st.Server = "https://sync.example.com";
  st.Email = "me@example.com";
  st.UserID = "u1";
  st.PersonalVaultID = "p1";
  // These initialisers are positional and depend on the field order in the structs. zz is added
  // before p1 and kh2 before h1, yet the expected text has p1 and h1 first, because the maps sort
  // by key.
  st.Vaults["zz"] = VaultState{1, "shared", "viewer", "", {}};
  st.Vaults["p1"] = VaultState{7, "personal", "owner", "dh",
                               {{"kh2", ItemState{"known_host", 5, "h2", true, ""}},
                                {"h1", ItemState{"host", 6, "h1", false, "bare"}}}};
  st.Trust.Vaults["zz"] = VaultTrust{0, 0, {{"u2", VaultMember{false, 3}}}};
  st.LegacyOwnerPins["zz"] = OwnerPin{"u2", "f"};  // never written
  st.Account = AccountState{2, {}, 0};
  // Not every empty field is left out: token, dataHash and items are written even when empty,
  // while a false deleted or removed, an empty bare, zero keyEpoch, rotateFrom and retryAfter, and
  // the empty trust maps disappear.
  const std::string want = R"({
  "server": "https://sync.example.com",
  "email": "me@example.com",
  "userId": "u1",
  "token": "",
  "personalVaultId": "p1",
  "vaults": {
    "p1": {
      "revision": 7,
      "type": "personal",
      "role": "owner",
      "dataHash": "dh",
      "items": {
        "h1": {
          "kind": "host",
          "rev": 6,
          "hash": "h1",
          "bare": "bare"
        },
        "kh2": {
          "kind": "known_host",
          "rev": 5,
          "hash": "h2",
          "deleted": true
        }
      }
    },
    "zz": {
      "revision": 1,
      "type": "shared",
      "role": "viewer",
      "dataHash": "",
      "items": {}
    }
  },
  "sharingTrust": {
    "vaults": {
      "zz": {
        "members": {
          "u2": {
            "changedAt": 3
          }
        }
      }
    }
  },
  "account": {
    "revision": 2,
    "items": {}
  }
}
)";
  EXPECT_EQ(FormatState(st), want);
}

// Fields get non-default values, since a default one may be omitted and its loss would not show.
// Formatting the parsed state again catches a field that parsing loses; the last checks look at
// parsed values directly.
TEST(SyncStateFormat, EveryFieldSurvivesARoundTrip) {
  SyncState st;
  st.Server = "s";
  st.Email = "e";
  st.UserID = "u";
  st.Token = "t";
  st.PersonalVaultID = "p";
  st.PersonalKindRetryAfter = {{"vault_order", 11}, {"known_host", 12}};
  st.Vaults["p"] = VaultState{3, "personal", "owner", "d", {{"i", ItemState{"host", 3, "h", true, "b"}}}};
  st.Trust.Keys["u2"] = TrustedKey{"x@example.com", "SHA256:f", 9};
  st.Trust.Owners["v"] = TrustedOwner{"u2", 8};
  st.Trust.Vaults["v"] = VaultTrust{4, 5, {{"u3", VaultMember{true, 6}}}};
  st.KnownHosts["kh1"] = KnownHostData{"host ssh-ed25519 AAAA", true, 77};
  st.Account = AccountState{5, {{"s", ItemState{"snippet", 5, "hh", false, ""}}}, 99};
  std::string text = FormatState(st);
  auto back = ParseState(text);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(FormatState(*back), text);
  EXPECT_EQ(back->Account->Items.size(), 1u) << "account snippets stay";
  EXPECT_EQ(back->KnownHosts.at("kh1").ChangedAt, 77);
  EXPECT_EQ(back->Trust.Vaults.at("v").RotateFrom, 5);
}

class SyncStateFiles : public TempDir {};

TEST_F(SyncStateFiles, LoadSaveRemove) {
  auto none = LoadState(dir_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value()) << "an empty data folder is signed out";
  EXPECT_TRUE(RemoveState(dir_).ok()) << "a missing file is not an error";

  Write(kStateFile, R"({"userId":"u1","ownerPins":{"v":{"userId":"o"}}})");
  auto old = LoadState(dir_);
  ASSERT_TRUE(old.ok() && old->has_value());
  ASSERT_TRUE(SaveState(dir_, **old).ok());
  EXPECT_EQ(Read(kStateFile).find("ownerPins"), std::string::npos);
  // Write creates the file with the mode the umask leaves, typically 0644, so 0600 shows that
  // saving sets the mode itself. The mask 0777 drops the file type bits of st_mode.
  struct stat sb{};
  ASSERT_EQ(stat((fs::path(dir_) / kStateFile).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  Write(kStateFile, R"({"userId":7})");
  auto bad = LoadState(dir_);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(Read(kStateFile), R"({"userId":7})") << "a damaged file is left as it is";

  ASSERT_TRUE(RemoveState(dir_).ok());
  EXPECT_FALSE(fs::exists(fs::path(dir_) / kStateFile));
}

TEST_F(SyncStateFiles, Settings) {
  base::MemoryLogger log;
  EXPECT_FALSE(LoadSettings(dir_, log).RequirePassphrase);
  ASSERT_TRUE(SaveSettings(dir_, SyncSettings{true}).ok());
  EXPECT_EQ(Read(kSettingsFile), "{\n  \"requirePassphrase\": true\n}\n");
  EXPECT_TRUE(LoadSettings(dir_, log).RequirePassphrase);
  // Covers both loads above: neither a missing file nor a good one may log.
  EXPECT_TRUE(log.Lines().empty());

  // The three texts are broken JSON, a value of the wrong type and a root that is not an object. A
  // new logger per row keeps the count of one line to that row alone.
  for (const char* damaged : {"{nope", R"({"requirePassphrase":"yes"})", "[]"}) {
    Write(kSettingsFile, damaged);
    base::MemoryLogger l;
    EXPECT_FALSE(LoadSettings(dir_, l).RequirePassphrase) << damaged;
    ASSERT_EQ(l.Lines().size(), 1u) << damaged;
    EXPECT_EQ(l.Lines()[0].msg, "reading sync settings");
  }
}

TEST_F(SyncStateFiles, DeviceKeysOpenOnlyForTheirUserAndKey) {
  e2ee::SecretBytes deviceKey(32, 7), otherKey(32, 8);
  // The two keys differ, so a load that swapped them would fail the comparisons below.
  DeviceKeys keys{e2ee::SecretBytes(32, 1), e2ee::SecretBytes(32, 2)};
  auto none = LoadDeviceKeys(dir_, "u1", deviceKey);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(SaveDeviceKeys(dir_, "u1", deviceKey, keys).ok());
  std::string sealed = Read(kDeviceKeysFile);
  EXPECT_EQ(sealed.find("userKey"), std::string::npos) << "sealed, not plain JSON";
  auto back = LoadDeviceKeys(dir_, "u1", deviceKey);
  ASSERT_TRUE(back.ok() && back->has_value()) << (back.ok() ? "" : back.error().Text());
  EXPECT_EQ((*back)->UserKey, keys.UserKey);
  EXPECT_EQ((*back)->PrivateKey, keys.PrivateKey);

  // These loads use the intact file, so only the user id or the device key can cause the failure;
  // the cut file is tried afterwards.
  EXPECT_FALSE(LoadDeviceKeys(dir_, "u2", deviceKey).ok()) << "another user's label";
  EXPECT_FALSE(LoadDeviceKeys(dir_, "u1", otherKey).ok()) << "another device key";
  Write(kDeviceKeysFile, sealed.substr(0, sealed.size() - 1));
  EXPECT_FALSE(LoadDeviceKeys(dir_, "u1", deviceKey).ok()) << "cut short";

  // The second call meets no file and must still succeed.
  ASSERT_TRUE(RemoveDeviceKeys(dir_).ok());
  ASSERT_TRUE(RemoveDeviceKeys(dir_).ok());
  EXPECT_FALSE(fs::exists(fs::path(dir_) / kDeviceKeysFile));
}

}  // namespace
}  // namespace cloud
