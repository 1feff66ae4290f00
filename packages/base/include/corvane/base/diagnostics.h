// The diagnostics sink: lines on standard error, each written in one piece so
// lines from different threads do not interleave. Each program sets its
// prefix once, at the start of main, before any other thread writes.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

void set_diagnostics_prefix(std::string prefix);

// prefix + text + "\n".
void diagnostic_line(std::string_view text);

// The text as it is, without the prefix: a usage block, a line of a fixed form.
void diagnostic_text(std::string_view text);

}  // namespace corvane
