// `emit`: one event as one line on standard output. Only the main task calls
// it, so lines never interleave and it takes no lock.
#pragma once

#include "event.h"

namespace corvane::tunnel {

// Writes the object and then the line feed, in two writes; a failed write is
// ignored.
void emit(const Event& event, int fd = 1);

}  // namespace corvane::tunnel
