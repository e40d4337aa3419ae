// The data services (hosts, keychain, snippets) over real stores in a
// temporary data folder, the sign-in choices of saved hosts, vault
// revocation, and one saved host connected end to end against a real sshd.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/keychain_service.h"
#include "app/profile_service.h"
#include "app/session_service.h"
#include "app/snippet_service.h"
#include "app/vaults.h"
#include "profile/store.h"
#include "secretstore/store.h"
#include "shell/shell.h"
#include "snippet/store.h"
#include "sshkey/private_key.h"
#include "support/sshd.h"
#include "support/env_guard.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using testsupport::Sh;

using testsupport::EnvGuard;

struct Event {
  std::string name;
  base::Json payload;
};

// The sync engine's answers, scripted: vaults listed in viewOnly refuse
// writes, vaults in shared count as shared.
class FakeVaults : public VaultAccess {
 public:
  apperr::Status CanWrite(const std::string& vaultId) override {
    ++asked;
    if (viewOnly.count(vaultId))
      return apperr::Error::New(apperr::kPermissionDenied, kNoVaultPermissionMessage);
    return {};
  }
  apperr::Status BeforeDeleteVault(const std::string& vaultId) override {
    if (refuseDelete.count(vaultId))
      return apperr::Error::New(apperr::kInvalidArgument, "Stop syncing this vault first.");
    return {};
  }
  bool IsShared(const std::string& vaultId) override { return shared.count(vaultId) > 0; }

  std::set<std::string> viewOnly, refuseDelete, shared;
  int asked = 0;
};

// A desktop shell whose dialogs answer from a script.
class FakeShell : public shell::Application {
 public:
  apperr::Status OpenWindow(const shell::WindowOptions&) override { return {}; }
  apperr::Status Run() override { return {}; }
  void Quit() override {}
  bool SetClipboard(const std::string&) override { return false; }
  apperr::Result<std::string> SaveFileDialog(const shell::SaveDialogOptions& o) override {
    saveOptions = o;
    return answer;
  }
  apperr::Result<std::string> OpenFileDialog(const shell::OpenDialogOptions& o) override {
    openOptions = o;
    return answer;
  }

  apperr::Result<std::string> answer = std::string();
  shell::SaveDialogOptions saveOptions;
  shell::OpenDialogOptions openOptions;
};

// A shell without native dialogs, as browser mode is.
class DialoglessShell : public shell::Application {
 public:
  apperr::Status OpenWindow(const shell::WindowOptions&) override { return {}; }
  apperr::Status Run() override { return {}; }
  void Quit() override {}
  bool SetClipboard(const std::string&) override { return false; }
};

// Real stores in a temporary data folder, services over them, and every
// event they send, in order.
class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testsupport::MakeTempDir("sw-services");
    auto p = profile::Store::Open(dir + "/profiles.json");
    ASSERT_TRUE(p.ok()) << p.error().Text();
    profiles = std::move(p).value();
    auto s = snippet::Store::Open(dir + "/snippets.json");
    ASSERT_TRUE(s.ok()) << s.error().Text();
    snippets = std::move(s).value();
    data.profiles = profiles.get();
    data.keychain = &keychain;
    data.emit = [this](const std::string& name, const base::Json& payload) {
      events.push_back({name, payload});
    };
    personal = profiles->Snapshot().vaults.at(0).id;
    auto team = profileSvc.SaveVault(profile::Vault{"", "Team", ""});
    ASSERT_TRUE(team.ok()) << team.error().Text();
    teamVault = team->id;
    events.clear();
  }
  void TearDown() override { Sh("rm -rf '" + dir + "'"); }

  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name);
    return out;
  }

  profile::Profile Host(const std::string& name, const std::string& vault,
                        const std::string& auth = profile::kAuthPassword) {
    profile::Profile p;
    p.vaultId = vault;
    p.name = name;
    p.host = name + ".example.org";
    p.port = 22;
    p.user = "deploy";
    p.auth = auth;
    return p;
  }
  profile::Profile SavedHost(const std::string& name, const std::string& vault,
                             const std::string& password = "") {
    auto saved = profileSvc.Save(Host(name, vault), password);
    EXPECT_TRUE(saved.ok()) << saved.error().Text();
    return saved.ok() ? *saved : profile::Profile{};
  }
  keychain::Key GeneratedKey(const std::string& name, const std::string& vault) {
    keychain::KeyInput in;
    in.vaultId = vault;
    in.name = name;
    in.action = "generate";
    auto key = keychain.SaveKey(base::Context(), in);
    EXPECT_TRUE(key.ok()) << key.error().Text();
    return key.ok() ? *key : keychain::Key{};
  }
  keychain::Identity PasswordIdentity(const std::string& user, const std::string& vault,
                                      const std::string& keyId = "") {
    keychain::Input in;
    in.vaultId = vault;
    in.username = user;
    in.password = std::string("identity-pass");
    if (!keyId.empty()) in.keyAction = "select", in.keyId = keyId;
    auto id = keychain.Save(in);
    EXPECT_TRUE(id.ok()) << id.error().Text();
    return id.ok() ? *id : keychain::Identity{};
  }

  std::string dir;
  std::unique_ptr<profile::Store> profiles;
  std::unique_ptr<snippet::Store> snippets;
  keychain::Store keychain;
  LocalData data;
  std::vector<Event> events;
  ProfileService profileSvc{data};
  FakeShell fakeShell;
  shell::Application* shellHandle = &fakeShell;
  std::vector<std::string> clipboard;
  bool clipboardWorks = true;
  KeychainService keychainSvc{data, [this] { return shellHandle; },
                              [this](const std::string& text) {
                                clipboard.push_back(text);
                                return clipboardWorks;
                              }};
  std::string personal, teamVault;
};

// ---- snippets ----------------------------------------------------------------

