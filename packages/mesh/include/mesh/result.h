// Errors as values for the mesh layer: a Status (ok or an error) and a
// Result<T> (a value or an error). An error has a text for people and a code
// for callers that act on the kind of failure.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace mesh {

enum class ErrorCode {
  kFailed,       // any other failure
  kTimedOut,     // the deadline passed first
  kRelayRegion,  // obtaining or using the relay map or a relay region failed
};

struct Error {
  std::string message;
  ErrorCode code = ErrorCode::kFailed;

  static Error failed(std::string m) { return {std::move(m), ErrorCode::kFailed}; }
  static Error timed_out(std::string m) { return {std::move(m), ErrorCode::kTimedOut}; }
  static Error relay_region(std::string m) { return {std::move(m), ErrorCode::kRelayRegion}; }
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : error_(std::move(e.message)), code_(e.code), failed_(true) {}
  static Status ok() { return {}; }

  bool is_ok() const { return !failed_; }
  explicit operator bool() const { return !failed_; }
  const std::string& message() const { return error_; }
  ErrorCode code() const { return code_; }
  // The failure as an error, to pass on with its code (only when failed).
  Error error() const { return {error_, code_}; }

 private:
  std::string error_;
  ErrorCode code_ = ErrorCode::kFailed;
  bool failed_ = false;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error e) : v_(std::move(e)) {}

  bool is_ok() const { return v_.index() == 0; }
  explicit operator bool() const { return is_ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const std::string& message() const { return std::get<1>(v_).message; }
  ErrorCode code() const { return is_ok() ? ErrorCode::kFailed : std::get<1>(v_).code; }
  const Error& error() const { return std::get<1>(v_); }
  Status status() const { return is_ok() ? Status{} : Status{std::get<1>(v_)}; }

 private:
  std::variant<T, Error> v_;
};

}  // namespace mesh
