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

}  // namespace

void proxy(UniqueFd a, UniqueFd b) {
  Direction dirs[2] = {{a.get(), b.get(), {}}, {b.get(), a.get(), {}}};
  auto abort_all = [&] {
    ::shutdown(a.get(), SHUT_RDWR);
    ::shutdown(b.get(), SHUT_RDWR);
  };
  while (!(dirs[0].done && dirs[1].done)) {
    pollfd p[2] = {{a.get(), 0, 0}, {b.get(), 0, 0}};
    for (int i = 0; i < 2; ++i) {
      auto& d = dirs[i];
      if (d.done) continue;
      pollfd& from = p[i];
      pollfd& to = p[1 - i];
      if (d.len > d.off)
        to.events |= POLLOUT;
      else if (!d.eof)
        from.events |= POLLIN | POLLRDHUP;
    }
    // A side with nothing to wait for, whose incoming direction is over, is
    // left out: its hang-up would only wake the loop again and again.
    for (int k = 0; k < 2; ++k)
      if (p[k].events == 0 && dirs[1 - k].done) p[k].fd = -1;
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      abort_all();
      return;
    }
    for (int i = 0; i < 2; ++i) {
      auto& d = dirs[i];
      if (d.done) continue;
      pollfd& from = p[i];
      pollfd& to = p[1 - i];
      if ((from.revents & (POLLIN | POLLHUP | POLLERR | POLLRDHUP)) && d.len == d.off && !d.eof) {
        if (!d.buf) d.buf = std::make_unique_for_overwrite<char[]>(kBufferSize);
        ssize_t n = ::recv(d.from, d.buf.get(), kBufferSize, MSG_DONTWAIT);
        if (n > 0) {
          d.len = static_cast<std::size_t>(n);
          d.off = 0;
        } else if (n == 0) {
          d.eof = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          abort_all();
          return;
        }
      }
      if (d.len > d.off && (to.revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t n = ::send(d.to, d.buf.get() + d.off, d.len - d.off, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          d.off += static_cast<std::size_t>(n);
          // A short read means the source is quiet: an idle connection keeps no buffer.
          if (d.off == d.len && d.len < kBufferSize) d.buf.reset();
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          abort_all();
          return;
        }
      }
      if (d.eof && d.len == d.off) {
        ::shutdown(d.to, SHUT_WR);
        d.done = true;
      }
      // The receiving side is gone both ways: nothing more can be delivered.
      if (!d.done && (to.revents & (POLLHUP | POLLERR)) && d.len == d.off) {
        abort_all();
        return;
      }
    }
  }
}

}  // namespace mesh