TEST_F(Services, SnippetChangesSendTheSortedListAndFailuresSendNothing) {
  SnippetService svc(*snippets, data.emit);
  auto b = svc.Save({"", "deploy", "make deploy"});
  ASSERT_TRUE(b.ok()) << b.error().Text();
  auto a = svc.Save({"", "Backup", "tar czf /tmp/b.tgz ."});
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(Names(), (std::vector<std::string>{"snippets:changed", "snippets:changed"}));
  const auto& sorted = events.back().payload;
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(sorted[0]["name"], "Backup");
  EXPECT_EQ(sorted[1]["name"], "deploy");

  // An unchanged save keeps its time and still tells the pages.
  auto same = svc.Save({b->id, "deploy", "make deploy"});
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->updatedAt, b->updatedAt);
  EXPECT_EQ(events.size(), 3u);

  events.clear();
  EXPECT_FALSE(svc.Save({"", "", "ls"}).ok());
  EXPECT_FALSE(svc.Save({"nope", "x", "ls"}).ok());
  auto missing = svc.Delete("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), apperr::kNotFound);
  EXPECT_TRUE(events.empty());

  ASSERT_TRUE(svc.Delete(a->id).ok());
  ASSERT_EQ(Names(), std::vector<std::string>{"snippets:changed"});
  EXPECT_EQ(events[0].payload.size(), 1u);
  EXPECT_EQ(svc.List()->size(), 1u);
}

// ---- hosts -------------------------------------------------------------------

TEST_F(Services, RememberedPasswordFollowsTheHostsSignInMethod) {
  auto host = SavedHost("web", personal, "s3cret");
  EXPECT_EQ(Names(), (std::vector<std::string>{"keychain:changed", "profiles:changed"}));
  EXPECT_EQ(keychain.HostPassword(host.id).str(), "s3cret");
  EXPECT_EQ(events[0].payload["hostPasswords"], base::Json::array({host.id}));
  EXPECT_EQ(events[1].payload["profiles"][0]["id"], host.id);

  // An empty password keeps what is remembered; the same password changes nothing.
  events.clear();
  profile::Profile edit = host;
  edit.name = "web 1";
  ASSERT_TRUE(profileSvc.Save(edit, "").ok());
  ASSERT_TRUE(profileSvc.Save(edit, "s3cret").ok());
  EXPECT_EQ(Names(), (std::vector<std::string>{"profiles:changed", "profiles:changed"}));
  EXPECT_EQ(keychain.HostPassword(host.id).str(), "s3cret");

  // Another method forgets it, and the keychain event comes first.
  events.clear();
  edit.auth = profile::kAuthKeyFile;
  edit.keyPath = "  '" + dir + "/id_web'  ";
  auto keyfile = profileSvc.Save(edit, "ignored");
  ASSERT_TRUE(keyfile.ok()) << keyfile.error().Text();
  EXPECT_EQ(keyfile->keyPath, dir + "/id_web");
  EXPECT_EQ(Names(), (std::vector<std::string>{"keychain:changed", "profiles:changed"}));
  EXPECT_TRUE(keychain.HostPassword(host.id).empty());
}

TEST_F(Services, RefusedHostSavesChangeNothingAndSendNothing) {
  auto otherKey = GeneratedKey("team key", teamVault);
  auto otherIdentity = PasswordIdentity("ops", teamVault);
  events.clear();
  auto before = profiles->Snapshot();

  struct Case {
    std::string what;
    profile::Profile p;
    apperr::Code code;
    std::string message;
  };
  auto noHost = Host("x", personal);
  noHost.host = "";
  auto relative = Host("rel", personal, profile::kAuthKeyFile);
  relative.keyPath = "keys/id_rsa";
  auto identity = Host("id", personal, profile::kAuthIdentity);
  identity.identityId = otherIdentity.id;
  auto key = Host("key", personal, profile::kAuthKey);
  key.keyId = otherKey.id;
  auto gone = Host("gone", personal);
  gone.id = "0123456789abcdef01234567";
  std::vector<Case> cases = {
      {"store validation", noHost, apperr::kInvalidArgument, profile::msg::kHostMissing},
      {"relative key file", relative, apperr::kInvalidArgument, kKeyFileNotLocalMessage},
      {"identity of another vault", identity, apperr::kInvalidArgument, kIdentityOtherVaultMessage},
      {"key of another vault", key, apperr::kInvalidArgument, kKeyOtherVaultMessage},
      {"unknown host", gone, apperr::kNotFound, profile::msg::kHostNotFound},
  };
  for (const auto& c : cases) {
    auto r = profileSvc.Save(c.p, "pw");
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().code(), c.code) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  EXPECT_FALSE(profileSvc.Delete("0123456789abcdef01234567").ok());
  EXPECT_FALSE(profileSvc.Duplicate("0123456789abcdef01234567").ok());
  EXPECT_FALSE(profileSvc.DeleteFolder("0123456789abcdef01234567").ok());
  EXPECT_FALSE(profileSvc.MoveToVault("0123456789abcdef01234567", teamVault).ok());
  EXPECT_FALSE(profileSvc.DeleteVault("0123456789abcdef01234567").ok());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(profiles->Snapshot(), before);
  EXPECT_TRUE(keychain.Snapshot().hostPasswords.empty());

  // A missing identity passes the vault check; the same identity in the
  // host's own vault is fine.
  identity.identityId = "missing";
  EXPECT_TRUE(profileSvc.Save(identity, "").ok());
  identity.vaultId = teamVault;
  identity.identityId = otherIdentity.id;
  EXPECT_TRUE(profileSvc.Save(identity, "").ok());
}

TEST_F(Services, DuplicateAndDeleteCarryTheRememberedPasswords) {
  auto host = SavedHost("db", personal, "pw-db");
  events.clear();
  auto copy = profileSvc.Duplicate(host.id);
  ASSERT_TRUE(copy.ok()) << copy.error().Text();
  EXPECT_EQ(copy->name, "db copy");
  EXPECT_EQ(keychain.HostPassword(copy->id).str(), "pw-db");
  EXPECT_EQ(Names(), (std::vector<std::string>{"keychain:changed", "profiles:changed"}));

  // A copy of a host without a password sends only the hosts event.
  auto plain = SavedHost("plain", personal);
  events.clear();
  ASSERT_TRUE(profileSvc.Duplicate(plain.id).ok());
  EXPECT_EQ(Names(), std::vector<std::string>{"profiles:changed"});

  events.clear();
  ASSERT_TRUE(profileSvc.Delete(copy->id).ok());
  EXPECT_EQ(Names(), (std::vector<std::string>{"keychain:changed", "profiles:changed"}));
  EXPECT_TRUE(keychain.HostPassword(copy->id).empty());
  EXPECT_EQ(keychain.HostPassword(host.id).str(), "pw-db");
}

