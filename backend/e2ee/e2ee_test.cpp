/*
 * Checks the encryption code from the bottom up: the primitives against published vectors and
 * reference libraries, then KDF parameters, derived keys, both kinds of envelope, key helpers and
 * the account's key hierarchy. The interoperability tests build and open envelopes with libsodium
 * directly, which pins the byte layout; a round trip alone would also pass if sealing and opening
 * were changed together. Small helpers make the inputs and copy secret buffers into plain Bytes
 * for comparison. HierarchyTest registers one account for its whole suite, and its tests only read
 * it.
 */
#include <argon2.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "e2ee/envelope.h"
#include "e2ee/hierarchy.h"
#include "e2ee/kdf.h"
#include "e2ee/keys.h"

namespace e2ee {
namespace {

// Joins pairs of lower-case digits into bytes: in "0d 64", '0' is held in hi, 'd' completes 0 << 4
// | 13 and pushes 0x0d, and the space is skipped. A hi of -1 means that no half byte is waiting.
// Upper-case digits are skipped like spaces, so vectors must be written in lower case.
Bytes Hex(std::string_view hex) {
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;  // spaces between bytes
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// The parentheses choose the constructor that takes a count and a value; braces would be read as a
// list of elements.
Bytes Repeat(uint8_t b, std::size_t n) { return Bytes(n, b); }
Bytes Range(int from, int to) {  // from..to inclusive
  Bytes out;
  // The counter is an int so that a range up to 0xff ends: a uint8_t would wrap from 255 to 0 and
  // stay within the bound. Range(0xb0, 0xff) gives 80 bytes.
  for (int i = from; i <= to; ++i) out.push_back(static_cast<uint8_t>(i));
  return out;
}
// SecretBytes has its own allocator and so is another type than Bytes, with no comparison between
// the two. The copy returned here is not wiped when it is dropped, unlike its source.
Bytes B(const SecretBytes& s) { return Bytes(s.begin(), s.end()); }
// The same for fixed-size arrays, such as public keys and signatures.
template <std::size_t N>
Bytes B(const std::array<uint8_t, N>& a) { return Bytes(a.begin(), a.end()); }

// The smallest accepted parameters keep each derivation near 50 ms.
KDFParams CheapKDF(uint8_t saltByte = 7) {
  // The salt is 16 copies of saltByte, so two calls with different bytes stand for two accounts
  // whose keys differ even with the same passphrase.
  return KDFParams{"argon2id", 2, 19456, 1, Bytes(16, saltByte)};
}

std::string ErrText(const Error& e) { return e.Text(); }

// ---- Published vectors --------------------------------------------------

TEST(Argon2idTest, Rfc9106Section5_3VectorWithSecretAndAssociatedData) {
  // After the password and the salt come 3 passes, 32 KiB of memory, 4 lanes and a 32-byte tag,
  // then the secret and the associated data. The memory is far below the 19456 KiB that Validate
  // demands: those bounds belong to KDFParams, and Argon2id itself doesn't apply them.
  auto tag = Argon2id(Repeat(0x01, 32), Repeat(0x02, 16), 3, 32, 4, 32, Repeat(0x03, 8),
                      Repeat(0x04, 12));
  ASSERT_TRUE(tag.ok()) << ErrText(tag.error());
  EXPECT_EQ(B(*tag), Hex("0d 64 0d f5 8d 78 76 6c 08 c0 37 a3 4a 8b 53 c9"
                         "d0 1e f0 45 2d 75 b6 5e b5 25 20 e9 6b 01 e6 59"));
}

// Compares the wrapper with a direct call to the reference library over varied lengths and costs.
// The password with a NUL inside is built with an explicit length of 10, since a plain literal
// would be cut after "nul"; it shows that the wrapper passes on the length and doesn't stop at the
// zero byte.
TEST(Argon2idTest, MatchesTheLibrarysSimpleApi) {
  struct Case {
    std::string password;
    uint32_t time, memory, lanes;
    std::size_t saltLen, outLen;
  } cases[] = {
      {"", 2, 64, 1, 16, 32},
      {"correct horse battery staple", 3, 256, 4, 16, 32},
      {" trailing space ", 2, 128, 2, 64, 64},
      {std::string("nul\0inside", 10), 2, 64, 1, 8, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    Bytes salt = Range(1, static_cast<int>(c.saltLen));
    auto ours = Argon2id(AsBytes(c.password), salt, c.time, c.memory, c.lanes, c.outLen);
    ASSERT_TRUE(ours.ok()) << ErrText(ours.error());
    Bytes ref(c.outLen);
    ASSERT_EQ(argon2id_hash_raw(c.time, c.memory, c.lanes, c.password.data(), c.password.size(),
                                salt.data(), salt.size(), ref.data(), ref.size()),
              ARGON2_OK);
    EXPECT_EQ(B(*ours), ref);
  }
}

TEST(Argon2idTest, LibraryRefusalsComeBackAsErrors) {
  // Salt shorter than the algorithm's minimum of 8 bytes.
  auto r = Argon2id(AsBytes("pw"), Repeat(1, 4), 2, 64, 1, 32);
  ASSERT_FALSE(r.ok());
  // rfind with start 0 matches at the beginning or nowhere, so this asks whether the text starts
  // with the prefix. The reason that follows it is left open.
  EXPECT_EQ(r.error().Text().rfind("e2ee: argon2id: ", 0), 0u) << r.error().Text();
}

TEST(HkdfTest, Rfc5869Sha256Cases) {
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    std::size_t length;
    const char* okm;
  } cases[] = {
      {"basic", Repeat(0x0b, 22), Range(0x00, 0x0c), Range(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"long inputs", Range(0x00, 0x4f), Range(0x60, 0xaf), Range(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"empty salt and info", Repeat(0x0b, 22), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lengths make the expansion run over several 32-byte hash blocks with a partial last one:
    // 42 is 32 + 10, and 82 is 32 + 32 + 18. The last case leaves both the salt and the info
    // empty.
    auto okm = HKDFSHA256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm.ok()) << ErrText(okm.error());
    EXPECT_EQ(B(*okm), Hex(c.okm));
  }
}

TEST(HmacTest, Rfc4231Sha256Cases) {
  struct Case {
    Bytes key;
    std::string message;
    const char* mac;
  } cases[] = {
      {Repeat(0x0b, 20), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the hash block is hashed first.
      {Repeat(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(B(HMACSHA256(c.key, AsBytes(c.message))), Hex(c.mac));
}

// Ed25519 signatures are deterministic, so the signature can be compared byte for byte and not
// just verified. SignChallenge also returns the public key that belongs to the seed, which
// libsodium then uses to check the signature; it returns 0 when the signature holds.
TEST(SignChallengeTest, Rfc8032Ed25519VectorAndLibraryVerify) {
  Bytes seed = Hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  Bytes msg = {0x72};
  auto sig = SignChallenge(seed, msg);
  ASSERT_TRUE(sig.ok()) << ErrText(sig.error());
  EXPECT_EQ(B(sig->Public), Hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"));
  EXPECT_EQ(B(sig->Signature),
            Hex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"));
  EXPECT_EQ(crypto_sign_verify_detached(sig->Signature.data(), msg.data(), msg.size(),
                                        sig->Public.data()),
            0);
}

// A seed that isn't exactly 32 bytes and an empty message are refused with the same text, so the
// message doesn't tell which of the two was wrong.
TEST(SignChallengeTest, IncompleteInputsAreRefused) {
  struct Case {
    std::size_t seedLen;
    std::string message;
  } cases[] = {{31, "nonce"}, {33, "nonce"}, {0, "nonce"}, {32, ""}};
  for (const auto& c : cases) {
    auto r = SignChallenge(Bytes(c.seedLen, 9), AsBytes(c.message));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "e2ee: passphrase proof is incomplete");
  }
}

// ---- KDF parameters -----------------------------------------------------

TEST(KdfParamsTest, ValidateReportsTheFirstFailureWithItsBounds) {
  // Each bound is tried from both sides or at its edge: time 10 passes while 1 and 11 fail. The
  // cases with two bad fields pin the order of the checks: the algorithm before the time, the time
  // before the memory, the threads before the salt.
  const std::string kTime = "e2ee: KDF time must be 2 to 10";
  const std::string kMemory = "e2ee: KDF memory must be 19456 to 1048576 KiB";
  const std::string kThreads = "e2ee: KDF threads must be 1 to 16";
  const std::string kSalt = "e2ee: KDF salt must be 16 to 64 bytes";
  struct Case {
    const char* name;
    // Changes a fresh copy of the cheap parameters, so a case differs from an accepted set only in
    // the fields it touches. The lambdas capture nothing, which lets them convert to a plain
    // function pointer.
    void (*edit)(KDFParams&);
    std::string want;  // empty: accepted
  } cases[] = {
      {"cheap ok", [](KDFParams&) {}, ""},
      {"time 10", [](KDFParams& p) { p.Time = 10; }, ""},
      {"memory max", [](KDFParams& p) { p.MemoryKiB = 1048576; }, ""},
      {"threads 16", [](KDFParams& p) { p.Threads = 16; }, ""},
      {"salt 64", [](KDFParams& p) { p.Salt.resize(64); }, ""},
      {"argon2i", [](KDFParams& p) { p.Algorithm = "argon2i"; },
       "e2ee: unsupported KDF \"argon2i\""},
      {"empty algorithm", [](KDFParams& p) { p.Algorithm = ""; }, "e2ee: unsupported KDF \"\""},
      {"case differs", [](KDFParams& p) { p.Algorithm = "Argon2id"; },
       "e2ee: unsupported KDF \"Argon2id\""},
      {"escapes", [](KDFParams& p) { p.Algorithm = std::string("a\"b\\\n\x01\xff\xe2\x80\x8e", 10); },
       "e2ee: unsupported KDF \"a\\\"b\\\\\\n\\x01\\xff\\u200e\""},
      {"time 1", [](KDFParams& p) { p.Time = 1; }, kTime},
      {"time 11", [](KDFParams& p) { p.Time = 11; }, kTime},
      {"memory 19455", [](KDFParams& p) { p.MemoryKiB = 19455; }, kMemory},
      {"memory over 1 GiB", [](KDFParams& p) { p.MemoryKiB = 1048577; }, kMemory},
      {"threads 0", [](KDFParams& p) { p.Threads = 0; }, kThreads},
      {"threads 17", [](KDFParams& p) { p.Threads = 17; }, kThreads},
      {"salt 15", [](KDFParams& p) { p.Salt.resize(15); }, kSalt},
      {"salt 65", [](KDFParams& p) { p.Salt.resize(65); }, kSalt},
      {"threads before salt", [](KDFParams& p) { p.Threads = 0; p.Salt.resize(65); }, kThreads},
      {"time before memory", [](KDFParams& p) { p.Time = 0; p.MemoryKiB = 0; }, kTime},
      {"algorithm first", [](KDFParams& p) { p.Algorithm = "scrypt"; p.Time = 0; },
       "e2ee: unsupported KDF \"scrypt\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KDFParams p = CheapKDF();
    c.edit(p);
    Status st = Validate(p);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().Text();
      // Accepted cases stop before the derivation below; the one at the memory maximum would
      // otherwise fill a whole GiB.
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.want);
    // Derivation refuses before Argon2id runs (a run at 11 passes over
    // 1 GiB would not come back quickly), with the same error.
    auto d = DeriveKeys("passphrase", p);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Text(), c.want);
  }
}

TEST(KdfParamsTest, DefaultsAreFixedWithAFreshSalt) {
  auto a = DefaultKDF();
  auto b = DefaultKDF();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->Algorithm, "argon2id");
  EXPECT_EQ(a->Time, 3u);
  EXPECT_EQ(a->MemoryKiB, 65536u);
  EXPECT_EQ(a->Threads, 4);
  EXPECT_EQ(a->Salt.size(), 16u);
  // The salts are 16 random bytes each, so an accidental match is out of the question in practice.
  // The other defaults are pinned to exact values, and 65536 KiB is 64 MiB.
  EXPECT_NE(a->Salt, b->Salt);
  EXPECT_TRUE(Validate(*a).ok());
}

TEST(KdfParamsTest, JsonRoundTripWithTheRecordsKeys) {
  KDFParams p{"argon2id", 3, 65536, 4, Range(0, 15)};
  Json j = ToJson(p);
  // Comparing the whole text pins the key names, their order and the padded standard base64 of the
  // salt: 16 bytes make 24 characters, the last two of them "=".
  EXPECT_EQ(j.dump(), R"({"algorithm":"argon2id","time":3,"memoryKiB":65536,"threads":4,)"
                      R"("salt":"AAECAwQFBgcICQoLDA0ODw=="})");
  auto back = ParseKDFParams(j);
  ASSERT_TRUE(back.ok()) << ErrText(back.error());
  EXPECT_EQ(back->Algorithm, p.Algorithm);
  EXPECT_EQ(back->Time, p.Time);
  EXPECT_EQ(back->MemoryKiB, p.MemoryKiB);
  EXPECT_EQ(back->Threads, p.Threads);
  EXPECT_EQ(back->Salt, p.Salt);
}

TEST(KdfParamsTest, JsonWithValuesThatDoNotFitIsRefused) {
  // Each text is valid JSON with one value of the wrong type, form or size. 4294967296 is 2^32 and
  // 256 is 2^8, which a plain cast to 32 or 8 bits would turn into 0 without a word.
  const char* bad[] = {
      R"([])",
      R"({"time":-1})",
      R"({"time":4294967296})",
      R"({"time":2.5})",
      R"({"time":"3"})",
      R"({"memoryKiB":true})",
      R"({"threads":256})",
      R"({"algorithm":7})",
      R"({"salt":"not base64!"})",
      R"({"salt":"AAECAwQFBgcICQoLDA0ODw"})",  // padding missing
      R"({"salt":[1,2]})",
  };
  for (const char* text : bad) {
    auto j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    // Makes sure that the refusal below comes from ParseKDFParams and not from a typo in the
    // test's JSON.
    ASSERT_FALSE(j.is_discarded());
    EXPECT_FALSE(ParseKDFParams(j).ok()) << text;
  }
  // Unknown keys are ignored; missing ones stay zero for Validate to catch.
  auto j = Json::parse(R"({"algorithm":"argon2id","extra":1,"time":null})");
  // A null counts as missing: parsing succeeds, the time stays 0, and Validate names it first
  // although memory, threads and salt are missing too. Callers therefore need both steps, since a
  // successful parse says nothing about the bounds.
  auto p = ParseKDFParams(j);
  ASSERT_TRUE(p.ok()) << ErrText(p.error());
  EXPECT_EQ(Validate(*p).error().Text(), "e2ee: KDF time must be 2 to 10");
}

// ---- Key derivation -----------------------------------------------------

TEST(DeriveKeysTest, SubkeysAreHkdfOfTheArgon2idOutputWithTheirOwnInfos) {
  KDFParams p = CheapKDF();
  auto keys = DeriveKeys("pass phrase", p);
  ASSERT_TRUE(keys.ok()) << ErrText(keys.error());
  auto master = Argon2id(AsBytes("pass phrase"), p.Salt, p.Time, p.MemoryKiB, p.Threads, 32);
  ASSERT_TRUE(master.ok());
  // Rebuilds a subkey by hand: the 32-byte Argon2id output goes into HKDF with an empty salt, and
  // the info string alone tells the subkeys apart. A change to any of these strings, or to the
  // steps before them, gives other keys, and user keys wrapped under the old KEK would no longer
  // open.
  auto expect = [&](std::string_view info) { return B(*HKDFSHA256(*master, {}, AsBytes(info), 32)); };
  EXPECT_EQ(B(keys->AuthKey), expect("shellwick/auth-key/v1"));
  EXPECT_EQ(B(keys->KEK), expect("shellwick/kek/v1"));
  EXPECT_EQ(B(keys->ProofSeed), expect("shellwick/passphrase-proof/v1"));
  EXPECT_NE(B(keys->AuthKey), B(keys->KEK));
}

TEST(DeriveKeysTest, PassphraseBytesAreUsedExactlyAsGiven) {
  // No trimming or Unicode normalisation: each variant gives other keys.
  const std::string variants[] = {"pass", "pass ", " pass", "Pass",
                                  "caf\xc3\xa9", "cafe\xcc\x81"};  // é composed, decomposed
  std::vector<Bytes> seen;
  for (const auto& v : variants) {
    auto k = DeriveKeys(v, CheapKDF());
    ASSERT_TRUE(k.ok());
    // Compares each variant with all earlier ones, so the six passphrases are checked as 15 pairs.
    // The two spellings of the accented word look the same on screen but differ in bytes, and so
    // in keys.
    for (const auto& s : seen) EXPECT_NE(B(k->AuthKey), s) << v;
    seen.push_back(B(k->AuthKey));
  }
  // Same inputs, same keys; another salt, other keys.
  EXPECT_EQ(B(DeriveKeys("pass", CheapKDF())->KEK), B(DeriveKeys("pass", CheapKDF())->KEK));
  EXPECT_NE(B(DeriveKeys("pass", CheapKDF(1))->KEK), B(DeriveKeys("pass", CheapKDF(2))->KEK));
}

// The other DeriveKeys tests use the single lane of CheapKDF; this one runs the real defaults
// through the whole derivation.
TEST(DeriveKeysTest, DefaultParametersDeriveWithFourLanes) {
  auto p = DefaultKDF();
  ASSERT_TRUE(p.ok());
  auto keys = DeriveKeys("a passphrase", *p);
  ASSERT_TRUE(keys.ok()) << ErrText(keys.error());
  EXPECT_EQ(keys->AuthKey.size(), 32u);
  EXPECT_EQ(keys->KEK.size(), 32u);
  EXPECT_EQ(keys->ProofSeed.size(), 32u);
}

// ---- Symmetric envelopes ------------------------------------------------

TEST(SealTest, LayoutAndRoundTripForManySizes) {
  SecretBytes key = NewKey();
  // The sizes include the empty plaintext, the lengths on either side of 16, and one beyond 64
  // KiB.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 1000u, 70000u}) {
    SCOPED_TRACE(n);
    Bytes pt = Bytes(n, 0x5a);
    auto env = Seal(key, pt, "label");
    ASSERT_TRUE(env.ok());
    // The overhead is fixed: 1 byte of format, 1 of kind, 24 of nonce and 16 of tag make 42. An
    // empty plaintext therefore gives the shortest valid envelope, 42 bytes.
    ASSERT_EQ(env->size(), n + 42);
    EXPECT_EQ((*env)[0], 0x01);
    EXPECT_EQ((*env)[1], 0x01);
    EXPECT_TRUE(CheckEnvelope(*env).ok());
    auto back = Open(key, *env, "label");
    ASSERT_TRUE(back.ok()) << ErrText(back.error());
    EXPECT_EQ(B(*back), pt);
  }
}

TEST(SealTest, FreshNonceEachTime) {
  SecretBytes key = NewKey();
  auto a = Seal(key, AsBytes("same"), "l");
  auto b = Seal(key, AsBytes("same"), "l");
  // Bytes 2 to 25 hold the nonce. Two messages under one key and one nonce would share their key
  // stream, and combining the two envelopes would then reveal how the plaintexts differ, so the
  // nonce must be new on each call.
  EXPECT_NE(Bytes(a->begin() + 2, a->begin() + 26), Bytes(b->begin() + 2, b->begin() + 26));
}

TEST(SealTest, InteroperatesWithLibsodiumAeadBothWays) {
  SecretBytes key = NewKey();
  const std::string label = ItemContext("v1", 3, "item", "host");
  const std::string text = "{\"name\":\"db\"}";
  // The associated data is the two header bytes followed by the label. The label isn't stored in
  // the envelope, so whoever opens it must rebuild the same one, and a change to the format or
  // kind byte also breaks the tag.
  Bytes aad = {0x01, 0x01};
  aad.insert(aad.end(), label.begin(), label.end());

  // Ours sealed, libsodium opens: nonce at 2, ciphertext and tag after 26.
  auto env = Seal(key, AsBytes(text), label);
  ASSERT_TRUE(env.ok());
  // Taking the 42 bytes of overhead off the envelope leaves exactly the length of the plaintext.
  std::string opened(env->size() - 42, '\0');
  unsigned long long len = 0;
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                reinterpret_cast<uint8_t*>(opened.data()), &len, nullptr, env->data() + 26,
                env->size() - 26, aad.data(), aad.size(), env->data() + 2, key.data()),
            0);
  EXPECT_EQ(opened, text);

  // libsodium sealed in our layout, ours opens.
  Bytes made(42 + text.size());
  made[0] = 0x01;
  made[1] = 0x01;
  randombytes_buf(made.data() + 2, 24);
  // libsodium writes the ciphertext and then the 16-byte tag, which fills the buffer from offset
  // 26 to its end. The associated data must be the same as above, or Open would refuse the result.
  crypto_aead_xchacha20poly1305_ietf_encrypt(made.data() + 26, &len,
                                             reinterpret_cast<const uint8_t*>(text.data()),
                                             text.size(), aad.data(), aad.size(), nullptr,
                                             made.data() + 2, key.data());
  auto back = Open(key, made, label);
  ASSERT_TRUE(back.ok()) << ErrText(back.error());
  EXPECT_EQ(AsText(*back), text);
}

// Every single-byte change and every truncation of a valid envelope fails:
// in the header as malformed, anywhere else as a failed decryption.
void ExpectEveryAlterationFails(const Bytes& env,
                                const std::function<Result<SecretBytes>(const Bytes&)>& open) {
  // The unchanged envelope must open first; otherwise the failures below would prove nothing.
  ASSERT_TRUE(open(env).ok());
  for (std::size_t i = 0; i < env.size(); ++i) {
    // XOR with a mask that isn't zero changes the byte whatever its value. A format byte of 0x01
    // becomes 0x00, 0x03, 0x81 and 0xfe in turn.
    for (uint8_t mask : {0x01, 0x02, 0x80, 0xff}) {
      Bytes changed = env;
      changed[i] ^= mask;
      auto r = open(changed);
      ASSERT_FALSE(r.ok()) << "byte " << i << " mask " << int(mask);
      if (i < 2)
        EXPECT_TRUE(IsMalformedEnvelope(r.error())) << i;
      else
        EXPECT_TRUE(IsDecryptionFailed(r.error())) << i << ": " << r.error().Text();
    }
  }
  for (std::size_t len = 0; len < env.size(); ++len) {
    auto r = open(Bytes(env.begin(), env.begin() + static_cast<std::ptrdiff_t>(len)));
    ASSERT_FALSE(r.ok()) << len;
    // Below 42 bytes there is no room for header, nonce and tag, which the length alone shows.
    // From 42 on the shape is plausible, and the cut shows only when the tag is checked. An
    // envelope with 16 bytes of plaintext has 58, so its cuts to 42 up to 57 bytes take this
    // second path.
    if (len < 42)
      EXPECT_TRUE(IsMalformedEnvelope(r.error())) << len;
    else
      EXPECT_TRUE(IsDecryptionFailed(r.error())) << len;
  }
}

TEST(SealTest, AnyChangedByteOrTruncationFails) {
  SecretBytes key = NewKey();
  auto env = Seal(key, AsBytes("secret host list"), "label");
  ASSERT_TRUE(env.ok());
  ExpectEveryAlterationFails(*env, [&](const Bytes& e) { return Open(key, e, "label"); });
}

TEST(SealTest, WrongKeyOrAnyOtherLabelFailsToDecrypt) {
  SecretBytes key = NewKey();
  const std::string label = ItemContext("vault-a", 4, "item-1", "host");
  auto env = Seal(key, AsBytes("x"), label);
  ASSERT_TRUE(env.ok());
  // Each case changes the key, one part of the label, or the label's length or purpose. This is
  // what stops an envelope from being moved to another vault, version, item or kind and still
  // opening there.
  struct Case {
    const char* name;
    SecretBytes key;
    std::string label;
  } cases[] = {
      {"other key", NewKey(), label},
      {"other vault", key, ItemContext("vault-b", 4, "item-1", "host")},
      {"other version", key, ItemContext("vault-a", 5, "item-1", "host")},
      {"other item", key, ItemContext("vault-a", 4, "item-2", "host")},
      {"other kind", key, ItemContext("vault-a", 4, "item-1", "snippet")},
      {"longer", key, label + "x"},
      {"shorter", key, label.substr(0, label.size() - 1)},
      {"empty", key, ""},
      {"data label", key, VaultDataContext("vault-a", 4)},
  };
  for (const auto& c : cases) {
    auto r = Open(c.key, *env, c.label);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(IsDecryptionFailed(r.error())) << c.name;
    // A wrong key and a wrong label give the same text, so the error doesn't reveal which of the
    // two didn't fit.
    EXPECT_EQ(r.error().Text(), "e2ee: decryption failed");
  }
}

TEST(SealTest, KeysOfTheWrongLengthAreRefused) {
  for (std::size_t n : {0u, 16u, 31u, 33u, 64u}) {
    Bytes key(n, 1);
    EXPECT_FALSE(Seal(key, AsBytes("x"), "l").ok()) << n;
    auto env = Seal(NewKey(), AsBytes("x"), "l");
    auto r = Open(key, *env, "l");
    ASSERT_FALSE(r.ok());
    // A key of the wrong length is the caller's mistake, so it must be neither of the two fixed
    // errors. Callers that take a failed decryption for a wrong passphrase would otherwise be
    // misled.
    EXPECT_FALSE(IsDecryptionFailed(r.error()) || IsMalformedEnvelope(r.error())) << n;
  }
}

TEST(EnvelopeTest, HeaderChecks) {
  // Fills the body with zeros and writes only those header bytes that fit, so the empty case
  // doesn't write past its buffer.
  auto withHeader = [](std::size_t len, uint8_t format, uint8_t kind) {
    Bytes b(len, 0);
    if (len > 0) b[0] = format;
    if (len > 1) b[1] = kind;
    return b;
  };
  struct Case {
    const char* name;
    Bytes data;
    bool ok;
  } cases[] = {
      {"empty", {}, false},
      {"41 bytes", withHeader(41, 1, 1), false},
      {"42 symmetric", withHeader(42, 1, 1), true},
      {"42 public-key", withHeader(42, 1, 2), true},
      {"format 0", withHeader(100, 0, 1), false},
      {"format 2", withHeader(100, 2, 1), false},
      {"kind 0", withHeader(100, 1, 0), false},
      {"kind 3", withHeader(100, 1, 3), false},
  };
  for (const auto& c : cases) {
    // The accepted cases have nothing but zeros after the header, and no key is passed in:
    // CheckEnvelope judges the length and the two header bytes, not whether the envelope would
    // open.
    Status st = CheckEnvelope(c.data);
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(IsMalformedEnvelope(st.error())) << c.name;
      EXPECT_EQ(st.error().Text(), "e2ee: malformed envelope");
    }
  }
}

TEST(EnvelopeTest, EachOpenerRefusesTheOtherKind) {
  SecretBytes key = NewKey();
  KeyPair me = NewKeyPair(), peer = NewKeyPair();
  auto sym = Seal(key, AsBytes("x"), "l");
  auto pub = SealFor(peer.Public, me, AsBytes("x"), "l");
  ASSERT_TRUE(sym.ok() && pub.ok());
  // The keys belong to the right parties and the label matches, so the kind byte is what decides
  // here. The result is a malformed envelope rather than a failed decryption.
  auto a = OpenFrom(me.Public, peer, *sym, "l");
  auto b = Open(key, *pub, "l");
  ASSERT_FALSE(a.ok());
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(IsMalformedEnvelope(a.error()));
  EXPECT_TRUE(IsMalformedEnvelope(b.error()));
}

TEST(EnvelopeTest, FixedErrorsAreToldApartByIdentityNotText) {
  EXPECT_TRUE(IsMalformedEnvelope(ErrMalformedEnvelope()));
  EXPECT_FALSE(IsMalformedEnvelope(ErrDecryptionFailed()));
  EXPECT_FALSE(IsDecryptionFailed(ErrMalformedEnvelope()));
  // An error made elsewhere with the very same text isn't recognised. Code must ask
  // IsDecryptionFailed or IsMalformedEnvelope instead of comparing messages.
  EXPECT_FALSE(IsDecryptionFailed(Invalid("e2ee: decryption failed")));
  EXPECT_FALSE(IsMalformedEnvelope(Invalid("e2ee: malformed envelope")));
  EXPECT_EQ(ErrDecryptionFailed().Text(), "e2ee: decryption failed");
  // Wrapping in the program's error chain keeps the identity: see
  // secretstore's e2ee_errors test.
}

// ---- Sender envelopes ---------------------------------------------------

TEST(SealForTest, LayoutAndRoundTrip) {
  KeyPair alice = NewKeyPair(), bob = NewKeyPair();
  const std::string label = VaultKeyContext("vault", 2);
  for (std::size_t n : {0u, 1u, 32u, 5000u}) {
    Bytes pt(n, 0x33);
    auto env = SealFor(bob.Public, alice, pt, label);
    ASSERT_TRUE(env.ok());
    // The overhead is the 42 bytes of a symmetric envelope, plus the label and the zero byte that
    // ends it, because both travel inside the box. With an empty plaintext and a label of 10
    // characters that makes 53 bytes.
    ASSERT_EQ(env->size(), n + label.size() + 43);
    EXPECT_EQ((*env)[0], 0x01);
    EXPECT_EQ((*env)[1], 0x02);
    auto back = OpenFrom(alice.Public, bob, *env, label);
    ASSERT_TRUE(back.ok()) << ErrText(back.error());
    EXPECT_EQ(B(*back), pt);
  }
}

TEST(SealForTest, InteroperatesWithLibsodiumBoxBothWays) {
  KeyPair alice = NewKeyPair(), bob = NewKeyPair();
  const std::string label = "shellwick/vault-key/v2|v|1";
  const std::string text = "vault key bytes";

  // Ours sealed; libsodium opens the box at offset 26 and finds the label,
  // a zero byte, then the plaintext.
  auto env = SealFor(bob.Public, alice, AsBytes(text), label);
  ASSERT_TRUE(env.ok());
  // crypto_box has no associated data, so the label is encrypted along with the plaintext and
  // OpenFrom has to compare it after opening. What is left without header, nonce and tag is the
  // label, the zero byte and the text.
  std::string inner(env->size() - 42, '\0');
  ASSERT_EQ(crypto_box_open_easy(reinterpret_cast<uint8_t*>(inner.data()), env->data() + 26,
                                 env->size() - 26, env->data() + 2, alice.Public.data(),
                                 bob.Private.data()),
            0);
  EXPECT_EQ(inner, label + std::string(1, '\0') + text);

  // libsodium sealed in our layout; ours opens.
  std::string plain = label + std::string(1, '\0') + text;
  Bytes made(42 + plain.size());
  made[0] = 0x01;
  made[1] = 0x02;
  randombytes_buf(made.data() + 2, 24);
  // Here the roles are the sender's: the recipient's public key with the sender's private key.
  // Opening above used the opposite halves, and both sides arrive at the same shared key. The
  // output is 16 bytes longer than the input, which fills the buffer from offset 26.
  ASSERT_EQ(crypto_box_easy(made.data() + 26, reinterpret_cast<const uint8_t*>(plain.data()),
                            plain.size(), made.data() + 2, bob.Public.data(),
                            alice.Private.data()),
            0);
  auto back = OpenFrom(alice.Public, bob, made, label);
  ASSERT_TRUE(back.ok()) << ErrText(back.error());
  EXPECT_EQ(AsText(*back), text);
}

TEST(SealForTest, AnyChangedByteOrTruncationFails) {
  KeyPair alice = NewKeyPair(), bob = NewKeyPair();
  auto env = SealFor(bob.Public, alice, AsBytes("vault key"), "label");
  ASSERT_TRUE(env.ok());
  ExpectEveryAlterationFails(*env,
                             [&](const Bytes& e) { return OpenFrom(alice.Public, bob, e, "label"); });
}

TEST(SealForTest, WrongKeysOrLabelFailEvenWhenTheBoxOpens) {
  KeyPair alice = NewKeyPair(), bob = NewKeyPair(), eve = NewKeyPair();
  struct Case {
    const char* name;
    std::string sealLabel;
    Bytes plaintext;
    // Points at the key pairs declared above, which outlive the table; the private keys aren't
    // copied into each case.
    const KeyPair* opener;
    const PublicKeyBytes* sender;
    std::string openLabel;
  } cases[] = {
      {"other label", "vault|1", {1}, &bob, &alice.Public, "vault|2"},
      {"label prefix", "vault|1", {1}, &bob, &alice.Public, "vault|"},
      // The zero byte that ends the label stops a longer label from
      // matching a shorter one whose plaintext starts with the difference.
      {"label run into plaintext", "ab", {'c'}, &bob, &alice.Public, "abc"},
      {"empty against label", "", {'l', 0, 1}, &bob, &alice.Public, "l"},
      {"label against empty", "l", {1}, &bob, &alice.Public, ""},
      {"other sender", "l", {1}, &bob, &eve.Public, "l"},
      {"other recipient", "l", {1}, &eve, &alice.Public, "l"},
  };
  for (const auto& c : cases) {
    auto env = SealFor(bob.Public, alice, c.plaintext, c.sealLabel);
    ASSERT_TRUE(env.ok());
    // In the first five cases the keys are right, so the box opens and the label comparison alone
    // must refuse. Sealing "c" under "ab" gives "ab", a zero byte and "c"; opening expects "abc"
    // and a zero byte, and they part at the third byte. In the last two the box itself doesn't
    // open. Both report the same error.
    auto r = OpenFrom(*c.sender, *c.opener, *env, c.openLabel);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(IsDecryptionFailed(r.error())) << c.name;
  }
}

// A shared key that is the same for every sender could be worked out by anyone, and so could the
// contents. SealFor has to return an error instead of an envelope.
TEST(SealForTest, LowOrderRecipientKeyIsRefused) {
  // The all-zero point would give an all-zero shared key.
  PublicKeyBytes zero{};
  EXPECT_FALSE(SealFor(zero, NewKeyPair(), AsBytes("x"), "l").ok());
}

// ---- Keys, ids, fingerprints --------------------------------------------

TEST(KeysTest, KeyPairFromPrivateMatchesGeneratedPair) {
  // The pairs are random, so several are tried. The public key follows from the private one alone,
  // which lets a stored private key be checked against the public key kept beside it.
  for (int i = 0; i < 4; ++i) {
    KeyPair kp = NewKeyPair();
    auto again = KeyPairFromPrivate(kp.Private);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->Public, kp.Public);
  }
}

TEST(KeysTest, WrongLengthsAreRefusedWithTheirMessages) {
  for (std::size_t n : {0u, 31u, 33u}) {
    Bytes b(n, 1);
    auto kp = KeyPairFromPrivate(b);
    ASSERT_FALSE(kp.ok());
    EXPECT_EQ(kp.error().Text(), "e2ee: private key must be 32 bytes");
    auto pk = PublicKey(b);
    ASSERT_FALSE(pk.ok());
    EXPECT_EQ(pk.error().Text(), "e2ee: public key must be 32 bytes");
  }
  EXPECT_TRUE(PublicKey(Bytes(32, 1)).ok());
}

TEST(KeysTest, FingerprintIsSha256InUnpaddedBase64) {
  EXPECT_EQ(Fingerprint(AsBytes("")), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
  EXPECT_EQ(Fingerprint(AsBytes("abc")), "SHA256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0");
  KeyPair kp = NewKeyPair();
  std::string fp = Fingerprint(kp.Public);
  // The prefix has 7 characters, and 32 hash bytes take 43 in base64 once the single "=" is
  // dropped: 50 in all.
  EXPECT_EQ(fp.size(), 50u);
  EXPECT_EQ(fp.rfind("SHA256:", 0), 0u);
}

TEST(KeysTest, NewIdAndNewKey) {
  std::string a = NewID(), b = NewID();
  EXPECT_EQ(a.size(), 32u);
  // Finding no character outside the set means that the id is lower-case hex throughout; 32 digits
  // stand for 16 bytes.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(NewKey().size(), 32u);
  EXPECT_NE(B(NewKey()), B(NewKey()));
}

// The refused texts are missing padding, a group with a single digit, data after the padding, a
// line break, and the URL alphabet with "-" and "_". A decoder that forgives any of these would
// accept several spellings of the same bytes.
TEST(KeysTest, Base64IsStrict) {
  struct Case {
    const char* text;
    bool ok;
    Bytes want;
  } cases[] = {
      {"", true, {}},
      {"AA==", true, {0}},
      {"AAE=", true, {0, 1}},
      {"AAEC", true, {0, 1, 2}},
      {"AA", false, {}},
      {"A===", false, {}},
      {"AA==AA==", false, {}},
      {"AA\n==", false, {}},
      {"AA-_", false, {}},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // EXPECT_EQ doesn't end the test, so r is checked again before its value is read.
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
  EXPECT_EQ(Base64Encode(Bytes{0, 1}), "AAE=");
}

TEST(KeysTest, ConstantTimeEqualComparesContentAndLength) {
  EXPECT_TRUE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abc")));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abd")));
  // A prefix isn't equal to the longer text: different lengths give false.
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("ab")));
}

