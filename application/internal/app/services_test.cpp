// The data services (hosts, keychain, snippets) over real stores in a
// temporary data folder, the sign-in choices of saved hosts, vault
// revocation, and one saved host connected end to end against a real sshd.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cstdlib>
#include <optional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "prompts/prompts.h"
#include "app/app_internals_test.h"
#include "app/keychain_service.h"
#include "app/profile_service.h"
#include "app/session_service.h"
#include "app/snippet_service.h"
#include "app/transfer_service.h"
#include "base/ids.h"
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

using namespace prompts;

using namespace std::chrono_literals;
using testsupport::Sh;

using testsupport::EnvGuard;

// One event as the fixture's emit callback caught it. Name and payload stay together so that a
// test can check the order through Names() and then look into events_[i] for the payload at the
// same index.
struct Event {
  std::string name;
  base::Json payload;
};

// The sync engine's answers, scripted: vaults listed in viewOnly refuse
// writes, vaults in shared count as shared.
class FakeVaults : public VaultAccess {
 public:
  // Counts the question before answering it, so a refused write is counted too.
  // ViewOnlyVaultRefusesEveryChange compares the counter around a save made without a VaultAccess
  // to show that nothing was asked.
  apperr::Status CanWrite(const std::string& vaultId) override {
    ++asked;
    if (viewOnly.count(vaultId))
      return apperr::Error::New(apperr::kPermissionDenied, kNoVaultPermissionMessage);
    return {};
  }
  // Kept apart from CanWrite because a vault can be writable and still refuse to be deleted.
  // DeletingAVaultTakesItsKeychainItemsAlong fills refuseDelete, sees the refusal, then clears the
  // set and deletes with the same object.
  apperr::Status BeforeDeleteVault(const std::string& vaultId) override {
    if (refuseDelete.count(vaultId))
      return apperr::Error::New(apperr::kInvalidArgument, "Stop syncing this vault first.");
    return {};
  }
  bool IsShared(const std::string& vaultId) override { return shared.count(vaultId) > 0; }

  // All three sets start empty, so a fresh FakeVaults allows each write and deletion and treats no
  // vault as shared. A test inserts just the vault ids it wants to restrict.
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
  // Keeps the options for the test to inspect, then hands out a copy of the scripted answer. The
  // answer is not used up: it serves later calls too, until the test assigns another one.
  apperr::Result<shell::DialogChoice> SaveFileDialog(const shell::SaveDialogOptions& o) override {
    saveOptions = o;
    return answer;
  }
  apperr::Result<shell::DialogChoice> OpenFileDialog(const shell::OpenDialogOptions& o) override {
    openOptions = o;
    return answer;
  }

  // Being a Result, this can script the three outcomes a dialog has: a chosen path, DialogChoice{}
  // for a cancelled dialog, or an apperr::Error for a dialog that could not be shown. The save and
  // open dialogs share it.
  apperr::Result<shell::DialogChoice> answer = shell::DialogChoice{""};
  shell::SaveDialogOptions saveOptions;
  shell::OpenDialogOptions openOptions;
};

// A shell without native dialogs, as browser mode is.
class DialoglessShell : public shell::Application {
 public:
  // The dialog methods are left out on purpose here, so the base class answers them. The key
  // export and key file tests expect that answer to surface as the ordinary "dialog failed" and
  // "picker failed" messages.
  apperr::Status OpenWindow(const shell::WindowOptions&) override { return {}; }
  apperr::Status Run() override { return {}; }
  void Quit() override {}
  bool SetClipboard(const std::string&) override { return false; }
};

// Real stores in a temporary data folder, services over them, and every
// event they send, in order.
class Services : public ::testing::Test {
 protected:
  // The services were built from data_ before this runs, when its pointers were not yet filled in,
  // so no service may be called until data_ points at the opened stores. SaveVault at the end is
  // the first such call.
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("sw-services");
    auto p = profile::Store::Open(dir_ + "/profiles.json");
    ASSERT_TRUE(p.ok()) << p.error().Text();
    profiles_ = std::move(p).value();
    auto s = snippet::Store::Open(dir_ + "/snippets.json");
    ASSERT_TRUE(s.ok()) << s.error().Text();
    snippets_ = std::move(s).value();
    data_.profiles = profiles_.get();
    data_.keychain = &keychain_;
    // Events are appended synchronously in the order the services send them, which is what lets
    // the tests compare the order of keychain and hosts events and not just their number.
    data_.emit = [this](const std::string& name, const base::Json& payload) {
      events_.push_back({name, payload});
    };
    // A newly opened store already holds one vault, and the services use the first vault when an
    // item names none. The second vault gives the tests a place for links and moves that cross
    // vaults.
    personal_ = profiles_->Snapshot().vaults.at(0).id;
    auto team = profileSvc_.SaveVault(profile::Vault{"", "Team", ""});
    ASSERT_TRUE(team.ok()) << team.error().Text();
    teamVault_ = team->id;
    // Creating the team vault went through the service and sent an event of its own. Dropping it
    // lets each test begin with an empty list and compare exact sequences.
    events_.clear();
  }
  void TearDown() override { Sh("rm -rf '" + dir_ + "'"); }

  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.name);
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
    // Saves through the service, so it sends events like a page's save would: a hosts event,
    // preceded by a keychain event when a password is given. Tests that count events clear the
    // list after this.
    auto saved = profileSvc_.Save(Host(name, vault), password);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is reported here
    // and the caller goes on with a default Profile whose id matches no saved host.
    EXPECT_TRUE(saved.ok()) << saved.error().Text();
    return saved.ok() ? *saved : profile::Profile{};
  }
  keychain::Key GeneratedKey(const std::string& name, const std::string& vault) {
    keychain::KeyInput in;
    in.vaultId = vault;
    in.name = name;
    in.action = "generate";
    // Goes straight to the keychain store, past KeychainService. That sends no event and asks for
    // no vault permission, so a key can be prepared without disturbing the event list under test.
    auto key = keychain_.SaveKey(base::Context(), in);
    EXPECT_TRUE(key.ok()) << key.error().Text();
    return key.ok() ? *key : keychain::Key{};
  }
  keychain::Identity PasswordIdentity(const std::string& user, const std::string& vault,
                                      const std::string& keyId = "") {
    keychain::Input in;
    in.vaultId = vault;
    in.username = user;
    in.password = std::string("identity-pass");
    // The link to a key is made by two fields together: the action "select" and the id of the key
    // to use. Without a keyId the identity signs in with its password alone.
    if (!keyId.empty()) in.keyAction = "select", in.keyId = keyId;
    auto id = keychain_.Save(in);
    EXPECT_TRUE(id.ok()) << id.error().Text();
    return id.ok() ? *id : keychain::Identity{};
  }

  std::string dir_;
  std::unique_ptr<profile::Store> profiles_;
  std::unique_ptr<snippet::Store> snippets_;
  keychain::Store keychain_;
  // Declared before profileSvc_ and keychainSvc_, which are initialised from it. Members are
  // destroyed in reverse order, so the services also go before data_ and the stores it points to;
  // moving these lines would break both.
  LocalData data_;
  std::vector<Event> events_;
  ProfileService profileSvc_{data_};
  FakeShell fakeShell_;
  // The service asks for the shell through a lambda at call time, so a test can point this at
  // another shell, or at null, without building a new KeychainService.
  shell::Application* shellHandle_ = &fakeShell_;
  std::vector<std::string> clipboard_;
  bool clipboardWorks_ = true;
  // The second callback stands for the system clipboard. It records the text first and then
  // reports clipboardWorks_, so clipboard_ grows even on a copy that is reported as failed.
  KeychainService keychainSvc_{data_, [this] { return shellHandle_; },
                               [this](const std::string& text) {
                                 clipboard_.push_back(text);
                                 return clipboardWorks_;
                               }};
  std::string personal_, teamVault_;
};

// ---- snippets ----------------------------------------------------------------

TEST_F(Services, SnippetChangesSendTheSortedListAndFailuresSendNothing) {
  // Built in the test body because snippets_ is null until SetUp has opened the store; a member
  // initialiser like the one for profileSvc_ would dereference it too early.
  SnippetService svc(*snippets_, data_.emit);
  // Saved out of order: "deploy" first, "Backup" second. The last event can show "Backup" at index
  // 0 only when the list was sorted before it was sent.
  auto b = svc.Save({"", "deploy", "make deploy"});
  ASSERT_TRUE(b.ok()) << b.error().Text();
  auto a = svc.Save({"", "Backup", "tar czf /tmp/b.tgz ."});
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(Names(), (std::vector<std::string>{"snippets:changed", "snippets:changed"}));
  // A reference into events_, valid only until the next event is appended, since push_back may
  // move the elements. It must not be read after the next Save.
  const auto& sorted = events_.back().payload;
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(sorted[0]["name"], "Backup");
  EXPECT_EQ(sorted[1]["name"], "deploy");

  // An unchanged save keeps its time and still tells the pages.
  auto same = svc.Save({b->id, "deploy", "make deploy"});
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->updatedAt, b->updatedAt);
  EXPECT_EQ(events_.size(), 3u);

  events_.clear();
  EXPECT_FALSE(svc.Save({"", "", "ls"}).ok());
  EXPECT_FALSE(svc.Save({"nope", "x", "ls"}).ok());
  auto missing = svc.Delete("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), apperr::kNotFound);
  EXPECT_TRUE(events_.empty());

  ASSERT_TRUE(svc.Delete(a->id).ok());
  ASSERT_EQ(Names(), std::vector<std::string>{"snippets:changed"});
  // The payload is the whole list that remains, not a description of the change: two snippets were
  // saved, one was deleted, so one is sent.
  EXPECT_EQ(events_[0].payload.size(), 1u);
  EXPECT_EQ(svc.List()->size(), 1u);
}

