// Failures of the sync client. Transport trouble, cancellation, answers
// that do not decode and a cache's own failures travel as the program's
// error chain (apperr); an error answer from the server keeps everything it
// said (status, code, conflicting copies, the vault's key version), because
// the callers branch on those; a sign-out is its own kind so every caller
// can tell it apart wherever it surfaced.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "apperr/error.h"
#include "result/result.h"
#include "wire/records.h"

namespace client {

// The code a sign-out carries in the program's error chain, so code that
// only sees an apperr::Error still recognises it (HasCode).
inline const apperr::Code kSignedOutCode = "signed_out";
// The code of transport failures (no route, TLS, time-outs, oversized
// answers); the engine shows them as a connection problem.
inline const apperr::Code kTransportCode = "sync_transport";

// An error answer: {"error":{"code","message"},"conflicts"?,"keyVersion"?}
// with the response's status. `conflicts` is offered both as vault items and
// as account items; the list that does not match the endpoint stays empty.
struct ServerError {
  int Status = 0;
  std::string Code;
  std::string Message;
  std::vector<wire::Item> Conflicts;
  std::vector<wire::AccountItem> AccountConflicts;
  int64_t KeyVersion = 0;

  // "shellwick: <status> <code>: <message>"
  std::string Text() const;
};

class Error {
 public:
  Error() = default;
  // Transport, cancellation, decoding, or the cache's failure.
  Error(apperr::Error err) : v_(std::move(err)) {}  // NOLINT
  static Error Server(ServerError e);
  // The session is over; reason is "credentials_changed", "email_changed"…
  // or empty.
  static Error SignedOut(std::string reason);

  // The server's answer, or nullptr for every other kind.
  const ServerError* server() const;
  bool IsSignedOut() const { return v_.index() == 2; }
  bool IsCanceled() const;

  // "client: signed out (reason)", the server's text, or the chain's text.
  std::string Text() const;
  // The same failure as a plain error of the program's chain, carrying the
  // server's code (or kSignedOutCode) so HasCode works on it; a chain
  // error comes back unchanged.
  apperr::Error ToApp() const;

 private:
  struct SignedOutReason {
    std::string reason;
  };
  std::variant<apperr::Error, std::shared_ptr<const ServerError>, SignedOutReason> v_;
  friend std::pair<std::string, bool> SignOutReason(const Error& err);
};

// A value or an error; an error of the program's chain converts on return.
template <typename T>
using Result = result::Result<T, Error>;
using Status = result::Status<Error>;

// (reason, true) for a sign-out: a SignedOut error; a 401 answer (reason
// "credentials_changed" when that is its code, else empty); or a chain
// holding kSignedOutCode (empty reason).
std::pair<std::string, bool> SignOutReason(const Error& err);

// The server refused a write made with an outdated vault key version.
bool StaleKey(const Error& err);

// The server answered with this code.
bool HasServerCode(const Error& err, std::string_view code);

}  // namespace client
