// One more link of a node to its relay node, and the relayed streams it
// carries. Otherwise every relayed stream of a node shares its first link:
// one TLS connection, read and written by one thread at each end. A lane is
// a link of its own, which the relay knows by the node's key and the lane's
// number, on a thread of its own that also seals, opens and moves its
// streams' bytes. The relay hands a lane's packets to the peer's link of the
// same lane, so a stream keeps to one connection end to end and its bytes
// arrive in order.
//
// With each peer that has a session with the node, a lane keeps keys derived
// from the session's (see noise::lane_keys), counters of its own and a stream
// table. The node's thread owns the lane and talks to it only through the
// calls below, which post to the lane's thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "crypto/transport_cipher.h"
#include "mesh/keys.h"
#include "mesh/relay_map.h"
#include "relay_client/relay_link.h"
#include "sessions/stream_table.h"
#include "support/asio_config.h"
#include "support/send_backlog.h"
#include "wire/frame_write_queue.h"
#include "wire/relay_frame.h"

namespace mesh {

// How a session's streams on the lanes are doing, for the node's thread,
// which removes sessions nobody uses.
struct RelayLaneUse {
  std::array<std::atomic<std::uint32_t>, kMaxRelayLanes> streams{};
  std::atomic<Clock::rep> last_active{Clock::now().time_since_epoch().count()};

  bool in_use() const {
    for (const auto& n : streams)
      if (n.load() != 0) return true;
    return false;
  }
  Clock::time_point last() const { return Clock::time_point(Clock::duration(last_active.load())); }
};

class RelayLane : public std::enable_shared_from_this<RelayLane> {
 public:
  struct Env {
    StreamTable::Env streams;  // each peer's table; send is filled in by the lane
    // Called on the lane's thread; they may only post. on_link: the link
    // came up, or a connect failed or the link went (why says which).
    std::function<void(bool up, const std::string& why)> on_link;
    // The peer's link of this lane went away: its streams here have ended.
    std::function<void(const NodePublicKey& peer)> on_peer_gone;
  };
  // Gets an open the lane cannot take, on the lane's thread; it may only post.
  using Fallback = std::function<void(StreamTable::OpenDone, corvane::UniqueFd)>;

  RelayLane(asio::io_context& io, std::uint8_t index, NodePrivateKey key, Env env);
  ~RelayLane();
  RelayLane(const RelayLane&) = delete;
  RelayLane& operator=(const RelayLane&) = delete;

  // Links to node, unless linked or linking already.
  void connect(RelayNode node);
  // Ends the link and the streams on it; the peers' keys stay.
  void disconnect(const std::string& why);
  // The peer's session, new or made again: its streams here end.
  void add_peer(const NodePublicKey& peer, const noise::TransportKeys& session_keys,
                std::shared_ptr<RelayLaneUse> use);
  void remove_peer(const NodePublicKey& peer, const std::string& why);
  // The peer's streams here end; its keys stay.
  void end_streams_of(const NodePublicKey& peer, const std::string& why);
  void open(const NodePublicKey& peer, std::uint16_t port, Deadline deadline,
            StreamTable::OpenDone done, corvane::UniqueFd socket, Fallback fallback);
  // Nothing more after this.
  void close();

  std::uint8_t index() const { return index_; }
  // From any thread.
  bool up() const { return up_; }

 private:
  struct Peer {
    TransportCipher cipher;
    std::shared_ptr<RelayLaneUse> use;
    std::shared_ptr<StreamTable> table;
    std::shared_ptr<SendBacklog> backlog;
  };

  asio::awaitable<void> link_to(RelayNode node);
  asio::awaitable<void> tick_loop();
  void new_table(const NodePublicKey& key, Peer& p);
  // Ends the peer's streams here and gives it a fresh table.
  void restart_streams(const NodePublicKey& key, Peer& p, const std::string& why);
  void end_streams(const std::string& why);
  // Tells the node's thread how many streams the peer has here.
  void count_use(Peer& p, Clock::time_point now);
  // Ends the link and every stream; nothing more after this.
  void shut();
  void send(const NodePublicKey& peer, const SessionMessage& m);
  void on_packet(const NodePublicKey& src, wire::ByteSpan packet);
  void on_peer_gone(const NodePublicKey& peer);
  void lost(const std::string& why);

  asio::io_context& io_;
  std::uint8_t index_;
  NodePrivateKey key_;
  Env env_;
  std::unordered_map<NodePublicKey, Peer, NodePublicKeyHash> peers_;
  std::shared_ptr<RelayLink> link_;
  std::shared_ptr<FramePool> frames_ = std::make_shared<FramePool>();
  std::optional<RelayNode> wanted_;  // where the lane should be linked, if anywhere
  bool linking_ = false;
  bool ticking_ = false;
  bool closed_ = false;
  std::uint64_t generation_ = 0;  // events of a link that has gone are ignored
  asio::steady_timer tick_;
  std::atomic<bool> up_{false};
};

}  // namespace mesh
