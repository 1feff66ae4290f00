// A node's relay lanes (see RelayLane) beside its first link to the relay:
// lanes 1 to kRelayLanes, each on one of the node's worker threads. A
// serving node links them as soon as its first link is up, and tells its
// peers which of them are up; a dialler links them once a peer says it has
// some, and opens its relayed streams on the lanes that both ends have, in
// turn. A relay node that refuses lanes gets none, and every stream goes on
// the first link as before. Lives on the node's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "crypto/noise.h"
#include "mesh/keys.h"
#include "mesh/relay_map.h"
#include "relay_client/relay_lane.h"
#include "sessions/flow_handlers.h"
#include "support/asio_config.h"
#include "support/backoff.h"
#include "support/worker.h"

namespace mesh {

inline constexpr std::uint8_t kRelayLanes = 4;
static_assert(kRelayLanes < kMaxRelayLanes);

class RelayLanes {
 public:
  struct Handlers {
    // Which lanes are up has changed.
    std::function<void()> on_changed;
    // The peer's link of that lane went away; its streams there have ended.
    std::function<void(const NodePublicKey& peer, std::uint8_t lane)> on_peer_gone;
  };

  RelayLanes(asio::io_context& io, WorkerPool& workers, NodePrivateKey key, FlowHandlers& flows,
             Handlers handlers);

  // Lanes are wanted: they link whenever the first link is up.
  void want();
  // The first link is up, to node.
  void linked(const RelayNode& node);
  // The first link went: so do the lanes, until it is up again.
  void unlinked();
  // Bit i set: lane i is up.
  std::uint32_t up_mask() const;

  // The keys of a peer's session, new or made again, and of its end.
  void add_peer(const NodePublicKey& peer, const noise::TransportKeys& keys,
                std::shared_ptr<RelayLaneUse> use);
  void remove_peer(const NodePublicKey& peer, const std::string& why);
  // The peer's streams on the lanes end; its keys stay.
  void end_streams_of(const NodePublicKey& peer, const std::string& why);
  // Where a new stream of a session goes: the first link (0), which has
  // `first_link_streams`, or a lane up here and set in peer_mask, whichever
  // carries the fewest streams (the first link when even), so that the
  // relay's threads share the work too. The stream is counted at once.
  std::uint8_t pick(std::uint32_t peer_mask, std::size_t first_link_streams,
                    RelayLaneUse& use) const;
  void open(std::uint8_t lane, const NodePublicKey& peer, std::uint16_t port, Deadline deadline,
            StreamTable::OpenDone done, corvane::UniqueFd socket, RelayLane::Fallback fallback);
  void close();

 private:
  void make_lanes(std::vector<std::shared_ptr<RelayLane>>& made);
  void link_next();
  void on_link(std::uint8_t lane, bool up, const std::string& why);

  asio::io_context& io_;
  WorkerPool& workers_;
  NodePrivateKey key_;
  FlowHandlers& flows_;
  Handlers handlers_;
  std::vector<std::shared_ptr<RelayLane>> lanes_;  // lane i at i - 1; made when first wanted
  struct PeerKeys {
    noise::TransportKeys keys;
    std::shared_ptr<RelayLaneUse> use;
  };
  std::unordered_map<NodePublicKey, PeerKeys, NodePublicKeyHash> peers_;
  std::optional<RelayNode> node_;  // where the first link is up
  std::uint8_t linking_ = 0;       // the lane being linked, 0 for none
  bool refused_ = false;           // the relay node takes no lanes
  Backoff backoff_{std::chrono::milliseconds(200), std::chrono::seconds(5)};
  std::uint32_t last_mask_ = 0;
  asio::steady_timer retry_;
  bool closing_ = false;
};

}  // namespace mesh