// ---- Key hierarchy ------------------------------------------------------

class HierarchyTest : public ::testing::Test {
 protected:
  // Runs once for the suite, since registering derives keys with Argon2id and would slow each test
  // down. A failed assertion here only leaves this function, so reg_ stays null and SetUp then
  // fails each test instead of letting it follow a null pointer.
  static void SetUpTestSuite() {
    kdf_ = new KDFParams(CheapKDF(3));
    auto reg = PrepareRegistration("first passphrase", AsBytes("{\"name\":\"Personal\"}"), *kdf_);
    ASSERT_TRUE(reg.ok()) << reg.error().Text();
    reg_ = new Registration(std::move(reg).value());
  }
  static void TearDownTestSuite() {
    delete reg_;
    delete kdf_;
  }
  void SetUp() override { ASSERT_NE(reg_, nullptr) << "registration failed"; }
  // The registered account with its keys unlocked. It is const because the tests share it, and a
  // change made by one would reach those that run after it.
  static const Unlocked& Me() { return reg_->Account; }

  static KDFParams* kdf_;
  static Registration* reg_;
};
KDFParams* HierarchyTest::kdf_ = nullptr;
Registration* HierarchyTest::reg_ = nullptr;

TEST_F(HierarchyTest, RegistrationUnlocksWithThePassphraseOnly) {
  const Registration& reg = *reg_;
  EXPECT_EQ(reg.Keys.PublicKey, B(reg.Account.Pair.Public));
  auto derived = DeriveKeys("first passphrase", *kdf_);
  ASSERT_TRUE(derived.ok());
  EXPECT_EQ(B(reg.AuthKey), B(derived->AuthKey));
  // The verifier is the public half of the proof seed and doesn't depend on the message, so any
  // text will do here as long as it isn't empty.
  auto verifier = SignChallenge(derived->ProofSeed, AsBytes("anything"));
  EXPECT_EQ(reg.AuthVerifier, verifier->Public);

  auto u = Unlock(*kdf_, reg.Keys, "first passphrase");
  ASSERT_TRUE(u.ok()) << ErrText(u.error());
  EXPECT_EQ(B(u->UserKey), B(reg.Account.UserKey));
  EXPECT_EQ(B(u->Pair.Private), B(reg.Account.Pair.Private));

  // One trailing space gives another KEK, under which the wrapped user key doesn't open. This
  // failed decryption is the only sign of a wrong passphrase that Unlock gives here.
  auto wrong = Unlock(*kdf_, reg.Keys, "first passphrase ");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(IsDecryptionFailed(wrong.error()));

  // The wrapped user key opens under the KEK and nothing else.
  auto userKey = Open(derived->KEK, reg.Keys.EncryptedUserKey, kUserKeyLabel);
  ASSERT_TRUE(userKey.ok());
  // The key is right and only the label differs. The wrapped user key can therefore not be passed
  // off as the wrapped private key.
  EXPECT_FALSE(Open(derived->KEK, reg.Keys.EncryptedUserKey, kPrivateKeyLabel).ok());
}

