// Small text helpers shared by the command line, the environment readers and
// the key file.
#pragma once

#include <string>
#include <string_view>

namespace corvane::tunnel {

// Unicode white space removed at both ends.
std::string_view trim_space(std::string_view text);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool is_printable(char32_t rune);

// `text` in double quotes with backslash escapes for quotes, backslashes and
// non-printable characters; invalid bytes become \xNN.
std::string quote(std::string_view text);

// The errno value's text starting in lower case, as the tunnel's error
// messages read ("no such file or directory").
std::string lower_errno_text(int err);

}  // namespace corvane::tunnel
