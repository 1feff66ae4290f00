// A host name looked up without holding up its caller: getaddrinfo runs on
// a thread of its own, so a name server that never answers delays nobody
// past the caller's own deadline (Asio's resolver waits for getaddrinfo to
// return, whatever is cancelled). At most one lookup of a name is in flight:
// whoever asks for it meanwhile waits for that one's answer, so a name server
// that never answers holds one thread per name however often logins retry.
// An address needs no lookup.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "corvane/base/result.h"
#include "support/asio_config.h"

namespace mesh {

// Resumes with host's addresses, or with an error once `wake` is cancelled
// before they are there (its waits are the lookup's own). Runs on a
// single-threaded io_context.
asio::awaitable<corvane::Result<std::vector<asio::ip::address>>> look_up(std::string host,
                                                                         asio::steady_timer& wake);
// The same for a caller on a thread of its own: blocks until the addresses
// are there or until `until`.
corvane::Result<std::vector<asio::ip::address>> look_up_until(
    const std::string& host, std::chrono::steady_clock::time_point until);

}  // namespace mesh