TEST_F(HierarchyTest, UnlockRefusesAPublicKeyThatDoesNotMatch) {
  // Another account's valid key, one of the wrong length and an empty one. The passphrase is right
  // each time, so the mismatch alone makes Unlock fail. Others would seal vault keys to the
  // published key, and this account couldn't open what was sealed to one that isn't its own.
  for (Bytes pub : {B(NewKeyPair().Public), Bytes(31, 0), Bytes{}}) {
    AccountKeys keys = reg_->Keys;
    keys.PublicKey = pub;
    auto u = Unlock(*kdf_, keys, "first passphrase");
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().Text(), "client: the account's public key doesn't match its private key");
  }
}

TEST_F(HierarchyTest, PersonalVaultOpensAtVersionOne) {
  const SealedVault& v = reg_->PersonalVault;
  EXPECT_EQ(v.ID.size(), 32u);
  // The key comes wrapped under the user key, with no sealed copy, so VaultKey needs no sender and
  // gets an empty public key.
  WrappedVaultKey w{v.ID, false, false, v.EncryptedKey, {}, 1};
  auto key = Me().VaultKey(w, {});
  ASSERT_TRUE(key.ok()) << ErrText(key.error());
  auto data = OpenVaultData(*key, v.ID, 1, v.EncryptedData);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(AsText(*data), "{\"name\":\"Personal\"}");
  // The version is part of the label: the same key and data with version 2 don't open.
  EXPECT_FALSE(OpenVaultData(*key, v.ID, 2, v.EncryptedData).ok());
}

