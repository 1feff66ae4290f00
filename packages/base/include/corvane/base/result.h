// Errors as values: a Status (ok or an Error) and a Result<T> (a value or an
// Error), and TRY to pass a failure up to the caller unchanged.
#pragma once

#include <utility>
#include <variant>

#include "corvane/base/error.h"

namespace corvane {

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : error_(std::move(e)), failed_(true) {}
  static Status ok() { return {}; }

  bool is_ok() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  // Only when failed.
  const Error& error() const { return error_; }
  const std::string& message() const { return error_.message; }
  ErrorCode code() const { return error_.code; }

 private:
  Error error_;
  bool failed_ = false;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error e) : v_(std::move(e)) {}

  bool is_ok() const { return v_.index() == 0; }
  explicit operator bool() const { return is_ok(); }
  // Only when ok.
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // Only when failed.
  const Error& error() const { return std::get<1>(v_); }
  const std::string& message() const { return error().message; }
  ErrorCode code() const { return error().code; }
  Status status() const { return is_ok() ? Status{} : Status{error()}; }

 private:
  std::variant<T, Error> v_;
};

namespace detail {
inline void try_value(Status&&) {}
template <class T>
T try_value(Result<T>&& r) {
  return std::move(r.value());
}
}  // namespace detail

}  // namespace corvane

// TRY(expr): evaluates a Status or a Result<T>; on failure, returns its Error
// from the enclosing function (which returns a Status or a Result), otherwise
// yields the Result's value (nothing for a Status). A GNU statement
// expression, which both g++ and clang take; __extension__ keeps -Wpedantic
// quiet about it.
#define TRY(expr)                                           \
  __extension__({                                           \
    auto corvane_try_ = (expr);                             \
    if (!corvane_try_.is_ok()) return corvane_try_.error(); \
    ::corvane::detail::try_value(std::move(corvane_try_));  \
  })
