#pragma once
// The desktop's diagnostic lines, through the diagnostics sink: each
// "[corvane-desktop] " + text + "\n" on standard error, in one piece.
// Control characters in the text (a file name holding a line feed, say) are
// written escaped ("\n", "\x1b"), so one call is always exactly one line.
#include <string>
#include <string_view>

namespace corvane::app {

void log_line(std::string_view text);

// For a message that carries a program's output, which may span several
// lines: line feeds are kept, every other control character is escaped.
void log_output_line(std::string_view text);

}  // namespace corvane::app
