#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "keychain/keychain.h"
#include "keychain/messages.h"
#include "sshkey/private_key.h"
#include "support/sshd.h"

namespace keychain {
namespace {

using testsupport::ReadFile;
using testsupport::Sh;
using testsupport::ShOut;

// ---- helpers ---------------------------------------------------------------

// A folder of test keys made once with ssh-keygen.
class KeychainKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = testsupport::MakeTempDir("keychain-test"); }
  static void TearDownTestSuite() {
    if (!dir_.empty()) Sh("rm -rf '" + dir_ + "'");
  }

  // Runs ssh-keygen into the folder; args pick the type and format.
  static std::string Keygen(const std::string& name, const std::string& args,
                            const std::string& passphrase = "") {
    std::string path = dir_ + "/" + name;
    if (access(path.c_str(), F_OK) == 0) return path;
    int rc = Sh("ssh-keygen -q " + args + " -N '" + passphrase + "' -C 'made by keygen' -f '" + path +
                "' </dev/null >/dev/null 2>&1");
    EXPECT_EQ(rc, 0) << "ssh-keygen " << args;
    return path;
  }

  // The SHA-256 fingerprint ssh-keygen prints for a key file.
  static std::string KeygenFingerprint(const std::string& path) {
    std::string out = ShOut("ssh-keygen -lf '" + path + "' </dev/null 2>/dev/null");
    auto a = out.find(' '), b = out.find(' ', a + 1);
    return a == std::string::npos ? "" : out.substr(a + 1, b - a - 1);
  }

  // Writes a private key the way a user's key file is kept: mode 0600 from
  // the start.
  static std::string WritePrivate(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    unlink(path.c_str());
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    if (fd >= 0) {
      EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      close(fd);
    }
    return path;
  }

  static KeyInput Paste(const std::string& text, const std::string& passphrase = "") {
    KeyInput in;
    in.vaultId = "vault-a";
    in.action = "paste";
    in.privateKey = text;
    in.passphrase = passphrase;
    return in;
  }
  static KeyInput FromFile(const std::string& path, const std::string& passphrase = "") {
    KeyInput in;
    in.vaultId = "vault-a";
    in.action = "file";
    in.keyPath = path;
    in.passphrase = passphrase;
    return in;
  }
  static KeyInput Generate(const std::string& type, const std::string& comment = "") {
    KeyInput in;
    in.vaultId = "vault-a";
    in.action = "generate";
    in.type = type;
    in.comment = comment;
    return in;
  }

  static std::string dir_;
};
std::string KeychainKeys::dir_;

// "type base64" of an authorized_keys line, without the comment.
std::string TypeAndKey(const std::string& line) {
  auto second = line.find(' ');
  if (second == std::string::npos) return line;
  return line.substr(0, line.find(' ', second + 1));
}

Identity SyncedIdentity(std::string id, std::string vaultId, std::string name, std::string keyId = "") {
  Identity identity;
  identity.id = std::move(id);
  identity.vaultId = std::move(vaultId);
  identity.name = name;
  identity.username = std::move(name);
  identity.keyId = std::move(keyId);
  return identity;
}

Key SyncedKey(std::string id, std::string vaultId) {
  Key key;
  key.id = std::move(id);
  key.vaultId = std::move(vaultId);
  return key;
}

// A clock the tests move by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(1'700'000'000'000);
  Store::Clock Fn() const {
    return [ms = ms] { return ms->load(); };
  }
};

// ---- generated keys --------------------------------------------------------

TEST_F(KeychainKeys, GeneratedKeysAreValidOpenSSHKeysWithTheirComment) {
  struct Case {
    std::string type;
    std::string wantType;
    int wantBits;
    std::string wantName;
  };
  const Case cases[] = {
      {"", "ssh-ed25519", 256, "ed25519"},
      {"rsa", "ssh-rsa", 4096, "rsa"},
      {"ecdsa", "ecdsa-sha2-nistp256", 256, "ecdsa"},
  };
  FakeClock clock;
  Store store(clock.Fn());
  for (const auto& c : cases) {
    SCOPED_TRACE("type \"" + c.type + "\"");
    auto key = store.SaveKey(base::Context(), Generate(c.type, "  work   laptop\tkey "));
    ASSERT_TRUE(key.ok()) << key.error().Text();
    EXPECT_EQ(key->type, c.wantType);
    EXPECT_EQ(key->bits, c.wantBits);
    EXPECT_EQ(key->name, c.wantName);
    EXPECT_EQ(key->comment, "work laptop key");
    EXPECT_TRUE(key->generated);
    EXPECT_EQ(key->added, clock.ms->load());
    EXPECT_EQ(key->vaultId, "vault-a");

    auto material = store.KeyMaterial(key->id);
    ASSERT_TRUE(material.ok());
    EXPECT_EQ(material->pem.str(), material->raw.str());
    EXPECT_EQ(material->pem.str().rfind("-----BEGIN OPENSSH PRIVATE KEY-----\n", 0), 0u);
    auto pem = store.PrivateKey(key->id);
    ASSERT_TRUE(pem.ok());
    EXPECT_EQ(pem->str(), material->pem.str());

    // OpenSSH reads the key, finds the comment in it, and agrees on the
    // public half and the fingerprint.
    std::string file = WritePrivate("generated_" + c.wantName, pem->str());
    EXPECT_EQ(ShOut("ssh-keygen -y -f '" + file + "' </dev/null 2>&1"), key->publicKey);
    EXPECT_EQ(key->publicKey.substr(key->publicKey.size() - 16), " work laptop key");
    EXPECT_EQ(KeygenFingerprint(file), key->fingerprint);

    // The private half matches the public half: a signature made with the
    // file verifies against the public key line.
    std::string data = dir_ + "/signed-" + c.wantName;
    WritePrivate("signed-" + c.wantName, "payload");
    ASSERT_EQ(Sh("ssh-keygen -q -Y sign -f '" + file + "' -n test '" + data +
                 "' </dev/null >/dev/null 2>&1"),
              0);
    WritePrivate("allowed-" + c.wantName, "signer@test " + key->publicKey + "\n");
    EXPECT_EQ(Sh("ssh-keygen -q -Y verify -f '" + dir_ + "/allowed-" + c.wantName +
                 "' -I signer@test -n test -s '" + data + ".sig' <'" + data + "' >/dev/null 2>&1"),
              0);
    unlink((data + ".sig").c_str());

    auto signer = store.KeySigner(key->id, "vault-a");
    ASSERT_TRUE(signer.ok());
    EXPECT_EQ((*signer)->Fingerprint(), key->fingerprint);
    EXPECT_EQ((*signer)->KeyType(), key->type);
  }
  // Each generation is a new key.
  auto keys = store.Keys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_NE(keys[0].fingerprint, keys[1].fingerprint);
}

