/*
 * Picks a home relay region by racing TCP connects. Each relay node that is not STUN-only gets a
 * thread that resolves its address and times a non-blocking connect to its relay port. The region
 * of the fastest successful node wins. When none succeeds, the error text joins each failure with
 * its region id.
 */
#include "relay_client/home_region.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "corvane/base/errno_text.h"
#include "corvane/base/unique_fd.h"
#include "lookup/name_lookup.h"

namespace mesh {

corvane::Result<double> measure_connect_latency(const RelayNode& node,
                                                std::chrono::milliseconds timeout) {
  // Prefers the IPv4 literal, then the IPv6 literal, and looks up the host name only when both are
  // empty.
  std::string host = !node.ipv4.empty()   ? node.ipv4
                     : !node.ipv6.empty() ? node.ipv6
                                          : node.host_name;
  // A relay port of zero or less means 443.
  const auto relay_port = static_cast<std::uint16_t>(node.relay_port > 0 ? node.relay_port : 443);
  const std::string port = std::to_string(relay_port);
  // One deadline covers both the lookup and the connect.
  const auto until = std::chrono::steady_clock::now() + timeout;
  // A lookup already in flight for the name is waited for, not made again.
  auto addresses = look_up_until(host, until);
  if (!addresses) return corvane::Error{"resolving " + host + ": " + addresses.message()};
  // Only the first resolved address is tried.
  asio::ip::tcp::endpoint at(addresses->front(), relay_port);
  auto start = std::chrono::steady_clock::now();
  corvane::UniqueFd fd(
      ::socket(at.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return corvane::Error{"socket: " + corvane::errno_text(errno)};
  // The socket is non-blocking, so EINPROGRESS is the normal outcome; any other error fails at
  // once.
  if (::connect(fd.get(), at.data(), static_cast<socklen_t>(at.size())) != 0 &&
      errno != EINPROGRESS)
    return corvane::Error{"connecting to " + host + ":" + port + ": " + corvane::errno_text(errno)};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  pollfd p{fd.get(), POLLOUT, 0};
  // The wait is what the lookup left of the deadline, clamped at zero, so a lookup that used up
  // all the time gives a poll that does not wait.
  int rc =
      ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
  if (rc == 0) return corvane::Error{"connecting to " + host + ":" + port + ": timed out"};
  int err = 0;
  socklen_t len = sizeof err;
  // Once the socket is writable, SO_ERROR holds the connect's own result.
  getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  if (rc < 0 || err != 0)
    return corvane::Error{"connecting to " + host + ":" + port + ": " +
                          corvane::errno_text(rc < 0 ? errno : err)};
  // Timed from socket creation, so lookup time is not part of the latency.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

corvane::Result<RelayRegion> pick_home_region(const RelayMap& map,
                                              std::chrono::milliseconds timeout) {
  struct Probe {
    std::size_t region;
    RelayNode node;
    double latency = std::numeric_limits<double>::infinity();
    std::string error{};
  };
  std::vector<Probe> probes;
  for (std::size_t i = 0; i < map.regions.size(); ++i)
    for (const auto& n : map.regions[i].nodes)
      if (!n.stun_only) probes.push_back({i, n});
  if (probes.empty()) return corvane::Error{"the relay map has no region with a relay node"};
  {
    // Each probe ends by its timeout, also while its host name is still
    // being looked up (that wait is cut off, not the lookup), so joining
    // them costs no more than the timeout.
    std::vector<std::jthread> threads;
    // probes is not resized after this, so each thread's reference to its Probe stays valid.
    threads.reserve(probes.size());
    for (auto& p : probes) {
      try {
        threads.emplace_back([&p, timeout] {
          auto r = measure_connect_latency(p.node, timeout);
          if (r)
            p.latency = *r;
          else
            p.error = r.message();
        });
      } catch (const std::system_error& e) {
        p.error = std::string("no thread to measure it: ") + e.what();
      }
    }
  }
  // The threads joined when their block ended, so every probe's result is final here.
  const Probe* best = nullptr;
  std::string errors;
  for (const auto& p : probes) {
    if (!p.error.empty()) {
      if (!errors.empty()) errors += "; ";
      // Each failing node adds an entry, so a region with several nodes can be named more than
      // once.
      errors += "region " + std::to_string(map.regions[p.region].id) + ": " + p.error;
      continue;
    }
    // The comparison is strict, so on a tie the node earlier in map order wins.
    if (!best || p.latency < best->latency) best = &p;
  }
  if (!best) return corvane::Error::relay_region("no relay region is reachable: " + errors);
  return map.regions[best->region];
}

}  // namespace mesh
