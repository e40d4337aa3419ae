/*
 * Builds error values, links them into cause chains, and flattens a chain into the one record
 * shown to the user. Factories set the kind, and the With calls add to a value in place. Text, Is,
 * HasCode and From then walk from the outermost error inwards. Causes are held as shared const
 * objects, so copies of an error share their chain.
 */
#include "apperr/error.h"

#include <nlohmann/json.hpp>

namespace apperr {

Error Error::New(Code code, std::string message, bool retryable) {
  Error e;
  e.kind_ = Kind::Record;
  e.code_ = std::move(code);
  e.message_ = std::move(message);
  e.retryable_ = retryable;
  return e;
}

Error Error::Plain(std::string text) {
  Error e;
  e.kind_ = Kind::Plain;
  e.message_ = std::move(text);
  return e;
}

Error Error::Plain(std::string text, Code code) {
  Error e = Plain(std::move(text));
  e.code_ = std::move(code);
  return e;
}

Error Error::Canceled() {
  Error e;
  e.kind_ = Kind::Canceled;
  e.message_ = "context canceled";
  return e;
}

Error Error::DeadlineExceeded() {
  Error e;
  e.kind_ = Kind::DeadlineExceeded;
  e.message_ = "context deadline exceeded";
  return e;
}

Error Error::Wrap(std::string text, Error cause) {
  Error e = Plain(std::move(text));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error& Error::WithDetail(std::string detail) & {
  detail_ = std::move(detail);
  return *this;
}
// Returns a reference to the temporary itself, so the result must be moved into a value before the
// full expression ends.
Error&& Error::WithDetail(std::string detail) && {
  detail_ = std::move(detail);
  return std::move(*this);
}
Error& Error::AsRetryable() & {
  retryable_ = true;
  return *this;
}
Error&& Error::AsRetryable() && {
  retryable_ = true;
  return std::move(*this);
}
// Replaces any earlier cause instead of adding to it.
Error& Error::WithCause(Error cause) & {
  cause_ = std::make_shared<const Error>(std::move(cause));
  return *this;
}
Error&& Error::WithCause(Error cause) && {
  cause_ = std::make_shared<const Error>(std::move(cause));
  return std::move(*this);
}

// Recurses down the chain: Wrap("open", New("not_found", "No file")) gives "open: not_found: No
// file". A plain error's code is left out.
std::string Error::Text() const {
  std::string out;
  if (kind_ == Kind::Record) {
    out = code_ + ": " + message_;
    if (!detail_.empty()) out += " (" + detail_ + ")";
  } else {
    out = message_;
  }
  if (cause_) out += ": " + cause_->Text();
  return out;
}

bool Error::Is(Kind kind) const {
  for (const Error* e = this; e; e = e->Unwrap())
    if (e->kind_ == kind) return true;
  return false;
}

// Canceled() and DeadlineExceeded() set no code, so kCanceled and kTimeout match only after From
// has made a record.
bool Error::HasCode(const Code& code) const {
  for (const Error* e = this; e; e = e->Unwrap())
    if ((e->kind_ == Kind::Record || e->kind_ == Kind::Plain) && e->code_ == code) return true;
  return false;
}

// Text wrapped around a record is dropped here. With no record, cancellation wins over a deadline
// when the chain holds both.
Error From(const Error& err) {
  for (const Error* e = &err; e; e = e->Unwrap())
    if (e->IsRecord()) return *e;
  if (err.Is(Error::Kind::Canceled))
    return Error::New(kCanceled, kCanceledMessage).WithCause(err);
  if (err.Is(Error::Kind::DeadlineExceeded))
    return Error::New(kTimeout, kTimeoutMessage, true).WithCause(err);
  return Error::New(kInternal, kInternalMessage).WithCause(err);
}

std::string Marshal(const Error& err) {
  Error rec = From(err);
  nlohmann::ordered_json j;
  j["code"] = rec.code();
  j["message"] = rec.message();
  j["retryable"] = rec.retryable();
  // With the replace handler, invalid UTF-8 in a message becomes U+FFFD; the default handler would
  // throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace apperr
