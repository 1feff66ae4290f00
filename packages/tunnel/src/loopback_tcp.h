// TCP on the loopback address: dial mode's local listener and serve mode's
// connection to the published port.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "corvane/base/result.h"
#include "corvane/base/unique_fd.h"

namespace corvane::tunnel {

struct Listener {
  UniqueFd fd;
  std::string address;  // host and port, e.g. 127.0.0.1:54321
};

// 127.0.0.1 with a port that the system picks.
Result<Listener> listen_loopback();

// The next connection; an error once the listener has been shut down or
// stop is requested. Out of descriptors, it tries again every 100 ms instead
// of failing, and a stop requested meanwhile ends the wait at once.
Result<UniqueFd> accept_connection(int listener_fd, std::stop_token stop = {});

// Wakes a thread blocked in accept_connection() and makes it fail.
void shut_down_listener(int listener_fd);

Result<UniqueFd> connect_loopback(std::uint16_t port);

}  // namespace corvane::tunnel
