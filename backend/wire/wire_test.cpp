/*
 * Pins the JSON form of the wire records in both directions. Some tests compare Encode's output
 * with exact text, which catches a renamed, reordered or wrongly omitted key; others send a record
 * through Encode and Decode and compare what comes back. Malformed input must come back from
 * Decode as an error, while DecodeErrorBody must hand back whatever it could read. The tests share
 * no state, so they can run in any order.
 */
#include "wire/records.h"

#include <gtest/gtest.h>

#include "wire/codes.h"

namespace wire {
namespace {

using namespace std::chrono_literals;

// A day plus nanoseconds has nanosecond precision, and the system clock's own duration may be
// coarser, so the sum needs an explicit cast to become a Time. On such a clock the cast cuts the
// extra digits.
Time At(std::chrono::sys_days day, std::chrono::nanoseconds ns = {}) {
  return std::chrono::time_point_cast<Time::duration>(day + ns);
}

TEST(WireTime, FormatsAndParses) {
  using std::chrono::year;
  const auto day = std::chrono::sys_days{year(2026) / 12 / 15};
  struct Case {
    Time t;
    const char* text;
  } cases[] = {
      {At(day, 12h + 30min + 59s), "2026-12-15T12:30:59Z"},
      {At(day, 1s + 500ms), "2026-12-15T00:00:01.5Z"},
      {At(day, 123456789ns), "2026-12-15T00:00:00.123456789Z"},
      {Time{}, "0001-01-01T00:00:00Z"},
  };
  // Each row is checked both ways. In the last one Time{} is the Unix epoch but is written as year
  // 1, so ParseTime has to turn that text back into the epoch.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(c.t), c.text);
    auto back = ParseTime(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
  // Offsets are folded into UTC; excess fraction digits are cut.
  auto off = ParseTime("2026-12-15T14:30:59.1234567891+02:00");
  ASSERT_TRUE(off);
  EXPECT_EQ(FormatTime(*off), "2026-12-15T12:30:59.123456789Z");
  // The last entry is well-formed: where the clock counts nanoseconds since 1970 in 64 bits, its
  // range ends in 2262, so year 9999 has no Time to return.
  for (const char* bad : {"", "2026-12-15", "2026-12-15T12:30:59", "2026-13-01T00:00:00Z",
                          "2026-02-30T00:00:00Z", "2026-12-15T24:00:00Z", "2026-12-15T12:30:59.Z",
                          "2026-12-15T12:30:59Zjunk", "2026-12-15 12:30:59Z", "9999-01-01T00:00:00Z"})
    EXPECT_FALSE(ParseTime(bad)) << bad;
}

TEST(WireRecords, VaultKeepsKeyOrderAndOmitsOnlyWhatMayBeOmitted) {
  Vault v;
  v.ID = "v1";
  v.Type = "shared";
  v.Role = "viewer";
  v.EncryptedData = {1, 2, 3};
  v.KeyVersion = 2;
  // False flags, zero revisions and zero times are still written; just encryptedKey, sealedKey and
  // inviter are missing. The bytes 1, 2, 3 become "AQID".
  EXPECT_EQ(Encode(v),
            R"({"id":"v1","type":"shared","role":"viewer","pending":false,"rekey":false,)"
            R"("rotateNeeded":false,"encryptedData":"AQID","revision":0,"keyVersion":2,)"
            R"("memberKeyVersion":0,"createdAt":"0001-01-01T00:00:00Z",)"
            R"("updatedAt":"0001-01-01T00:00:00Z"})");
  // Fills two of the omitted fields so that they take part in the round trip. 0xff encodes as
  // "/w==", whose slash belongs to the standard base64 alphabet and not the URL-safe one.
  v.SealedKey = {0xff};
  v.Inviter = User{"u1", "a@example.com", {9}, "SHA256:x"};
  auto back = Decode<Vault>(Encode(v));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->SealedKey, v.SealedKey);
  ASSERT_TRUE(back->Inviter);
  EXPECT_EQ(back->Inviter->Email, "a@example.com");
  EXPECT_EQ(back->Inviter->PublicKey, Bytes{9});
  // The records have no equality operator, so comparing their encoded text covers the fields not
  // checked one by one above.
  EXPECT_EQ(Encode(*back), Encode(v));
}

TEST(WireRecords, OmitWhenEmptyFields) {
  // The rows fill records by position, so reordering fields in records.h changes what they mean.
  // Similar records differ on purpose: a false deleted is dropped from a Change but written for a
  // SessionInfo-style flag such as current, and a zero baseRevision stays while an Event's zero
  // revision goes.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Encode(Change{"i", "host", "", {}, false, 0}), R"({"id":"i","kind":"host","baseRevision":0})"},
      {Encode(Change{"i", "key", "n", {7}, true, 3}),
       R"({"id":"i","kind":"key","name":"n","data":"Bw==","deleted":true,"baseRevision":3})"},
      {Encode(Item{"i", "host", "", {}, true, 0, 5, Time{}, ""}),
       R"({"id":"i","kind":"host","deleted":true,"revision":5,"updatedAt":"0001-01-01T00:00:00Z"})"},
      {Encode(Event{"hello", "", 0, ""}), R"({"type":"hello"})"},
      {Encode(Event{"vault.revoked", "v", 0, "left"}),
       R"({"type":"vault.revoked","vaultId":"v","reason":"left"})"},
      {Encode(SessionInfo{"s", "d", true, Time{}, Time{}, "", "", ""}),
       R"({"id":"s","device":"d","current":true,"createdAt":"0001-01-01T00:00:00Z","lastSeenAt":"0001-01-01T00:00:00Z"})"},
      {Encode(DeleteAccountRequest{{}, "ABC123"}), R"({"code":"ABC123"})"},
      {Encode(NetworksResult{}), R"({})"},
      {Encode(AccountChange{"s", "snippet", "n", {1}, false, 0, Time{}}),
       R"({"id":"s","kind":"snippet","name":"n","data":"AQ==","baseRevision":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(WireRecords, NestedRecordsRoundTrip) {
  RegisterRequest r;
  r.Ticket = "t";
  // Every byte field gets its own fill value, 1 to 8, so a value decoded into a neighbouring field
  // shows up in the final text comparison.
  r.AuthKey = Bytes(32, 1);
  r.AuthVerifier = Bytes(32, 2);
  r.KDF = {"argon2id", 3, 65536, 4, Bytes(16, 3)};
  r.Keys = {Bytes{4}, Bytes(32, 5), Bytes{6}};
  r.PersonalVault = {"pv", Bytes{7}, Bytes{8}};
  r.Device = "laptop";
  auto back = Decode<RegisterRequest>(Encode(r));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->KDF.MemoryKiB, 65536u);
  EXPECT_EQ(back->KDF.Salt, r.KDF.Salt);
  EXPECT_EQ(back->Keys.PublicKey, r.Keys.PublicKey);
  EXPECT_EQ(back->PersonalVault.ID, "pv");
  EXPECT_EQ(Encode(*back), Encode(r));

  PushRequest p{4, {{"a", "host", "", {1}, false, 0}, {"b", "key", "k", {}, true, 9}}};
  auto pb = Decode<PushRequest>(Encode(p));
  ASSERT_TRUE(pb);
  ASSERT_EQ(pb->Changes.size(), 2u);
  EXPECT_TRUE(pb->Changes[1].Deleted);
  EXPECT_EQ(pb->Changes[1].BaseRevision, 9);

  NetworksResult n;
  n.Networks["192.0.2.1"] = {"Example", "DE", "Germany"};
  auto nb = Decode<NetworksResult>(Encode(n));
  ASSERT_TRUE(nb);
  EXPECT_EQ(nb->Networks.at("192.0.2.1").Country, "Germany");
}

TEST(WireRecords, DecodingIgnoresUnknownAndNullButRefusesWrongTypes) {
  auto ok = Decode<Event>(R"({"type":"items.changed","vaultId":null,"revision":7,"extra":[1]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Type, "items.changed");
  EXPECT_EQ(ok->VaultID, "");
  EXPECT_EQ(ok->Revision, 7);

  // Numbers are neither rounded nor converted from strings. 18446744073709551615 is 2^64-1, above
  // the int64_t maximum of 2^63-1; a plain cast would turn it into -1.
  struct Case {
    const char* text;
    const char* key;  // named in the error
  } bad[] = {
      {R"({"type":1})", "type"},
      {R"({"type":"x","revision":1.5})", "revision"},
      {R"({"type":"x","revision":"1"})", "revision"},
      {R"({"type":"x","revision":18446744073709551615})", "revision"},
  };
  for (const auto& c : bad) {
    auto r = Decode<Event>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().Text().find(c.key), std::string::npos) << r.error().Text();
  }
  EXPECT_FALSE(Decode<Item>(R"({"id":"i","data":"AQ"})"));          // unpadded base64
  EXPECT_FALSE(Decode<Item>(R"({"id":"i","updatedAt":"yesterday"})"));
  // An error inside a list element fails the whole request, and an object is not accepted where a
  // list is expected.
  EXPECT_FALSE(Decode<PushRequest>(R"({"changes":[{"id":5}]})"));
  EXPECT_FALSE(Decode<PushRequest>(R"({"changes":{}})"));
  EXPECT_FALSE(Decode<Event>("[]"));
  EXPECT_FALSE(Decode<Event>("{"));
  EXPECT_FALSE(Decode<Event>(std::string(100, '[') + std::string(100, ']')));
  // Brackets inside strings do not count towards the nesting.
  EXPECT_TRUE(Decode<Event>(R"({"type":")" + std::string(100, '[') + R"("})"));
}

TEST(WireErrorBody, EncodesAndDecodesTolerantly) {
  ErrorBody e{std::string(code::kConflict), "Someone else changed this.", Json::array(), 3};
  Item server{"h1", "host", "", {1, 2}, false, 2, 11, Time{}, "u"};
  e.Conflicts.push_back(ToJson(server));
  auto text = Encode(e);
  // rfind with position 0 can match only at the start, so this is a prefix check; the rest of the
  // text is covered by decoding it below.
  EXPECT_EQ(text.rfind(R"({"error":{"code":"conflict","message":"Someone else changed this."},"conflicts":[)", 0), 0u);
  auto d = DecodeErrorBody(text);
  EXPECT_EQ(d.Body.Code, "conflict");
  EXPECT_EQ(d.Body.KeyVersion, 3);
  ASSERT_EQ(d.Conflicts.size(), 1u);
  EXPECT_EQ(d.Conflicts[0].Revision, 11);
  // To an AccountItem, the item's keyVersion and updatedBy are unknown keys and are ignored, and
  // modifiedAt may be absent. A caller therefore picks the list by endpoint, not by which one is
  // filled.
  ASSERT_EQ(d.AccountConflicts.size(), 1u);  // the shapes overlap; both lists decode
  EXPECT_EQ(d.AccountConflicts[0].ID, "h1");

  EXPECT_EQ(Encode(ErrorBody{"stale_key", "m", nullptr, 0}),
            R"({"error":{"code":"stale_key","message":"m"}})");

  // Broken parts leave only their own field empty.
  auto partial = DecodeErrorBody(R"({"error":{"code":7,"message":"m"},"keyVersion":"x","conflicts":[{"id":1}]})");
  // The numeric code is dropped but the message beside it survives. The conflict's numeric id fits
  // neither item shape, so both lists stay empty.
  EXPECT_EQ(partial.Body.Code, "");
  EXPECT_EQ(partial.Body.Message, "m");
  EXPECT_EQ(partial.Body.KeyVersion, 0);
  EXPECT_TRUE(partial.Conflicts.empty());
  EXPECT_TRUE(partial.AccountConflicts.empty());
  auto garbage = DecodeErrorBody("<html>bad gateway</html>");
  EXPECT_EQ(garbage.Body.Code, "");
}

}  // namespace
}  // namespace wire