// ---- hosts -------------------------------------------------------------------

TEST_F(Services, RememberedPasswordFollowsTheHostsSignInMethod) {
  auto host = SavedHost("web", personal_, "s3cret");
  EXPECT_EQ(Names(), (std::vector<std::string>{"keychain:changed", "profiles:changed"}));
  EXPECT_EQ(keychain_.HostPassword(host.id).str(), "s3cret");
  // The keychain event tells which hosts have a remembered password by listing their ids; the
  // comparison with an array of just the id shows that the password itself is not in that field.
  EXPECT_EQ(events_[0].payload["hostPasswords"], base::Json::array({host.id}));
  EXPECT_EQ(events_[1].payload["profiles"][0]["id"], host.id);

  // An empty password keeps what is remembered; the same password changes nothing.
  events_.clear();
  profile::Profile edit = host;
  edit.name = "web 1";
  ASSERT_TRUE(profileSvc_.Save(edit, "").ok());
  ASSERT_TRUE(profileSvc_.Save(edit, "s3cret").ok());
  EXPECT_EQ(Names(), (std::vector<std::string>{"profiles:changed", "profiles:changed"}));
  EXPECT_EQ(keychain_.HostPassword(host.id).str(), "s3cret");

  // Another method forgets it, and the keychain event comes first.
  events_.clear();
  edit.auth = profile::kAuthKeyFile;
  // Blanks and single quotes around the path, as a pasted shell path may have, are stripped on
  // save. No file of this name is made, so saving checks the form of the path and leaves its
  // existence to sign-in.
  edit.keyPath = "  '" + dir_ + "/id_web'  ";
  // A password given together with a key file method is dropped: the check below finds nothing
  // remembered for this host, neither the old "s3cret" nor "ignored".
  auto keyfile = profileSvc_.Save(edit, "ignored");
  ASSERT_TRUE(keyfile.ok()) << keyfile.error().Text();
  EXPECT_EQ(keyfile->keyPath, dir_ + "/id_web");
  EXPECT_EQ(Names(), (std::vector<std::string>{"keychain:changed", "profiles:changed"}));
  EXPECT_TRUE(keychain_.HostPassword(host.id).empty());
}

TEST_F(Services, RefusedHostSavesChangeNothingAndSendNothing) {
  auto otherKey = GeneratedKey("team key", teamVault_);
  auto otherIdentity = PasswordIdentity("ops", teamVault_);
  events_.clear();
  // The complete store content before the refused calls. Comparing it at the end catches a change
  // that was written before a later check turned the call down.
  auto before = profiles_->Snapshot();

  struct Case {
    std::string what;
    profile::Profile p;
    apperr::Code code;
    std::string message;
  };
  auto noHost = Host("x", personal_);
  noHost.host = "";
  auto relative = Host("rel", personal_, profile::kAuthKeyFile);
  relative.keyPath = "keys/id_rsa";
  auto identity = Host("id", personal_, profile::kAuthIdentity);
  identity.identityId = otherIdentity.id;
  auto key = Host("key", personal_, profile::kAuthKey);
  key.keyId = otherKey.id;
  auto gone = Host("gone", personal_);
  // A set id means "edit this host". As no host has this one, Save must answer not found and must
  // not create an entry under the id the caller made up.
  gone.id = "0123456789abcdef01234567";
  std::vector<Case> cases = {
      {"store validation", noHost, apperr::kInvalidArgument, profile::msg::kHostMissing},
      {"relative key file", relative, apperr::kInvalidArgument, kKeyFileNotLocalMessage},
      {"identity of another vault", identity, apperr::kInvalidArgument, kIdentityOtherVaultMessage},
      {"key of another vault", key, apperr::kInvalidArgument, kKeyOtherVaultMessage},
      {"unknown host", gone, apperr::kNotFound, profile::msg::kHostNotFound},
  };
  for (const auto& c : cases) {
    // Each case brings a password on purpose. Had a save remembered it before validating the host,
    // the hostPasswords check after the loop would find an entry.
    auto r = profileSvc_.Save(c.p, "pw");
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().code(), c.code) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  // One unknown id is tried on each kind of call, so a missing host, folder or vault has to come
  // back as an error without a hosts event or a changed store.
  EXPECT_FALSE(profileSvc_.Delete("0123456789abcdef01234567").ok());
  EXPECT_FALSE(profileSvc_.Duplicate("0123456789abcdef01234567").ok());
  EXPECT_FALSE(profileSvc_.DeleteFolder("0123456789abcdef01234567").ok());
  EXPECT_FALSE(profileSvc_.MoveToVault("0123456789abcdef01234567", teamVault_).ok());
  EXPECT_FALSE(profileSvc_.DeleteVault("0123456789abcdef01234567").ok());
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(profiles_->Snapshot(), before);
  EXPECT_TRUE(keychain_.Snapshot().hostPasswords.empty());

  // A missing identity passes the vault check; the same identity in the
  // host's own vault is fine.
  identity.identityId = "missing";
  // The dangling link can be saved; it is refused at sign-in, where applyAuth answers not found
  // for an identity that is gone. ApplyAuthRefusesBeforeConnecting covers that side.
  EXPECT_TRUE(profileSvc_.Save(identity, "").ok());
  // The local profile still has no id, because Save does not write back into its argument, so this
  // second save creates another host and does not edit the first.
  identity.vaultId = teamVault_;
  identity.identityId = otherIdentity.id;
  EXPECT_TRUE(profileSvc_.Save(identity, "").ok());
}

TEST_F(Services, DuplicateAndDeleteCarryTheRememberedPasswords) {
  auto host = SavedHost("db", personal_, "pw-db");
  events_.clear();
  auto copy = profileSvc_.Duplicate(host.id);
  ASSERT_TRUE(copy.ok()) << copy.error().Text();
  EXPECT_EQ(copy->name, "db copy");
  // Passwords are kept per host id, so the copy needs an entry of its own under its new id. That
  // is also why a duplicate of a host with a password sends a keychain event.
  EXPECT_EQ(keychain_.HostPassword(copy->id).str(), "pw-db");
  EXPECT_EQ(Names(), (std::vector<std::string>{"keychain:changed", "profiles:changed"}));

  // A copy of a host without a password sends only the hosts event.
  auto plain = SavedHost("plain", personal_);
  events_.clear();
  ASSERT_TRUE(profileSvc_.Duplicate(plain.id).ok());
  EXPECT_EQ(Names(), std::vector<std::string>{"profiles:changed"});

  events_.clear();
  ASSERT_TRUE(profileSvc_.Delete(copy->id).ok());
  EXPECT_EQ(Names(), (std::vector<std::string>{"keychain:changed", "profiles:changed"}));
  EXPECT_TRUE(keychain_.HostPassword(copy->id).empty());
  // Deleting the copy removes the entry of its id alone; the original keeps its password although
  // both held the same text.
  EXPECT_EQ(keychain_.HostPassword(host.id).str(), "pw-db");
}

TEST_F(Services, DeletingAFolderForgetsThePasswordsOfItsHosts) {
  auto folder = profileSvc_.SaveFolder(profile::Folder{"", "", "prod", ""});
  ASSERT_TRUE(folder.ok()) << folder.error().Text();
  EXPECT_EQ(folder->vaultId, personal_) << "an empty vault means the first one";
  auto inside = Host("inside", personal_);
  // The folder link is the one difference between the two hosts here. Both have a password and lie
  // in the same vault, so what survives shows that the deletion went by folder.
  inside.folderId = folder->id;
  auto in = profileSvc_.Save(inside, "pw-in");
  ASSERT_TRUE(in.ok()) << in.error().Text();
  auto outside = SavedHost("outside", personal_, "pw-out");
  events_.clear();

  ASSERT_TRUE(profileSvc_.DeleteFolder(folder->id).ok());
  EXPECT_EQ(Names(), (std::vector<std::string>{"keychain:changed", "profiles:changed"}));
  EXPECT_TRUE(keychain_.HostPassword(in->id).empty());
  EXPECT_EQ(keychain_.HostPassword(outside.id).str(), "pw-out");
  // A host inside a deleted folder is deleted with it and not moved up to the vault: of two saved
  // hosts, the one outside remains.
  EXPECT_EQ(profiles_->Snapshot().profiles.size(), 1u);
}