TEST_F(HierarchyTest, ProofVerifiesAgainstThePublishedVerifier) {
  Bytes nonce = Range(1, 32);
  auto proof = PassphraseProof("first passphrase", nonce, *kdf_);
  ASSERT_TRUE(proof.ok());
  ASSERT_EQ(proof->size(), 64u);
  // The server's side of the exchange: the verifier from registration checks the signature over
  // the nonce, without the passphrase or any secret key.
  EXPECT_EQ(crypto_sign_verify_detached(proof->data(), nonce.data(), nonce.size(),
                                        reg_->AuthVerifier.data()),
            0);
  // A wrong passphrase still yields a proof, because signing can't tell that the seed is wrong.
  // Only the check against the verifier fails, so a successful result here doesn't mean that the
  // passphrase was right.
  auto wrong = PassphraseProof("second passphrase", nonce, *kdf_);
  ASSERT_TRUE(wrong.ok());
  EXPECT_NE(crypto_sign_verify_detached(wrong->data(), nonce.data(), nonce.size(),
                                        reg_->AuthVerifier.data()),
            0);
  auto empty = PassphraseProof("first passphrase", {}, *kdf_);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "e2ee: passphrase proof is incomplete");
}

TEST_F(HierarchyTest, RewrapReplacesTheUserKeyAndKeepsThePair) {
  KDFParams newKDF = CheapKDF(9);
  auto change = Me().Rewrap("first passphrase", *kdf_, "second passphrase", newKDF);
  ASSERT_TRUE(change.ok()) << ErrText(change.error());
  const PassphraseChange& c = *change;
  EXPECT_EQ(c.ChangeID.size(), 32u);
  // The change carries the auth key of the old passphrase beside the new one. Both are compared
  // with separate derivations, each with its own salt.
  EXPECT_EQ(B(c.AuthKey), B(reg_->AuthKey));
  EXPECT_EQ(B(c.NewAuthKey), B(DeriveKeys("second passphrase", newKDF)->AuthKey));
  EXPECT_EQ(c.KDF.Salt, newKDF.Salt);
  EXPECT_NE(B(c.Next.UserKey), B(Me().UserKey));
  // The pair has to survive a change of passphrase: vault keys that others sealed to its public
  // key could no longer be opened with a new one.
  EXPECT_EQ(c.Next.Pair.Public, Me().Pair.Public);

  // What the account holds after the change: both wrapped keys are replaced, and only the public
  // key is carried over from registration.
  AccountKeys keys{c.EncryptedUserKey, reg_->Keys.PublicKey, c.EncryptedPrivateKey};
  auto u = Unlock(newKDF, keys, "second passphrase");
  ASSERT_TRUE(u.ok()) << ErrText(u.error());
  EXPECT_EQ(B(u->UserKey), B(c.Next.UserKey));
  EXPECT_TRUE(IsDecryptionFailed(Unlock(newKDF, keys, "first passphrase").error()));

  Bytes nonce = {1, 2, 3};
  // The verifier changes with the passphrase, so the new one must accept a proof made with the new
  // passphrase and the new KDF parameters.
  auto proof = PassphraseProof("second passphrase", nonce, newKDF);
  EXPECT_EQ(crypto_sign_verify_detached(proof->data(), nonce.data(), nonce.size(),
                                        c.AuthVerifier.data()),
            0);
}

