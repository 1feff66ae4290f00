#pragma once
// Diagnostic lines on standard error, each "[corvane-desktop] " + text + "\n",
// written in one piece so lines from different threads do not interleave.
#include <string_view>

namespace corvane::app {

void log_line(std::string_view text);

}  // namespace corvane::app
