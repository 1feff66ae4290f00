// The sessions of a node with its peers, and the table that bounds them.
// Everything here lives on the node's thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane/base/result.h"
#include "crypto/noise.h"
#include "crypto/transport_cipher.h"
#include "direct/direct_lane.h"
#include "mesh/keys.h"
#include "mesh/mesh.h"
#include "relay_client/relay_lane.h"
#include "sessions/deadline_table.h"
#include "sessions/ping_table.h"
#include "sessions/stream_table.h"
#include "support/send_backlog.h"

namespace mesh {

// Handshake timestamps: nanoseconds of the wall clock, and always more than
// the last one, even for several handshakes at one moment.
class HandshakeClock {
 public:
  std::uint64_t next() {
    auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    last_ = std::max(now, last_ + 1);
    return last_;
  }

 private:
  std::uint64_t last_ = 0;
};

struct PeerSession {
  NodePublicKey peer;
  std::optional<TransportCipher> cipher;

  // Initiator: the handshake in flight, resent as it stands until answered.
  std::optional<noise::Initiator> initiator;
  wire::Bytes init_packet;
  Clock::time_point next_resend{};
  Clock::duration resend_delay{};
  DeadlineTable<std::uint64_t, std::function<void(corvane::Result<bool>)>> waiters;

  // Responder: the newest handshake taken and its answer, for a resent copy.
  std::uint64_t last_timestamp = 0;
  wire::Bytes answered_init;
  wire::Bytes answer;

  std::shared_ptr<StreamTable> relayed;          // streams through the relay
  std::shared_ptr<SendBacklog> relayed_backlog;  // their frames not yet written
  PingTable pings;                               // pings through the relay
  // Relayed streams on the relay lanes (see RelayLanes).
  std::shared_ptr<RelayLaneUse> lane_use = std::make_shared<RelayLaneUse>();
  std::uint32_t peer_lanes = 0;  // dialler: the serving node's relay lanes that are up
  bool offered_lanes = false;    // serving node: it has told the peer of its lanes
  std::vector<std::shared_ptr<DirectLane>> lanes;  // the direct path, oldest first
  std::size_t next_lane = 0;
  std::vector<std::string> candidates;  // the peer's direct endpoints
  Clock::time_point last_direct_try{};
  bool direct_trying = false;
  std::uint64_t last_direct_timestamp = 0;

  Clock::time_point last_active = Clock::now();
  // Liveness of the relayed path while it carries streams (see
  // PeerSessions::keep_alive): when the peer was last heard from through
  // the relay, and since when keep-alives have gone unanswered.
  Clock::time_point last_heard = Clock::now();
  Clock::time_point last_keepalive{};
  std::optional<Clock::time_point> unanswered_since;

  // Nothing in use: no stream, lane, ping or caller waiting for it.
  bool idle() const {
    return (!relayed || relayed->size() == 0) && !lane_use->in_use() && lanes.empty() &&
           pings.empty() && waiters.empty();
  }
  // Streams go through the relay, on the first link or a relay lane.
  bool relayed_in_use() const { return (relayed && relayed->size() != 0) || lane_use->in_use(); }
  // A direct path is up (or not yet given up on): it does not depend on the relay.
  bool direct() const { return !lanes.empty(); }
  Clock::time_point last_used() const { return std::max(last_active, lane_use->last()); }

  // A lane of the direct path to open a stream on, in turn; none when no
  // lane is up.
  std::shared_ptr<DirectLane> usable_lane() {
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      auto& lane = lanes[(next_lane + i) % lanes.size()];
      if (lane->usable()) {
        next_lane = (next_lane + i + 1) % lanes.size();
        return lane;
      }
    }
    return nullptr;
  }
};

// Peer sessions by key, at most `capacity` of them. When the table is full,
// the least recently used idle session makes room for a new one.
class PeerSessionTable {
 public:
  explicit PeerSessionTable(std::size_t capacity) : capacity_(capacity) {}

  PeerSession* find(const NodePublicKey& peer) {
    auto it = sessions_.find(peer);
    return it == sessions_.end() ? nullptr : it->second.session.get();
  }

  // Marks the session as just used.
  void touch(PeerSession& s) {
    s.last_active = Clock::now();
    auto& entry = sessions_.at(s.peer);
    order_.splice(order_.end(), order_, entry.place);
  }

  // The peer's session, made when there is none. When the table is full the
  // least recently used idle session is first handed to `evict` and removed;
  // nullptr when every session is in use.
  PeerSession* get_or_create(const NodePublicKey& peer,
                             const std::function<void(PeerSession&)>& evict) {
    if (PeerSession* s = find(peer)) return s;
    if (sessions_.size() >= capacity_) {
      auto victim = std::find_if(order_.begin(), order_.end(),
                                 [&](const NodePublicKey& k) { return find(k)->idle(); });
      if (victim == order_.end()) return nullptr;
      NodePublicKey gone = *victim;
      evict(*find(gone));
      erase(gone);
    }
    auto session = std::make_unique<PeerSession>();
    session->peer = peer;
    PeerSession* s = session.get();
    order_.push_back(peer);
    sessions_.emplace(peer, Entry{std::move(session), std::prev(order_.end())});
    return s;
  }

  void erase(const NodePublicKey& peer) {
    auto it = sessions_.find(peer);
    if (it == sessions_.end()) return;
    order_.erase(it->second.place);
    sessions_.erase(it);
  }

  // Calls f on every session; f may not add or remove sessions.
  template <class F>
  void for_each(F f) {
    for (auto& [key, entry] : sessions_) f(*entry.session);
  }

  // Keys of the sessions for which pred holds, least recently used first.
  template <class P>
  std::vector<NodePublicKey> select(P pred) {
    std::vector<NodePublicKey> out;
    for (const auto& k : order_)
      if (pred(*find(k))) out.push_back(k);
    return out;
  }

  std::size_t size() const { return sessions_.size(); }

 private:
  struct Entry {
    std::unique_ptr<PeerSession> session;
    std::list<NodePublicKey>::iterator place;
  };
  std::size_t capacity_;
  std::unordered_map<NodePublicKey, Entry, NodePublicKeyHash> sessions_;
  std::list<NodePublicKey> order_;  // least recently used first
};

}  // namespace mesh
