// Result<T>: the value of an operation that can fail in an expected way.
//
// Expected failures (bad input, a refused request, a damaged file, an I/O
// error) are values, never exceptions. Each component owns its error type,
// usually an enumeration or a small struct with a display text; `Result<T, E>`
// carries either a T or an E. Results are [[nodiscard]]; `ZENDRA_TRY`
// propagates an error to the caller.
//
// This is a thin, dependency-free stand-in for C++23 std::expected.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/invariant.hpp"

namespace common {

template <typename E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }
  const E& error() const& { return error_; }

 private:
  E error_;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

// An error that is only a display text; components with richer errors use
// their own types.
struct Error {
  std::string message;
  const std::string& text() const { return message; }
  bool operator==(const Error&) const = default;
};

template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <typename U = T,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                                        !std::is_same_v<std::decay_t<U>, Unexpected<E>>>>
  Result(U&& value) : data_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT

  template <typename G, typename = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Unexpected<G> error)  // NOLINT
      : data_(std::in_place_index<1>, std::move(error).error()) {}

  bool has_value() const { return data_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    ZENDRA_INVARIANT(has_value(), "Result::value() on an error");
    return std::get<0>(data_);
  }
  const T& value() const& {
    ZENDRA_INVARIANT(has_value(), "Result::value() on an error");
    return std::get<0>(data_);
  }
  T&& value() && {
    ZENDRA_INVARIANT(has_value(), "Result::value() on an error");
    return std::get<0>(std::move(data_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    ZENDRA_INVARIANT(!has_value(), "Result::error() on a value");
    return std::get<1>(data_);
  }
  const E& error() const& {
    ZENDRA_INVARIANT(!has_value(), "Result::error() on a value");
    return std::get<1>(data_);
  }
  E&& error() && {
    ZENDRA_INVARIANT(!has_value(), "Result::error() on a value");
    return std::get<1>(std::move(data_));
  }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(data_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> data_;
};

// Result<void, E>: success carries nothing.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <typename G, typename = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Unexpected<G> error) : error_(std::move(error).error()), ok_(false) {}  // NOLINT

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const { ZENDRA_INVARIANT(ok_, "Result::value() on an error"); }

  E& error() & {
    ZENDRA_INVARIANT(!ok_, "Result::error() on a value");
    return error_;
  }
  const E& error() const& {
    ZENDRA_INVARIANT(!ok_, "Result::error() on a value");
    return error_;
  }
  E&& error() && {
    ZENDRA_INVARIANT(!ok_, "Result::error() on a value");
    return std::move(error_);
  }

 private:
  E error_{};
  bool ok_ = true;
};

template <typename E = Error>
Result<void, E> ok() {
  return Result<void, E>();
}

}  // namespace common

#define ZENDRA_CONCAT_INNER(a, b) a##b
#define ZENDRA_CONCAT(a, b) ZENDRA_CONCAT_INNER(a, b)

// ZENDRA_TRY(expr): evaluates a Result; on error returns the error from the
// enclosing function (converted by the enclosing Result's error type).
#define ZENDRA_TRY(expr)                                                                    \
  do {                                                                                      \
    auto&& ZENDRA_CONCAT(zendra_try_, __LINE__) = (expr);                                   \
    if (!ZENDRA_CONCAT(zendra_try_, __LINE__).has_value())                                  \
      return ::common::unexpected(std::move(ZENDRA_CONCAT(zendra_try_, __LINE__)).error()); \
  } while (false)

// ZENDRA_TRY_ASSIGN(decl, expr): `decl` is bound to the value of `expr`, or the
// enclosing function returns its error. `decl` may be `auto x` or `T x`.
#define ZENDRA_TRY_ASSIGN(decl, expr)                                                     \
  auto&& ZENDRA_CONCAT(zendra_try_, __LINE__) = (expr);                                   \
  if (!ZENDRA_CONCAT(zendra_try_, __LINE__).has_value())                                  \
    return ::common::unexpected(std::move(ZENDRA_CONCAT(zendra_try_, __LINE__)).error()); \
  decl = std::move(ZENDRA_CONCAT(zendra_try_, __LINE__)).value()
