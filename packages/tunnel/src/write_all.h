// `write_all`: every byte of a text to a descriptor, for the program's own
// output streams.
#pragma once

#include <string_view>

namespace corvane::tunnel {

// Writes all of `bytes`, also on a non-blocking descriptor that is full (it
// waits, never cutting a line); a failed write is ignored.
void write_all(int fd, std::string_view bytes);

}  // namespace corvane::tunnel
