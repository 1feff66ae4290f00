#include "mesh/client.h"

#include <fcntl.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "node/node.h"
#include "relay_client/home_region.h"
#include "support/backoff.h"

namespace mesh {

namespace {
// Between logins at a relay that does not let one in, as a serving node waits.
constexpr auto kFirstLoginPause = std::chrono::milliseconds(200);
constexpr auto kLastLoginPause = std::chrono::milliseconds(5000);
}  // namespace

struct Client::Impl {
  ClientConfig config;
  NodePrivateKey key = NodePrivateKey::generate();
  std::timed_mutex start_mutex;
  std::mutex node_mutex;  // guards making the node against close
  std::condition_variable closing;
  bool closed = false;
  std::unique_ptr<Node> node;
  std::vector<RelayRegion> regions;  // resolved once
  RelayRegion region;                // the one the link is in

  Status resolve_regions();
  Status link(Deadline deadline);
  Status ensure(Deadline deadline);
  Result<UniqueFd> open(std::uint16_t port, Deadline deadline, int carried);
};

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

// The relay may be away for a while (restarting, stalled, cut off): logins
// go on, after a pause that grows, until one gets in or the deadline comes.
// A login that the deadline cuts short reports the failure before it, so a
// relay that never lets one in still reads as a relay failure.
Status Client::Impl::link(Deadline deadline) {
  Backoff backoff(kFirstLoginPause, kLastLoginPause);
  Status last;
  for (;;) {
    for (const auto& r : regions) {
      Status st = node->connect(r, deadline);
      if (st) {
        region = r;
        return {};
      }
      if (last.is_ok() || st.code() != ErrorCode::kTimedOut) last = st;
    }
    const auto pause = backoff.next();
    if (Clock::now() + pause >= deadline) return last;
    std::unique_lock lock(node_mutex);
    if (closing.wait_for(lock, pause, [&] { return closed; })) return last;
  }
}

Status Client::Impl::ensure(Deadline deadline) {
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
      node = std::make_unique<Node>(
          Node::Options{.key = key, .keep_connected = true, .access_secret = config.access_secret});
  }
  if (node->has_session(config.server_key)) return {};
  if (!node->link_up())
    if (auto st = link(deadline); !st) return st;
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
  impl_->closed = true;
  impl_->closing.notify_all();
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
