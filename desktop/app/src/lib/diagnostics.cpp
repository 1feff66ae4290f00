#include "diagnostics.h"

#include "corvane/base/diagnostics.h"
#include "text.h"

namespace corvane::app {

namespace {

// The desktop's lines carry its name. Set as the library loads, so the program
// and every test of the library write the same lines.
[[maybe_unused]] const bool kPrefixSet = [] {
  set_diagnostics_prefix("[corvane-desktop] ");
  return true;
}();

}  // namespace

void log_line(std::string_view text) {
  diagnostic_line(escape_controls(text));
}

void log_output_line(std::string_view text) {
  diagnostic_line(escape_controls(text, true));
}

}  // namespace corvane::app
