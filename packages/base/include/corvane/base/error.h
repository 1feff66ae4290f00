// What went wrong: a text for people and a code for callers that act on the
// kind of failure.
#pragma once

#include <string>
#include <utility>

namespace corvane {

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

}  // namespace corvane
