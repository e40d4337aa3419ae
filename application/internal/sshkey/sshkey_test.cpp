#include <gtest/gtest.h>

#include <sstream>

#include "sshkey/base64.h"
#include "sshkey/private_key.h"
#include "sshkey/public_key.h"
#include "support/sshd.h"

namespace sshkey {
namespace {

using testsupport::ReadFile;
using testsupport::Sh;
using testsupport::ShOut;

// Keys made by ssh-keygen once per run, with their .pub files.
class SshKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = testsupport::MakeTempDir("sw-sshkey");
    for (const char* type : {"ed25519", "rsa", "ecdsa"})
      ASSERT_TRUE(testsupport::GenerateKey(dir_ + "/" + type, type));
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) Sh("rm -rf '" + dir_ + "'");
  }
  static PublicKey Load(const std::string& type) {
    auto key = PublicKey::Parse(ReadFile(dir_ + "/" + type + ".pub"));
    EXPECT_TRUE(key.ok()) << (key.ok() ? "" : key.error().Text());
    return key.ok() ? *key : PublicKey();
  }
  static std::string dir_;
};
std::string SshKeys::dir_;

// ---- public keys -----------------------------------------------------------

TEST_F(SshKeys, PublicKeysMatchOpenSSHForEveryKeyType) {
  struct Case {
    const char* file;
    const char* type;
    int bits;
  } cases[] = {{"ed25519", "ssh-ed25519", 256}, {"rsa", "ssh-rsa", 2048}, {"ecdsa", "ecdsa-sha2-nistp256", 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    PublicKey key = Load(c.file);
    std::string pubFile = dir_ + "/" + c.file + ".pub";
    EXPECT_EQ(key.Type(), c.type);
    // "256 SHA256:xxx comment (ED25519)"
    std::istringstream listed(ShOut("ssh-keygen -l -E sha256 -f '" + pubFile + "'"));
    std::string bits, fingerprint;
    listed >> bits >> fingerprint;
    EXPECT_EQ(key.Fingerprint(), fingerprint);
    EXPECT_EQ(key.Bits(), c.bits);
    EXPECT_EQ(std::to_string(key.Bits()), bits);
    // Written back as OpenSSH wrote it, comment aside.
    std::istringstream pub(ReadFile(pubFile));
    std::string type, data;
    pub >> type >> data;
    EXPECT_EQ(key.Text(), type + " " + data);
    EXPECT_EQ(AuthorizedKeyLine(key.Type(), key.Base64(), "me@host"), type + " " + data + " me@host");
    EXPECT_EQ(AuthorizedKeyLine(key.Type(), key.Base64(), ""), type + " " + data);
    auto fromBlob = PublicKey::FromBlob(key.Blob());
    ASSERT_TRUE(fromBlob.ok());
    EXPECT_EQ(fromBlob->Type(), c.type);
    EXPECT_TRUE(*fromBlob == key);
  }
}

TEST_F(SshKeys, PublicKeysRejectMalformedText) {
  PublicKey ed1 = Load("ed25519");
  std::string ed = ed1.Base64();
  std::string truncatedBlob = ed1.Blob().substr(0, ed1.Blob().size() - 1);
  std::string trailingBlob = ed1.Blob() + std::string("\0\0\0\1x", 5);
  const std::string cases[] = {
      "",
      "ssh-ed25519",
      "ssh-ed25519 " + ed.substr(0, ed.size() - 1),           // Base64 length
      "ssh-ed25519 " + ed.substr(0, ed.size() - 4) + "!!!!",  // alphabet
      "ssh-ed25519 A===",                                     // padding
      "ssh-rsa " + ed,                                        // type differs from the blob's
      "ssh-ed25519 " + Base64Encode(truncatedBlob),
      "ssh-ed25519 " + Base64Encode(trailingBlob),
      "ssh-ed25519 " + Base64Encode(std::string("\xff\xff\xff\xff", 4)),
      "ssh-ed25519 " + Base64Encode(std::string("\0\0\0\x0bssh-ed25519\0\0\0\x03" "abc", 22)),
  };
  for (const auto& text : cases) EXPECT_FALSE(PublicKey::Parse(text).ok()) << text;
}

// ---- private keys ----------------------------------------------------------

TEST_F(SshKeys, ReadKeyFileRefusesWhatIsNotARegularFile) {
  std::string dir = dir_ + "/files";
  ASSERT_EQ(Sh("mkdir -p " + dir + " && mkfifo " + dir + "/fifo"), 0);
  ASSERT_EQ(Sh("head -c 70000 /dev/zero > " + dir + "/big"), 0);
  struct Case {
    std::string path;
    std::string error;
    bool tooLarge;
  };
  Case cases[] = {
      {"", "the key file path is not a file on this computer", false},
      {"relative/key", "the key file path is not a file on this computer", false},
      {dir + "/fifo", "the key file is not a regular file", false},
      {dir, "the key file is not a regular file", false},
      {"/dev/zero", "the key file is not a regular file", false},
      {dir + "/big", "the key file is too large to be a private key", true},
  };
  for (auto& c : cases) {
    auto r = ReadKeyFile(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().Text(), c.error) << c.path;
    EXPECT_EQ(r.error().HasCode(kKeyFileTooLarge), c.tooLarge) << c.path;
  }
  // Encrypted keys need their passphrase; a wrong one says so.
  ASSERT_TRUE(testsupport::GenerateKey(dir + "/enc", "ed25519", "secret-pass"));
  auto bytes = ReadKeyFile(dir + "/enc");
  ASSERT_TRUE(bytes.ok());
  auto noPass = ImportPrivateKey(*bytes, std::nullopt);
  ASSERT_FALSE(noPass.ok());
  EXPECT_TRUE(noPass.error().HasCode(kPassphraseNeeded));
  auto wrong = ImportPrivateKey(*bytes, std::string("nope"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().HasCode(kWrongPassphrase));
  EXPECT_NE(wrong.error().Text().find("passphrase is wrong"), std::string::npos);
  auto right = ImportPrivateKey(*bytes, std::string("secret-pass"));
  ASSERT_TRUE(right.ok());
  EXPECT_EQ(KeyFingerprint(right->get()), ShOut("ssh-keygen -lf " + dir + "/enc.pub | cut -d' ' -f2"));
  auto pub = ImportPrivateKey(ReadFile(dir + "/enc.pub"), std::nullopt);
  ASSERT_FALSE(pub.ok());
  EXPECT_FALSE(pub.error().HasCode(kPassphraseNeeded));
}

}  // namespace
}  // namespace sshkey