TEST_F(HierarchyTest, RewrapHeldVaultKeySearchesDownForTheWrappedVersion) {
  // Has the same pair and a new user key, as a change of passphrase leaves it.
  Unlocked next{NewKey(), Me().Pair};
  SecretBytes vaultKey = NewKey();
  struct Case {
    const char* name;
    int64_t wrappedAt, memberVersion;
    bool ok;
  } cases[] = {
      {"same version", 2, 2, true},
      {"wrapped at 3, member says 5", 3, 5, true},
      {"member version 0 counts as 1", 1, 0, true},
      {"negative member version counts as 1", 1, -4, true},
      {"above the member version", 6, 5, false},
      {"more than 256 versions down", 1, 300, false},
      {"exactly 256 versions down", 45, 300, true},
  };
  // The label holds the version at which the key was wrapped, so RewrapHeldVaultKey has to find
  // it, starting at the member's version and going down: with 5 it tries 5, 4 and then 3. From 300
  // the versions down to 45 are 256 tries, while 1 is out of reach. A key wrapped at 6 isn't found
  // from 5, since the search doesn't go up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wrapped = Me().WrapVaultKey("vault", c.wrappedAt, vaultKey);
    ASSERT_TRUE(wrapped.ok());
    WrappedVaultKey v{"vault", false, false, *wrapped, {}, c.memberVersion};
    auto r = RewrapHeldVaultKey(Me(), next, v);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(IsDecryptionFailed(r.error()));
      continue;
    }
    EXPECT_EQ(r->VaultID, "vault");
    EXPECT_EQ(r->PreviousKey, *wrapped);
    // The new copy keeps the version that was found, not the member's: a key wrapped at 3 for a
    // member at 5 is wrapped at 3 again. PreviousKey holds the old wrapped bytes unchanged.
    auto opened = Open(next.UserKey, r->EncryptedKey, VaultKeyContext("vault", c.wrappedAt));
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(B(*opened), B(vaultKey));
  }
  // With no wrapped key at all there is nothing to search, and the error says so instead of
  // reporting a failed decryption.
  auto none = RewrapHeldVaultKey(Me(), next, WrappedVaultKey{"vault", false, false, {}, {}, 1});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "client: this vault has no wrapped key");
}