TEST_F(Services, DeletingAFolderForgetsThePasswordsOfItsHosts) {
  auto folder = profileSvc.SaveFolder(profile::Folder{"", "", "prod", ""});
  ASSERT_TRUE(folder.ok()) << folder.error().Text();
  EXPECT_EQ(folder->vaultId, personal) << "an empty vault means the first one";
  auto inside = Host("inside", personal);
  inside.folderId = folder->id;
  auto in = profileSvc.Save(inside, "pw-in");
  ASSERT_TRUE(in.ok()) << in.error().Text();
  auto outside = SavedHost("outside", personal, "pw-out");
  events.clear();

  ASSERT_TRUE(profileSvc.DeleteFolder(folder->id).ok());
  EXPECT_EQ(Names(), (std::vector<std::string>{"keychain:changed", "profiles:changed"}));
  EXPECT_TRUE(keychain.HostPassword(in->id).empty());
  EXPECT_EQ(keychain.HostPassword(outside.id).str(), "pw-out");
  EXPECT_EQ(profiles->Snapshot().profiles.size(), 1u);
}

TEST_F(Services, DeletingAVaultTakesItsKeychainItemsAlong) {
  auto key = GeneratedKey("team key", teamVault);
  PasswordIdentity("ops", teamVault, key.id);
  auto mine = PasswordIdentity("me", personal);
  auto teamHost = SavedHost("team-web", teamVault, "pw-team");
  auto ownHost = SavedHost("own", personal, "pw-own");
  events.clear();

  FakeVaults vaults;
  data.vaults = &vaults;
  vaults.refuseDelete.insert(teamVault);
  auto refused = profileSvc.DeleteVault(teamVault);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Stop syncing this vault first.");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(profiles->Snapshot().vaults.size(), 2u);

  vaults.refuseDelete.clear();
  ASSERT_TRUE(profileSvc.DeleteVault(teamVault).ok());
  EXPECT_EQ(Names(), (std::vector<std::string>{"profiles:changed", "keychain:changed"}));
  auto snap = keychain.Snapshot();
  ASSERT_EQ(snap.identities.size(), 1u);
  EXPECT_EQ(snap.identities[0].id, mine.id);
  EXPECT_TRUE(snap.keys.empty());
  EXPECT_TRUE(keychain.HostPassword(teamHost.id).empty());
  EXPECT_EQ(keychain.HostPassword(ownHost.id).str(), "pw-own");
  EXPECT_EQ(events[1].payload["hostPasswords"], base::Json::array({ownHost.id}));

  // A vault with nothing in the keychain sends only the hosts event.
  auto empty = profileSvc.SaveVault(profile::Vault{"", "Empty", ""});
  ASSERT_TRUE(empty.ok());
  events.clear();
  ASSERT_TRUE(profileSvc.DeleteVault(empty->id).ok());
  EXPECT_EQ(Names(), std::vector<std::string>{"profiles:changed"});
}

TEST_F(Services, VaultOrderAndMoves) {
  EXPECT_TRUE(profileSvc.GetVaultOrder()->empty());
  ASSERT_TRUE(profileSvc.SetVaultOrder({teamVault, personal}).ok());
  EXPECT_EQ(*profileSvc.GetVaultOrder(), (std::vector<std::string>{teamVault, personal}));

  auto folder = profileSvc.SaveFolder(profile::Folder{"", personal, "f", ""});
  ASSERT_TRUE(folder.ok());
  auto host = SavedHost("h", personal);
  auto moved = profileSvc.MoveToVault(host.id, teamVault);
  ASSERT_TRUE(moved.ok()) << moved.error().Text();
  EXPECT_EQ(moved->vaultId, teamVault);
  ASSERT_TRUE(profileSvc.MoveFolderToVault(folder->id, teamVault).ok());
  EXPECT_EQ(profiles->Snapshot().folders.at(0).vaultId, teamVault);
  EXPECT_EQ(Names().size(), 5u);
  for (const auto& n : Names()) EXPECT_EQ(n, "profiles:changed");
}

