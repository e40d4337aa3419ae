/*
 * Builds the client's error values and reads them back from a variant: a chain error at index 0, a
 * shared server answer at 1, a sign-out reason at 2. The switches and index-based getters,
 * IsSignedOut included, depend on that order, so the alternatives can only be reordered together
 * with them. A sign-out flattened by ToApp keeps kSignedOutCode, which SignOutReason looks for,
 * but its reason survives only in the text.
 */
#include "client/error.h"

#include "wire/codes.h"

namespace client {

std::string ServerError::Text() const {
  return "shellwick: " + std::to_string(Status) + " " + Code + ": " + Message;
}

Error Error::Server(ServerError e) {
  Error err;
  // Copies of the Error share this one const answer, so its conflict lists are not duplicated.
  err.v_ = std::make_shared<const ServerError>(std::move(e));
  return err;
}

Error Error::SignedOut(std::string reason) {
  Error err;
  err.v_ = SignedOutReason{std::move(reason)};
  return err;
}

const ServerError* Error::server() const {
  if (auto* s = std::get_if<1>(&v_)) return s->get();
  return nullptr;
}

bool Error::IsCanceled() const {
  auto* e = std::get_if<0>(&v_);
  return e && (e->Is(apperr::Error::Kind::Canceled) ||
               e->Is(apperr::Error::Kind::DeadlineExceeded));
}

std::string Error::Text() const {
  switch (v_.index()) {
    case 0:
      return std::get<0>(v_).Text();
    case 1:
      return std::get<1>(v_)->Text();
    default: {
      const auto& reason = std::get<2>(v_).reason;
      return reason.empty() ? "client: signed out" : "client: signed out (" + reason + ")";
    }
  }
}

apperr::Error Error::ToApp() const {
  switch (v_.index()) {
    case 0:
      return std::get<0>(v_);
    case 1:
      return apperr::Error::Plain(Text(), std::get<1>(v_)->Code);
    default:
      return apperr::Error::Plain(Text(), kSignedOutCode);
  }
}

std::pair<std::string, bool> SignOutReason(const Error& err) {
  if (auto* s = std::get_if<2>(&err.v_)) return {s->reason, true};
  if (auto* server = err.server()) {
    if (server->Status != 401) return {"", false};
    return {server->Code == wire::code::kCredentialsChanged ? server->Code : "", true};
  }
  // Alternatives 1 and 2 have returned by now, so this get cannot throw.
  return {"", std::get<0>(err.v_).HasCode(kSignedOutCode)};
}

bool HasServerCode(const Error& err, std::string_view code) {
  if (auto* server = err.server()) return server->Code == code;
  return false;
}

bool StaleKey(const Error& err) { return HasServerCode(err, wire::code::kStaleKey); }

}  // namespace client
