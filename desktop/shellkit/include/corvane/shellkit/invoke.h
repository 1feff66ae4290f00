#pragma once
// A call from a page to the host.
#include <string>

namespace corvane::shellkit {

struct InvokeRequest {
  std::string command;  // "plugin:<name>|<cmd>" or an app command
  std::string window;   // label of the calling window
  std::string origin;   // the calling page's origin
  std::string payload;  // JSON text
};

enum class InvokeOutcome { handled, not_handled, refused };

}  // namespace corvane::shellkit
