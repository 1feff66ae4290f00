/*
 * Encodes the event and writes it followed by a line feed; an event that cannot be encoded writes
 * nothing.
 */
#include "emit.h"

#include "write_all.h"

namespace corvane::tunnel {

void emit(const Event& event, int fd) {
  const auto line = encode_event(event);
  if (!line) return;
  write_all(fd, *line);
  write_all(fd, "\n");
}

}  // namespace corvane::tunnel
