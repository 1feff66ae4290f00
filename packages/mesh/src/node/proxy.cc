#include "mesh/proxy.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

namespace mesh {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

struct Direction {
  int from;
  int to;
  std::unique_ptr<char[]> buf;  // held only while bytes wait to be written
  std::size_t len = 0;
  std::size_t off = 0;
  bool eof = false;
  bool done = false;
};

bool would_block() {
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

// Gone both ways: closed, not just half-closed.
bool hung_up(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR));
}

// Moves bytes one way until a socket would block or the direction ends;
// false when a read or write fails, or when the source closed outright while
// the other way is still open: that is a failure, not a finished transfer.
bool pump(Direction& d, const Direction& other) {
  while (!d.done) {
    if (d.len > d.off) {
      ssize_t n = ::send(d.to, d.buf.get() + d.off, d.len - d.off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return would_block();
      }
      d.off += static_cast<std::size_t>(n);
      if (d.off == d.len) d.len = d.off = 0;
      continue;
    }
    if (d.eof) {
      ::shutdown(d.to, SHUT_WR);
      d.done = true;
      return true;
    }
    if (!d.buf) d.buf = std::make_unique_for_overwrite<char[]>(kBufferSize);
    ssize_t n = ::recv(d.from, d.buf.get(), kBufferSize, MSG_DONTWAIT);
    if (n > 0) {
      d.len = static_cast<std::size_t>(n);
      d.off = 0;
    } else if (n == 0) {
      if (!other.done && hung_up(d.from)) return false;
      d.eof = true;
    } else if (errno != EINTR) {
      if (!would_block()) return false;
      d.buf.reset();  // the source is quiet: an idle connection keeps no buffer
      return true;
    }
  }
  return true;
}

}  // namespace

// Each wake-up moves as much as the sockets take; poll only waits for what
// would block.
void proxy(corvane::UniqueFd a, corvane::UniqueFd b) {
  Direction dirs[2] = {{a.get(), b.get(), {}}, {b.get(), a.get(), {}}};
  // A TCP side learns of the failure as a reset, never as an orderly end
  // that would pass for a complete transfer.
  auto abort_all = [&] {
    const linger hard{1, 0};
    for (int fd : {a.get(), b.get()}) ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  };
  for (;;) {
    for (int i = 0; i < 2; ++i) {
      if (!pump(dirs[i], dirs[1 - i])) return abort_all();
    }
    if (dirs[0].done && dirs[1].done) return;
    pollfd p[2] = {{a.get(), 0, 0}, {b.get(), 0, 0}};
    for (int i = 0; i < 2; ++i) {
      auto& d = dirs[i];
      if (d.done) continue;
      if (d.len > d.off)
        p[1 - i].events |= POLLOUT;
      else
        p[i].events |= POLLIN | POLLRDHUP;
    }
    // A side with nothing to wait for, whose incoming direction is over, is
    // left out: its hang-up would only wake the loop again and again.
    for (int k = 0; k < 2; ++k)
      if (p[k].events == 0 && dirs[1 - k].done) p[k].fd = -1;
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return abort_all();
    }
    // The receiving side is gone both ways: nothing more can be delivered.
    for (int i = 0; i < 2; ++i) {
      auto& d = dirs[i];
      if (!d.done && d.len == d.off && (p[1 - i].revents & (POLLHUP | POLLERR)) &&
          !(p[i].revents & POLLIN))
        return abort_all();
    }
  }
}

}  // namespace mesh
