/*
 * Provides a value-or-error type with std::expected-style chaining, plus a Failure wrapper made by
 * fail() that lets a function return an error where a Result is expected. Each combinator exists
 * for lvalue, const lvalue and rvalue objects and delegates to one static helper taking the object
 * as a forwarded Self. An rvalue chain therefore moves its value or error into the next step. The
 * void specialization keeps only an optional error and calls its steps with no argument.
 */
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace hearthkin {

// Carries an error into a Result; built with fail().
template <class E>
struct Failure {
  E error;
};

// Decaying drops references and const, so fail(name) on a const std::string& stores a std::string.
// A literal stays a const char* until a Result constructor converts it.
template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class Result;

namespace result_detail {

// Lets the static_asserts in and_then and or_else tell a step returning a Result from one
// returning a plain value.
template <class R>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<Result<T, E>> : std::true_type {};

// What `f(args...)` gives, as the type a Result would hold.
template <class F, class... Args>
using Returned = std::remove_cvref_t<std::invoke_result_t<F, Args...>>;

// Calls f and wraps what it gives as a success; a function giving nothing
// makes a Result<void, E>.
template <class E, class F, class... Args>
auto wrap_success(F&& f, Args&&... args) {
  using U = Returned<F, Args...>;
  // A void step is called for its effect and yields an ok Result<void, E>, so transform also
  // accepts side-effect-only functions.
  if constexpr (std::is_void_v<U>) {
    std::invoke(std::forward<F>(f), std::forward<Args>(args)...);
    return Result<void, E>();
  } else {
    return Result<U, E>(std::invoke(std::forward<F>(f), std::forward<Args>(args)...));
  }
}

}  // namespace result_detail

// A value or an error, never both. Errors cross module borders as values.
//
// The combinators follow std::expected: and_then chains a step that can fail,
// transform maps the value, transform_error maps the error, or_else recovers
// from the error. Each leaves the other side untouched, so a chain forwards the
// first error it meets.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Implicit, so a function returning Result<T, E> can return a plain T. In-place index
  // construction keeps the two sides apart even when T and E are the same type, as in
  // Result<std::string, std::string>.
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  // Accepts any Failure whose payload can build E, so fail("text") converts to a Result with a
  // std::string error.
  template <class G>
  requires std::is_constructible_v<E, G&&> Result(Failure<G> failure)
      : data_(std::in_place_index<1>, std::move(failure.error)) {}

  // The variant's index is the only state: 0 holds the value, 1 the error.
  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Asking for the value of an error Result throws std::bad_variant_access from std::get, so check
  // ok() first.
  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  // The rvalue overload moves the value out, which lets chains called on temporaries avoid copies.
  T&& value() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { return std::get<1>(data_); }
  const E& error() const& { return std::get<1>(data_); }
  E&& error() && { return std::get<1>(std::move(data_)); }

  // f(value) -> Result<U, E>.
  template <class F>
  auto and_then(F&& f) & {
    return and_then_of(*this, std::forward<F>(f));
  }
  template <class F>
  auto and_then(F&& f) const& {
    return and_then_of(*this, std::forward<F>(f));
  }
  template <class F>
  auto and_then(F&& f) && {
    return and_then_of(std::move(*this), std::forward<F>(f));
  }

  // f(value) -> U (or void).
  template <class F>
  auto transform(F&& f) & {
    return transform_of(*this, std::forward<F>(f));
  }
  template <class F>
  auto transform(F&& f) const& {
    return transform_of(*this, std::forward<F>(f));
  }
  template <class F>
  auto transform(F&& f) && {
    return transform_of(std::move(*this), std::forward<F>(f));
  }

  // f(error) -> G.
  template <class F>
  auto transform_error(F&& f) & {
    return transform_error_of(*this, std::forward<F>(f));
  }
  template <class F>
  auto transform_error(F&& f) const& {
    return transform_error_of(*this, std::forward<F>(f));
  }
  template <class F>
  auto transform_error(F&& f) && {
    return transform_error_of(std::move(*this), std::forward<F>(f));
  }

  // f(error) -> Result<T, G>.
  template <class F>
  auto or_else(F&& f) & {
    return or_else_of(*this, std::forward<F>(f));
  }
  template <class F>
  auto or_else(F&& f) const& {
    return or_else_of(*this, std::forward<F>(f));
  }
  template <class F>
  auto or_else(F&& f) && {
    return or_else_of(std::move(*this), std::forward<F>(f));
  }

 private:
  // Self is deduced as a reference or an rvalue, so forwarding it picks the matching value() and
  // error() overloads. The step's error type must equal E so that both returns form the same R.
  template <class Self, class F>
  static auto and_then_of(Self&& self, F&& f) {
    using R = result_detail::Returned<F, decltype(std::forward<Self>(self).value())>;
    static_assert(result_detail::IsResult<R>::value, "and_then needs a step returning a Result");
    static_assert(std::is_same_v<typename R::error_type, E>,
                  "and_then needs a step with the same error type");
    if (self.ok()) {
      return R(std::invoke(std::forward<F>(f), std::forward<Self>(self).value()));
    }
    // The error is copied from an lvalue or moved from an rvalue into the new Result type, whose
    // value type may differ from T.
    return R(fail(std::forward<Self>(self).error()));
  }

  template <class Self, class F>
  static auto transform_of(Self&& self, F&& f) {
    using U = result_detail::Returned<F, decltype(std::forward<Self>(self).value())>;
    using R = Result<U, E>;
    // Both return statements must deduce one type, and wrap_success gives Result<U, E>, which
    // matches R.
    if (self.ok()) {
      return result_detail::wrap_success<E>(std::forward<F>(f), std::forward<Self>(self).value());
    }
    return R(fail(std::forward<Self>(self).error()));
  }

  template <class Self, class F>
  static auto transform_error_of(Self&& self, F&& f) {
    using G = result_detail::Returned<F, decltype(std::forward<Self>(self).error())>;
    using R = Result<T, G>;
    if (self.ok()) {
      return R(std::forward<Self>(self).value());
    }
    // Only the error side is mapped; an ok Result carries its value over unchanged into Result<T,
    // G>.
    return R(fail(std::invoke(std::forward<F>(f), std::forward<Self>(self).error())));
  }

  template <class Self, class F>
  static auto or_else_of(Self&& self, F&& f) {
    using R = result_detail::Returned<F, decltype(std::forward<Self>(self).error())>;
    static_assert(result_detail::IsResult<R>::value, "or_else needs a step returning a Result");
    static_assert(std::is_same_v<typename R::value_type, T>,
                  "or_else needs a step with the same value type");
    // An ok Result never calls the recovery step and passes its value into the step's result type
    // R.
    if (self.ok()) {
      return R(std::forward<Self>(self).value());
    }
    return R(std::invoke(std::forward<F>(f), std::forward<Self>(self).error()));
  }

  std::variant<T, E> data_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // A default-built void Result is a success, so `return {};` reports success.
  Result() = default;
  template <class G>
  requires std::is_constructible_v<E, G&&> Result(Failure<G> failure)
      : error_(std::move(failure.error)) {}

  // Success is the absence of an error; there is no value to hold.
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

  // f() -> Result<U, E>.
  template <class F>
  auto and_then(F&& f) & {
    return and_then_of(*this, std::forward<F>(f));
  }
  template <class F>
  auto and_then(F&& f) const& {
    return and_then_of(*this, std::forward<F>(f));
  }
  template <class F>
  auto and_then(F&& f) && {
    return and_then_of(std::move(*this), std::forward<F>(f));
  }

  // f() -> U (or void).
  template <class F>
  auto transform(F&& f) & {
    return transform_of(*this, std::forward<F>(f));
  }
  template <class F>
  auto transform(F&& f) const& {
    return transform_of(*this, std::forward<F>(f));
  }
  template <class F>
  auto transform(F&& f) && {
    return transform_of(std::move(*this), std::forward<F>(f));
  }

  // f(error) -> G.
  template <class F>
  auto transform_error(F&& f) & {
    return transform_error_of(*this, std::forward<F>(f));
  }
  template <class F>
  auto transform_error(F&& f) const& {
    return transform_error_of(*this, std::forward<F>(f));
  }
  template <class F>
  auto transform_error(F&& f) && {
    return transform_error_of(std::move(*this), std::forward<F>(f));
  }

  // f(error) -> Result<void, G>.
  template <class F>
  auto or_else(F&& f) & {
    return or_else_of(*this, std::forward<F>(f));
  }
  template <class F>
  auto or_else(F&& f) const& {
    return or_else_of(*this, std::forward<F>(f));
  }
  template <class F>
  auto or_else(F&& f) && {
    return or_else_of(std::move(*this), std::forward<F>(f));
  }

 private:
  template <class Self, class F>
  static auto and_then_of(Self&& self, F&& f) {
    using R = result_detail::Returned<F>;
    static_assert(result_detail::IsResult<R>::value, "and_then needs a step returning a Result");
    static_assert(std::is_same_v<typename R::error_type, E>,
                  "and_then needs a step with the same error type");
    if (self.ok()) {
      return R(std::invoke(std::forward<F>(f)));
    }
    return R(fail(std::forward<Self>(self).error()));
  }

  template <class Self, class F>
  static auto transform_of(Self&& self, F&& f) {
    using R = Result<result_detail::Returned<F>, E>;
    if (self.ok()) {
      // wrap_success is called with no arguments, so a void step gives Result<void, E> and any
      // other step gives Result<U, E>.
      return result_detail::wrap_success<E>(std::forward<F>(f));
    }
    return R(fail(std::forward<Self>(self).error()));
  }

  template <class Self, class F>
  static auto transform_error_of(Self&& self, F&& f) {
    using G = result_detail::Returned<F, decltype(std::forward<Self>(self).error())>;
    using R = Result<void, G>;
    if (self.ok()) {
      return R();
    }
    return R(fail(std::invoke(std::forward<F>(f), std::forward<Self>(self).error())));
  }

  template <class Self, class F>
  static auto or_else_of(Self&& self, F&& f) {
    using R = result_detail::Returned<F, decltype(std::forward<Self>(self).error())>;
    static_assert(result_detail::IsResult<R>::value, "or_else needs a step returning a Result");
    // A recovery for a void Result must itself return a void Result, possibly with another error
    // type.
    static_assert(std::is_void_v<typename R::value_type>,
                  "or_else needs a step with the same value type");
    if (self.ok()) {
      return R();
    }
    return R(std::invoke(std::forward<F>(f), std::forward<Self>(self).error()));
  }

  std::optional<E> error_;
};

}  // namespace hearthkin