// A viewer of a shared vault changes nothing in it, and no store is touched
// before the refusal; reading keys of that vault still works.
TEST_F(Services, ViewOnlyVaultRefusesEveryChange) {
  auto key = GeneratedKey("team key", teamVault);
  auto identity = PasswordIdentity("ops", teamVault);
  auto host = SavedHost("team-web", teamVault, "pw");
  auto ownHost = SavedHost("own", personal);
  auto folder = profileSvc.SaveFolder(profile::Folder{"", teamVault, "team folder", ""});
  ASSERT_TRUE(folder.ok());
  FakeVaults vaults;
  vaults.viewOnly.insert(teamVault);
  data.vaults = &vaults;
  events.clear();
  auto profilesBefore = profiles->Snapshot();
  auto keychainBefore = base::Json(keychain.Snapshot());

  auto edited = host;
  edited.name = "renamed";
  auto wrongVaultArg = edited;
  wrongVaultArg.vaultId = personal;  // the stored vault decides
  keychain::Input newIdentity;
  newIdentity.vaultId = teamVault;
  newIdentity.username = "new";
  newIdentity.password = std::string("x");
  keychain::Input editIdentity;
  editIdentity.id = identity.id;
  editIdentity.vaultId = personal;
  editIdentity.username = "ops2";
  keychain::KeyInput newKey;
  newKey.vaultId = teamVault;
  newKey.action = "generate";
  keychain::KeyInput renameKey;
  renameKey.id = key.id;
  renameKey.name = "renamed";

  std::vector<std::pair<std::string, apperr::Status>> calls;
  auto status = [](auto r) -> apperr::Status {
    if (r.ok()) return {};
    return r.error();
  };
  calls.emplace_back("Save", status(profileSvc.Save(edited, "")));
  calls.emplace_back("Save (vault argument)", status(profileSvc.Save(wrongVaultArg, "")));
  calls.emplace_back("Save (new)", status(profileSvc.Save(Host("new", teamVault), "")));
  calls.emplace_back("Duplicate", status(profileSvc.Duplicate(host.id)));
  calls.emplace_back("Delete", profileSvc.Delete(host.id));
  calls.emplace_back("SaveFolder", status(profileSvc.SaveFolder({folder->id, personal, "x", ""})));
  calls.emplace_back("DeleteFolder", profileSvc.DeleteFolder(folder->id));
  calls.emplace_back("SaveVault", status(profileSvc.SaveVault({teamVault, "Mine now", ""})));
  calls.emplace_back("MoveToVault (out)", status(profileSvc.MoveToVault(host.id, personal)));
  calls.emplace_back("MoveToVault (in)", status(profileSvc.MoveToVault(ownHost.id, teamVault)));
  calls.emplace_back("MoveFolderToVault", profileSvc.MoveFolderToVault(folder->id, personal));
  calls.emplace_back("keychain Save (new)", status(keychainSvc.Save(newIdentity)));
  calls.emplace_back("keychain Save", status(keychainSvc.Save(editIdentity)));
  calls.emplace_back("keychain Duplicate", status(keychainSvc.Duplicate(identity.id)));
  calls.emplace_back("keychain Delete", keychainSvc.Delete(identity.id));
  calls.emplace_back("SaveKey (new)", status(keychainSvc.SaveKey(base::Context(), newKey)));
  calls.emplace_back("SaveKey", status(keychainSvc.SaveKey(base::Context(), renameKey)));
  calls.emplace_back("DeleteKey", keychainSvc.DeleteKey(key.id));
  for (const auto& [what, st] : calls) {
    ASSERT_FALSE(st.ok()) << what;
    EXPECT_EQ(st.error().code(), apperr::kPermissionDenied) << what;
    EXPECT_EQ(st.error().message(), kNoVaultPermissionMessage) << what;
  }
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(profiles->Snapshot(), profilesBefore);
  EXPECT_EQ(base::Json(keychain.Snapshot()), keychainBefore);
  EXPECT_EQ(keychain.HostPassword(host.id).str(), "pw");

  // Reading needs no permission.
  EXPECT_TRUE(keychainSvc.CopyKey(key.id).ok());
  fakeShell.answer = dir + "/exported";
  EXPECT_TRUE(keychainSvc.ExportKey(key.id).ok());
  // Without a sync engine nothing is asked.
  data.vaults = nullptr;
  int asked = vaults.asked;
  EXPECT_TRUE(profileSvc.Save(edited, "").ok());
  EXPECT_EQ(vaults.asked, asked);
}

// ---- keychain ----------------------------------------------------------------

TEST_F(Services, NewKeychainItemsGoToAnExistingVault) {
  keychain::Input in;
  in.username = "root";
  in.password = std::string("pw");
  auto first = keychainSvc.Save(in);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->vaultId, personal) << "an empty vault means the first one";
  EXPECT_EQ(Names(), std::vector<std::string>{"keychain:changed"});
  EXPECT_EQ(events[0].payload["identities"][0]["id"], first->id);

  events.clear();
  in.vaultId = "no-such-vault";
  auto bad = keychainSvc.Save(in);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), kVaultNotFoundMessage);
  keychain::KeyInput key;
  key.vaultId = "no-such-vault";
  key.action = "generate";
  auto badKey = keychainSvc.SaveKey(base::Context(), key);
  ASSERT_FALSE(badKey.ok());
  EXPECT_EQ(badKey.error().message(), kVaultNotFoundMessage);
  // A keychain refusal is passed on unchanged.
  key.vaultId = teamVault;
  key.type = "dsa";
  auto dsa = keychainSvc.SaveKey(base::Context(), key);
  ASSERT_FALSE(dsa.ok());
  EXPECT_EQ(dsa.error().code(), apperr::kInvalidArgument);
  EXPECT_TRUE(events.empty());

  key.type = "";
  auto made = keychainSvc.SaveKey(base::Context(), key);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ(made->vaultId, teamVault);
  auto copy = keychainSvc.Duplicate(first->id);
  ASSERT_TRUE(copy.ok());
  ASSERT_TRUE(keychainSvc.Delete(copy->id).ok());
  ASSERT_TRUE(keychainSvc.DeleteKey(made->id).ok());
  EXPECT_EQ(Names().size(), 4u);
  EXPECT_EQ(keychainSvc.DeleteKey(made->id).error().code(), apperr::kNotFound);
  EXPECT_EQ(Names().size(), 4u);
}

TEST_F(Services, CopyKeyPutsThePrivateKeyOnTheClipboard) {
  auto key = GeneratedKey("k", personal);
  ASSERT_TRUE(keychainSvc.CopyKey(key.id).ok());
  ASSERT_EQ(clipboard.size(), 1u);
  EXPECT_EQ(clipboard[0], keychain.PrivateKey(key.id)->str());
  EXPECT_NE(clipboard[0].find("BEGIN OPENSSH PRIVATE KEY"), std::string::npos);

  clipboardWorks = false;
  auto failed = keychainSvc.CopyKey(key.id);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), apperr::kInternal);
  EXPECT_EQ(failed.error().message(), kCopyKeyFailedMessage);
  EXPECT_EQ(keychainSvc.CopyKey("missing").error().code(), apperr::kNotFound);
}

