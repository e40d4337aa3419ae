// Failures of the sync server: an HTTP status with the error body's code
// and a whole-sentence message for the client, plus a detail for the log
// that never reaches the client.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "result/result.h"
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
using Result = result::Result<T, ApiError>;
using Status = result::Status<ApiError>;

}  // namespace server