TEST_F(KeychainKeys, GeneratingAnUnknownTypeIsRefusedWithTheTypeQuoted) {
  Store store;
  for (auto [type, shown] : {std::pair<std::string, std::string>{"dsa", "\"dsa\""},
                             {"ed\"25519\n", "\"ed\\\"25519\\n\""}}) {
    auto key = store.SaveKey(base::Context(), Generate(type));
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().code(), apperr::kInvalidArgument);
    EXPECT_EQ(key.error().message(),
              "The SSH key type " + shown + " is not supported. Choose ED25519, RSA or ECDSA.");
  }
  EXPECT_TRUE(store.Keys().empty());
}

// ---- importing -------------------------------------------------------------

TEST_F(KeychainKeys, KeysMadeBySshKeygenImportWithItsFingerprint) {
  struct Case {
    std::string file;
    std::string args;
    std::string passphrase;
    std::string wantType;
    int wantBits;
  };
  const Case cases[] = {
      {"ed25519", "-t ed25519", "", "ssh-ed25519", 256},
      {"ed25519_locked", "-t ed25519", "correct horse", "ssh-ed25519", 256},
      {"rsa", "-t rsa -b 3072", "", "ssh-rsa", 3072},
      {"rsa_locked", "-t rsa -b 2048", "pa55 word", "ssh-rsa", 2048},
      {"rsa_locked_cbc", "-t rsa -b 2048 -Z aes128-cbc -a 4", "cbc", "ssh-rsa", 2048},
      {"rsa_pem_locked", "-t rsa -b 2048 -m PEM", "old style", "ssh-rsa", 2048},
      {"ecdsa", "-t ecdsa", "", "ecdsa-sha2-nistp256", 256},
      {"ecdsa384_locked", "-t ecdsa -b 384", "secret", "ecdsa-sha2-nistp384", 384},
      {"ecdsa_pkcs8_locked", "-t ecdsa -m PKCS8", "pkcs8", "ecdsa-sha2-nistp256", 256},
      {"dsa_locked", "-t dsa", "legacy", "ssh-dss", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = Keygen(c.file, c.args, c.passphrase);
    std::string original = ReadFile(path);
    std::string wantFingerprint = KeygenFingerprint(path);
    ASSERT_FALSE(wantFingerprint.empty());
    Store store;

    if (!c.passphrase.empty()) {
      auto missing = store.SaveKey(base::Context(), FromFile(path));
      ASSERT_FALSE(missing.ok());
      EXPECT_EQ(missing.error().code(), apperr::kPassphraseRequired);
      EXPECT_EQ(missing.error().message(),
                "This SSH key is encrypted. Enter the password used to protect it.");
      auto wrong = store.SaveKey(base::Context(), Paste(original, c.passphrase + "x"));
      ASSERT_FALSE(wrong.ok());
      EXPECT_EQ(wrong.error().code(), apperr::kWrongPassphrase);
      EXPECT_EQ(wrong.error().message(),
                "The password for this SSH key is incorrect. Please check it and try again.");
      EXPECT_TRUE(store.Keys().empty());
    }

    auto key = store.SaveKey(base::Context(), FromFile(path, c.passphrase));
    ASSERT_TRUE(key.ok()) << key.error().Text();
    EXPECT_EQ(key->type, c.wantType);
    EXPECT_EQ(key->bits, c.wantBits);
    EXPECT_EQ(key->fingerprint, wantFingerprint);
    EXPECT_EQ(key->name, c.file);
    EXPECT_FALSE(key->generated);
    // The comment is the one given here, not the file's.
    EXPECT_EQ(key->comment, "");
    EXPECT_EQ(key->publicKey.find(' ', key->publicKey.find(' ') + 1), std::string::npos);
    EXPECT_EQ(TypeAndKey(ShOut("ssh-keygen -y -P '" + c.passphrase + "' -f '" + path +
                               "' </dev/null 2>/dev/null")),
              key->publicKey);

    // PrivateKey gives back the text as imported, still protected.
    auto pem = store.PrivateKey(key->id);
    ASSERT_TRUE(pem.ok());
    EXPECT_EQ(pem->str(), original);

    auto material = store.KeyMaterial(key->id);
    ASSERT_TRUE(material.ok());
    EXPECT_EQ(material->pem.str(), original);
    if (c.passphrase.empty()) {
      EXPECT_EQ(material->raw.str(), original);
    } else {
      // The unlocked copy is an unencrypted OpenSSH key with no comment that
      // OpenSSH opens without a passphrase.
      EXPECT_EQ(material->raw.str().rfind("-----BEGIN OPENSSH PRIVATE KEY-----\n", 0), 0u);
      std::string raw = WritePrivate(c.file + ".raw", material->raw.str());
      std::string pub = ShOut("ssh-keygen -y -P '' -f '" + raw + "' </dev/null 2>&1");
      EXPECT_EQ(pub, key->publicKey);
      EXPECT_EQ(KeygenFingerprint(raw), wantFingerprint);
      // And the keychain itself reads it back as the same key.
      auto again = store.SaveKey(base::Context(), Paste(material->raw.str()));
      ASSERT_TRUE(again.ok()) << again.error().Text();
      EXPECT_EQ(again->fingerprint, wantFingerprint);
    }
  }
}

// Unlocking a protected key runs under the caller's context: once it is done
// (the call cancelled, the page closed, the program shutting down) the key
// derivation stops and nothing is stored.
TEST_F(KeychainKeys, UnlockingStopsWithTheCallersContext) {
  std::string path = Keygen("ed25519_a32", "-t ed25519 -a 32", "slow");
  Store store;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  for (const auto& in : {Paste(ReadFile(path), "slow"), FromFile(path, "slow")}) {
    auto key = store.SaveKey(ctx, in);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(apperr::From(key.error()).code(), apperr::kCanceled) << key.error().Text();
  }
  EXPECT_TRUE(store.Keys().empty());
  auto key = store.SaveKey(base::Context(), Paste(ReadFile(path), "slow"));
  ASSERT_TRUE(key.ok()) << key.error().Text();
  EXPECT_EQ(key->fingerprint, KeygenFingerprint(path));
}

TEST_F(KeychainKeys, PastedTextIsTrimmedAndImportedOnceMore) {
  std::string path = Keygen("ed25519", "-t ed25519");
  std::string original = ReadFile(path);
  Store store;
  auto first = store.SaveKey(base::Context(), Paste("\n\n  " + original.substr(0, original.size() - 1) + "  \r\n\n"));
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(store.PrivateKey(first->id)->str(), original);  // trimmed, one line feed added
  auto second = store.SaveKey(base::Context(), Paste(original));
  ASSERT_TRUE(second.ok());
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(first->fingerprint, second->fingerprint);
  EXPECT_EQ(store.Keys().size(), 2u);
}

TEST_F(KeychainKeys, WhatIsNotAPrivateKeyIsRefusedAndNothingIsStored) {
  std::string path = Keygen("ed25519", "-t ed25519");
  std::string publicLine = ReadFile(path + ".pub");
  struct Case {
    std::string name;
    KeyInput input;
    apperr::Code code;
    std::string message;
  };
  KeyInput unknownAction = Paste(ReadFile(path));
  unknownAction.action = "upload";
  const Case cases[] = {
      {"public key", Paste(publicLine), apperr::kInvalidArgument,
       "That is a public key. Use the private key, which starts with -----BEGIN."},
      {"public key with a passphrase", Paste(publicLine, "x"), apperr::kInvalidArgument,
       "That is a public key. Use the private key, which starts with -----BEGIN."},
      {"empty paste", Paste(" \n\t "), apperr::kInvalidArgument, "Please paste a private key to continue."},
      {"garbage", Paste("-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n"),
       apperr::kInvalidArgument,
       "Shellwick could not read this private key. Paste a supported private key or choose another key "
       "file."},
      {"empty path", FromFile("  "), apperr::kInvalidArgument, "Please choose a private key file to continue."},
      {"missing file", FromFile(dir_ + "/nothing-here"), apperr::kInvalidArgument,
       "We couldn't read " + dir_ + "/nothing-here. Check the file exists and you can open it."},
      {"folder", FromFile(dir_), apperr::kInvalidArgument,
       "We couldn't read " + dir_ + ". Check the file exists and you can open it."},
      {"unknown action", unknownAction, apperr::kInvalidArgument, "Choose how to add the key and try again."},
  };
  Store store;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = store.SaveKey(base::Context(), c.input);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().code(), c.code);
    EXPECT_EQ(key.error().message(), c.message);
  }
  EXPECT_TRUE(store.Keys().empty());
}

