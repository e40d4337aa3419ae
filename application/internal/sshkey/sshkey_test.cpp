#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "sshkey/base64.h"
#include "sshkey/bcrypt_pbkdf.h"
#include "sshkey/key_source.h"
#include "sshkey/openssh_key.h"
#include "sshkey/private_key.h"
#include "sshkey/public_key.h"
#include "sshkey/wire.h"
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
    ASSERT_TRUE(testsupport::GenerateKey(dir_ + "/locked", "ed25519", "secret-pass"));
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
  auto noPass = ImportPrivateKey(base::Context(), *bytes, std::nullopt);
  ASSERT_FALSE(noPass.ok());
  EXPECT_TRUE(noPass.error().HasCode(kPassphraseNeeded));
  auto wrong = ImportPrivateKey(base::Context(), *bytes, std::string("nope"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().HasCode(kWrongPassphrase));
  EXPECT_NE(wrong.error().Text().find("passphrase is wrong"), std::string::npos);
  auto right = ImportPrivateKey(base::Context(), *bytes, std::string("secret-pass"));
  ASSERT_TRUE(right.ok());
  EXPECT_EQ(KeyFingerprint(right->get()), ShOut("ssh-keygen -lf " + dir + "/enc.pub | cut -d' ' -f2"));
  auto pub = ImportPrivateKey(base::Context(), ReadFile(dir + "/enc.pub"), std::nullopt);
  ASSERT_FALSE(pub.ok());
  EXPECT_FALSE(pub.error().HasCode(kPassphraseNeeded));
}

// ---- protected keys: bounded, stoppable key derivation ---------------------

// An OpenSSH key from ssh-keygen with the bcrypt round count in its KDF
// options rewritten. Only the round count changes, so the key derives (and
// then fails its check words) exactly as long as the count says.
std::string WithRounds(const std::string& keyText, uint32_t rounds) {
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  const std::string end = "-----END OPENSSH PRIVATE KEY-----\n";
  std::string b64;
  for (char c : keyText.substr(begin.size(), keyText.size() - begin.size() - end.size()))
    if (c != '\n') b64.push_back(c);
  std::string blob;
  EXPECT_TRUE(Base64Decode(b64, &blob));
  // magic, cipher, KDF name, then the options string: salt, rounds.
  WireReader r(std::string_view(blob).substr(15));
  auto cipher = r.String(), kdf = r.String(), options = r.String();
  EXPECT_TRUE(cipher && kdf && options && *kdf == "bcrypt");
  std::size_t at = options->data() - blob.data() + options->size() - 4;
  for (int i = 0; i < 4; ++i) blob[at + i] = static_cast<char>(rounds >> (24 - 8 * i));
  std::string out = begin;
  std::string encoded = Base64Encode(blob);
  for (std::size_t i = 0; i < encoded.size(); i += 70) out += encoded.substr(i, 70) + "\n";
  return out + end;
}

TEST_F(SshKeys, AHostileRoundCountIsRefusedAtOnce) {
  std::string text = WithRounds(ReadFile(dir_ + "/locked"), 0xffffffff);
  base::Context ctx;
  auto start = std::chrono::steady_clock::now();
  // Every way in refuses it before deriving anything, passphrase or not.
  for (const char* pass : {"secret-pass", ""}) {
    SCOPED_TRACE(std::string("passphrase \"") + pass + "\"");
    auto decoded = openssh::Decode(ctx, text, pass);
    ASSERT_FALSE(decoded.ok());
    EXPECT_TRUE(decoded.error().HasCode(kTooManyKdfRounds)) << decoded.error().Text();
    auto imported = ImportPrivateKey(ctx, text, *pass ? std::optional<std::string>(pass) : std::nullopt);
    ASSERT_FALSE(imported.ok());
    EXPECT_TRUE(imported.error().HasCode(kTooManyKdfRounds)) << imported.error().Text();
    auto parsed = ParseKey(ctx, text, pass);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().code(), apperr::kInvalidArgument);
    EXPECT_EQ(parsed.error().message(),
              "This SSH key's password protection asks for far more work than SSH tools use, so "
              "Shellwick won't open it. Protect the key again with fewer rounds (for example "
              "ssh-keygen -p -a 100) and try again.");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // One round more than the bound is refused too; the bound itself is not.
  auto over = openssh::Decode(ctx, WithRounds(ReadFile(dir_ + "/locked"), openssh::kMaxKdfRounds + 1), "");
  EXPECT_TRUE(!over.ok() && over.error().HasCode(kTooManyKdfRounds));
  auto at = openssh::Decode(ctx, WithRounds(ReadFile(dir_ + "/locked"), openssh::kMaxKdfRounds), "");
  EXPECT_TRUE(!at.ok() && at.error().HasCode(kPassphraseNeeded)) << at.error().Text();
}

// A key at the bound takes seconds to derive; the caller's context stops it
// within a round, whichever way the key is read.
TEST_F(SshKeys, KeyDerivationStopsWhenTheContextIsDone) {
  std::string text = WithRounds(ReadFile(dir_ + "/locked"), openssh::kMaxKdfRounds);
  using std::chrono::milliseconds;
  auto stoppedWithin = [](const std::function<apperr::Error(const base::Context&)>& run) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(milliseconds(100));
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    apperr::Error err = run(ctx);
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    EXPECT_TRUE(err.Is(apperr::Error::Kind::Canceled)) << err.Text();
    return took;
  };
  EXPECT_LT(stoppedWithin([&](const base::Context& ctx) {
              return ParseKey(ctx, text, "secret-pass").error();
            }),
            milliseconds(1500));
  EXPECT_LT(stoppedWithin([&](const base::Context& ctx) {
              return ImportPrivateKey(ctx, text, std::string("secret-pass")).error();
            }),
            milliseconds(1500));
  // A deadline stops it the same way, and a context done before the call
  // stops it before any round.
  auto [soon, cancelSoon] = base::WithTimeout(base::Context(), milliseconds(50));
  auto late = openssh::Decode(soon, text, "secret-pass");
  EXPECT_TRUE(!late.ok() && late.error().Is(apperr::Error::Kind::DeadlineExceeded));
  cancelSoon();
  auto [done, cancel] = base::WithCancel(base::Context());
  cancel();
  unsigned char out[48];
  auto st = BcryptPbkdf(done, "secret-pass", "salt", openssh::kMaxKdfRounds, out, sizeof out);
  EXPECT_TRUE(!st.ok() && st.error().Is(apperr::Error::Kind::Canceled));
}

}  // namespace
}  // namespace sshkey