TEST_F(Services, DeletingAVaultTakesItsKeychainItemsAlong) {
  // The team vault gets a key, an identity that links it and a host with a password; the personal
  // vault gets an identity and a host. The survivors then show that the keychain was cleared by
  // vault and not as a whole.
  auto key = GeneratedKey("team key", teamVault_);
  PasswordIdentity("ops", teamVault_, key.id);
  auto mine = PasswordIdentity("me", personal_);
  auto teamHost = SavedHost("team-web", teamVault_, "pw-team");
  auto ownHost = SavedHost("own", personal_, "pw-own");
  events_.clear();

  FakeVaults vaults;
  // data_ keeps a plain pointer to this local object, so no service may be called after the test
  // body has returned. TearDown keeps to that, as it just removes the folder.
  data_.vaults = &vaults;
  vaults.refuseDelete.insert(teamVault_);
  auto refused = profileSvc_.DeleteVault(teamVault_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Stop syncing this vault first.");
  // The refusal has to come before the stores are touched: no event was sent and both vaults are
  // still there.
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(profiles_->Snapshot().vaults.size(), 2u);

  vaults.refuseDelete.clear();
  ASSERT_TRUE(profileSvc_.DeleteVault(teamVault_).ok());
  // Here the hosts event comes first and the keychain event second, the reverse of deleting a host
  // or a folder. The payload check below relies on it by reading the keychain event at index 1.
  EXPECT_EQ(Names(), (std::vector<std::string>{"profiles:changed", "keychain:changed"}));
  auto snap = keychain_.Snapshot();
  ASSERT_EQ(snap.identities.size(), 1u);
  EXPECT_EQ(snap.identities[0].id, mine.id);
  EXPECT_TRUE(snap.keys.empty());
  EXPECT_TRUE(keychain_.HostPassword(teamHost.id).empty());
  EXPECT_EQ(keychain_.HostPassword(ownHost.id).str(), "pw-own");
  EXPECT_EQ(events_[1].payload["hostPasswords"], base::Json::array({ownHost.id}));

  // A vault with nothing in the keychain sends only the hosts event.
  auto empty = profileSvc_.SaveVault(profile::Vault{"", "Empty", ""});
  ASSERT_TRUE(empty.ok());
  events_.clear();
  ASSERT_TRUE(profileSvc_.DeleteVault(empty->id).ok());
  EXPECT_EQ(Names(), std::vector<std::string>{"profiles:changed"});
}

TEST_F(Services, VaultOrderAndMoves) {
  EXPECT_TRUE(profileSvc_.GetVaultOrder()->empty());
  // The team vault was created second, so putting it first makes an order that differs from the
  // stored one and cannot be returned by accident.
  ASSERT_TRUE(profileSvc_.SetVaultOrder({teamVault_, personal_}).ok());
  EXPECT_EQ(*profileSvc_.GetVaultOrder(), (std::vector<std::string>{teamVault_, personal_}));

  auto folder = profileSvc_.SaveFolder(profile::Folder{"", personal_, "f", ""});
  ASSERT_TRUE(folder.ok());
  auto host = SavedHost("h", personal_);
  auto moved = profileSvc_.MoveToVault(host.id, teamVault_);
  ASSERT_TRUE(moved.ok()) << moved.error().Text();
  EXPECT_EQ(moved->vaultId, teamVault_);
  ASSERT_TRUE(profileSvc_.MoveFolderToVault(folder->id, teamVault_).ok());
  EXPECT_EQ(profiles_->Snapshot().folders.at(0).vaultId, teamVault_);
  // One event for each change: setting the order, saving the folder, saving the host, moving the
  // host and moving the folder make five. The host has no password, so no keychain event is among
  // them.
  EXPECT_EQ(Names().size(), 5u);
  for (const auto& n : Names()) EXPECT_EQ(n, "profiles:changed");
}

// A viewer of a shared vault changes nothing in it, and no store is touched
// before the refusal; reading keys of that vault still works.
TEST_F(Services, ViewOnlyVaultRefusesEveryChange) {
  // All of this is prepared while data_.vaults is still null. Once the view-only vault is in
  // place, the saves that go through profileSvc_ would be refused.
  auto key = GeneratedKey("team key", teamVault_);
  auto identity = PasswordIdentity("ops", teamVault_);
  auto host = SavedHost("team-web", teamVault_, "pw");
  auto ownHost = SavedHost("own", personal_);
  auto folder = profileSvc_.SaveFolder(profile::Folder{"", teamVault_, "team folder", ""});
  ASSERT_TRUE(folder.ok());
  FakeVaults vaults;
  vaults.viewOnly.insert(teamVault_);
  data_.vaults = &vaults;
  events_.clear();
  auto profilesBefore = profiles_->Snapshot();
  // The keychain is compared in its JSON form, while the remembered password is read separately
  // after the calls.
  auto keychainBefore = base::Json(keychain_.Snapshot());

  auto edited = host;
  edited.name = "renamed";
  auto wrongVaultArg = edited;
  wrongVaultArg.vaultId = personal_;  // the stored vault decides
  keychain::Input newIdentity;
  newIdentity.vaultId = teamVault_;
  newIdentity.username = "new";
  newIdentity.password = std::string("x");
  keychain::Input editIdentity;
  editIdentity.id = identity.id;
  // Names the personal vault although the stored identity lies in the team vault. Judging by the
  // argument would let the edit through, so the service has to look up where the item really is.
  editIdentity.vaultId = personal_;
  editIdentity.username = "ops2";
  keychain::KeyInput newKey;
  newKey.vaultId = teamVault_;
  newKey.action = "generate";
  // No vault is given at all. The service has to find the key by its id and judge by the vault
  // stored with it.
  keychain::KeyInput renameKey;
  renameKey.id = key.id;
  renameKey.name = "renamed";

  std::vector<std::pair<std::string, apperr::Status>> calls;
  // The services return Results of different types. Reducing each to a Status lets one list and
  // one loop check them all.
  auto status = [](auto r) -> apperr::Status {
    if (r.ok()) return {};
    return r.error();
  };
  // Each call runs here, while the list is being built, and not in the loop below. If one of them
  // went through by mistake, the calls after it would already see its effect.
  calls.emplace_back("Save", status(profileSvc_.Save(edited, "")));
  calls.emplace_back("Save (vault argument)", status(profileSvc_.Save(wrongVaultArg, "")));
  calls.emplace_back("Save (new)", status(profileSvc_.Save(Host("new", teamVault_), "")));
  calls.emplace_back("Duplicate", status(profileSvc_.Duplicate(host.id)));
  calls.emplace_back("Delete", profileSvc_.Delete(host.id));
  calls.emplace_back("SaveFolder",
                     status(profileSvc_.SaveFolder({folder->id, personal_, "x", ""})));
  calls.emplace_back("DeleteFolder", profileSvc_.DeleteFolder(folder->id));
  calls.emplace_back("SaveVault", status(profileSvc_.SaveVault({teamVault_, "Mine now", ""})));
  // A move is a write at both ends, so it is tried out of the view-only vault with its own host
  // and into it with a host from the personal vault.
  calls.emplace_back("MoveToVault (out)", status(profileSvc_.MoveToVault(host.id, personal_)));
  calls.emplace_back("MoveToVault (in)", status(profileSvc_.MoveToVault(ownHost.id, teamVault_)));
  calls.emplace_back("MoveFolderToVault", profileSvc_.MoveFolderToVault(folder->id, personal_));
  calls.emplace_back("keychain Save (new)", status(keychainSvc_.Save(newIdentity)));
  calls.emplace_back("keychain Save", status(keychainSvc_.Save(editIdentity)));
  calls.emplace_back("keychain Duplicate", status(keychainSvc_.Duplicate(identity.id)));
  calls.emplace_back("keychain Delete", keychainSvc_.Delete(identity.id));
  calls.emplace_back("SaveKey (new)", status(keychainSvc_.SaveKey(base::Context(), newKey)));
  calls.emplace_back("SaveKey", status(keychainSvc_.SaveKey(base::Context(), renameKey)));
  calls.emplace_back("DeleteKey", keychainSvc_.DeleteKey(key.id));
  for (const auto& [what, st] : calls) {
    ASSERT_FALSE(st.ok()) << what;
    EXPECT_EQ(st.error().code(), apperr::kPermissionDenied) << what;
    EXPECT_EQ(st.error().message(), kNoVaultPermissionMessage) << what;
  }
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(profiles_->Snapshot(), profilesBefore);
  EXPECT_EQ(base::Json(keychain_.Snapshot()), keychainBefore);
  EXPECT_EQ(keychain_.HostPassword(host.id).str(), "pw");

  // Reading needs no permission.
  EXPECT_TRUE(keychainSvc_.CopyKey(key.id).ok());
  // ExportKey needs a path from the dialog. The file lands in the test's folder, so TearDown
  // removes the exported private key as well.
  fakeShell_.answer = shell::DialogChoice{dir_ + "/exported"};
  EXPECT_TRUE(keychainSvc_.ExportKey(key.id).ok());
  // Without a sync engine nothing is asked.
  data_.vaults = nullptr;
  // The counter is read after the refused calls have raised it. The same edit that was refused
  // above now succeeds, and an unchanged counter shows that vaults was not consulted.
  int asked = vaults.asked;
  EXPECT_TRUE(profileSvc_.Save(edited, "").ok());
  EXPECT_EQ(vaults.asked, asked);
}

// ---- keychain ----------------------------------------------------------------

TEST_F(Services, NewKeychainItemsGoToAnExistingVault) {
  keychain::Input in;
  in.username = "root";
  in.password = std::string("pw");
  auto first = keychainSvc_.Save(in);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->vaultId, personal_) << "an empty vault means the first one";
  EXPECT_EQ(Names(), std::vector<std::string>{"keychain:changed"});
  EXPECT_EQ(events_[0].payload["identities"][0]["id"], first->id);

  events_.clear();
  in.vaultId = "no-such-vault";
  auto bad = keychainSvc_.Save(in);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), kVaultNotFoundMessage);
  keychain::KeyInput key;
  key.vaultId = "no-such-vault";
  key.action = "generate";
  auto badKey = keychainSvc_.SaveKey(base::Context(), key);
  ASSERT_FALSE(badKey.ok());
  EXPECT_EQ(badKey.error().message(), kVaultNotFoundMessage);
  // A keychain refusal is passed on unchanged.
  key.vaultId = teamVault_;
  // The vault is a valid one by now, so the refusal can come from nothing but the key type, which
  // the keychain itself checks.
  key.type = "dsa";
  auto dsa = keychainSvc_.SaveKey(base::Context(), key);
  ASSERT_FALSE(dsa.ok());
  EXPECT_EQ(dsa.error().code(), apperr::kInvalidArgument);
  EXPECT_TRUE(events_.empty());

  key.type = "";
  auto made = keychainSvc_.SaveKey(base::Context(), key);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ(made->vaultId, teamVault_);
  auto copy = keychainSvc_.Duplicate(first->id);
  ASSERT_TRUE(copy.ok());
  ASSERT_TRUE(keychainSvc_.Delete(copy->id).ok());
  ASSERT_TRUE(keychainSvc_.DeleteKey(made->id).ok());
  // SaveKey, Duplicate, Delete and DeleteKey each sent one event since the list was last cleared,
  // and the refused saves before them sent none, which makes four. The repeated DeleteKey below
  // fails and must not add a fifth.
  EXPECT_EQ(Names().size(), 4u);
  EXPECT_EQ(keychainSvc_.DeleteKey(made->id).error().code(), apperr::kNotFound);
  EXPECT_EQ(Names().size(), 4u);
}

