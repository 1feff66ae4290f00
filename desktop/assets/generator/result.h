// A value or the text of what went wrong.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace corvane::assets::gen {

// Carries only the text of a failure; a Result holds it in place of a value.
struct Error {
  std::string message;
};

// Holds exactly one of a T or an Error; value() and error() use std::get, so asking for the side
// not held throws std::bad_variant_access, and callers check ok() first.
template <typename T>
class Result {
 public:
  // Implicit, so a function returning Result can return a plain T or an Error{...} directly.
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(state_); }
  T& value() { return std::get<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  const std::string& error() const { return std::get<Error>(state_).message; }

 private:
  std::variant<T, Error> state_;
};

}  // namespace corvane::assets::gen