TEST_F(KeychainKeys, AKeyFileMayHoldAtMost65536Bytes) {
  std::string key = ReadFile(Keygen("ed25519", "-t ed25519"));
  auto padded = [&](std::size_t size) { return key + std::string(size - key.size(), '\n'); };
  Store store;
  auto fits = store.SaveKey(base::Context(), FromFile(WritePrivate("exactly_64k", padded(65536))));
  ASSERT_TRUE(fits.ok()) << fits.error().Text();
  EXPECT_EQ(fits->name, "exactly_64k");

  auto tooLarge = store.SaveKey(base::Context(), FromFile(WritePrivate("one_more", padded(65537))));
  ASSERT_FALSE(tooLarge.ok());
  EXPECT_EQ(tooLarge.error().code(), apperr::kInvalidArgument);
  EXPECT_EQ(tooLarge.error().message(),
            "The selected file is too large to be a private key. Please choose a private key file.");
  EXPECT_EQ(store.Keys().size(), 1u);
}

TEST_F(KeychainKeys, KeyNames) {
  std::string original = ReadFile(Keygen("ecdsa", "-t ecdsa"));
  std::string idWork = WritePrivate("id_work", original);
  Store store;
  struct Case {
    std::string label;
    KeyInput input;
    std::string wantName;  // empty: refused as too long
  };
  auto named = [](KeyInput in, std::string name) {
    in.name = std::move(name);
    return in;
  };
  std::string accent = "\xC3\xA9";  // é, one character in two bytes
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += accent;
  const Case cases[] = {
      {"file name", FromFile("  " + idWork + "  "), "id_work"},
      {"pasted: type label", Paste(original), "ecdsa"},
      {"given name trimmed", named(Paste(original), "  Laptop \t"), "Laptop"},
      {"100 characters", named(Paste(original), hundred), hundred},
      {"101 characters", named(Paste(original), hundred + accent), ""},
      {"101 bytes that are not UTF-8", named(Paste(original), std::string(101, '\xff')), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto key = store.SaveKey(base::Context(), c.input);
    if (c.wantName.empty()) {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().message(), "The name is too long. Please use a shorter name.");
      continue;
    }
    ASSERT_TRUE(key.ok()) << key.error().Text();
    EXPECT_EQ(key->name, c.wantName);
  }
}