TEST_F(Services, CopyKeyPutsThePrivateKeyOnTheClipboard) {
  auto key = GeneratedKey("k", personal_);
  ASSERT_TRUE(keychainSvc_.CopyKey(key.id).ok());
  ASSERT_EQ(clipboard_.size(), 1u);
  EXPECT_EQ(clipboard_[0], keychain_.PrivateKey(key.id)->str());
  EXPECT_NE(clipboard_[0].find("BEGIN OPENSSH PRIVATE KEY"), std::string::npos);

  // From here on the callback reports failure, and CopyKey has to turn that into an error instead
  // of claiming that the key was copied.
  clipboardWorks_ = false;
  auto failed = keychainSvc_.CopyKey(key.id);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code(), apperr::kInternal);
  EXPECT_EQ(failed.error().message(), kCopyKeyFailedMessage);
  // The clipboard still fails at this point, yet the answer is not found and not an internal
  // error: the key is looked up before the clipboard is tried.
  EXPECT_EQ(keychainSvc_.CopyKey("missing").error().code(), apperr::kNotFound);
}

TEST_F(Services, ExportKeyWritesANewPrivateFile) {
  auto key = GeneratedKey("deploy key", personal_);
  const std::string pem = keychain_.PrivateKey(key.id)->str();

  // An existing, world-readable file at the chosen path is replaced, never
  // written through.
  const std::string target = dir_ + "/id_export";
  ASSERT_EQ(Sh("umask 022; echo old > '" + target + "'; chmod 644 '" + target + "'"), 0);
  // Keeps the inode of the old file for comparison. Truncating and rewriting that file would keep
  // its inode, and with it the 0644 rights, while the private key was being written.
  struct stat before {};
  ASSERT_EQ(stat(target.c_str(), &before), 0);
  fakeShell_.answer = shell::DialogChoice{target};
  auto saved = keychainSvc_.ExportKey(key.id);
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  EXPECT_EQ(*saved, target);
  EXPECT_EQ(fakeShell_.saveOptions.message, "Save the private key deploy key");
  EXPECT_EQ(fakeShell_.saveOptions.defaultFilename, "id_ed25519");
  EXPECT_TRUE(fakeShell_.saveOptions.canCreateDirectories);
  struct stat after {};
  ASSERT_EQ(stat(target.c_str(), &after), 0);
  // The mask 07777 drops the file type and keeps the permission bits together with setuid, setgid
  // and sticky, so the new file must be exactly 0600, whatever rights the old one had.
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file, not the old one rewritten";
  EXPECT_EQ(testsupport::ReadFile(target), pem);

  // A link at the chosen path is replaced by the file; its target is untouched.
  const std::string victim = dir_ + "/victim";
  const std::string link = dir_ + "/id_link";
  ASSERT_EQ(Sh("echo keep > '" + victim + "' && ln -s '" + victim + "' '" + link + "'"), 0);
  fakeShell_.answer = shell::DialogChoice{link};
  ASSERT_TRUE(keychainSvc_.ExportKey(key.id).ok());
  EXPECT_EQ(testsupport::ReadFile(victim), "keep\n");
  struct stat linkInfo {};
  // lstat looks at the name itself. stat would follow a link and report a regular file even if the
  // link were still there, and the check would prove nothing.
  ASSERT_EQ(lstat(link.c_str(), &linkInfo), 0);
  EXPECT_TRUE(S_ISREG(linkInfo.st_mode));

  // RSA keys suggest id_rsa.
  keychain::KeyInput rsa;
  rsa.vaultId = personal_;
  rsa.action = "generate";
  rsa.type = "rsa";
  // Made through the store and not through the service, because the test ends by checking that
  // exporting sent no event at all.
  auto rsaKey = keychain_.SaveKey(base::Context(), rsa);
  ASSERT_TRUE(rsaKey.ok());
  fakeShell_.answer = shell::DialogChoice{""};
  EXPECT_EQ(*keychainSvc_.ExportKey(rsaKey->id), "") << "an empty choice saves nothing";
  EXPECT_EQ(fakeShell_.saveOptions.defaultFilename, "id_rsa");

  // Cancel, a failing dialog, no shell, an unwritable place.
  fakeShell_.answer = shell::DialogChoice{};
  auto cancelled = keychainSvc_.ExportKey(key.id);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(*cancelled, "");
  // The text of the dialog's own error stays inside: the caller gets the fixed
  // kSaveDialogFailedMessage and not "no portal".
  fakeShell_.answer = apperr::Error::Plain("no portal");
  EXPECT_EQ(keychainSvc_.ExportKey(key.id).error().message(), kSaveDialogFailedMessage);
  DialoglessShell browser;
  // Swaps the shell for one without dialogs, and further down for none at all. The working shell
  // has to be put back before the next case, which needs a path from the dialog.
  shellHandle_ = &browser;
  EXPECT_EQ(keychainSvc_.ExportKey(key.id).error().message(), kSaveDialogFailedMessage);
  shellHandle_ = nullptr;
  EXPECT_EQ(keychainSvc_.ExportKey(key.id).error().code(), apperr::kInternal);
  shellHandle_ = &fakeShell_;
  // Folders cannot be created under /proc, not even by root, so this place is unwritable whichever
  // user runs the tests.
  fakeShell_.answer = shell::DialogChoice{"/proc/self/no/such/id_ed25519"};
  auto unwritable = keychainSvc_.ExportKey(key.id);
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().code(), apperr::kPermissionDenied);
  EXPECT_EQ(unwritable.error().message(),
            "We couldn't save the key to /proc/self/no/such/id_ed25519. Choose a folder you can "
            "write to.");
  // The scripted path is still the unwritable one, but the code is not found: an unknown key is
  // refused before anything is written.
  EXPECT_EQ(keychainSvc_.ExportKey("missing").error().code(), apperr::kNotFound);
  EXPECT_TRUE(events_.empty());
}

