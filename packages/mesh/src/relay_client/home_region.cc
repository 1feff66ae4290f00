#include "relay_client/home_region.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lookup/name_lookup.h"
#include "mesh/unique_fd.h"

namespace mesh {

namespace {
// What a probe whose connect timed out at `timeout` has to report it itself.
constexpr auto kProbeGrace = std::chrono::milliseconds(250);
}  // namespace

Result<double> measure_connect_latency(const RelayNode& node, std::chrono::milliseconds timeout) {
  std::string host = !node.ipv4.empty()   ? node.ipv4
                     : !node.ipv6.empty() ? node.ipv6
                                          : node.host_name;
  const auto relay_port = static_cast<std::uint16_t>(node.relay_port > 0 ? node.relay_port : 443);
  const std::string port = std::to_string(relay_port);
  const auto until = std::chrono::steady_clock::now() + timeout;
  // A lookup already in flight for the name is waited for, not made again.
  auto addresses = look_up_until(host, until);
  if (!addresses) return Error{"resolving " + host + ": " + addresses.message()};
  asio::ip::tcp::endpoint at(addresses->front(), relay_port);
  auto start = std::chrono::steady_clock::now();
  UniqueFd fd(::socket(at.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error{std::string("socket: ") + std::strerror(errno)};
  if (::connect(fd.get(), at.data(), static_cast<socklen_t>(at.size())) != 0 &&
      errno != EINPROGRESS)
    return Error{"connecting to " + host + ":" + port + ": " + std::strerror(errno)};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  pollfd p{fd.get(), POLLOUT, 0};
  int rc =
      ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
  if (rc == 0) return Error{"connecting to " + host + ":" + port + ": timed out"};
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  if (rc < 0 || err != 0)
    return Error{"connecting to " + host + ":" + port + ": " + std::strerror(rc < 0 ? errno : err)};
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Result<RelayRegion> pick_home_region(const RelayMap& map, std::chrono::milliseconds timeout) {
  struct Probe {
    std::size_t region;
    RelayNode node;
    bool done = false;
    double latency = std::numeric_limits<double>::infinity();
    std::string error{};
  };
  // Shared with the probes' threads: a lookup of a host name cannot be cut
  // short, so a probe that has not answered in time is left to end on its
  // own and counts as unreachable.
  struct Probes {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Probe> list;
    std::size_t done = 0;
  };
  auto shared = std::make_shared<Probes>();
  for (std::size_t i = 0; i < map.regions.size(); ++i)
    for (const auto& n : map.regions[i].nodes)
      if (!n.stun_only) shared->list.push_back({i, n});
  if (shared->list.empty()) return Error{"the relay map has no region with a relay node"};
  const auto until = std::chrono::steady_clock::now() + timeout + kProbeGrace;
  for (std::size_t i = 0; i < shared->list.size(); ++i) {
    try {
      std::thread([shared, i, timeout, node = shared->list[i].node] {
        auto r = measure_connect_latency(node, timeout);
        std::lock_guard lock(shared->mutex);
        Probe& p = shared->list[i];
        p.done = true;
        if (r)
          p.latency = *r;
        else
          p.error = r.message();
        ++shared->done;
        shared->changed.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      std::lock_guard lock(shared->mutex);
      shared->list[i].done = true;
      shared->list[i].error = std::string("no thread to measure it: ") + e.what();
      ++shared->done;
    }
  }
  std::vector<Probe> probes;
  {
    std::unique_lock lock(shared->mutex);
    shared->changed.wait_until(lock, until, [&] { return shared->done == shared->list.size(); });
    probes = shared->list;
  }
  for (auto& p : probes)
    if (!p.done) p.error = "no answer within " + std::to_string(timeout.count()) + " ms";
  const Probe* best = nullptr;
  std::string errors;
  for (const auto& p : probes) {
    if (!p.error.empty()) {
      if (!errors.empty()) errors += "; ";
      errors += "region " + std::to_string(map.regions[p.region].id) + ": " + p.error;
      continue;
    }
    if (!best || p.latency < best->latency) best = &p;
  }
  if (!best) return Error::relay_region("no relay region is reachable: " + errors);
  return map.regions[best->region];
}

}  // namespace mesh
