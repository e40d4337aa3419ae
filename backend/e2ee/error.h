// Failures of the encryption code. This module stands below the program and
// has its own small error type: a code that callers branch on and a text for
// logs. The program turns these into its own error records where it calls
// in; nothing here is shown to the user as is.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "result/result.h"

namespace e2ee {

enum class Errc {
  kInvalidInput,       // wrong key length, parameters out of range, bad base64 or JSON
  kMalformedEnvelope,  // not an envelope of the expected kind
  kDecryptionFailed,   // wrong key, wrong label, or altered bytes
  kLibraryFailure,     // a crypto library refused or is missing a primitive
};

class Error {
 public:
  Error() = default;
  Error(Errc code, std::string text) : code_(code), text_(std::move(text)) {}

  Errc code() const { return code_; }
  // "e2ee: …" (or "client: …" for the key hierarchy's own checks).
  const std::string& Text() const { return text_; }

 private:
  Errc code_ = Errc::kInvalidInput;
  std::string text_;
};

// A value or an error, and success or an error without a value.
template <typename T>
using Result = result::Result<T, Error>;
using Status = result::Status<Error>;

// Shorthand for the invalid-input failures that make up most of this module.
inline Error Invalid(std::string text) { return Error(Errc::kInvalidInput, std::move(text)); }

}  // namespace e2ee
