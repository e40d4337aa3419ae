// Failures of the encryption code. This module stands below the program and
// has its own small error type: a code that callers branch on and a text for
// logs. The program turns these into its own error records where it calls
// in; nothing here is shown to the user as is.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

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

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error, for operations without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error err) : err_(std::move(err)) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

// Shorthand for the invalid-input failures that make up most of this module.
inline Error Invalid(std::string text) { return Error(Errc::kInvalidInput, std::move(text)); }

}  // namespace e2ee
