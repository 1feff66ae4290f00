#pragma once
// A call from a page to the host.
#include <string>
#include <utility>

namespace corvane::shellkit {

struct InvokeRequest {
  std::string command;  // "plugin:<name>|<cmd>" or an app command
  std::string window;   // label of the calling window
  std::string origin;   // the calling page's origin
  std::string payload;  // JSON text
};

enum class InvokeOutcome { handled, not_handled, refused };

// What the page's call is answered with: a value when handled, else a failure
// with its reason.
struct InvokeAnswer {
  InvokeOutcome outcome = InvokeOutcome::not_handled;
  std::string value = "null";  // JSON text
  std::string error;

  static InvokeAnswer ok(std::string json = "null") {
    return {InvokeOutcome::handled, std::move(json), ""};
  }
  static InvokeAnswer failed(InvokeOutcome outcome, std::string why) {
    return {outcome, "null", std::move(why)};
  }
};

}  // namespace corvane::shellkit