TEST_F(HierarchyTest, InvitedMemberTakesTheKeyFromTheSealedCopy) {
  Unlocked member{NewKey(), NewKeyPair()};
  SecretBytes vaultKey = NewKey();
  auto sealed = Me().SealVaultKeyFor(B(member.Pair.Public), 3, "shared", vaultKey);
  ASSERT_TRUE(sealed.ok());
  // Both settings of the two flags must lead to the sealed copy, because the key wrapped under the
  // member's own user key is empty.
  for (bool pending : {true, false}) {
    WrappedVaultKey v{"shared", pending, !pending, {}, *sealed, 3};
    // The box is authenticated by its sender, so the member needs the public key of whoever sealed
    // the vault key.
    auto key = member.VaultKey(v, B(Me().Pair.Public));
    ASSERT_TRUE(key.ok()) << ErrText(key.error());
    EXPECT_EQ(B(*key), B(vaultKey));
  }
  WrappedVaultKey v{"shared", true, false, {}, *sealed, 3};
  EXPECT_EQ(member.VaultKey(v, Bytes(31, 0)).error().Text(), "e2ee: public key must be 32 bytes");
  v.MemberKeyVersion = 4;
  // The copy was sealed at version 3 and the member's version now says 4. VaultKey tries just the
  // version it is given and doesn't search downwards as RewrapHeldVaultKey does.
  EXPECT_TRUE(IsDecryptionFailed(member.VaultKey(v, B(Me().Pair.Public)).error()));
  EXPECT_EQ(Me().SealVaultKeyFor(Bytes(33, 0), 3, "shared", vaultKey).error().Text(),
            "e2ee: public key must be 32 bytes");
}