TEST_F(Services, ChooseKeyFileAsksForOneFile) {
  fakeShell_.answer = shell::DialogChoice{"/home/u/.ssh/id_ed25519"};
  EXPECT_EQ(*keychainSvc_.ChooseKeyFile(), "/home/u/.ssh/id_ed25519");
  // A reference to the shell's member, so it shows the options of the latest open dialog; the
  // calls further down overwrite what it refers to.
  const auto& o = fakeShell_.openOptions;
  EXPECT_EQ(o.title, "Choose a private key");
  EXPECT_TRUE(o.canChooseFiles);
  EXPECT_FALSE(o.canChooseDirectories);
  // Keys usually lie in ~/.ssh, whose name starts with a dot, so a picker that hides such folders
  // would make them hard to reach.
  EXPECT_TRUE(o.showHiddenFiles);
  EXPECT_TRUE(o.canCreateDirectories);
  EXPECT_FALSE(o.resolvesAliases);

  fakeShell_.answer = shell::DialogChoice{};
  // Cancelling is no error: the Result is ok and holds an empty path. A dialog that fails or is
  // not there gives kFilePickerFailedMessage instead.
  EXPECT_EQ(*keychainSvc_.ChooseKeyFile(), "");
  fakeShell_.answer = apperr::Error::Plain("broken");
  EXPECT_EQ(keychainSvc_.ChooseKeyFile().error().message(), kFilePickerFailedMessage);
  DialoglessShell browser;
  shellHandle_ = &browser;
  EXPECT_EQ(keychainSvc_.ChooseKeyFile().error().message(), kFilePickerFailedMessage);
  shellHandle_ = nullptr;
  EXPECT_EQ(keychainSvc_.ChooseKeyFile().error().message(), kFilePickerFailedMessage);
}

// ---- signing in with a saved host ----------------------------------------------

TEST_F(Services, ApplyAuthTurnsTheSignInChoiceIntoTheTarget) {
  EnvGuard pw("SHELLWICK_PASSWORD", nullptr);
  bridge::Events bus(std::make_shared<base::MemoryLogger>());
  Prompts prompts(bus);
  auto key = GeneratedKey("k", personal_);
  // One identity has both a password and a key, the other a password alone. Comparing their
  // targets shows that "publickey" is offered only when there is a key to offer.
  auto identity = PasswordIdentity("ident-user", personal_, key.id);
  auto passwordOnly = PasswordIdentity("pw-only", personal_);
  // Runs applyAuth and then asks the credentials for the password, as a connection would. It
  // returns the status and the password found; the second stays empty when applyAuth failed or no
  // password was known.
  auto apply = [&](const profile::Profile& p, session::Target& t) {
    UICredentials asker(prompts, p.name);
    auto st = applyAuth(t, asker, p, data_);
    std::string saved;
    if (st.ok()) {
      // A known password is answered without a question.
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      // Cancelled before the question is put. Nobody answers prompts in this test, so an unknown
      // password has to end in an error at once and not wait.
      cancel();
      auto answer = asker.Password(ctx, t);
      if (answer.ok()) saved = answer->password;
    }
    return std::make_pair(st, saved);
  };

  auto pwHost = Host("pw", personal_);
  // The host is never saved. applyAuth works from the profile it is handed and finds the
  // remembered password by this id alone.
  pwHost.id = "host-1";
  keychain_.SetHostPassword("host-1", std::string("remembered"));
  session::Target t;
  auto [st1, saved1] = apply(pwHost, t);
  ASSERT_TRUE(st1.ok());
  EXPECT_EQ(saved1, "remembered");
  // The order is part of the check: methods are tried from left to right. The cases with a key
  // below put "publickey" in front of these two.
  EXPECT_EQ(t.methods, (std::vector<std::string>{"keyboard-interactive", "password"}));
  EXPECT_TRUE(t.identityFiles.empty());

  auto idHost = Host("id", personal_, profile::kAuthIdentity);
  idHost.user = "";
  idHost.identityId = identity.id;
  // applyAuth fills in the target it is given, so each case starts from an empty one. Otherwise a
  // signer or user left by the case before could satisfy the checks.
  t = {};
  auto [st2, saved2] = apply(idHost, t);
  ASSERT_TRUE(st2.ok()) << st2.error().Text();
  EXPECT_EQ(t.user, "ident-user") << "no user of its own: the identity's";
  EXPECT_EQ(saved2, "identity-pass");
  ASSERT_EQ(t.signers.size(), 1u);
  // Comparing fingerprints ties the signer to this very key; the count above would also be met by
  // a signer for another one.
  EXPECT_EQ(t.signers[0]->Fingerprint(), key.fingerprint);
  EXPECT_EQ(t.methods, (std::vector<std::string>{"publickey", "keyboard-interactive", "password"}));
  idHost.user = "own";
  idHost.identityId = passwordOnly.id;
  t = {};
  // The target already carries the host's own user here. The identity's user "pw-only" must not
  // replace it, since it counts just for hosts without a user.
  t.user = "own";
  ASSERT_TRUE(apply(idHost, t).first.ok());
  EXPECT_EQ(t.user, "own");
  EXPECT_TRUE(t.signers.empty());
  EXPECT_EQ(t.methods, (std::vector<std::string>{"keyboard-interactive", "password"}));

  auto keyHost = Host("key", personal_, profile::kAuthKey);
  keyHost.keyId = key.id;
  t = {};
  ASSERT_TRUE(apply(keyHost, t).first.ok());
  ASSERT_EQ(t.signers.size(), 1u);
  EXPECT_EQ(t.methods, (std::vector<std::string>{"publickey", "keyboard-interactive", "password"}));

  // A real key file is needed, because applyAuth inspects the file before it accepts it. Such a
  // key goes into the target as a path in identityFiles, while a Keychain key goes in as a signer.
  ASSERT_TRUE(testsupport::GenerateKey(dir_ + "/id_file"));
  auto fileHost = Host("file", personal_, profile::kAuthKeyFile);
  fileHost.keyPath = dir_ + "/id_file";
  t = {};
  ASSERT_TRUE(apply(fileHost, t).first.ok());
  EXPECT_EQ(t.identityFiles, std::vector<std::string>{dir_ + "/id_file"});
  EXPECT_EQ(t.methods, (std::vector<std::string>{"publickey", "keyboard-interactive", "password"}));
}

TEST_F(Services, ApplyAuthRefusesBeforeConnecting) {
  bridge::Events bus(std::make_shared<base::MemoryLogger>());
  Prompts prompts(bus);
  auto teamKey = GeneratedKey("team", teamVault_);
  auto teamIdentity = PasswordIdentity("ops", teamVault_);
  // An identity that links a key of another vault (as sync may deliver it).
  keychain::Identity crossLinked{"cross0123456789abcdef0123", personal_, "cross", "x", true,
                                 teamKey.id, 0};
  ASSERT_TRUE(keychain_.PutIdentity(crossLinked, std::string("pw")).ok());
  FakeVaults vaults;
  // Makes the team vault shared, which matters for key files: in a shared vault the path counts
  // only when keyPathFor names the host's own target.
  vaults.shared.insert(teamVault_);
  data_.vaults = &vaults;

  // Prepares two bad key files: a folder, and a file of 65537 bytes, one more than 64 KiB, which
  // must already be refused as too large.
  ASSERT_EQ(Sh("mkdir -p '" + dir_ + "/folder' && head -c 65537 /dev/zero > '" + dir_ + "/big'"),
            0);
  ASSERT_TRUE(testsupport::GenerateKey(dir_ + "/id_ok"));

  // Every case uses the name "Web", which the expected messages then contain word for word.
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
  // Takes the profile by value, so each row keeps its own copy. The code below relies on that by
  // changing one field of p at a time and adding it again.
  auto add = [&](std::string what, profile::Profile p, apperr::Code code, std::string message) {
    cases.push_back({std::move(what), std::move(p), std::move(code), std::move(message)});
  };
  add("unknown method", host("agent", personal_), apperr::kInvalidArgument,
      "Choose how to sign in: a password, a key file, an identity or a Keychain key.");
  add("no method", host("", personal_), apperr::kInvalidArgument,
      "Choose how to sign in: a password, a key file, an identity or a Keychain key.");
  auto p = host(profile::kAuthKey, personal_);
  p.keyId = teamKey.id;
  add("key of another vault", p, apperr::kInvalidArgument,
      "The Keychain key for Web is in another vault. Edit the host to pick a key from its own "
      "vault.");
  p.keyId = "gone";
  add("key gone", p, apperr::kNotFound,
      "The Keychain key for Web no longer exists. Keys are kept in memory and are cleared when "
      "Shellwick quits; edit the host to pick another.");
  p = host(profile::kAuthIdentity, personal_);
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
  p = host(profile::kAuthKeyFile, personal_);
  add("no key file", p, apperr::kNotFound,
      "Choose a key file for Web. Key files stay on each computer, so edit the host and pick the "
      "key file on this computer.");
  p = host(profile::kAuthKeyFile, teamVault_);
  p.keyPath = dir_ + "/id_ok";
  p.keyPathFor = "deploy@elsewhere:22";
  add("key file picked for another host in a shared vault", p, apperr::kInvalidArgument,
      "Choose the key file for Web on this computer. Edit the host and pick the key file again "
      "before connecting.");
  p = host(profile::kAuthKeyFile, personal_);
  p.keyPath = "id_ok";
  add("relative key file", p, apperr::kInvalidArgument,
      "The key file for Web isn't on this computer. Edit the host and choose a key file saved on "
      "this computer.");
  p.keyPath = dir_ + "/folder";
  add("folder", p, apperr::kInvalidArgument,
      "The key file for Web isn't a private key file. Edit the host to choose another file.");
  // This path exists and opens without an error, so a check that the file is readable would not be
  // enough. It is refused for not being a regular file.
  p.keyPath = "/dev/null";
  add("device", p, apperr::kInvalidArgument,
      "The key file for Web isn't a private key file. Edit the host to choose another file.");
  p.keyPath = dir_ + "/big";
  add("too large", p, apperr::kInvalidArgument,
      "The key file for Web is too large to be a private key. Edit the host to choose another "
      "file.");
  p.keyPath = dir_ + "/missing";
  add("missing", p, apperr::kNotFound,
      "The key file for Web isn't at " + dir_ + "/missing anymore. Edit the host to choose another "
      "file.");
  if (geteuid() != 0) {  // root reads every file
    ASSERT_EQ(
        Sh("cp '" + dir_ + "/id_ok' '" + dir_ + "/locked' && chmod 000 '" + dir_ + "/locked'"),
        0);
    p.keyPath = dir_ + "/locked";
    add("unreadable", p, apperr::kNotFound,
        "We couldn't open the key file for Web. Check that you can open " + dir_ +
            "/locked, or edit the host to choose another file.");
  }
  for (const auto& c : cases) {
    // Each case gets new credentials and a new target, so nothing that one case filled in can
    // reach the next.
    UICredentials asker(prompts, c.p.name);
    session::Target t;
    auto st = applyAuth(t, asker, c.p, data_);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().code(), c.code) << c.what;
    EXPECT_EQ(st.error().message(), c.message) << c.what;
    // A refusal must also leave the target without key files and signers, so that a caller never
    // holds a half-prepared target with a rejected key in it.
    EXPECT_TRUE(t.identityFiles.empty() && t.signers.empty()) << c.what;
  }

  // In a shared vault the key file counts when it was picked for this target.
  p = host(profile::kAuthKeyFile, teamVault_);
  p.keyPath = dir_ + "/id_ok";
  // This is the user, host and port that Host() gives a host named "Web". With it the same file
  // that was refused for "deploy@elsewhere:22" is accepted.
  p.keyPathFor = "deploy@Web.example.org:22";
  UICredentials asker(prompts, p.name);
  session::Target t;
  EXPECT_TRUE(applyAuth(t, asker, p, data_).ok());
}