TEST_F(Services, ExportKeyWritesANewPrivateFile) {
  auto key = GeneratedKey("deploy key", personal);
  const std::string pem = keychain.PrivateKey(key.id)->str();

  // An existing, world-readable file at the chosen path is replaced, never
  // written through.
  const std::string target = dir + "/id_export";
  ASSERT_EQ(Sh("umask 022; echo old > '" + target + "'; chmod 644 '" + target + "'"), 0);
  struct stat before {};
  ASSERT_EQ(stat(target.c_str(), &before), 0);
  fakeShell.answer = target;
  auto saved = keychainSvc.ExportKey(key.id);
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  EXPECT_EQ(*saved, target);
  EXPECT_EQ(fakeShell.saveOptions.message, "Save the private key deploy key");
  EXPECT_EQ(fakeShell.saveOptions.defaultFilename, "id_ed25519");
  EXPECT_TRUE(fakeShell.saveOptions.canCreateDirectories);
  struct stat after {};
  ASSERT_EQ(stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file, not the old one rewritten";
  EXPECT_EQ(testsupport::ReadFile(target), pem);

  // A link at the chosen path is replaced by the file; its target is untouched.
  const std::string victim = dir + "/victim";
  const std::string link = dir + "/id_link";
  ASSERT_EQ(Sh("echo keep > '" + victim + "' && ln -s '" + victim + "' '" + link + "'"), 0);
  fakeShell.answer = link;
  ASSERT_TRUE(keychainSvc.ExportKey(key.id).ok());
  EXPECT_EQ(testsupport::ReadFile(victim), "keep\n");
  struct stat linkInfo {};
  ASSERT_EQ(lstat(link.c_str(), &linkInfo), 0);
  EXPECT_TRUE(S_ISREG(linkInfo.st_mode));

  // RSA keys suggest id_rsa.
  keychain::KeyInput rsa;
  rsa.vaultId = personal;
  rsa.action = "generate";
  rsa.type = "rsa";
  auto rsaKey = keychain.SaveKey(base::Context(), rsa);
  ASSERT_TRUE(rsaKey.ok());
  fakeShell.answer = std::string();
  EXPECT_EQ(*keychainSvc.ExportKey(rsaKey->id), "") << "an empty choice saves nothing";
  EXPECT_EQ(fakeShell.saveOptions.defaultFilename, "id_rsa");

  // Cancel, a failing dialog, no shell, an unwritable place.
  fakeShell.answer = apperr::Error::Plain(std::string("dialog ") + shell::kDialogCancelled);
  auto cancelled = keychainSvc.ExportKey(key.id);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(*cancelled, "");
  fakeShell.answer = apperr::Error::Plain("no portal");
  EXPECT_EQ(keychainSvc.ExportKey(key.id).error().message(), kSaveDialogFailedMessage);
  DialoglessShell browser;
  shellHandle = &browser;
  EXPECT_EQ(keychainSvc.ExportKey(key.id).error().message(), kSaveDialogFailedMessage);
  shellHandle = nullptr;
  EXPECT_EQ(keychainSvc.ExportKey(key.id).error().code(), apperr::kInternal);
  shellHandle = &fakeShell;
  fakeShell.answer = std::string("/proc/self/no/such/id_ed25519");
  auto unwritable = keychainSvc.ExportKey(key.id);
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().code(), apperr::kPermissionDenied);
  EXPECT_EQ(unwritable.error().message(),
            "We couldn't save the key to /proc/self/no/such/id_ed25519. Choose a folder you can "
            "write to.");
  EXPECT_EQ(keychainSvc.ExportKey("missing").error().code(), apperr::kNotFound);
  EXPECT_TRUE(events.empty());
}

TEST_F(Services, ChooseKeyFileAsksForOneFile) {
  fakeShell.answer = std::string("/home/u/.ssh/id_ed25519");
  EXPECT_EQ(*keychainSvc.ChooseKeyFile(), "/home/u/.ssh/id_ed25519");
  const auto& o = fakeShell.openOptions;
  EXPECT_EQ(o.title, "Choose a private key");
  EXPECT_TRUE(o.canChooseFiles);
  EXPECT_FALSE(o.canChooseDirectories);
  EXPECT_TRUE(o.showHiddenFiles);
  EXPECT_TRUE(o.canCreateDirectories);
  EXPECT_FALSE(o.resolvesAliases);

  fakeShell.answer = apperr::Error::Plain(shell::kDialogCancelled);
  EXPECT_EQ(*keychainSvc.ChooseKeyFile(), "");
  fakeShell.answer = apperr::Error::Plain("broken");
  EXPECT_EQ(keychainSvc.ChooseKeyFile().error().message(), kFilePickerFailedMessage);
  DialoglessShell browser;
  shellHandle = &browser;
  EXPECT_EQ(keychainSvc.ChooseKeyFile().error().message(), kFilePickerFailedMessage);
  shellHandle = nullptr;
  EXPECT_EQ(keychainSvc.ChooseKeyFile().error().message(), kFilePickerFailedMessage);
}

// ---- signing in with a saved host ----------------------------------------------

TEST_F(Services, ApplyAuthTurnsTheSignInChoiceIntoTheTarget) {
  EnvGuard pw("SHELLWICK_PASSWORD", nullptr);
  bridge::Events bus(std::make_shared<base::MemoryLogger>());
  Prompts prompts(bus);
  auto key = GeneratedKey("k", personal);
  auto identity = PasswordIdentity("ident-user", personal, key.id);
  auto passwordOnly = PasswordIdentity("pw-only", personal);
  auto apply = [&](const profile::Profile& p, session::Target& t) {
    UICredentials asker(prompts, p.name);
    auto st = applyAuth(t, asker, p, data);
    std::string saved;
    if (st.ok()) {
      // A known password is answered without a question.
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      cancel();
      auto answer = asker.Password(ctx, t);
      if (answer.ok()) saved = answer->password;
    }
    return std::make_pair(st, saved);
  };

  auto pwHost = Host("pw", personal);
  pwHost.id = "host-1";
  keychain.SetHostPassword("host-1", std::string("remembered"));
  session::Target t;
  auto [st1, saved1] = apply(pwHost, t);
  ASSERT_TRUE(st1.ok());
  EXPECT_EQ(saved1, "remembered");
  EXPECT_EQ(t.methods, (std::vector<std::string>{"keyboard-interactive", "password"}));
  EXPECT_TRUE(t.identityFiles.empty());

  auto idHost = Host("id", personal, profile::kAuthIdentity);
  idHost.user = "";
  idHost.identityId = identity.id;
  t = {};
  auto [st2, saved2] = apply(idHost, t);
  ASSERT_TRUE(st2.ok()) << st2.error().Text();
  EXPECT_EQ(t.user, "ident-user") << "no user of its own: the identity's";
  EXPECT_EQ(saved2, "identity-pass");
  ASSERT_EQ(t.signers.size(), 1u);
  EXPECT_EQ(t.signers[0]->Fingerprint(), key.fingerprint);
  EXPECT_EQ(t.methods, (std::vector<std::string>{"publickey", "keyboard-interactive", "password"}));
  idHost.user = "own";
  idHost.identityId = passwordOnly.id;
  t = {};
  t.user = "own";
  ASSERT_TRUE(apply(idHost, t).first.ok());
  EXPECT_EQ(t.user, "own");
  EXPECT_TRUE(t.signers.empty());
  EXPECT_EQ(t.methods, (std::vector<std::string>{"keyboard-interactive", "password"}));

  auto keyHost = Host("key", personal, profile::kAuthKey);
  keyHost.keyId = key.id;
  t = {};
  ASSERT_TRUE(apply(keyHost, t).first.ok());
  ASSERT_EQ(t.signers.size(), 1u);
  EXPECT_EQ(t.methods, (std::vector<std::string>{"publickey", "keyboard-interactive", "password"}));

  ASSERT_TRUE(testsupport::GenerateKey(dir + "/id_file"));
  auto fileHost = Host("file", personal, profile::kAuthKeyFile);
  fileHost.keyPath = dir + "/id_file";
  t = {};
  ASSERT_TRUE(apply(fileHost, t).first.ok());
  EXPECT_EQ(t.identityFiles, std::vector<std::string>{dir + "/id_file"});
  EXPECT_EQ(t.methods, (std::vector<std::string>{"publickey", "keyboard-interactive", "password"}));
}