TEST_F(KeychainKeys, RenamingAKeyChangesOnlyNameAndComment) {
  std::string original = ReadFile(Keygen("ed25519", "-t ed25519"));
  FakeClock clock;
  Store store(clock.Fn());
  KeyInput in = Paste(original);
  in.comment = "first";
  auto key = store.SaveKey(base::Context(), in);
  ASSERT_TRUE(key.ok());
  std::string base64 = key->publicKey.substr(0, key->publicKey.size() - std::strlen(" first"));

  clock.ms->fetch_add(5000);
  KeyInput rename;
  rename.id = key->id;
  rename.vaultId = "another-vault";
  rename.name = " Build server ";
  rename.comment = " ci \n bot ";
  rename.action = "generate";  // ignored for an existing key
  auto renamed = store.SaveKey(base::Context(), rename);
  ASSERT_TRUE(renamed.ok()) << renamed.error().Text();
  EXPECT_EQ(renamed->name, "Build server");
  EXPECT_EQ(renamed->comment, "ci bot");
  EXPECT_EQ(renamed->publicKey, base64 + " ci bot");
  EXPECT_EQ(renamed->vaultId, "vault-a");
  EXPECT_EQ(renamed->fingerprint, key->fingerprint);
  EXPECT_EQ(renamed->added, key->added);
  EXPECT_EQ(store.PrivateKey(key->id)->str(), original);

  rename.comment = "";
  auto noComment = store.SaveKey(base::Context(), rename);
  ASSERT_TRUE(noComment.ok());
  EXPECT_EQ(noComment->publicKey, base64);

  rename.name = "  ";
  auto empty = store.SaveKey(base::Context(), rename);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "Please enter a name.");
  rename.name = "x";
  rename.id = "missing";
  auto missing = store.SaveKey(base::Context(), rename);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), apperr::kNotFound);
  EXPECT_EQ(missing.error().message(),
            "This key could not be found. Import it again or sync your vault to restore it.");
  EXPECT_EQ(store.GetKey(key->id)->name, "Build server");
}

