// Included ahead of every file of the fuzz build (clang 14). libstdc++ 12
// offers std::expected only to compilers that announce C++20 concepts in
// full, which clang 14 does not, so <expected> comes out empty there. This
// stand-in supplies the part of its interface the code base uses:
// construction from a value or an unexpected, has_value, bool, *, ->, value,
// error and value_or. Other builds never see it.
#pragma once

#ifdef __cplusplus
#include <version>
#endif

#if defined(__cplusplus) && !defined(__cpp_lib_expected)

#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  const E& error() const& { return e_; }
  E& error() & { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};

template <class T, class E>
class expected;

namespace quarlo_fuzz_detail {
template <class X>
struct isExpectedOrUnexpected : false_type {};
template <class T, class E>
struct isExpectedOrUnexpected<expected<T, E>> : true_type {};
template <class E>
struct isExpectedOrUnexpected<unexpected<E>> : true_type {};
}  // namespace quarlo_fuzz_detail

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !quarlo_fuzz_detail::isExpectedOrUnexpected<std::remove_cvref_t<U>>::value &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>)
  expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }

  T& value() & { return check(), std::get<0>(v_); }
  const T& value() const& { return check(), std::get<0>(v_); }
  T&& value() && { return check(), std::get<0>(std::move(v_)); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& other) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(other));
  }
  template <class U>
  T value_or(U&& other) && {
    return has_value() ? std::get<0>(std::move(v_)) : static_cast<T>(std::forward<U>(other));
  }

 private:
  void check() const {
    if (!has_value()) throw std::logic_error("bad expected access");
  }
  std::variant<T, E> v_;
};

}  // namespace std

#endif
