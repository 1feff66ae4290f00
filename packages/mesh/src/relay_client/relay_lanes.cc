/*
 * Keeps a node's relay lanes in step with its first relay link, on the node's thread. want makes
 * every lane at once and gives each of them the peers already known. linked and on_link then bring
 * the lanes up one at a time, retrying with backoff. A lane login that the relay refuses stops
 * every further attempt until the next linked. Lane callbacks arrive on worker threads and are
 * posted back to io_. pick chooses a lane for each new stream by comparing the streams already
 * counted.
 */
#include "relay_client/relay_lanes.h"

#include <algorithm>
#include <chrono>

#include "support/failure.h"

namespace mesh {

RelayLanes::RelayLanes(asio::io_context& io, WorkerPool& workers, NodePrivateKey key,
                       FlowHandlers& flows, Handlers handlers)
    : io_(io),
      workers_(workers),
      key_(std::move(key)),
      flows_(flows),
      handlers_(std::move(handlers)),
      retry_(io) {}

void RelayLanes::want() {
  // Lanes are made once; a later want is a no-op.
  if (!lanes_.empty() || closing_) return;
  // All of them or none (out of threads, say): the next want tries again.
  std::vector<std::shared_ptr<RelayLane>> made;
  try {
    make_lanes(made);
  } catch (const std::exception& e) {
    report_failure("setting up the relay lanes", e);
    // Lanes made before the throw are closed, and lanes_ stays empty so the next want starts over.
    for (auto& lane : made) lane->close();
    return;
  }
  lanes_ = std::move(made);
  // Peers added before the lanes existed are only in peers_, so they are handed to each new lane
  // here.
  for (const auto& [peer, k] : peers_)
    for (auto& lane : lanes_) lane->add_peer(peer, k.keys, k.use);
  link_next();
}

void RelayLanes::make_lanes(std::vector<std::shared_ptr<RelayLane>>& made) {
  // Indexes start at 1, because 0 stands for the first link in pick and in linking_.
  for (std::uint8_t i = 1; i <= kRelayLanes; ++i) {
    RelayLane::Env env{
        .streams = flows_.relayed_table_env(),
        .on_link =
            [this, i](bool up, const std::string& why) {
              // Captures a raw this: the lanes run on worker threads, so every event is posted to
              // the node's thread before it touches state.
              asio::post(io_, [this, i, up, why] { on_link(i, up, why); });
            },
        .on_peer_gone =
            [this, i](const NodePublicKey& peer) {
              asio::post(io_, [this, i, peer] { handlers_.on_peer_gone(peer, i); });
            },
    };
    made.push_back(std::make_shared<RelayLane>(workers_.next().io, i, key_, std::move(env)));
  }
}

void RelayLanes::linked(const RelayNode& node) {
  node_ = node;
  // A new first link may reach a relay that takes lanes, so a refusal is forgotten and the backoff
  // restarts.
  refused_ = false;
  backoff_.reset();
  link_next();
}

void RelayLanes::unlinked() {
  node_.reset();
  // The lane being linked will report a failure after this; clearing linking_ now lets the next
  // linked start at once.
  linking_ = 0;
  retry_.cancel();
  for (auto& lane : lanes_) lane->disconnect("the first relay link went away");
}

// One lane at a time, so that a node never holds more than one login open
// at the relay for its lanes.
void RelayLanes::link_next() {
  if (closing_ || !node_ || refused_ || linking_ != 0) return;
  for (auto& lane : lanes_) {
    // The first lane that is not up gets the single login; the others wait for it to report back.
    if (lane->up()) continue;
    linking_ = lane->index();
    lane->connect(*node_);
    return;
  }
}

void RelayLanes::on_link(std::uint8_t lane, bool up, const std::string& why) {
  if (closing_) return;
  // Only the report of the lane being linked frees the slot, since a drop of another lane must not
  // start a second login.
  if (lane == linking_) linking_ = 0;
  // on_changed fires only when the set changes: with lanes 1 and 3 up the mask is 10, and a drop
  // of lane 3 makes it 2.
  if (up_mask() != last_mask_) {
    last_mask_ = up_mask();
    handlers_.on_changed();
  }
  if (up) {
    backoff_.reset();
    link_next();
    return;
  }
  // With the first link gone nothing is retried; linked starts the lanes again.
  if (!node_) return;
  // A relay that does not know lanes refuses their login: it gets none.
  if (why.find("login refused") != std::string::npos) {
    refused_ = true;
    return;
  }
  // Waits 200 ms and up to 5 s before the next lane; a cancel from unlinked or close skips the
  // retry.
  retry_.expires_after(backoff_.next());
  retry_.async_wait([this](asio::error_code ec) {
    if (!ec) link_next();
  });
}

std::uint32_t RelayLanes::up_mask() const {
  std::uint32_t mask = 0;
  for (const auto& lane : lanes_)
    if (lane->up()) mask |= 1u << lane->index();
  return mask;
}

void RelayLanes::add_peer(const NodePublicKey& peer, const noise::TransportKeys& keys,
                          std::shared_ptr<RelayLaneUse> use) {
  // Kept so that lanes made later by want get this peer too.
  peers_.insert_or_assign(peer, PeerKeys{keys, use});
  for (auto& lane : lanes_) lane->add_peer(peer, keys, use);
}

void RelayLanes::remove_peer(const NodePublicKey& peer, const std::string& why) {
  if (!peers_.erase(peer)) return;
  for (auto& lane : lanes_) lane->remove_peer(peer, why);
}

void RelayLanes::end_streams_of(const NodePublicKey& peer, const std::string& why) {
  for (auto& lane : lanes_) lane->end_streams_of(peer, why);
}

std::uint8_t RelayLanes::pick(std::uint32_t peer_mask, std::size_t first_link_streams,
                              RelayLaneUse& use) const {
  std::uint8_t best = 0;
  // The first link is the starting mark and the comparison is strict, so ties keep it: with 2
  // streams on the first link, 1 on lane 1 and 0 on lane 2, lane 2 is picked.
  std::size_t fewest = first_link_streams;
  for (const auto& lane : lanes_) {
    std::size_t n = use.streams[lane->index()];
    if ((peer_mask >> lane->index() & 1) && lane->up() && n < fewest) {
      best = lane->index();
      fewest = n;
    }
  }
  // The lane counts its streams itself once it has the open; until then
  // this keeps the next stream from taking the same lane.
  if (best != 0) ++use.streams[best];
  return best;
}

void RelayLanes::open(std::uint8_t lane, const NodePublicKey& peer, std::uint16_t port,
                      Deadline deadline, StreamTable::OpenDone done, corvane::UniqueFd socket,
                      RelayLane::Fallback fallback) {
  // Lane i lives at i - 1; at throws for lane 0 or for a lane never made.
  lanes_.at(lane - 1)->open(peer, port, deadline, std::move(done), std::move(socket),
                            std::move(fallback));
}

void RelayLanes::close() {
  // Blocks on_link and link_next, so that reports still posted from the lanes change nothing.
  closing_ = true;
  retry_.cancel();
  for (auto& lane : lanes_) lane->close();
}

}  // namespace mesh