TEST_F(Services, ApplyAuthRefusesBeforeConnecting) {
  bridge::Events bus(std::make_shared<base::MemoryLogger>());
  Prompts prompts(bus);
  auto teamKey = GeneratedKey("team", teamVault);
  auto teamIdentity = PasswordIdentity("ops", teamVault);
  // An identity that links a key of another vault (as sync may deliver it).
  keychain::Identity crossLinked{"cross0123456789abcdef0123", personal, "cross", "x", true,
                                 teamKey.id, 0};
  ASSERT_TRUE(keychain.PutIdentity(crossLinked, std::string("pw")).ok());
  FakeVaults vaults;
  vaults.shared.insert(teamVault);
  data.vaults = &vaults;

  ASSERT_EQ(Sh("mkdir -p '" + dir + "/folder' && head -c 65537 /dev/zero > '" + dir + "/big'"), 0);
  ASSERT_TRUE(testsupport::GenerateKey(dir + "/id_ok"));

  auto host = [&](const std::string& auth, const std::string& vault) {
    return Host("Web", vault, auth);
  };
  struct Case {
    std::string what;
    profile::Profile p;
    apperr::Code code;
    std::string message;
  };
  std::vector<Case> cases;
  auto add = [&](std::string what, profile::Profile p, apperr::Code code, std::string message) {
    cases.push_back({std::move(what), std::move(p), std::move(code), std::move(message)});
  };
  add("unknown method", host("agent", personal), apperr::kInvalidArgument,
      "Choose how to sign in: a password, a key file, an identity or a Keychain key.");
  add("no method", host("", personal), apperr::kInvalidArgument,
      "Choose how to sign in: a password, a key file, an identity or a Keychain key.");
  auto p = host(profile::kAuthKey, personal);
  p.keyId = teamKey.id;
  add("key of another vault", p, apperr::kInvalidArgument,
      "The Keychain key for Web is in another vault. Edit the host to pick a key from its own "
      "vault.");
  p.keyId = "gone";
  add("key gone", p, apperr::kNotFound,
      "The Keychain key for Web no longer exists. Keys are kept in memory and are cleared when "
      "Shellwick quits; edit the host to pick another.");
  p = host(profile::kAuthIdentity, personal);
  p.identityId = teamIdentity.id;
  add("identity of another vault", p, apperr::kInvalidArgument,
      "The identity for Web is in another vault. Edit the host to pick an identity from its own "
      "vault.");
  p.identityId = crossLinked.id;
  add("identity's key of another vault", p, apperr::kInvalidArgument,
      "The identity for Web uses an SSH key from another vault. Edit the identity to pick a key "
      "from its own vault.");
  p.identityId = "gone";
  add("identity gone", p, apperr::kNotFound,
      "The identity for Web no longer exists. Identities are kept in memory and are cleared when "
      "Shellwick quits; edit the host to choose another.");
  p = host(profile::kAuthKeyFile, personal);
  add("no key file", p, apperr::kNotFound,
      "Choose a key file for Web. Key files stay on each computer, so edit the host and pick the "
      "key file on this computer.");
  p = host(profile::kAuthKeyFile, teamVault);
  p.keyPath = dir + "/id_ok";
  p.keyPathFor = "deploy@elsewhere:22";
  add("key file picked for another host in a shared vault", p, apperr::kInvalidArgument,
      "Choose the key file for Web on this computer. Edit the host and pick the key file again "
      "before connecting.");
  p = host(profile::kAuthKeyFile, personal);
  p.keyPath = "id_ok";
  add("relative key file", p, apperr::kInvalidArgument,
      "The key file for Web isn't on this computer. Edit the host and choose a key file saved on "
      "this computer.");
  p.keyPath = dir + "/folder";
  add("folder", p, apperr::kInvalidArgument,
      "The key file for Web isn't a private key file. Edit the host to choose another file.");
  p.keyPath = "/dev/null";
  add("device", p, apperr::kInvalidArgument,
      "The key file for Web isn't a private key file. Edit the host to choose another file.");
  p.keyPath = dir + "/big";
  add("too large", p, apperr::kInvalidArgument,
      "The key file for Web is too large to be a private key. Edit the host to choose another "
      "file.");
  p.keyPath = dir + "/missing";
  add("missing", p, apperr::kNotFound,
      "The key file for Web isn't at " + dir + "/missing anymore. Edit the host to choose another "
      "file.");
  if (geteuid() != 0) {  // root reads every file
    ASSERT_EQ(Sh("cp '" + dir + "/id_ok' '" + dir + "/locked' && chmod 000 '" + dir + "/locked'"), 0);
    p.keyPath = dir + "/locked";
    add("unreadable", p, apperr::kNotFound,
        "We couldn't open the key file for Web. Check that you can open " + dir +
            "/locked, or edit the host to choose another file.");
  }
  for (const auto& c : cases) {
    UICredentials asker(prompts, c.p.name);
    session::Target t;
    auto st = applyAuth(t, asker, c.p, data);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().code(), c.code) << c.what;
    EXPECT_EQ(st.error().message(), c.message) << c.what;
    EXPECT_TRUE(t.identityFiles.empty() && t.signers.empty()) << c.what;
  }

  // In a shared vault the key file counts when it was picked for this target.
  p = host(profile::kAuthKeyFile, teamVault);
  p.keyPath = dir + "/id_ok";
  p.keyPathFor = "deploy@Web.example.org:22";
  UICredentials asker(prompts, p.name);
  session::Target t;
  EXPECT_TRUE(applyAuth(t, asker, p, data).ok());
}