// libssh's and OpenSSL's default passphrase prompts read the controlling
// terminal, not stdin. A child with a pseudo-terminal as its controlling
// terminal reads encrypted keys of every format without a passphrase: any
// prompt would show on the terminal and block the child.
TEST_F(KeychainKeys, EncryptedKeysNeverPromptOnTheTerminal) {
  std::vector<std::string> texts = {
      ReadFile(Keygen("ed25519_locked", "-t ed25519", "correct horse")),
      ReadFile(Keygen("rsa_pem_locked", "-t rsa -b 2048 -m PEM", "old style")),
      ReadFile(Keygen("ecdsa_pkcs8_locked", "-t ecdsa -m PKCS8", "pkcs8")),
  };
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(master);
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    int failures = 0;
    Store store;
    for (const auto& text : texts) {
      auto key = store.SaveKey(base::Context(), Paste(text));
      if (key.ok() || key.error().code() != apperr::kPassphraseRequired) ++failures;
      if (store.PutKey(SyncedKey("k", "v"), "", text).ok()) ++failures;
    }
    _exit(failures == 0 ? 0 : 1);
  }
  close(slave);
  std::string shown;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  bool exited = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[256];
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) shown.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(master);
  EXPECT_TRUE(exited) << "the child is waiting for the terminal: " << shown;
  EXPECT_EQ(shown, "");
  EXPECT_TRUE(exited && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---- identities --------------------------------------------------------------

// A store with one key in each of two vaults.
class KeychainIdentities : public KeychainKeys {
 protected:
  void SetUp() override {
    store_ = std::make_unique<Store>(clock_.Fn());
    std::string text = ReadFile(Keygen("ed25519", "-t ed25519"));
    auto a = store_->SaveKey(base::Context(), Paste(text));
    KeyInput inB = Paste(text);
    inB.vaultId = "vault-b";
    auto b = store_->SaveKey(base::Context(), inB);
    ASSERT_TRUE(a.ok() && b.ok());
    keyA_ = a->id;
    keyB_ = b->id;
  }
  static Input NewIdentity(std::string username, std::string password = "", std::string vault = "vault-a") {
    Input in;
    in.vaultId = std::move(vault);
    in.username = std::move(username);
    in.password = password;
    return in;
  }
  static Input Selecting(Input in, std::string keyId) {
    in.keyAction = "select";
    in.keyId = std::move(keyId);
    return in;
  }

  FakeClock clock_;
  std::unique_ptr<Store> store_;
  std::string keyA_, keyB_;
};

TEST_F(KeychainIdentities, RefusedSavesChangeNothing) {
  auto saved = store_->Save(NewIdentity("deploy", "pw"));
  ASSERT_TRUE(saved.ok());
  Input update = NewIdentity("deploy");
  update.id = saved->id;
  update.keyAction = "remove";
  update.clearPassword = true;

  Input spaces = NewIdentity("de ploy", "pw");
  Input tab = NewIdentity("de\tploy", "pw");
  Input longName = NewIdentity("u", "pw");
  longName.name = std::string(101, 'n');
  Input badAction = NewIdentity("u", "pw");
  badAction.keyAction = "generate";
  Input missing = NewIdentity("u", "pw");
  missing.id = "no-such-identity";
  struct Case {
    std::string label;
    Input input;
    apperr::Code code;
    std::string message;
  };
  const Case cases[] = {
      {"no user name", NewIdentity("  ", "pw"), apperr::kInvalidArgument, "Please enter a username."},
      {"space", spaces, apperr::kInvalidArgument,
       "The username cannot contain spaces. Please enter a username without spaces."},
      {"tab", tab, apperr::kInvalidArgument,
       "The username cannot contain spaces. Please enter a username without spaces."},
      {"long name", longName, apperr::kInvalidArgument, "The name is too long. Please use a shorter name."},
      {"key action", badAction, apperr::kInvalidArgument, "Choose how to add the key and try again."},
      {"only a user name", NewIdentity("root"), apperr::kInvalidArgument,
       "Add a password or pick an SSH key from the Keychain."},
      {"unknown key", Selecting(NewIdentity("u"), "no-such-key"), apperr::kNotFound,
       "This key could not be found. Import it again or sync your vault to restore it."},
      {"key of another vault", Selecting(NewIdentity("u"), keyB_), apperr::kInvalidArgument,
       "That key is in another vault. Pick a key from this identity's vault."},
      {"unknown identity", missing, apperr::kNotFound,
       "This identity could not be found. Add it again or sync your vault to restore it."},
      {"left with neither key nor password", update, apperr::kInvalidArgument,
       "Add a password or pick an SSH key from the Keychain."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = store_->Save(c.input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto list = store_->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], *saved);
  EXPECT_EQ(store_->Credentials(saved->id, "vault-a")->password.str(), "pw");
}

TEST_F(KeychainIdentities, PasswordAndKeyLinkFollowTheInput) {
  Input in = NewIdentity("  deploy ", "s3cret");
  in.name = "";
  auto created = store_->Save(in);
  ASSERT_TRUE(created.ok()) << created.error().Text();
  EXPECT_EQ(created->name, "deploy");
  EXPECT_EQ(created->username, "deploy");
  EXPECT_TRUE(created->hasPassword);
  EXPECT_EQ(created->keyId, "");
  EXPECT_EQ(created->lastUsed, 0);
  EXPECT_EQ(created->id.size(), 24u);

  // An empty password without clearPassword keeps the stored one; the vault
  // of an existing identity never changes.
  Input update = Selecting(NewIdentity("deploy", "", "vault-b"), keyA_);
  update.id = created->id;
  update.name = "Deploy bot";
  auto linked = store_->Save(update);
  ASSERT_TRUE(linked.ok()) << linked.error().Text();
  EXPECT_TRUE(linked->hasPassword);
  EXPECT_EQ(linked->keyId, keyA_);
  EXPECT_EQ(linked->vaultId, "vault-a");
  EXPECT_EQ(linked->name, "Deploy bot");
  auto creds = store_->Credentials(created->id, "vault-a");
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds->username, "deploy");
  EXPECT_EQ(creds->password.str(), "s3cret");
  ASSERT_NE(creds->signer, nullptr);
  EXPECT_EQ(creds->signer->Fingerprint(), store_->GetKey(keyA_)->fingerprint);

  Input clear = NewIdentity("deploy");
  clear.id = created->id;
  clear.clearPassword = true;
  auto cleared = store_->Save(clear);
  ASSERT_TRUE(cleared.ok());
  EXPECT_FALSE(cleared->hasPassword);
  EXPECT_EQ(cleared->keyId, keyA_);
  EXPECT_EQ(store_->Credentials(created->id, "vault-a")->password.str(), "");

  Input swap = NewIdentity("deploy", "new");
  swap.id = created->id;
  swap.keyAction = "remove";
  auto swapped = store_->Save(swap);
  ASSERT_TRUE(swapped.ok());
  EXPECT_TRUE(swapped->hasPassword);
  EXPECT_EQ(swapped->keyId, "");
  EXPECT_EQ(store_->Credentials(created->id, "vault-a")->signer, nullptr);
}

TEST_F(KeychainIdentities, DuplicatesTakeTheNextFreeCopyName) {
  auto admin = store_->Save(Selecting(NewIdentity("admin", "pw"), keyA_));
  Input renamed = NewIdentity("admin", "pw");
  renamed.id = admin->id;
  renamed.name = "Admin";
  ASSERT_TRUE(store_->Save(renamed).ok());
  Input lower = NewIdentity("x", "pw");
  lower.name = "admin copy";  // different case: not taken
  ASSERT_TRUE(store_->Save(lower).ok());
  Input elsewhere = NewIdentity("x", "pw", "vault-b");
  elsewhere.name = "Admin copy 2";  // other vault: not taken
  ASSERT_TRUE(store_->Save(elsewhere).ok());
  ASSERT_TRUE(store_->Touch(admin->id));

  auto first = store_->Duplicate(admin->id);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->name, "Admin copy");
  auto second = store_->Duplicate(admin->id);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->name, "Admin copy 2");
  // A copy of a copy drops the old suffix first.
  auto third = store_->Duplicate(first->id);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->name, "Admin copy 3");

  EXPECT_NE(first->id, admin->id);
  EXPECT_EQ(first->vaultId, "vault-a");
  EXPECT_EQ(first->keyId, keyA_);
  EXPECT_EQ(first->lastUsed, 0);
  EXPECT_NE(store_->Get(admin->id)->lastUsed, 0);
  EXPECT_EQ(store_->Credentials(first->id, "vault-a")->password.str(), "pw");

  auto missing = store_->Duplicate("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), apperr::kNotFound);
}

