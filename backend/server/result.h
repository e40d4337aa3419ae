// Failures of the sync server: an HTTP status with the error body's code
// and a whole-sentence message for the client, plus a detail for the log
// that never reaches the client.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "wire/records.h"

namespace server {

struct ApiError {
  int status = 500;
  std::string code;
  std::string message;
  wire::Json conflicts;     // a push conflict's server copies, else null
  int64_t keyVersion = 0;   // the vault's key version with stale_key and conflicts
  std::string detail;       // for the log only
};

inline ApiError Fail(int status, std::string_view code, std::string message,
                     std::string detail = {}) {
  ApiError e;
  e.status = status;
  e.code = std::string(code);
  e.message = std::move(message);
  e.detail = std::move(detail);
  return e;
}

// The store failed underneath: an outage the client retries (never a 401,
// which would sign it out).
inline ApiError Unavailable(std::string detail) {
  return Fail(503, "unavailable", "The sync server is temporarily unavailable. Try again later.",
              std::move(detail));
}
inline ApiError BadRequest(std::string message) {
  return Fail(400, "invalid_request", std::move(message));
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(ApiError err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  T& operator*() & { return value(); }
  const ApiError& error() const& { return std::get<1>(v_); }
  ApiError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, ApiError> v_;
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(ApiError err) : err_(std::move(err)) {}  // NOLINT
  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const ApiError& error() const { return *err_; }

 private:
  std::optional<ApiError> err_;
};

}  // namespace server
