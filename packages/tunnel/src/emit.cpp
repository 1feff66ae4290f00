#include "emit.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace corvane::tunnel {
namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking standard output that is full: wait, never cut a line.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void emit(const Event& event, int fd) {
  const auto line = encode_event(event);
  if (!line) return;
  write_all(fd, *line);
  write_all(fd, "\n");
}

}  // namespace corvane::tunnel