TEST_F(KeychainIdentities, DeletingAKeyUnlinksItsIdentities) {
  auto one = store_->Save(Selecting(NewIdentity("one", "pw"), keyA_));
  auto two = store_->Save(Selecting(NewIdentity("two"), keyA_));
  ASSERT_TRUE(one.ok() && two.ok());
  auto unlinked = store_->DeleteKey(keyA_);
  ASSERT_TRUE(unlinked.ok());
  EXPECT_EQ(*unlinked, 2);
  EXPECT_EQ(store_->Get(one->id)->keyId, "");
  // Left with neither key nor password, it stays as it is.
  EXPECT_EQ(store_->Get(two->id)->keyId, "");
  auto creds = store_->Credentials(one->id, "vault-a");
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds->username, "one");
  EXPECT_EQ(creds->password.str(), "pw");
  EXPECT_EQ(creds->signer, nullptr);

  auto again = store_->DeleteKey(keyA_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), apperr::kNotFound);
  ASSERT_TRUE(store_->Delete(two->id).ok());
  auto gone = store_->Delete(two->id);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code(), apperr::kNotFound);
}

TEST_F(KeychainIdentities, SignInMaterialStaysInsideItsVault) {
  auto identity = store_->Save(Selecting(NewIdentity("ops", "pw"), keyA_));
  ASSERT_TRUE(identity.ok());

  auto otherVault = store_->Credentials(identity->id, "vault-b");
  ASSERT_FALSE(otherVault.ok());
  EXPECT_FALSE(otherVault.error().IsRecord());
  EXPECT_EQ(otherVault.error().Text(), "identity belongs to another vault");
  EXPECT_EQ(store_->Credentials("nope", "vault-a").error().code(), apperr::kNotFound);

  // A synced identity can point at a key of another vault; signing in refuses it.
  ASSERT_TRUE(store_->PutIdentity(SyncedIdentity("synced", "vault-a", "s", keyB_), "").ok());
  auto crossed = store_->Credentials("synced", "vault-a");
  ASSERT_FALSE(crossed.ok());
  EXPECT_EQ(crossed.error().Text(), "key belongs to another vault");
  // A link to a key that does not exist gives no signer and no error.
  ASSERT_TRUE(store_->PutIdentity(SyncedIdentity("dangling", "vault-a", "d", "gone"), "pw").ok());
  auto dangling = store_->Credentials("dangling", "vault-a");
  ASSERT_TRUE(dangling.ok());
  EXPECT_EQ(dangling->signer, nullptr);
  EXPECT_EQ(dangling->password.str(), "pw");

  auto signer = store_->KeySigner(keyB_, "vault-b");
  ASSERT_TRUE(signer.ok());
  // Every caller shares the one signer made when the key came in.
  EXPECT_EQ(signer->get(), store_->KeySigner(keyB_, "vault-b")->get());
  EXPECT_EQ(store_->KeySigner(keyB_, "vault-a").error().Text(), "key belongs to another vault");
  EXPECT_EQ(store_->KeySigner("", "vault-a").error().code(), apperr::kNotFound);
  EXPECT_EQ(store_->KeySigner("nope", "vault-a").error().code(), apperr::kNotFound);
  EXPECT_EQ(store_->PrivateKey("nope").error().code(), apperr::kNotFound);
}

TEST_F(KeychainIdentities, TouchStampsTheClock) {
  auto identity = store_->Save(NewIdentity("ops", "pw"));
  clock_.ms->store(1'800'000'000'000);
  EXPECT_TRUE(store_->Touch(identity->id));
  EXPECT_EQ(store_->Get(identity->id)->lastUsed, 1'800'000'000'000);
  EXPECT_FALSE(store_->Touch("nope"));
}

