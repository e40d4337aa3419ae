// The one error record every user-visible failure becomes, and the small
// error chain that carries it through the program.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "result/result.h"

namespace apperr {

// Stable machine codes. Plain strings so new subsystems can add their own
// without touching this header.
using Code = std::string;

inline const Code kInvalidArgument = "invalid_argument";
inline const Code kNotFound = "not_found";
inline const Code kInternal = "internal";
inline const Code kPermissionDenied = "permission_denied";
inline const Code kAlreadyExists = "already_exists";
inline const Code kCanceled = "canceled";
inline const Code kTimeout = "timeout";
inline const Code kConnectFailed = "connect_failed";
inline const Code kAuthFailed = "auth_failed";
inline const Code kHostkeyUnknown = "hostkey_unknown";
inline const Code kHostkeyChanged = "hostkey_changed";
inline const Code kHostkeyRevoked = "hostkey_revoked";
inline const Code kSessionClosed = "session_closed";
inline const Code kSessionLost = "session_lost";
inline const Code kChannelFailed = "channel_failed";
inline const Code kPassphraseRequired = "passphrase_required";
inline const Code kWrongPassphrase = "wrong_passphrase";
inline const Code kUnsyncedChanges = "unsynced_changes";
inline const Code kPassphraseChangeUnconfirmed = "passphrase_change_unconfirmed";
inline const Code kCredentialsConflict = "credentials_conflict";
inline const Code kCodeExpired = "code_expired";
inline const Code kTooManyAttempts = "too_many_attempts";

inline constexpr const char* kCanceledMessage = "The operation has been cancelled.";
inline constexpr const char* kTimeoutMessage =
    "This took too long. Check your connection and try again.";
inline constexpr const char* kInternalMessage =
    "Something went wrong. Try again, and restart Shellwick if it keeps happening.";

// An error value. Four kinds share one type so that a chain can hold any of
// them: a record (code + message for the user), a cancellation, a deadline
// expiry, or plain text from a lower layer. Each may wrap a cause.
//
// A plain error may carry a code too: the kind of failure, set where it
// happens, so that callers up the chain react to what failed without reading
// its text. Such a code is for the program only; From() still turns the
// error into an internal record, so it never reaches the user as it is.
class Error {
 public:
  enum class Kind { Record, Canceled, DeadlineExceeded, Plain };

  Error() = default;

  // A record with code and user message.
  static Error New(Code code, std::string message, bool retryable = false);
  // A foreign failure described by text (a library error, errno text...).
  static Error Plain(std::string text);
  // The same with the failure's kind, for HasCode.
  static Error Plain(std::string text, Code code);
  static Error Canceled();
  static Error DeadlineExceeded();
  // Text that wraps a cause, like a formatted error that wraps another one.
  static Error Wrap(std::string text, Error cause);

  Kind kind() const { return kind_; }
  bool IsRecord() const { return kind_ == Kind::Record; }

  const Code& code() const { return code_; }
  const std::string& message() const { return message_; }
  bool retryable() const { return retryable_; }
  const std::string& detail() const { return detail_; }
  // The wrapped cause, or nullptr.
  const Error* Unwrap() const { return cause_.get(); }

  Error& WithDetail(std::string detail) &;
  Error&& WithDetail(std::string detail) &&;
  Error& AsRetryable() &;
  Error&& AsRetryable() &&;
  Error& WithCause(Error cause) &;
  Error&& WithCause(Error cause) &&;

  // Text form: "code: message (detail): cause" for records, the own text
  // (plus ": cause") for the other kinds.
  std::string Text() const;

  // True when an error of this kind is anywhere in the chain.
  bool Is(Kind kind) const;
  // True when a record or a plain error with this code is anywhere in the
  // chain.
  bool HasCode(const Code& code) const;

 private:
  Kind kind_ = Kind::Plain;
  Code code_;
  std::string message_;  // user message for records, own text otherwise
  bool retryable_ = false;
  std::string detail_;
  std::shared_ptr<const Error> cause_;
};

// Turns any error into a record: the first record in the chain unchanged,
// else canceled / timeout / internal with the error as cause.
Error From(const Error& err);

// JSON of From(err): exactly {"code","message","retryable"}.
std::string Marshal(const Error& err);

// A value or an error, and success-or-error without a value.
template <typename T>
using Result = result::Result<T, Error>;
using Status = result::Status<Error>;

}  // namespace apperr
