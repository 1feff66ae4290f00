/*
 * Probes the runtime's fixed loopback address with a non-blocking connect bounded by poll, and
 * asks the shell kit who owns the listener on that port. It also formats a listener holder for
 * messages. The parsed socket address is built once and kept in a function-local static.
 */
#include "runtime_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "corvane/base/unique_fd.h"
#include "diagnostics.h"
#include "text.h"

namespace corvane::app {
namespace {

sockaddr_in runtime_socket_address() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kRuntimePort);
  if (::inet_pton(AF_INET, std::string(kRuntimeHost).c_str(), &address.sin_addr) != 1) {
    log_line("invalid runtime address");
    std::abort();  // a constant that does not parse is a broken build
  }
  return address;
}

}  // namespace

bool runtime_answers(std::chrono::milliseconds timeout) {
  static const sockaddr_in address = runtime_socket_address();
  corvane::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.valid()) return false;
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return true;
  // Any error other than a connect still in progress, such as a refused connection, means nothing
  // answers.
  if (errno != EINPROGRESS) return false;
  pollfd p{s.get(), POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  // Zero means the timeout ran out; a poll error other than EINTR also gives false.
  if (ready <= 0) return false;
  int error = 0;
  socklen_t len = sizeof error;
  // Writability alone does not mean success: SO_ERROR holds the outcome of the connect.
  if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
  return error == 0;
}

shellkit::ListenerOwner runtime_listener_owner(pid_t root) {
  return shellkit::loopback_listener_owner(kRuntimePort, root);
}

}  // namespace corvane::app

namespace corvane::app {

std::string holder_text(const std::optional<shellkit::ListenerHolder>& holder) {
  // A missing holder or a non-positive pid gives empty text; the name is added only when it is
  // known.
  if (!holder || holder->pid <= 0) return {};
  std::string text = "pid " + std::to_string(holder->pid);
  if (!holder->name.empty()) text += " (" + lossy_utf8(holder->name) + ")";
  return text;
}

}  // namespace corvane::app