TEST_F(KeychainIdentities, VaultsAreDeletedAndMovedWhole) {
  ASSERT_TRUE(store_->Save(NewIdentity("a1", "pw")).ok());
  ASSERT_TRUE(store_->Save(NewIdentity("a2", "pw")).ok());
  ASSERT_TRUE(store_->Save(NewIdentity("b1", "pw", "vault-b")).ok());
  EXPECT_EQ(store_->MoveVault("vault-a", "vault-c"), 3);  // two identities and a key
  EXPECT_EQ(store_->MoveVault("vault-a", "vault-c"), 0);
  EXPECT_EQ(store_->GetKey(keyA_)->vaultId, "vault-c");
  EXPECT_EQ(store_->DeleteVault("vault-b"), 2);
  EXPECT_EQ(store_->DeleteVault("vault-b"), 0);
  auto snap = store_->Snapshot();
  ASSERT_EQ(snap.identities.size(), 2u);
  ASSERT_EQ(snap.keys.size(), 1u);
  for (const auto& i : snap.identities) EXPECT_EQ(i.vaultId, "vault-c");
}

// ---- host passwords --------------------------------------------------------------

TEST(KeychainHostPasswords, RememberCopyAndPrune) {
  Store store;
  EXPECT_EQ(store.HostPassword("h1").str(), "");
  store.SetHostPassword("h2", "two");
  store.SetHostPassword("h1", "one");
  store.SetHostPassword("H0", "zero");
  store.SetHostPassword("h1", "uno");
  EXPECT_EQ(store.HostPassword("h1").str(), "uno");
  EXPECT_EQ(store.Snapshot().hostPasswords, (std::vector<std::string>{"H0", "h1", "h2"}));

  EXPECT_TRUE(store.CopyHostPassword("h1", "h3"));
  EXPECT_EQ(store.HostPassword("h3").str(), "uno");
  EXPECT_FALSE(store.CopyHostPassword("missing", "h4"));
  EXPECT_EQ(store.HostPassword("h4").str(), "");

  store.SetHostPassword("h2", "");  // an empty password removes the entry
  EXPECT_FALSE(store.DeleteHostPassword("h2"));
  EXPECT_TRUE(store.DeleteHostPassword("h3"));

  EXPECT_EQ(store.PruneHostPasswords([](const std::string& id) { return id == "h1"; }), 1);
  EXPECT_EQ(store.Snapshot().hostPasswords, (std::vector<std::string>{"h1"}));
  // Passwords never appear in what the page sees.
  EXPECT_EQ(base::Dump(base::Json(store.Snapshot())).find("uno"), std::string::npos);
}

// ---- sync ------------------------------------------------------------------------

TEST_F(KeychainKeys, PutIdentityFromSync) {
  FakeClock clock;
  Store store(clock.Fn());
  Identity synced = SyncedIdentity("i1", "v", "Ops", "k1");
  synced.username = "ops";
  synced.lastUsed = 99;
  ASSERT_TRUE(store.PutIdentity(synced, "pw").ok());
  auto got = store.IdentitySecret("i1");
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->identity.hasPassword);
  EXPECT_EQ(got->identity.lastUsed, 0);
  EXPECT_EQ(got->password.str(), "pw");

  ASSERT_TRUE(store.Touch("i1"));
  synced.name = "Ops 2";
  synced.keyId = "";
  ASSERT_TRUE(store.PutIdentity(synced, "").ok());  // an empty password clears it
  got = store.IdentitySecret("i1");
  EXPECT_EQ(got->identity.name, "Ops 2");
  EXPECT_EQ(got->identity.keyId, "");
  EXPECT_FALSE(got->identity.hasPassword);
  EXPECT_EQ(got->password.str(), "");
  EXPECT_EQ(got->identity.lastUsed, clock.ms->load());  // the local time stays

  synced.vaultId = "other";
  auto clash = store.PutIdentity(synced, "pw");
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().Text(), "synced entry already exists in another vault");
  EXPECT_EQ(store.Get("i1")->vaultId, "v");
  EXPECT_EQ(store.IdentitySecret("nope").error().code(), apperr::kNotFound);
}

TEST_F(KeychainKeys, PutKeyFromSync) {
  std::string path = Keygen("ed25519_locked", "-t ed25519", "correct horse");
  Store local;
  auto imported = local.SaveKey(base::Context(), FromFile(path, "correct horse"));
  ASSERT_TRUE(imported.ok());
  auto material = local.KeyMaterial(imported->id);
  ASSERT_TRUE(material.ok());

  Store store;
  // Type, size, fingerprint and public line are recomputed from raw.
  Key incoming = SyncedKey("k1", "v");
  incoming.name = "Laptop";
  incoming.type = "bogus";
  incoming.bits = 1;
  incoming.fingerprint = "bogus";
  incoming.publicKey = "bogus";
  incoming.comment = "me@laptop";
  incoming.generated = true;
  incoming.added = 1234;
  ASSERT_TRUE(store.PutKey(incoming, material->pem, material->raw).ok());
  auto key = store.GetKey("k1");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->type, "ssh-ed25519");
  EXPECT_EQ(key->bits, 256);
  EXPECT_EQ(key->fingerprint, imported->fingerprint);
  EXPECT_EQ(key->publicKey, imported->publicKey + " me@laptop");
  EXPECT_TRUE(key->generated);
  EXPECT_EQ(key->added, 1234);
  EXPECT_EQ(store.PrivateKey("k1")->str(), material->pem.str());
  auto signer = store.KeySigner("k1", "v");
  ASSERT_TRUE(signer.ok());

  // The same content again changes nothing, not even the shared signer.
  ASSERT_TRUE(store.PutKey(incoming, material->pem, material->raw).ok());
  EXPECT_EQ(store.KeySigner("k1", "v")->get(), signer->get());

  // Changed content replaces the entry; an empty pem becomes raw.
  incoming.name = "Laptop (old)";
  incoming.added = 5678;
  ASSERT_TRUE(store.PutKey(incoming, "", material->raw).ok());
  EXPECT_EQ(store.GetKey("k1")->name, "Laptop (old)");
  EXPECT_EQ(store.GetKey("k1")->added, 5678);
  EXPECT_EQ(store.PrivateKey("k1")->str(), material->raw.str());
  EXPECT_NE(store.KeySigner("k1", "v")->get(), signer->get());

  Key clash = incoming;
  clash.vaultId = "other";
  EXPECT_EQ(store.PutKey(clash, "", material->raw).error().Text(),
            "synced entry already exists in another vault");

  // raw must read without a passphrase.
  Key locked = incoming;
  locked.id = "k2";
  for (const Secret& raw : {Secret(material->pem), Secret("not a key")}) {
    auto bad = store.PutKey(locked, "", raw);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code(), apperr::kInvalidArgument);
    EXPECT_EQ(bad.error().message(),
              "A synced SSH key could not be read. Please sync again, and import the key again if the "
              "problem continues.");
  }
  EXPECT_EQ(store.Keys().size(), 1u);
}

