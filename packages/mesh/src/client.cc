/*
 * Gives a client access to one serving node through a Node it makes on first use. ensure resolves
 * the relay region once, links the node to the first region that accepts it, and shakes hands with
 * the server key unless a session already exists. ping, dial, forward and probe_path all go
 * through ensure. start_mutex lets one of them run ensure at a time, and node_mutex orders making
 * the node against close.
 */
#include "mesh/client.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "home_region.h"
#include "node.h"

namespace mesh {

struct Client::Impl {
  ClientConfig config;
  // A fresh key for each Client object, so its public key differs from one client to the next.
  NodePrivateKey key = NodePrivateKey::generate();
  std::timed_mutex start_mutex;
  std::mutex node_mutex;  // guards making the node against close
  bool closed = false;
  std::unique_ptr<Node> node;
  std::vector<RelayRegion> regions;  // resolved once
  RelayRegion region;                // the one the link is in

  Status resolve_regions();
  Status ensure(Deadline deadline);
  Result<UniqueFd> open(std::uint16_t port, Deadline deadline, int carried);
};

// Cached after the first success. config.regions wins over region_id: 0 is an error, -1 asks
// pick_home_region for one region from the map, and any other id must be in the map.
Status Client::Impl::resolve_regions() {
  if (!regions.empty()) return {};
  if (!config.regions.empty()) {
    regions = config.regions;
    return {};
  }
  if (config.region_id == 0)
    return Error::relay_region("the connection token names no relay region");
  RelayMap map;
  if (config.relay_map) {
    map = *config.relay_map;
  } else {
    auto fetched = fetch_relay_map_from_env();
    if (!fetched) return fetched.error();
    map = std::move(*fetched);
  }
  if (config.region_id == -1) {
    auto best = pick_home_region(map);
    if (!best) return best.error();
    regions = {*best};
    return {};
  }
  const RelayRegion* r = map.find(config.region_id);
  if (!r)
    return Error::relay_region("relay region " + std::to_string(config.region_id) +
                               " is not in the relay map");
  regions = {*r};
  return {};
}

Status Client::Impl::ensure(Deadline deadline) {
  // A timed lock, so that a caller stuck behind another slow ensure gives up at its own deadline
  // instead of waiting out the other's.
  std::unique_lock lock(start_mutex, std::defer_lock);
  if (!lock.try_lock_until(deadline))
    return Error::timed_out("timed out waiting for the serving node to answer");
  if (auto st = resolve_regions(); !st) return st;
  {
    std::lock_guard guard(node_mutex);
    if (closed) return Error{"the client is closed"};
    // Once linked, the node links again by itself whenever the relay link
    // drops, beside a direct path that outlives it.
    if (!node)
      node = std::make_unique<Node>(Node::Options{
          .key = key, .keep_connected = true, .access_secret = config.access_secret});
  }
  if (node->has_session(config.server_key)) return {};
  if (!node->link_up()) {
    Status last;
    // Regions are tried in order until one links. The one that links is kept for probe_path, and
    // when none does, the last failure is returned.
    for (const auto& r : regions) {
      last = node->connect(r, deadline);
      if (last) {
        region = r;
        break;
      }
    }
    if (!last) return last;
  }
  // Checked again after linking, so that a session that exists by now is used rather than made
  // again by a second handshake.
  if (node->has_session(config.server_key)) return {};
  return node->handshake(config.server_key, deadline);
}

Client::Client(ClientConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
}

Client::~Client() {
  close();
}

void Client::close() {
  std::lock_guard guard(impl_->node_mutex);
  // Set under node_mutex, so that an ensure that runs after close makes no new node.
  impl_->closed = true;
  if (impl_->node) impl_->node->close();
}

Status Client::ping(Deadline deadline) {
  return impl_->ensure(deadline);
}

// The session may end while the stream opens (the serving node removed it,
// or restarted): once more on a new session. A carried socket goes in as a
// duplicate, so that a failed attempt closes only that.
Result<UniqueFd> Client::Impl::open(std::uint16_t port, Deadline deadline, int carried) {
  auto attempt = [&]() -> Result<UniqueFd> {
    UniqueFd copy;
    if (carried >= 0) {
      copy.reset(::fcntl(carried, F_DUPFD_CLOEXEC, 0));
      if (!copy.valid()) return Error{std::string("stream socket: ") + std::strerror(errno)};
    }
    return node->open_stream(config.server_key, port, deadline, std::move(copy));
  };
  if (auto st = ensure(deadline); !st) return st.error();
  auto stream = attempt();
  // A second try only when the first failed, time is left and the session is gone. A failure while
  // the session is still up is returned as it is.
  if (!stream && Clock::now() < deadline && !node->has_session(config.server_key)) {
    if (auto st = ensure(deadline); !st) return st.error();
    stream = attempt();
  }
  return stream;
}

Result<UniqueFd> Client::dial(std::uint16_t port, Deadline deadline) {
  return impl_->open(port, deadline, -1);
}

Status Client::forward(std::uint16_t port, const UniqueFd& socket, Deadline deadline) {
  return impl_->open(port, deadline, socket.get()).status();
}

Result<PathInfo> Client::probe_path(Deadline deadline) {
  if (auto st = impl_->ensure(deadline); !st) return st.error();
  auto rtt = impl_->node->ping(impl_->config.server_key, deadline);
  if (!rtt) return rtt.error();
  PathInfo p;
  {
    // A dial that is reconnecting may hold the lock until its own, later deadline.
    std::unique_lock lock(impl_->start_mutex, std::defer_lock);
    if (!lock.try_lock_until(deadline))
      return Error::timed_out("timed out reading the relay region");
    p.region_id = impl_->region.id;
    p.region_code = impl_->region.code;
  }
  p.latency_seconds = rtt->seconds;
  if (!rtt->direct_endpoint.empty()) {
    p.endpoint = rtt->direct_endpoint;
    // A direct endpoint means the path does not go through the relay, so the region is reported as
    // id 0 with no code.
    p.region_id = 0;
    p.region_code.clear();
  }
  return p;
}

NodePublicKey Client::public_key() const {
  return impl_->key.public_key();
}

Stats Client::stats() const {
  return impl_->node ? impl_->node->stats() : Stats{};
}

}  // namespace mesh
