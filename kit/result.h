// Result<T>: a value or an Error, and the TRY macro that returns early.
//
//   kit::Result<Node> ParseNode(std::string_view data);
//   Node n = TRY(ParseNode(data));     // returns the error from the caller
//   TRY(WriteFrame(n));                // for functions returning kit::Error
//
// TRY works in any function whose return type can be built from an Error
// (Error itself or any Result<U>). It uses a statement expression, which both
// g++ and clang support.
#pragma once

#include <cassert>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>

#include "kit/error.h"

namespace kit {

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, Error>, "use Error for functions without a value");

 public:
  Result(T value) : value_(std::move(value)) {}     // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT: implicit by design
    if (!error_) std::abort();                      // a Result without value must carry a failure
  }
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>) Result(U&& value)
      : value_(std::forward<U>(value)) {}  // NOLINT

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

  T& value() & { return checked(); }
  const T& value() const& { return const_cast<Result*>(this)->checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return const_cast<Result*>(this)->checked(); }
  T&& operator*() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &const_cast<Result*>(this)->checked(); }

  // The value, or `fallback` on failure.
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  T& checked() {
    if (!value_) std::abort();  // reading the value of a failed Result
    return *value_;
  }
  std::optional<T> value_;
  Error error_;
};

namespace result_detail {
inline bool Failed(const Error& e) { return static_cast<bool>(e); }
template <class T>
bool Failed(const Result<T>& r) {
  return !r.ok();
}
inline Error TakeError(const Error& e) { return e; }
template <class T>
Error TakeError(const Result<T>& r) {
  return r.error();
}
inline void TakeValue(Error&&) {}
inline void TakeValue(Error&) {}
template <class T>
T TakeValue(Result<T>&& r) {
  return std::move(r).value();
}
template <class T>
T TakeValue(Result<T>& r) {
  return std::move(r).value();
}
}  // namespace result_detail

}  // namespace kit

// The error is the branch off the path: the compiler lays the code that
// goes on together.
#define TRY(expr)                                                   \
  ({                                                                \
    auto&& kit_try_result_ = (expr);                                \
    if (::kit::result_detail::Failed(kit_try_result_)) [[unlikely]] \
      return ::kit::result_detail::TakeError(kit_try_result_);      \
    ::kit::result_detail::TakeValue(std::move(kit_try_result_));    \
  })