// ---- records ----------------------------------------------------------------------

TEST(KeychainRecords, JsonKeyOrderAndOmittedFields) {
  Identity bare = SyncedIdentity("i", "v", "n");
  bare.username = "u";
  EXPECT_EQ(base::Dump(base::Json(bare)),
            R"({"id":"i","vaultId":"v","name":"n","username":"u","hasPassword":false})");
  Identity full = bare;
  full.hasPassword = true;
  full.keyId = "k";
  full.lastUsed = 1700000000123;
  EXPECT_EQ(base::Dump(base::Json(full)),
            R"({"id":"i","vaultId":"v","name":"n","username":"u","hasPassword":true,"keyId":"k",)"
            R"("lastUsed":1700000000123})");

  Key key = SyncedKey("k", "v");
  key.name = "n";
  key.type = "ssh-ed25519";
  key.bits = 256;
  key.fingerprint = "SHA256:x";
  key.publicKey = "ssh-ed25519 AAAA";
  EXPECT_EQ(base::Dump(base::Json(key)),
            R"({"id":"k","vaultId":"v","name":"n","type":"ssh-ed25519","bits":256,)"
            R"("fingerprint":"SHA256:x","publicKey":"ssh-ed25519 AAAA","generated":false,"added":0})");
  key.comment = "me";
  key.publicKey += " me";
  key.generated = true;
  key.added = 5;
  EXPECT_EQ(base::Dump(base::Json(key)),
            R"({"id":"k","vaultId":"v","name":"n","type":"ssh-ed25519","bits":256,)"
            R"("fingerprint":"SHA256:x","publicKey":"ssh-ed25519 AAAA me","comment":"me",)"
            R"("generated":true,"added":5})");

  EXPECT_EQ(base::Dump(base::Json(Store().Snapshot())), R"({"identities":[],"keys":[],"hostPasswords":[]})");
}

TEST(KeychainRecords, SnapshotSortsByNameIgnoringCase) {
  Store store;
  for (auto [id, name] : {std::pair{"c", "beta"}, {"b", "alpha"}, {"a", "Alpha"}, {"d", "Zed"}})
    ASSERT_TRUE(store.PutIdentity(SyncedIdentity(id, "v", name), "pw").ok());
  std::vector<std::string> order;
  for (const auto& i : store.List()) order.push_back(i.id);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(KeychainRecords, InputsReadFromThePage) {
  auto in = base::Json::parse(R"({"id":"i","vaultId":"v","name":"n","username":"u","password":"pw",
                                  "clearPassword":true,"keyAction":"select","keyId":"k"})")
                .get<Input>();
  EXPECT_EQ(in.id, "i");
  EXPECT_EQ(in.vaultId, "v");
  EXPECT_EQ(in.name, "n");
  EXPECT_EQ(in.username, "u");
  EXPECT_EQ(in.password.str(), "pw");
  EXPECT_TRUE(in.clearPassword);
  EXPECT_EQ(in.keyAction, "select");
  EXPECT_EQ(in.keyId, "k");

  auto key = base::Json::parse(R"({"name":"n","comment":"c","action":"paste","type":"rsa",
                                   "privateKey":"PEM","keyPath":"/p","passphrase":"pp","vaultId":null})")
                 .get<KeyInput>();
  EXPECT_EQ(key.id, "");
  EXPECT_EQ(key.vaultId, "");
  EXPECT_EQ(key.name, "n");
  EXPECT_EQ(key.comment, "c");
  EXPECT_EQ(key.action, "paste");
  EXPECT_EQ(key.type, "rsa");
  EXPECT_EQ(key.privateKey.str(), "PEM");
  EXPECT_EQ(key.keyPath, "/p");
  EXPECT_EQ(key.passphrase.str(), "pp");
  EXPECT_THROW(base::Json::parse(R"({"username":5})").get<Input>(), std::exception);
}

TEST(KeychainRecords, TypeLabels) {
  const std::pair<const char*, const char*> cases[] = {
      {"ssh-ed25519", "ED25519"},
      {"ssh-rsa", "RSA"},
      {"ecdsa-sha2-nistp384", "ECDSA"},
      {"ssh-dss", "DSS"},
      {"sk-ssh-ed25519@openssh.com", "SK-SSH-ED25519@OPENSSH.COM"},
  };
  for (auto [type, label] : cases) EXPECT_EQ(TypeLabel(type), label) << type;
}

}  // namespace
}  // namespace keychain
