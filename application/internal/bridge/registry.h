// Bound services: named objects whose operations the page can call with JSON
// arguments, getting a JSON result or an error record back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "apperr/error.h"
#include "base/context.h"
#include "base/json.h"

namespace bridge {

using base::Json;

// Context value holding the name of the window that made a call.
inline constexpr const char* kWindowKey = "window";
inline std::string CallerWindow(const base::Context& ctx) { return ctx.Value(kWindowKey); }

// ctx carries the calling window and is cancelled when the page cancels the
// call; args is the JSON array the page passed.
using Handler = std::function<apperr::Result<Json>(const base::Context& ctx, const Json& args)>;

struct Operation {
  std::string name;
  Handler handler;
  std::size_t arity = 0;       // arguments the page passes
  bool takesContext = false;   // first parameter is the call's context
};

struct Service {
  std::string name;
  std::vector<Operation> operations;
};

class Registry {
 public:
  void Add(Service service);
  const Operation* Find(const std::string& service, const std::string& operation) const;
  const std::vector<Service>& Services() const { return services_; }

 private:
  std::vector<Service> services_;
};

// The record for arguments the page got wrong.
apperr::Error BadArguments(std::string detail);

namespace detail {

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<apperr::Result<T>> : std::true_type {
  using Value = T;
};

template <typename... A>
struct FirstIsContext : std::false_type {};
template <typename F, typename... R>
struct FirstIsContext<F, R...> : std::is_same<std::decay_t<F>, base::Context> {};

// Numbers from the page are never converted: a parameter of an integer
// type takes only a whole number that it holds (base::WholeNumberAs), one of
// a floating-point type any number, and neither takes true or false. This is
// the one conversion of every bound call, so no operation can wrap a size or
// count a flag as 1. Records with number fields read them the same way in
// their from_json.
template <typename T>
apperr::Result<T> DecodeNumber(const Json& v, std::size_t i) {
  if constexpr (std::is_floating_point_v<T>) {
    if (v.is_number()) return v.get<T>();
  } else if (auto n = base::WholeNumberAs<T>(v)) {
    return *n;
  }
  return BadArguments("argument " + std::to_string(i) + ": " +
                      (std::is_floating_point_v<T> ? "not a number: " : "not a whole number in range: ") +
                      base::Dump(v).substr(0, 40));
}

template <typename T>
apperr::Result<T> DecodeOne(const Json& args, std::size_t i) {
  if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
    return DecodeNumber<T>(args.at(i), i);
  } else {
    try {
      return args.at(i).get<T>();
    } catch (const std::exception& e) {
      return BadArguments("argument " + std::to_string(i) + ": " + e.what());
    }
  }
}

template <typename R>
apperr::Result<Json> EncodeResult(R&& r) {
  if constexpr (std::is_same_v<std::decay_t<R>, apperr::Status>) {
    if (!r.ok()) return r.error();
    return Json();
  } else {
    static_assert(IsResult<std::decay_t<R>>::value,
                  "bound operations return apperr::Result<T> or apperr::Status");
    if (!r.ok()) return std::move(r).error();
    return Json(std::move(r).value());
  }
}

// Calls f with the decoded arguments; Offset skips the context parameter.
template <std::size_t Offset, typename R, typename... A, typename F, std::size_t... I>
apperr::Result<Json> Invoke(F& f, const base::Context& ctx, const Json& args,
                            std::index_sequence<I...>) {
  using Params = std::tuple<std::decay_t<A>...>;
  std::tuple<apperr::Result<std::tuple_element_t<I + Offset, Params>>...> decoded{
      DecodeOne<std::tuple_element_t<I + Offset, Params>>(args, I)...};
  std::optional<apperr::Error> err;
  [[maybe_unused]] auto check = [&](const auto& r) {
    if (!err && !r.ok()) err = r.error();
  };
  (check(std::get<I>(decoded)), ...);
  if (err) return *err;
  if constexpr (Offset == 1)
    return EncodeResult(f(ctx, std::move(std::get<I>(decoded).value())...));
  else
    return EncodeResult(f(std::move(std::get<I>(decoded).value())...));
}

}  // namespace detail

// Binds a function taking (optionally) a context first and then values that
// nlohmann::json can decode; it returns apperr::Result<T> or apperr::Status.
template <typename R, typename... A>
Operation Bind(std::string name, std::function<R(A...)> f) {
  constexpr bool ctx = detail::FirstIsContext<A...>::value;
  constexpr std::size_t offset = ctx ? 1 : 0;
  constexpr std::size_t arity = sizeof...(A) - offset;
  Operation op;
  op.name = std::move(name);
  op.arity = arity;
  op.takesContext = ctx;
  op.handler = [f = std::move(f)](const base::Context& c, const Json& args) mutable
      -> apperr::Result<Json> {
    if (!args.is_array() || args.size() != arity)
      return BadArguments("expected " + std::to_string(arity) + " arguments");
    return detail::Invoke<offset, R, A...>(f, c, args, std::make_index_sequence<arity>{});
  };
  return op;
}

// Binds a member function of a service object that outlives the registry.
template <typename C, typename R, typename... A>
Operation Bind(std::string name, C* obj, R (C::*method)(A...)) {
  return Bind<R, A...>(std::move(name), std::function<R(A...)>([obj, method](A... a) -> R {
                         return (obj->*method)(std::forward<A>(a)...);
                       }));
}

}  // namespace bridge
