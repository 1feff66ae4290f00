#pragma once
// Diagnostic lines on standard error, each "[corvane-desktop] " + text + "\n",
// written in one piece so lines from different threads do not interleave.
// Control characters in the text (a file name holding a line feed, say) are
// written escaped ("\n", "\x1b"), so one call is always exactly one line.
#include <string>
#include <string_view>

namespace corvane::app {

void log_line(std::string_view text);

// The text with control characters escaped, as log_line writes it.
std::string escape_controls(std::string_view text);

}  // namespace corvane::app