TEST(OSHint, FromTheServersVersionString) {
  struct Case {
    const char* version;
    const char* os;
  };
  Case cases[] = {
      {"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3", "debian"},
      {"SSH-2.0-OpenSSH_8.9p1 Ubuntu-3ubuntu0.6", "ubuntu"},
      {"SSH-2.0-OpenSSH_7.9p1 Raspbian-10+deb10u2", "raspbian"},
      {"SSH-2.0-OpenSSH_9.2p1 debian-2 Ubuntu", "ubuntu"},  // the first name of the list wins
      {"SSH-2.0-OpenSSH_9.3 FreeBSD-20230316", "freebsd"},
      {"SSH-2.0-OpenSSH_for_Windows_8.1", "windows"},
      {"SSH-2.0-OpenSSH_9.6", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OSFromServerVersion(c.version), c.os) << c.version;
}

// ---- the application object ------------------------------------------------------

class RecordingPeer : public bridge::Peer {
 public:
  explicit RecordingPeer(std::string w) : w_(std::move(w)) {}
  std::string Window() const override { return w_; }
  void Send(std::string m) override {
    std::lock_guard lk(mu_);
    got_.push_back(base::Json::parse(m));
  }
  std::vector<base::Json> Got() const {
    std::lock_guard lk(mu_);
    return got_;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& m : Got()) out.push_back(m["name"]);
    return out;
  }

 private:
  std::string w_;
  mutable std::mutex mu_;
  std::vector<base::Json> got_;
};

class AppData : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testsupport::MakeTempDir("sw-appdata");
    env.emplace("SHELLWICK_DATA_DIR", (dir + "/data").c_str());
    secrets = std::make_shared<secretstore::MemoryStore>();
    auto a = App::New(0, std::make_shared<base::MemoryLogger>(), secrets);
    ASSERT_TRUE(a.ok()) << a.error().Text();
    app = std::move(a).value();
    peer = std::make_shared<RecordingPeer>("main");
    app->Events().Attach(peer);
  }
  void TearDown() override {
    app.reset();
    Sh("rm -rf '" + dir + "'");
  }
  apperr::Result<base::Json> Call(const std::string& service, const std::string& op,
                                  base::Json args) {
    const auto* found = app->Services().Find(service, op);
    if (!found) return apperr::Error::Plain("no such operation");
    return found->handler(base::Context(), args);
  }

  std::string dir;
  std::optional<EnvGuard> env;
  std::shared_ptr<secretstore::MemoryStore> secrets;
  std::unique_ptr<App> app;
  std::shared_ptr<RecordingPeer> peer;
};

TEST_F(AppData, OpensTheStoresAndSealsThemWithTheLocalCacheKey) {
  base::Json host = {{"name", "web"}, {"host", "web.example.org"}, {"port", 22},
                     {"user", "u"},    {"auth", "password"}};
  auto saved = Call("ProfileService", "Save", base::Json::array({host, "pw"}));
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  base::Json snippet = {{"name", "ls"}, {"contents", "ls -la"}};
  ASSERT_TRUE(Call("SnippetService", "Save", base::Json::array({snippet})).ok());
  EXPECT_EQ(peer->Names(),
            (std::vector<std::string>{"keychain:changed", "profiles:changed", "snippets:changed"}));
  EXPECT_TRUE(secrets->Get("local-cache").ok()) << "the key was made at start";
  std::string onDisk = testsupport::ReadFile(dir + "/data/profiles.json");
  EXPECT_EQ(onDisk.find("web.example.org"), std::string::npos) << "sealed, not plain";

  // A second start with the same key reads both files back.
  std::string id = (*saved)["id"];
  app.reset();
  auto again = App::New(0, std::make_shared<base::MemoryLogger>(), secrets);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  auto p = (*again)->Profiles().Get(id);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->host, "web.example.org");
  EXPECT_EQ((*again)->Snippets().List().size(), 1u);
}

TEST(AppNewStores, AFileThatCannotBeReadStopsTheStart) {
  for (const char* file : {"profiles.json", "snippets.json"}) {
    std::string dir = testsupport::MakeTempDir("sw-badstore");
    ASSERT_EQ(Sh("echo '{not json' > '" + dir + "/" + file + "'"), 0);
    EnvGuard env("SHELLWICK_DATA_DIR", dir.c_str());
    auto a = App::New(0, std::make_shared<base::MemoryLogger>(),
                      std::make_shared<secretstore::MemoryStore>());
    EXPECT_FALSE(a.ok()) << file;
    Sh("rm -rf '" + dir + "'");
  }
}

