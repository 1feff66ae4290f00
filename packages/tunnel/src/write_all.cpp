/*
 * Writes a whole buffer to a descriptor, retrying on interruption and waiting for writability when
 * the descriptor would block.
 */
#include "write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::tunnel {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      // Waits with no timeout. A poll error other than EINTR falls through and ends the write.
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    // Any other error, or a zero-byte write, stops silently and drops the rest.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace corvane::tunnel
