// Direct paths between two nodes, beside the relay: the serving node listens
// on its direct port and offers its addresses inside the relayed session;
// the dialler connects to them and opens the lanes of the path. A lane
// begins with a handshake of its own, taken only from a peer that has a
// relayed session. The lanes run on a pool of worker threads; everything
// else here lives on the node's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "direct/direct_lane.h"
#include "mesh/keys.h"
#include "mesh/relay_map.h"
#include "node/node_counters.h"
#include "sessions/flow_handlers.h"
#include "sessions/peer_sessions.h"
#include "support/asio_config.h"
#include "support/worker.h"

namespace mesh {

// Connections of one direct path, each on a thread of its own; the serving
// side keeps at most this many per peer.
inline constexpr std::size_t kDirectLanes = 4;

class DirectPath {
 public:
  // A lane runs on one of workers, and writes on one of writers.
  DirectPath(asio::io_context& io, WorkerPool& workers, WorkerPool& writers, NodePrivateKey key,
             PeerSessions& sessions, FlowHandlers& flows, NodeCounters& counters,
             HandshakeClock& clock);

  // Serving side: listens on port (0: any free one) and offers these
  // addresses, or the interface addresses when there are none. Without a
  // listener only relayed paths are used.
  void listen(std::uint16_t port, std::vector<std::string> addresses);
  bool listening() const { return port_ != 0; }
  // Serving side: tells the peer where to connect.
  void offer_endpoints(PeerSession& s);
  // A node behind address translation is also offered at the address the
  // relay node's STUN port sees.
  asio::awaitable<void> learn_public_address(RelayNode node);
  // Dialler: tries the offered endpoints of sessions without a direct path.
  void tick(Clock::time_point now);
  void close();

 private:
  struct Handshakes;
  struct HandshakeSlot;
  asio::awaitable<void> accept_loop();
  asio::awaitable<bool> accept_one();
  asio::awaitable<void> answer(std::shared_ptr<tcp::socket> sock,
                               std::shared_ptr<HandshakeSlot> slot);
  asio::awaitable<void> dial(NodePublicKey peer, std::vector<std::string> candidates);
  asio::awaitable<bool> dial_lane(NodePublicKey peer, tcp::endpoint to, std::string endpoint);
  // False when the lane could not be made: the connection is closed then.
  bool add_lane(PeerSession& s, tcp::socket sock, const noise::TransportKeys& keys,
                std::string endpoint, wire::Bytes first);
  std::shared_ptr<DirectLane> make_lane(const NodePublicKey& peer, tcp::socket& sock,
                                        const noise::TransportKeys& keys, std::string endpoint,
                                        wire::Bytes first);
  void lane_closed(const NodePublicKey& peer, std::shared_ptr<DirectLane> lane);

  asio::io_context& io_;
  WorkerPool& workers_;
  WorkerPool& writers_;
  NodePrivateKey key_;
  PeerSessions& sessions_;
  FlowHandlers& flows_;
  NodeCounters& counters_;
  HandshakeClock& clock_;
  tcp::acceptor acceptor_{io_};
  asio::steady_timer accept_pause_{io_};  // after a failed accept; a close ends it
  std::uint16_t port_ = 0;
  std::vector<std::string> addresses_;
  std::string public_address_;  // as the home relay node's STUN port sees us
  std::shared_ptr<Handshakes> handshakes_;
  bool closing_ = false;
};

}  // namespace mesh