TEST_F(AppData, RevokingAVaultDisconnectsTheHostsThatUseIt) {
  auto& profiles = app->Profiles();
  auto& kc = app->Keychain();
  auto team = profiles.SaveVault({"", "Team", ""});
  ASSERT_TRUE(team.ok());
  std::string personal = profiles.Snapshot().vaults.at(0).id;
  keychain::KeyInput gen;
  gen.vaultId = team->id;
  gen.action = "generate";
  auto teamKey = kc.SaveKey(base::Context(), gen);
  ASSERT_TRUE(teamKey.ok());
  keychain::Input ident;
  ident.vaultId = team->id;
  ident.username = "ops";
  ident.password = std::string("x");
  auto teamIdentity = kc.Save(ident);
  ASSERT_TRUE(teamIdentity.ok());

  auto save = [&](const std::string& name, const std::string& vault, const std::string& auth,
                  const std::string& ref) {
    profile::Profile p;
    p.vaultId = vault;
    p.name = name;
    p.host = name + ".example.org";
    p.user = "u";
    p.auth = auth;
    if (auth == profile::kAuthKey) p.keyId = ref;
    if (auth == profile::kAuthIdentity) p.identityId = ref;
    auto saved = profiles.SaveProfile(p);
    EXPECT_TRUE(saved.ok()) << saved.error().Text();
    return saved.ok() ? saved->id : "";
  };
  std::string inVault = save("in", team->id, profile::kAuthPassword, "");
  std::string byKey = save("bykey", personal, profile::kAuthKey, teamKey->id);
  std::string byIdentity = save("byid", personal, profile::kAuthIdentity, teamIdentity->id);
  std::string unrelated = save("other", personal, profile::kAuthPassword, "");
  kc.SetHostPassword(inVault, std::string("pw-in"));
  kc.SetHostPassword(unrelated, std::string("pw-other"));

  // Session table entries for hosts; these sessions are not in the manager,
  // so they are reported but there is nothing to disconnect.
  session::Target t;
  t.host = "example.org";
  auto fake = [&](const std::string& id, const std::string& profileId) {
    auto s = std::make_shared<session::Session>(app->Sessions(), id, t, nullptr);
    app->SessionOpened(s, profileId);
  };
  fake("s-in", inVault);
  fake("s-key", byKey);
  fake("s-id", byIdentity);
  fake("s-other", unrelated);

  auto r = app->RevokeVault(team->id, "removed by owner");
  EXPECT_EQ(r.vaultId, team->id);
  EXPECT_EQ(r.name, "Team");
  EXPECT_EQ(r.reason, "removed by owner");
  std::sort(r.sessions.begin(), r.sessions.end());
  EXPECT_EQ(r.sessions, (std::vector<std::string>{"s-id", "s-in", "s-key"}));

  EXPECT_EQ(peer->Names(),
            (std::vector<std::string>{"profiles:changed", "keychain:changed", "vault:revoked"}));
  auto payload = peer->Got().back()["payload"];
  EXPECT_EQ(payload["vaultId"], team->id);
  EXPECT_EQ(payload["sessions"].size(), 3u);
  EXPECT_EQ(profiles.Snapshot().vaults.size(), 1u);
  EXPECT_FALSE(profiles.Get(inVault).ok());
  EXPECT_TRUE(profiles.Get(byKey).ok()) << "hosts elsewhere stay, with their broken link";
  EXPECT_TRUE(kc.Snapshot().keys.empty());
  EXPECT_TRUE(kc.Snapshot().identities.empty());
  EXPECT_TRUE(kc.HostPassword(inVault).empty());
  EXPECT_EQ(kc.HostPassword(unrelated).str(), "pw-other");

  // A vault unknown here: nothing to forget, still reported.
  auto unknown = app->RevokeVault("not-here", "gone");
  EXPECT_EQ(unknown.name, "");
  EXPECT_TRUE(unknown.sessions.empty());
  EXPECT_EQ(peer->Got().back()["payload"]["sessions"], base::Json::array());
}

// A saved host connected end to end: the session reaches "connected", the
// host's last connection and system are recorded from the real server.
TEST_F(AppData, ConnectingASavedHostStampsItAndLearnsItsSystem) {
  std::string sshdDir = dir + "/sshd";
  ASSERT_EQ(Sh("mkdir -p '" + sshdDir + "'"), 0);
  ASSERT_TRUE(testsupport::GenerateKey(sshdDir + "/id_user"));
  testsupport::Sshd sshd(sshdDir);
  ASSERT_TRUE(sshd.Running()) << sshd.Log();
  sshd.Authorize(testsupport::ReadFile(sshdDir + "/id_user.pub"));
  // The host key is already trusted, so connecting asks nothing.
  ASSERT_EQ(Sh("echo '[127.0.0.1]:" + std::to_string(sshd.Port()) + " " + sshd.HostKeyLine() +
               "' > '" + dir + "/data/known_hosts'"),
            0);

  profile::Profile p;
  p.name = "local sshd";
  p.host = "127.0.0.1";
  p.port = sshd.Port();
  p.user = testsupport::ShOut("id -un");
  p.auth = profile::kAuthKeyFile;
  p.keyPath = sshdDir + "/id_user";
  auto saved = app->Profiles().SaveProfile(p);
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  EXPECT_EQ(saved->lastConnected, 0);

  auto id = Call("SessionService", "Connect", base::Json::array({saved->id}));
  ASSERT_TRUE(id.ok()) << id.error().Text();
  const std::string sessionId = *id;

  // Connected, stamped and the system learned, all within a few seconds.
  profile::Profile now;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  session::State state = session::State::Connecting;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto s = app->Sessions().Get(sessionId); s.ok()) state = (*s)->GetInfo().state;
    if (auto got = app->Profiles().Get(saved->id); got.ok()) now = *got;
    if (state == session::State::Failed || (now.lastConnected > 0 && !now.os.empty())) break;
    std::this_thread::sleep_for(50ms);
  }
  auto s = app->Sessions().Get(sessionId);
  ASSERT_TRUE(s.ok());
  ASSERT_EQ((*s)->GetInfo().state, session::State::Connected)
      << ((*s)->GetInfo().error ? (*s)->GetInfo().error->Text() : "");
  EXPECT_GT(now.lastConnected, 0);
  const std::string banner = (*s)->ServerVersion();
  EXPECT_NE(banner.find("Debian"), std::string::npos) << banner;
  EXPECT_EQ(now.os, "debian") << banner;
  EXPECT_EQ(app->ProfileOf(sessionId), saved->id);

  auto names = peer->Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "profiles:changed"), names.end());
  auto list = Call("SessionService", "List", base::Json::array());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["profileId"], saved->id);
  EXPECT_EQ((*list)[0]["state"], "connected");

  // Losing the host's vault disconnects the session.
  auto revoked = app->RevokeVault(saved->vaultId, "access removed");
  EXPECT_EQ(revoked.sessions, std::vector<std::string>{sessionId});
  (*s)->WaitDone();
  EXPECT_EQ((*s)->GetInfo().state, session::State::Disconnected);
}

}  // namespace
}  // namespace app