TEST_F(HierarchyTest, ItemsAreBoundToVaultVersionIdAndKind) {
  SecretBytes key = NewKey();
  auto sealed = SealItem(key, "vault", 2, "item", "host", AsBytes("{}"));
  ASSERT_TRUE(sealed.ok());
  ASSERT_TRUE(OpenItem(key, "vault", 2, "item", "host", *sealed).ok());
  struct Case {
    std::string vault;
    int64_t version;
    std::string id, kind;
  } moved[] = {{"vault2", 2, "item", "host"},
               {"vault", 3, "item", "host"},
               {"vault", 2, "item2", "host"},
               {"vault", 2, "item", "snippet"},
               {"vault|2", 2, "item", "host"}};
  // Each case moves the item in one respect while the key stays right. In the last one the vault
  // id itself contains "|2", which must not give the label of the vault that sealed the item.
  for (const auto& m : moved)
    EXPECT_TRUE(IsDecryptionFailed(OpenItem(key, m.vault, m.version, m.id, m.kind, *sealed).error()))
        << m.vault << " " << m.version << " " << m.id << " " << m.kind;
}

TEST_F(HierarchyTest, AccountItemsOpenOnlyForTheSameUserIdAndKind) {
  auto sealed = Me().SealAccountItem("user", "id", "identity", AsBytes("secret"));
  ASSERT_TRUE(sealed.ok());
  auto back = Me().OpenAccountItem("user", "id", "identity", *sealed);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(AsText(*back), "secret");
  EXPECT_TRUE(IsDecryptionFailed(Me().OpenAccountItem("other", "id", "identity", *sealed).error()));
  EXPECT_TRUE(IsDecryptionFailed(Me().OpenAccountItem("user", "id", "key", *sealed).error()));
  // The stranger has the same key pair but another user key. That it can't open the item shows
  // that the user key protects it and the pair plays no part.
  Unlocked stranger{NewKey(), Me().Pair};
  EXPECT_TRUE(IsDecryptionFailed(stranger.OpenAccountItem("user", "id", "identity", *sealed).error()));
}

