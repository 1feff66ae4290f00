#include "mesh/client.h"

#include <fcntl.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "corvane/base/errno_text.h"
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

  corvane::Status resolve_regions();
  corvane::Status link(Deadline deadline);
  corvane::Status ensure(Deadline deadline);
  corvane::Result<corvane::UniqueFd> open(std::uint16_t port, Deadline deadline, int carried);
};

corvane::Status Client::Impl::resolve_regions() {
  if (!regions.empty()) return {};
  if (!config.regions.empty()) {
    regions = config.regions;
    return {};
  }
  if (config.region_id == 0)
    return corvane::Error::relay_region("the connection token names no relay region");
  RelayMap map;
  if (config.relay_map) {
    map = *config.relay_map;
  } else {
    map = TRY(fetch_relay_map_from_env());
  }
  if (config.region_id == -1) {
    regions = {TRY(pick_home_region(map))};
    return {};
  }
  const RelayRegion* r = map.find(config.region_id);
  if (!r)
    return corvane::Error::relay_region("relay region " + std::to_string(config.region_id) +
                                        " is not in the relay map");
  regions = {*r};
  return {};
}

// The relay may be away for a while (restarting, stalled, cut off): logins
// go on, after a pause that grows, until one gets in or the deadline comes.
// A login that the deadline cuts short reports the failure before it, so a
// relay that never lets one in still reads as a relay failure.
corvane::Status Client::Impl::link(Deadline deadline) {
  Backoff backoff(kFirstLoginPause, kLastLoginPause);
  corvane::Status last;
  for (;;) {
    for (const auto& r : regions) {
      corvane::Status st = node->connect(r, deadline);
      if (st) {
        region = r;
        return {};
      }
      if (last.is_ok() || st.code() != corvane::ErrorCode::kTimedOut) last = st;
    }
    const auto pause = backoff.next();
    if (Clock::now() + pause >= deadline) return last;
    std::unique_lock lock(node_mutex);
    if (closing.wait_for(lock, pause, [&] { return closed; })) return last;
  }
}

corvane::Status Client::Impl::ensure(Deadline deadline) {
  std::unique_lock lock(start_mutex, std::defer_lock);
  if (!lock.try_lock_until(deadline))
    return corvane::Error::timed_out("timed out waiting for the serving node to answer");
  TRY(resolve_regions());
  {
    std::lock_guard guard(node_mutex);
    if (closed) return corvane::Error{"the client is closed"};
    // Once linked, the node links again by itself whenever the relay link
    // drops, beside a direct path that outlives it.
    if (!node)
      node = std::make_unique<Node>(
          Node::Options{.key = key, .keep_connected = true, .access_secret = config.access_secret});
  }
  if (node->has_session(config.server_key)) return {};
  if (!node->link_up()) TRY(link(deadline));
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

corvane::Status Client::ping(Deadline deadline) {
  return impl_->ensure(deadline);
}

// The session may end while the stream opens (the serving node removed it,
// or restarted): once more on a new session. A carried socket goes in as a
// duplicate, so that a failed attempt closes only that.
corvane::Result<corvane::UniqueFd> Client::Impl::open(std::uint16_t port, Deadline deadline,
                                                      int carried) {
  auto attempt = [&]() -> corvane::Result<corvane::UniqueFd> {
    corvane::UniqueFd copy;
    if (carried >= 0) {
      copy.reset(::fcntl(carried, F_DUPFD_CLOEXEC, 0));
      if (!copy.valid()) return corvane::Error{"stream socket: " + corvane::errno_text(errno)};
    }
    return node->open_stream(config.server_key, port, deadline, std::move(copy));
  };
  TRY(ensure(deadline));
  auto stream = attempt();
  if (!stream && Clock::now() < deadline && !node->has_session(config.server_key)) {
    TRY(ensure(deadline));
    stream = attempt();
  }
  return stream;
}

corvane::Result<corvane::UniqueFd> Client::dial(std::uint16_t port, Deadline deadline) {
  return impl_->open(port, deadline, -1);
}

corvane::Status Client::forward(std::uint16_t port, const corvane::UniqueFd& socket,
                                Deadline deadline) {
  return impl_->open(port, deadline, socket.get()).status();
}

corvane::Result<PathInfo> Client::probe_path(Deadline deadline) {
  TRY(impl_->ensure(deadline));
  const auto rtt = TRY(impl_->node->ping(impl_->config.server_key, deadline));
  PathInfo p;
  {
    // A dial that is reconnecting may hold the lock until its own, later deadline.
    std::unique_lock lock(impl_->start_mutex, std::defer_lock);
    if (!lock.try_lock_until(deadline))
      return corvane::Error::timed_out("timed out reading the relay region");
    p.region_id = impl_->region.id;
    p.region_code = impl_->region.code;
  }
  p.latency_seconds = rtt.seconds;
  if (!rtt.direct_endpoint.empty()) {
    p.endpoint = rtt.direct_endpoint;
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