TEST(OSHint, FromTheServersVersionString) {
  struct Case {
    const char* version;
    const char* os;
  };
  // Names are found whatever their case: "Debian-2" gives "debian". When two occur, their order in
  // the string does not decide: "debian-2 Ubuntu" gives "ubuntu". A banner that names no system
  // gives an empty result, not a guess.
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

TEST(OSHint, FromTheServersFilesFirst) {
  // Every row gets this Debian banner, so a result of "debian" means that the files gave no answer
  // and the fallback was used. The other rows expect another name to show that a file decided.
  const std::string banner = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3";
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    const char* os;
  };
  // The first row walks through the parsing: VERSION_ID=40 comes earlier but is not an ID= line,
  // then ID="Fedora" with a blank after it loses blank and quotes and becomes "fedora". For
  // /proc/version the position counts: "FreeBSD Linux emulation" contains Linux but does not begin
  // with it, so the banner decides.
  Case cases[] = {
      {"os-release's ID, unquoted and in lower case",
       {{"/etc/os-release", "NAME=\"Fedora Linux\"\nVERSION_ID=40\nID=\"Fedora\" \nID_LIKE=rhel\n"}}, "fedora"},
      {"the first ID= line only, not ID_LIKE", {{"/etc/os-release", "ID_LIKE=debian\nID='pop'\n"}}, "pop"},
      {"an empty ID falls through to /usr/lib",
       {{"/etc/os-release", "ID=\"\"\n"}, {"/usr/lib/os-release", "ID=arch\n"}}, "arch"},
      {"macOS by its version file",
       {{"/System/Library/CoreServices/SystemVersion.plist", "<plist>"}, {"/proc/version", "Linux"}}, "macos"},
      {"Linux without os-release", {{"/proc/version", "Linux version 6.1.0 (gcc)"}}, "linux"},
      {"/proc/version that only mentions Linux", {{"/proc/version", "FreeBSD Linux emulation"}}, "debian"},
      {"nothing readable: the banner", {}, "debian"},
  };
  for (const auto& c : cases) {
    // An absent file reads as an empty string, just like an empty one, so OSFromRemote has to move
    // on to its next source in both cases. The lambda refers to the current row and must not
    // outlive the loop step.
    HeadReader read = [&](const std::string& path) {
      auto it = c.files.find(path);
      return it == c.files.end() ? std::string() : it->second;
    };
    EXPECT_EQ(OSFromRemote(read, banner), c.os) << c.what;
  }
  // A null reader has to be checked before it is called, since calling an empty std::function
  // throws. The banner alone then gives the answer.
  EXPECT_EQ(OSFromRemote(nullptr, banner), "debian") << "no SFTP at all";
}

// ---- the application object ------------------------------------------------------

class RecordingPeer : public bridge::Peer {
 public:
  explicit RecordingPeer(std::string w) : w_(std::move(w)) {}
  std::string Window() const override { return w_; }
  // Messages arrive as JSON text and are parsed before they are stored; malformed text would throw
  // here. The lock lets a session's thread send while the test thread reads.
  void Send(std::string m) override {
    std::lock_guard lk(mu_);
    got_.push_back(base::Json::parse(m));
  }
  // Returns a copy made under the lock, so the caller can walk through it while more messages come
  // in.
  std::vector<base::Json> Got() const {
    std::lock_guard lk(mu_);
    return got_;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    // Works on the copy from Got() and takes no lock of its own. Holding mu_ around that call
    // would lock a std::mutex twice on one thread.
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
    dir_ = testsupport::MakeTempDir("sw-appdata");
    // Has to be set before App::New, which takes its data folder from it. The "data" folder is not
    // made here; the application creates it at start.
    env_.emplace("SHELLWICK_DATA_DIR", (dir_ + "/data").c_str());
    // The fixture keeps its own reference to the secret store, so a test can close the application
    // and start another with the same keys.
    secrets_ = std::make_shared<secretstore::MemoryStore>();
    auto a = App::New(0, std::make_shared<base::MemoryLogger>(), secrets_);
    ASSERT_TRUE(a.ok()) << a.error().Text();
    app_ = std::move(a).value();
    peer_ = std::make_shared<RecordingPeer>("main");
    // The peer joins after the application has started, so what it records is what the test itself
    // brings about.
    app_->Events().Attach(peer_);
  }
  void TearDown() override {
    // The application goes first, so that its sessions and stores are closed before the folder
    // they write to is removed.
    app_.reset();
    Sh("rm -rf '" + dir_ + "'");
  }
  apperr::Result<base::Json> Call(const std::string& service, const std::string& op,
                                  base::Json args) {
    // Looks up the operation in the application's own registry and runs its handler with JSON
    // arguments, so argument decoding and result encoding are tested along with the service. An
    // unknown name becomes an error and is not dereferenced.
    const auto* found = app_->Services().Find(service, op);
    if (!found) return apperr::Error::Plain("no such operation");
    return found->handler(base::Context(), args);
  }

  // A real sshd in dir_/sshd that lets a new key sign in as this user, its
  // host key already trusted (so connecting asks nothing), and a saved host
  // that uses the key. sshd is null when anything failed (reported).
  struct LocalHost {
    std::string dir;
    std::unique_ptr<testsupport::Sshd> sshd;
    std::optional<profile::Profile> saved;
  };
  LocalHost localHost() {
    // The result is filled in step by step, but sshd is set last. Each early return therefore
    // leaves it null, and one ASSERT_TRUE(host.sshd) in the test covers every failure here.
    LocalHost h;
    h.dir = dir_ + "/sshd";
    if (Sh("mkdir -p '" + h.dir + "'") != 0 || !testsupport::GenerateKey(h.dir + "/id_user")) {
      ADD_FAILURE() << "no key";
      return h;
    }
    auto sshd = std::make_unique<testsupport::Sshd>(h.dir);
    if (!sshd->Running()) {
      ADD_FAILURE() << sshd->Log();
      return h;
    }
    sshd->Authorize(testsupport::ReadFile(h.dir + "/id_user.pub"));
    // The form "[address]:port" is how known_hosts names a host on a port other than 22. The line
    // has to be in the application's data folder before the connection starts, or the unknown host
    // key would raise a question.
    if (Sh("echo '[127.0.0.1]:" + std::to_string(sshd->Port()) + " " + sshd->HostKeyLine() +
           "' > '" + dir_ + "/data/known_hosts'") != 0) {
      ADD_FAILURE() << "known_hosts not written";
      return h;
    }
    profile::Profile p;
    p.name = "local sshd";
    p.host = "127.0.0.1";
    p.port = sshd->Port();
    // Signs in as the user who runs the tests, the one whose key was just authorised.
    p.user = testsupport::ShOut("id -un");
    p.auth = profile::kAuthKeyFile;
    p.keyPath = h.dir + "/id_user";
    // Saved in the store directly, which sends no event. A "profiles:changed" that a test sees
    // later therefore comes from the connection and not from this step.
    auto saved = AppInternals::Profiles(*app_).SaveProfile(p);
    if (!saved.ok()) {
      ADD_FAILURE() << saved.error().Text();
      return h;
    }
    h.saved = *saved;
    h.sshd = std::move(sshd);
    return h;
  }

