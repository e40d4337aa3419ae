/*
 * Pins how a chain of errors is reduced to one record. The tests build chains with New, Plain,
 * Wrap and WithCause and hand them to From, which finds the record inside or maps a foreign error
 * to one, or to Marshal, which writes a code, a message and a retry flag as JSON. The text form,
 * the search for a code through a chain and the two carriers Result and Status are checked as
 * well.
 */
#include "apperr/error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace apperr {
namespace {

TEST(ErrorFrom, KeepsTheFirstRecordInTheChain) {
  Error rec = Error::New(kHostkeyChanged, "The host key changed.").WithDetail("SHA256:abc");
  struct Case {
    const char* name;
    Error err;
  };
  Case cases[] = {
      {"bare", rec},
      {"wrapped", Error::Wrap("connecting", rec)},
      {"wrapped twice", Error::Wrap("outer", Error::Wrap("inner", rec))},
      // A record beside a cancellation still wins over "canceled".
      {"record wrapping cancellation", Error(rec).WithCause(Error::Canceled())},
      {"cancellation wrapping record", Error::Canceled().WithCause(rec)},
  };
  for (auto& c : cases) {
    Error got = From(c.err);
    EXPECT_EQ(got.code(), kHostkeyChanged) << c.name;
    EXPECT_EQ(got.message(), "The host key changed.") << c.name;
    EXPECT_FALSE(got.retryable()) << c.name;
    EXPECT_EQ(got.detail(), "SHA256:abc") << c.name;
  }
  // The record in the table above is not retryable, so a From that dropped the flag would still
  // pass there; this one shows that a set flag survives wrapping.
  Error retry = Error::New(kConnectFailed, "Could not reach the host.", true);
  EXPECT_TRUE(From(Error::Wrap("dial", retry)).retryable());
}

TEST(ErrorFrom, MapsForeignErrors) {
  struct Case {
    Error err;
    Code code;
    const char* message;
    bool retryable;
  };
  Case cases[] = {
      {Error::Canceled(), kCanceled, kCanceledMessage, false},
      {Error::Wrap("reading", Error::Canceled()), kCanceled, kCanceledMessage, false},
      {Error::DeadlineExceeded(), kTimeout, kTimeoutMessage, true},
      {Error::Wrap("sftp", Error::Wrap("read", Error::DeadlineExceeded())), kTimeout,
       kTimeoutMessage, true},
      {Error::Plain("EOF"), kInternal, kInternalMessage, false},
  };
  for (auto& c : cases) {
    Error got = From(c.err);
    EXPECT_EQ(got.code(), c.code) << c.err.Text();
    EXPECT_EQ(got.message(), c.message);
    EXPECT_EQ(got.retryable(), c.retryable);
    // Unwrap gives a pointer that may be null, so this has to stop the test before the next line
    // dereferences it.
    ASSERT_NE(got.Unwrap(), nullptr) << "the original error stays the cause";
    EXPECT_EQ(got.Unwrap()->Text(), c.err.Text());
  }
}

// A plain error's code names its kind for the program: HasCode finds it
// anywhere in a chain, while the text, From() and what the page gets stay
// those of a plain error.
TEST(ErrorCode, PlainErrorsCarryTheirKind) {
  const Code kind = "test.kind";
  Error plain = Error::Plain("disk gone", kind);
  EXPECT_EQ(plain.kind(), Error::Kind::Plain);
  EXPECT_FALSE(plain.IsRecord());
  EXPECT_EQ(plain.code(), kind);
  EXPECT_EQ(plain.Text(), "disk gone");
  EXPECT_TRUE(plain.HasCode(kind));
  EXPECT_TRUE(Error::Wrap("outer", Error::Wrap("inner", plain)).HasCode(kind));
  EXPECT_TRUE(Error::New(kNotFound, "Gone.").WithCause(plain).HasCode(kind));
  EXPECT_FALSE(Error::Plain("disk gone").HasCode(kind)) << "the same text is not the same kind";
  // Neither the wrappers nor the plain error below them has this kind, so the search must reach
  // the end of the chain and say no.
  EXPECT_FALSE(Error::Wrap("outer", Error::Plain("x", "test.other")).HasCode(kind));
  EXPECT_FALSE(plain.HasCode(kInternal));

  Error rec = From(Error::Wrap("saving", plain));
  EXPECT_EQ(rec.code(), kInternal);
  EXPECT_EQ(rec.message(), kInternalMessage);
  EXPECT_EQ(Marshal(plain), R"({"code":"internal","message":")" + std::string(kInternalMessage) +
                                R"(","retryable":false})");
}

TEST(ErrorText, Forms) {
  EXPECT_EQ(Error::New(kNotFound, "The host no longer exists.").Text(),
            "not_found: The host no longer exists.");
  // With everything set the order is code, message, detail in parentheses, then the cause after a
  // colon. Parts that are not set leave no brackets or colon behind, as in the case above.
  EXPECT_EQ(Error::New(kAuthFailed, "Sign-in failed.")
                .WithDetail("publickey")
                .WithCause(Error::Plain("access denied"))
                .Text(),
            "auth_failed: Sign-in failed. (publickey): access denied");
  EXPECT_EQ(Error::Wrap("open", Error::Plain("no such file")).Text(), "open: no such file");
}

TEST(ErrorMarshal, ExactlyThreeKeysAndNoInternals) {
  Error e = Error::New(kConnectFailed, "Could not reach “host”.", true)
                .WithDetail("secret-detail")
                .WithCause(Error::Plain("secret-cause"));
  // Wrapped once more, so the context text must stay out of the JSON too. Detail and cause both
  // contain the word secret, which lets one search cover them.
  std::string text = Marshal(Error::Wrap("ctx", e));
  EXPECT_EQ(text, R"({"code":"connect_failed","message":"Could not reach “host”.","retryable":true})");
  EXPECT_EQ(text.find("secret"), std::string::npos);
  // Invalid UTF-8 in a message never aborts the marshalling.
  auto j = nlohmann::json::parse(Marshal(Error::New(kInternal, std::string("bad \xff name"))));
  // The parser throws on malformed input, so reaching this line already shows that the byte 0xff
  // did not end up raw in the JSON.
  EXPECT_EQ(j["code"], "internal");
}

TEST(ResultAndStatus, CarryValueOrError) {
  // A value and an Error both convert implicitly, which lets a function return either one
  // directly.
  Result<int> ok = 7;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  Result<int> bad = Error::New(kNotFound, "Gone.");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), kNotFound);
  Status s;
  EXPECT_TRUE(s.ok());
  Status f = Error::Canceled();
  EXPECT_FALSE(f.ok());
  EXPECT_TRUE(f.error().Is(Error::Kind::Canceled));
}

}  // namespace
}  // namespace apperr