TEST_F(HierarchyTest, RotationRefusesBadEpochsAndRevisions) {
  struct Case {
    // A rotation seals under epoch + 1, so the largest int64_t has no next version and would
    // overflow. Epochs start at 1, and a revision may be 0 but not negative.
    int64_t epoch, revision;
  } cases[] = {{0, 0}, {-1, 0}, {std::numeric_limits<int64_t>::max(), 0}, {1, -1}};
  for (const auto& c : cases) {
    auto r = Me().PrepareRotation("v", c.epoch, c.revision, AsBytes("{}"), {}, {});
    ASSERT_FALSE(r.ok()) << c.epoch << " " << c.revision;
    EXPECT_EQ(r.error().Text(), "client: invalid rotation epoch or revision");
  }
}

TEST_F(HierarchyTest, RotationSealsEverythingUnderTheNextVersion) {
  Unlocked member{NewKey(), NewKeyPair()};
  std::vector<RotationRecipient> members = {{"m1", B(member.Pair.Public)}};
  std::vector<RotationPlaintext> items;
  items.push_back({"i1", "host", ToSecret(AsBytes("{\"h\":1}"))});
  items.push_back({"i2", "snippet", ToSecret(AsBytes("{\"s\":2}"))});
  auto rot = Me().PrepareRotation("vault", 4, 17, AsBytes("{\"name\":\"Team\"}"), members, items);
  ASSERT_TRUE(rot.ok()) << ErrText(rot.error());
  const RotationRequest& req = rot->Request;
  const SecretBytes& key = rot->VaultKey;
  // The request names the version it replaces, 4, while its contents are sealed under 5. Mixing
  // the two up would make them impossible to open, as the failed attempt with version 4 below
  // shows.
  EXPECT_EQ(req.KeyVersion, 4);
  EXPECT_EQ(req.Revision, 17);
  EXPECT_EQ(AsText(*OpenVaultData(key, "vault", 5, req.EncryptedData)), "{\"name\":\"Team\"}");
  EXPECT_FALSE(OpenVaultData(key, "vault", 4, req.EncryptedData).ok());
  // The new vault key reaches the owner wrapped under the owner's user key, and each member sealed
  // to the member's public key. Both copies must open to the same key at version 5.
  EXPECT_EQ(B(*Open(Me().UserKey, req.OwnerKey, VaultKeyContext("vault", 5))), B(key));
  ASSERT_EQ(req.Members.size(), 1u);
  EXPECT_EQ(req.Members[0].UserID, "m1");
  WrappedVaultKey w{"vault", false, true, {}, req.Members[0].SealedKey, 5};
  EXPECT_EQ(B(*member.VaultKey(w, B(Me().Pair.Public))), B(key));
  ASSERT_EQ(req.Items.size(), 2u);
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The items come back in the order they were given, so they can be matched by index. The kind
    // isn't read from the request but taken from the input, because opening needs it for the
    // label.
    EXPECT_EQ(req.Items[i].ID, items[i].ID);
    auto opened = OpenItem(key, "vault", 5, items[i].ID, items[i].Kind, req.Items[i].Data);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(B(*opened), B(items[i].Data));
  }

  // One unusable member key fails the whole request.
  members.push_back({"m2", Bytes(5, 0)});
  auto bad = Me().PrepareRotation("vault", 4, 17, AsBytes("{}"), members, items);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "e2ee: public key must be 32 bytes");
}

}  // namespace
}  // namespace e2ee