  std::string dir_;
  // Optional because the guard needs the folder's path, which is not known until SetUp has made
  // the folder.
  std::optional<EnvGuard> env_;
  std::shared_ptr<secretstore::MemoryStore> secrets_;
  std::unique_ptr<App> app_;
  std::shared_ptr<RecordingPeer> peer_;
};

TEST_F(AppData, OpensTheStoresAndSealsThemWithTheLocalCacheKey) {
  base::Json host = {{"name", "web"}, {"host", "web.example.org"}, {"port", 22},
                     {"user", "u"},    {"auth", "password"}};
  auto saved = Call("ProfileService", "Save", base::Json::array({host, "pw"}));
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  base::Json snippet = {{"name", "ls"}, {"contents", "ls -la"}};
  ASSERT_TRUE(Call("SnippetService", "Save", base::Json::array({snippet})).ok());
  // Exactly these three, in this order: the password given with the host is stored and announced
  // before the host, then comes the snippet.
  EXPECT_EQ(peer_->Names(),
            (std::vector<std::string>{"keychain:changed", "profiles:changed", "snippets:changed"}));
  EXPECT_TRUE(secrets_->Get("local-cache").ok()) << "the key was made at start";
  std::string onDisk = testsupport::ReadFile(dir_ + "/data/profiles.json");
  EXPECT_EQ(onDisk.find("web.example.org"), std::string::npos) << "sealed, not plain";

  // A second start with the same key reads both files back.
  std::string id = (*saved)["id"];
  // The first application must be gone before the second opens the same files. Since secrets_
  // still holds the key made at the first start, the sealed files can be opened again.
  app_.reset();
  auto again = App::New(0, std::make_shared<base::MemoryLogger>(), secrets_);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  auto p = AppInternals::Profiles(**again).Get(id);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ(p->host, "web.example.org");
  EXPECT_EQ(AppInternals::Snippets(**again).List().size(), 1u);
}

TEST(AppNewStores, AFileThatCannotBeReadStopsTheStart) {
  for (const char* file : {"profiles.json", "snippets.json"}) {
    // Each file name gets a folder of its own with just that one file broken, so a failed start
    // can be put down to it and not to a leftover of the round before.
    std::string dir = testsupport::MakeTempDir("sw-badstore");
    ASSERT_EQ(Sh("echo '{not json' > '" + dir + "/" + file + "'"), 0);
    // Lives for one round of the loop, so the variable is put back before the next folder is made.
    EnvGuard env("SHELLWICK_DATA_DIR", dir.c_str());
    auto a = App::New(0, std::make_shared<base::MemoryLogger>(),
                      std::make_shared<secretstore::MemoryStore>());
    EXPECT_FALSE(a.ok()) << file;
    Sh("rm -rf '" + dir + "'");
  }
}

TEST_F(AppData, RevokingAVaultDisconnectsTheHostsThatUseIt) {
  // Everything is prepared through the stores themselves, which send no events. That is why the
  // three names compared after the revocation are the complete list.
  auto& profiles = AppInternals::Profiles(*app_);
  auto& kc = AppInternals::Keychain(*app_);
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

  // The reference goes into the field that fits the sign-in method; for a password it is not used.
  // A failed save is reported and gives an empty id.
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
  // Three ways for a host to depend on the vault: being in it, using a key from it and using an
  // identity from it. The fourth host has none of these and must stay untouched.
  std::string inVault = save("in", team->id, profile::kAuthPassword, "");
  // ProfileService refuses a key from another vault, as
  // RefusedHostSavesChangeNothingAndSendNothing shows. The store accepts the link, so such a host
  // can be made here.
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
    // The session is never started. SessionOpened just ties its id to the host, and that link is
    // what RevokeVault goes by.
    auto s = std::make_shared<session::Session>(AppInternals::Sessions(*app_), id, t, nullptr);
    app_->SessionOpened(s, profileId);
  };
  fake("s-in", inVault);
  fake("s-key", byKey);
  fake("s-id", byIdentity);
  fake("s-other", unrelated);

  auto r = app_->RevokeVault(team->id, "removed by owner");
  EXPECT_EQ(r.vaultId, team->id);
  EXPECT_EQ(r.name, "Team");
  EXPECT_EQ(r.reason, "removed by owner");
  // Sorted so that the comparison does not depend on the order in which the sessions were
  // collected.
  std::sort(r.sessions.begin(), r.sessions.end());
  EXPECT_EQ(r.sessions, (std::vector<std::string>{"s-id", "s-in", "s-key"}));

  // "vault:revoked" comes last, so a page that hears of the revocation has already been sent the
  // hosts and the keychain without that vault.
  EXPECT_EQ(peer_->Names(),
            (std::vector<std::string>{"profiles:changed", "keychain:changed", "vault:revoked"}));
  // Got() returns a temporary copy, so the payload is copied out of it here; a reference would
  // dangle after this line.
  auto payload = peer_->Got().back()["payload"];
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
  auto unknown = app_->RevokeVault("not-here", "gone");
  EXPECT_EQ(unknown.name, "");
  EXPECT_TRUE(unknown.sessions.empty());
  // The field is an empty array and not null or absent, so a receiver can loop over it without a
  // special case.
  EXPECT_EQ(peer_->Got().back()["payload"]["sessions"], base::Json::array());
}

// A saved host connected end to end: the session reaches "connected", the
// host's last connection and system are recorded from the real server.
TEST_F(AppData, ConnectingASavedHostStampsItAndLearnsItsSystem) {
  auto host = localHost();
  ASSERT_TRUE(host.sshd) << "the test server did not start";
  const std::string& sshdDir = host.dir;
  auto saved = host.saved;
  EXPECT_EQ(saved->lastConnected, 0);

  // Gives back the session id while the connection is still being made, so the test has to poll
  // for the outcome below.
  auto id = Call("SessionService", "Connect", base::Json::array({saved->id}));
  ASSERT_TRUE(id.ok()) << id.error().Text();
  const std::string sessionId = *id;

  // Connected, stamped and the system learned, all within a few seconds.
  profile::Profile now;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  session::State state = session::State::Connecting;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto s = AppInternals::Sessions(*app_).Get(sessionId); s.ok()) state = (*s)->GetInfo().state;
    if (auto got = AppInternals::Profiles(*app_).Get(saved->id); got.ok()) now = *got;
    // Waits for both values, because a connected session does not yet mean that the stamp and the
    // system have been stored. A failed session ends the wait at once and does not use up the 20
    // seconds.
    if (state == session::State::Failed || (now.lastConnected > 0 && !now.os.empty())) break;
    std::this_thread::sleep_for(50ms);
  }
  auto s = AppInternals::Sessions(*app_).Get(sessionId);
  ASSERT_TRUE(s.ok());
  ASSERT_EQ((*s)->GetInfo().state, session::State::Connected)
      << ((*s)->GetInfo().error ? (*s)->GetInfo().error->Text() : "");
  EXPECT_GT(now.lastConnected, 0);
  const std::string banner = (*s)->ServerVersion();
  // The test needs an sshd whose banner names Debian; with another server this line fails and
  // prints the banner that was found.
  EXPECT_NE(banner.find("Debian"), std::string::npos) << banner;
  EXPECT_EQ(now.os, "debian") << banner;
  EXPECT_EQ(app_->ProfileOf(sessionId), saved->id);

  auto names = peer_->Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "profiles:changed"), names.end());
  auto list = Call("SessionService", "List", base::Json::array());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["profileId"], saved->id);
  EXPECT_EQ((*list)[0]["state"], "connected");

  // A remote pane lists through the session's SFTP channel: the sshd
  // folder of this test, read on the server's side.
  base::Json pane = {{"kind", "remote"}, {"sessionId", sessionId}};
  // The filter "id_user" matches the private key and its ".pub" file, which gives the count of 2
  // below even though the server keeps files of its own in the same folder.
  base::Json view = {{"sort", "name"}, {"desc", false}, {"hidden", false}, {"filter", "id_user"}};
  auto listed = Call("FSService", "List", base::Json::array({pane, sshdDir, view, false}));
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  EXPECT_EQ((*listed)["path"], sshdDir);
  EXPECT_EQ((*listed)["sep"], "/");
  EXPECT_EQ((*listed)["count"], 2);
  // A listing stays with the application under its id, and rows are fetched from it by offset and
  // limit: from row 0, at most 10. Just two match, sorted by name.
  auto rows = Call("FSService", "Rows", base::Json::array({(*listed)["id"], 0, 10}));
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0]["name"], "id_user");
  EXPECT_EQ((*rows)[1]["name"], "id_user.pub");
  auto missing = Call("FSService", "List", base::Json::array({pane, sshdDir + "/nope", view, false}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), "not_found");

  // Losing the host's vault disconnects the session, and its listings go.
  auto revoked = app_->RevokeVault(saved->vaultId, "access removed");
  EXPECT_EQ(revoked.sessions, std::vector<std::string>{sessionId});
  (*s)->WaitDone();
  EXPECT_EQ((*s)->GetInfo().state, session::State::Disconnected);
  // The id of the earlier listing is used again. It must answer not found, since the rows of a
  // session that lost its access may no longer be served.
  auto gone = Call("FSService", "Rows", base::Json::array({(*listed)["id"], 0, 10}));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code(), "not_found");
}


