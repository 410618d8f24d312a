// A bound method in one line: Bind(d, "Name", obj, &Class::Name). The page's
// positional JSON arguments are decoded into the method's parameter types
// and its result is encoded back: an Error (or void) answers null or fails,
// a Result<T> answers its value or fails, any other value answers its JSON
// form. A wrong number or type of arguments fails with a text that names the
// method, and nothing the method throws reaches the dispatcher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/bridge/bridge.h"
#include "base/error.h"

namespace quarlo::app {

namespace bind_detail {

// How one parameter type is read from the argument array. `Stored` holds
// the value for the call (a string_view parameter views a decoded string).
template <class P>
struct Arg;

template <>
struct Arg<std::string_view> {
  using Stored = std::string;
  static Result<Stored> Decode(const json& args, size_t i) { return StringArg(args, i); }
};
template <>
struct Arg<std::string> : Arg<std::string_view> {};
template <>
struct Arg<bool> {
  using Stored = bool;
  static Result<Stored> Decode(const json& args, size_t i) { return BoolArg(args, i); }
};
template <>
struct Arg<int64_t> {
  using Stored = int64_t;
  static Result<Stored> Decode(const json& args, size_t i) { return IntArg(args, i); }
};

template <class P>
using ArgOf = Arg<std::remove_cvref_t<P>>;

inline Result<json> Encode(const Error& err) {
  if (err) return Fail(err);
  return json(nullptr);
}

template <class T>
Result<json> Encode(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return json(*r);
}

template <class T>
Result<json> Encode(const T& v) {
  return json(v);
}

template <class C, class M, class... P, size_t... I>
Result<json> Call(std::string_view name, C& obj, M method, const json& args, std::index_sequence<I...>) {
  if (Error err = ExpectArgCount(args, sizeof...(P))) return Fail(Wrap(name, err));
  std::tuple<Result<typename ArgOf<P>::Stored>...> decoded{ArgOf<P>::Decode(args, I)...};
  // The first bad argument is the one reported.
  Error bad;
  ((bad || std::get<I>(decoded) ? void() : void(bad = std::get<I>(decoded).error())), ...);
  if (bad) return Fail(Wrap(name, bad));
  using R = decltype((obj.*method)(*std::get<I>(decoded)...));
  if constexpr (std::is_void_v<R>) {
    (obj.*method)(*std::get<I>(decoded)...);
    return json(nullptr);
  } else {
    return Encode((obj.*method)(*std::get<I>(decoded)...));
  }
}

template <class C, class M, class... P>
Dispatcher::Method Make(std::string name, C& obj, M method) {
  return [name = std::move(name), &obj, method](const json& args) -> Result<json> {
    try {
      return Call<C, M, P...>(name, obj, method, args, std::index_sequence_for<P...>{});
    } catch (const std::exception& e) {
      return Fail(name + ": " + e.what());
    } catch (...) {
      return Fail(name + ": internal error");
    }
  };
}

}  // namespace bind_detail

// Binds `method` of `obj` under `name`; `obj` must outlive the dispatcher's
// calls.
template <class C, class T, class R, class... P>
  requires std::is_base_of_v<T, C>
void Bind(Dispatcher& d, std::string name, C& obj, R (T::*method)(P...)) {
  d.Bind(name, bind_detail::Make<T, R (T::*)(P...), P...>(name, obj, method));
}

}  // namespace quarlo::app
