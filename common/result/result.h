// A value or an error, and success-or-error for operations without a value.
// One template for every layer: each names its own error type (the program's
// error record, the encryption code's, the sync client's) and gets the same
// accessors, so code reads alike whichever layer it calls.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace result {

// True for an argument that makes an error of type E but is neither an E
// nor a value of type T: a lower layer's error handed up as it is (the
// sync client's error from the program's error record, for example).
template <typename U, typename T, typename E>
inline constexpr bool kConvertsToError =
    !std::is_same_v<std::remove_cvref_t<U>, E> && std::is_constructible_v<E, U&&> &&
    !std::is_constructible_v<T, U&&>;

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(E err) : v_(std::in_place_index<1>, std::move(err)) {}      // NOLINT
  template <typename U>
    requires kConvertsToError<U, T, E>
  Result(U&& err) : v_(std::in_place_index<1>, E(std::forward<U>(err))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(E err) : err_(std::move(err)) {}  // NOLINT
  template <typename U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, E> && std::is_constructible_v<E, U &&>)
  Status(U&& err) : err_(E(std::forward<U>(err))) {}  // NOLINT
  static Status Ok() { return {}; }

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const { return *err_; }

 private:
  std::optional<E> err_;
};

}  // namespace result