// Writes n bytes from the random source to path.
void randomFile(const std::string& path, std::size_t n) {
  std::string data(n, '\0');
  base::RandomBytes(data.data(), n);
  // The stream is a temporary, closed at the end of this statement, so the file is complete when
  // the function returns. With n = 0 it still creates the file, empty.
  std::ofstream(path, std::ios::binary) << data;
}

// "sha256  ./relative/path" lines of every file below dir, sorted.
std::string treeHashes(const std::string& dir) {
  // Changing into dir first keeps the names relative, so two trees in different places give equal
  // text. The zero-separated names keep spaces and quotes whole, and -r keeps sha256sum from
  // running without files. Empty folders do not show up.
  return testsupport::ShOut("cd '" + dir + "' && find . -type f -print0 | sort -z | xargs -0 -r sha256sum");
}

// Uploads and downloads through TransferService against a real sshd: trees
// arrive byte for byte, names with spaces, quotes, ":" and non-ASCII
// letters included, and the uploaded folders' cached listings are dropped.
TEST_F(AppData, TransfersCopyTreesBothWaysByteForByte) {
  auto host = localHost();
  ASSERT_TRUE(host.sshd) << "the test server did not start";
  auto id = Call("SessionService", "Connect", base::Json::array({host.saved->id}));
  ASSERT_TRUE(id.ok()) << id.error().Text();
  const std::string sessionId = *id;
  auto s = AppInternals::Sessions(*app_).Get(sessionId);
  ASSERT_TRUE(s.ok());
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Waits for either final outcome or 20 seconds; the assertion below then tells a connected
  // session from the other two.
  while ((*s)->GetInfo().state != session::State::Connected &&
         (*s)->GetInfo().state != session::State::Failed && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ((*s)->GetInfo().state, session::State::Connected);

  // The "server" side is a folder on this machine, read through sshd.
  const std::string local = dir_ + "/local", remote = dir_ + "/remote", back = dir_ + "/back";
  ASSERT_EQ(Sh("mkdir -p '" + local + "/up/sub/deeper' '" + remote + "' '" + back + "'"), 0);
  // 102407 bytes, a size that is no multiple of 32 KiB, so the last piece of the copy is a partial
  // one.
  randomFile(local + "/up/a file.txt", 100 * 1024 + 7);
  randomFile(local + "/up/q'uo\"te:ü.bin", 32 * 1024);  // exactly one request
  randomFile(local + "/up/empty", 0);
  // 3145729 bytes are 96 blocks of 32 KiB and one byte more. A copy that loses or pads its last
  // short piece changes the hash. The folder above it also checks that nested folders are created.
  randomFile(local + "/up/sub/deeper/big.bin", 3 * 1024 * 1024 + 1);
  const std::string hashes = treeHashes(local);
  // Guards the comparisons below: if hashing had failed here and there, two empty texts would be
  // equal and the test would pass without having compared anything.
  ASSERT_NE(hashes.find("big.bin"), std::string::npos);

  // The page looks at the remote folder first, so its listing is cached.
  base::Json pane = {{"kind", "remote"}, {"sessionId", sessionId}};
  base::Json view = {{"sort", "name"}, {"desc", false}, {"hidden", false}, {"filter", ""}};
  auto listed = Call("FSService", "List", base::Json::array({pane, remote, view, false}));
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  EXPECT_EQ((*listed)["count"], 0);

  // Polls until every item of the batch is "done". A failed item never gets there, so the loop
  // runs to its 60 seconds and the last snapshot is returned for the caller's check to print.
  auto waitAll = [&](const std::string& batch) {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      auto snap = Call("TransferService", "Snapshot", base::Json::array());
      EXPECT_TRUE(snap.ok());
      bool all = true;
      for (auto& item : *snap)
        if (item["batchId"] == batch && item["state"] != "done") all = false;
      if (all) return *snap;
      std::this_thread::sleep_for(50ms);
    }
    return *Call("TransferService", "Snapshot", base::Json::array());
  };
  auto doneCount = [](const base::Json& snap, const std::string& batch) {
    int n = 0;
    for (auto& item : snap) n += item["batchId"] == batch && item["state"] == "done";
    return n;
  };

  base::Json up = {{"sessionId", sessionId}, {"direction", "upload"}, {"srcDir", local},
                   {"paths", {"up"}},        {"dstDir", remote}};
  auto batch = Call("TransferService", "Enqueue", base::Json::array({up}));
  ASSERT_TRUE(batch.ok()) << batch.error().Text();
  auto snap = waitAll(*batch);
  // Items stand for files: "a file.txt", the quoted name, "empty" and "big.bin" make four. The
  // folders are created along the way and not counted.
  EXPECT_EQ(doneCount(snap, *batch), 4) << snap.dump();
  // The upload puts "up" below the remote folder just as it lies below the local one, so the
  // relative names agree and the texts can be compared directly.
  EXPECT_EQ(treeHashes(remote), hashes);

  // Without a refresh the page sees the new folder: the cached listing of
  // every folder the upload wrote into or created was dropped.
  auto relisted = Call("FSService", "List", base::Json::array({pane, remote, view, false}));
  ASSERT_TRUE(relisted.ok()) << relisted.error().Text();
  // The one entry is "up". A listing still served from the cache would give the 0 seen before the
  // upload.
  EXPECT_EQ((*relisted)["count"], 1);

  base::Json down = {{"sessionId", sessionId}, {"direction", "download"}, {"srcDir", remote},
                     {"paths", {"up"}},          {"dstDir", back}};
  // Downloads what was just uploaded into a third folder. Comparing that with the hashes of the
  // original files covers the whole round trip.
  batch = Call("TransferService", "Enqueue", base::Json::array({down}));
  ASSERT_TRUE(batch.ok()) << batch.error().Text();
  snap = waitAll(*batch);
  EXPECT_EQ(doneCount(snap, *batch), 4) << snap.dump();
  EXPECT_EQ(treeHashes(back), hashes);
  // No partial file or staging folder is left behind on either side.
  EXPECT_EQ(testsupport::ShOut("find '" + remote + "' '" + back + "' -name '.shellwick-part*' -o -name '*.shellwick-part'"), "");

  auto names = peer_->Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "transfer:state"), names.end());

  // A request the queue refuses comes back as the queue's error.
  base::Json none = {{"sessionId", sessionId}, {"direction", "upload"}, {"srcDir", local},
                     {"paths", base::Json::array()}, {"dstDir", remote}};
  // The empty selection is refused when it is queued, so the caller gets the message right away
  // and not through a failed item.
  auto refused = Call("TransferService", "Enqueue", base::Json::array({none}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Select at least one file or folder to transfer.");
}

TEST(UploadTouchedFolders, EveryFolderFromTheDestinationDownOncePerSession) {
  // Fills in just the fields this test varies and leaves the rest of the item at its defaults.
  auto item = [](std::string session, std::string dir, std::string dstDir, std::string dst,
                 std::string state) {
    transfer::Item i;
    i.sessionId = std::move(session);
    i.direction = dir;
    i.dstDir = std::move(dstDir);
    i.dst = std::move(dst);
    i.state = std::move(state);
    return i;
  };
  // The first item gives "/srv/a/b", "/srv/a" and "/srv", from the file's folder up to the
  // destination. The second adds nothing: its "/srv/" counts as "/srv", and both its folders are
  // known. Running, failed and canceled uploads count, because they may have written something
  // before they stopped.
  auto got = UploadTouchedFolders({
      item("s1", "upload", "/srv", "/srv/a/b/f1", "done"),
      item("s1", "upload", "/srv/", "/srv/a/f2", "running"),
      item("s2", "upload", "/srv", "/srv/f3", "failed"),
      item("s1", "upload", "/srv", "/srv/x/f4", "queued"),      // nothing written yet
      item("s1", "download", "/home", "/home/y/f5", "done"),  // local side
      item("s1", "upload", "", "/srv/z/f6", "done"),          // no destination folder
      item("s1", "upload", "/", "/top", "canceled"),
  });
  // Pairs are unique per session, so "/srv" appears once for s1 and once for s2. For the root as
  // destination the walk has to stop at "/" itself. The order of first appearance is part of the
  // comparison.
  std::vector<std::pair<std::string, std::string>> want{
      {"s1", "/srv/a/b"}, {"s1", "/srv/a"}, {"s1", "/srv"}, {"s2", "/srv"}, {"s1", "/"}};
  EXPECT_EQ(got, want);
}
}  // namespace
}  // namespace app
