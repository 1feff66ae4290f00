/*
 * Opens, accepts on and connects loopback TCP sockets on 127.0.0.1. The listener binds port 0 and
 * reads the chosen port back. accept_connection retries until it gets a connection, a stop request
 * or a hard error, and shut_down_listener is how a blocked accept is ended. Error texts start with
 * the address and the failing call.
 */
#include "loopback_tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "text.h"

namespace corvane::tunnel {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Disables Nagle's algorithm so that small writes go out at once; a failure is ignored.
void set_no_delay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Sleeps for `pause`, or less when stop is requested meanwhile.
void pause_unless_stopped(std::stop_token stop, std::chrono::milliseconds pause) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The predicate is always false, so the wait ends only on timeout or a stop request.
  woken.wait_for(lock, stop, pause, [] { return false; });
}

}  // namespace

Result<Listener> listen_loopback() {
  const std::string what = "listen tcp 127.0.0.1:0: ";
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error{what + "socket: " + lower_errno_text(errno)};
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the kernel pick a free port, which getsockname then reports for the listen
  // address.
  sockaddr_in addr = loopback(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Error{what + "bind: " + lower_errno_text(errno)};
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return Error{what + "listen: " + lower_errno_text(errno)};
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Error{what + "getsockname: " + lower_errno_text(errno)};
  }
  return Listener{std::move(fd), "127.0.0.1:" + std::to_string(ntohs(addr.sin_port))};
}

Result<UniqueFd> accept_connection(int listener_fd, std::stop_token stop) {
  for (;;) {
    // Checked before every attempt, so a stop during the 100 ms pause ends the loop on its next
    // pass.
    if (stop.stop_requested()) return Error{"accept: stopped"};
    const int fd = ::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      set_no_delay(fd);
      return UniqueFd(fd);
    }
    // A connection that was reset before it was taken is not the listener's failure.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // Out of descriptors or memory: the connection waits in the backlog while
    // those that hold them end.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      pause_unless_stopped(stop, std::chrono::milliseconds(100));
      continue;
    }
    return Error{"accept: " + lower_errno_text(errno)};
  }
}

// run_dial uses this to end the acceptor's blocking accept; the descriptor stays open for its
// owner to close.
void shut_down_listener(int listener_fd) {
  ::shutdown(listener_fd, SHUT_RDWR);
}

Result<UniqueFd> connect_loopback(std::uint16_t port) {
  const std::string what = "dial tcp 127.0.0.1:" + std::to_string(port) + ": ";
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error{what + "socket: " + lower_errno_text(errno)};
  sockaddr_in addr = loopback(port);
  // The connect blocks with no timeout of its own, and its failure is reported with the errno
  // text.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Error{what + "connect: " + lower_errno_text(errno)};
  set_no_delay(fd.get());
  return fd;
}

}  // namespace corvane::tunnel
