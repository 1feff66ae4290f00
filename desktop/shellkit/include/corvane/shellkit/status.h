/*
 * Errors as values instead of exceptions: a Status records success or failure with an error text,
 * and Result<T> holds either a value or an Error in one variant. Both are nodiscard, so a returned
 * one that is ignored is flagged.
 */
#pragma once
// Errors as values: a Status is success or an error text; Result<T> adds a value.
#include <string>
#include <utility>
#include <variant>

namespace corvane::shellkit {

struct Error {
  std::string message;
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  // Any Error gives a failed Status, even one with an empty message, since failed_ and not the
  // text decides is_ok.
  Status(Error error) : error_(std::move(error.message)), failed_(true) {}
  static Status ok() { return {}; }
  bool is_ok() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
  bool failed_ = false;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : value_(std::move(error)) {}
  bool is_ok() const { return std::holds_alternative<T>(value_); }
  explicit operator bool() const { return is_ok(); }
  // Calling this on an error, or error() on a value, throws std::bad_variant_access.
  T& value() { return std::get<T>(value_); }
  const T& value() const { return std::get<T>(value_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<Error>(value_).message; }
  // Drops the value: success stays success, and an error keeps its message.
  Status status() const { return is_ok() ? Status{} : Status{std::get<Error>(value_)}; }

 private:
  std::variant<T, Error> value_;
};

}  // namespace corvane::shellkit
