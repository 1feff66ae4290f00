#include "runtime_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace corvane::app {
namespace {

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in runtime_socket_address() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kRuntimePort);
  if (::inet_pton(AF_INET, std::string(kRuntimeHost).c_str(), &address.sin_addr) != 1) {
    std::fprintf(stderr, "[corvane-desktop] invalid runtime address\n");
    std::abort();  // a constant that does not parse is a broken build
  }
  return address;
}

}  // namespace

bool runtime_answers(std::chrono::milliseconds timeout) {
  static const sockaddr_in address = runtime_socket_address();
  Socket s;
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return false;
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{s.fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
  return error == 0;
}

}  // namespace corvane::app
