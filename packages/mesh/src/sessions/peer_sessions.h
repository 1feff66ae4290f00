// A node's sessions with its peers over the relay: handshakes (resent until
// answered, answered again for a resent copy), the relayed session's
// messages and streams, pings, and the removal of sessions nobody uses.
// Lives on the node's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "corvane/base/result.h"
#include "mesh/keys.h"
#include "node/node_counters.h"
#include "relay_client/region_link.h"
#include "relay_client/relay_lanes.h"
#include "sessions/flow_handlers.h"
#include "sessions/peer_session.h"
#include "sessions/rate_limit.h"
#include "support/asio_config.h"

namespace mesh {

inline constexpr std::size_t kMaxSessions = 4096;

class PeerSessions {
 public:
  struct Options {
    NodePrivateKey key;
    bool accept_sessions = false;  // a serving node answers handshakes
    // Serving node: handshakes must carry it. Dialler: sent in every handshake.
    std::optional<AccessSecret> access_secret;
  };

  PeerSessions(asio::io_context& io, Options options, RegionLink& link, RelayLanes& lanes,
               FlowHandlers& flows, NodeCounters& counters, HandshakeClock& clock);

  // Serving side: a dialler's session has just been made.
  std::function<void(PeerSession&)> on_established;

  PeerSession* find(const NodePublicKey& peer) { return table_.find(peer); }
  template <class F>
  void for_each(F f) {
    table_.for_each(f);
  }

  // From the relay link.
  void on_packet(const NodePublicKey& src, wire::ByteSpan packet);
  void on_peer_gone(const NodePublicKey& peer);
  void on_link_lost(const std::string& reason);
  // From the relay lanes.
  void on_relay_lanes_changed();
  void on_relay_lane_gone(const NodePublicKey& peer, std::uint8_t lane);

  // done(true) once the session is up, at once when it is.
  void handshake(const NodePublicKey& peer, Deadline deadline,
                 std::function<void(corvane::Result<bool>)> done);
  bool established(const NodePublicKey& peer);
  // With a socket given, the stream carries it (see StreamTable::open).
  void open_stream(const NodePublicKey& peer, std::uint16_t port, Deadline deadline,
                   StreamTable::OpenDone done, corvane::UniqueFd socket = {});
  void ping(const NodePublicKey& peer, Deadline deadline,
            std::function<void(corvane::Result<PingResult>)> done);
  void send_message(PeerSession& s, const SessionMessage& m);

  // Deadlines, resends, and the removal of idle sessions.
  void tick(Clock::time_point now);
  void close();

 private:
  PeerSession* session_for(const NodePublicKey& peer);
  void end_session(PeerSession& s, const std::string& why);
  void drop_session(PeerSession& s, const std::string& why, bool reopen = true);
  void end_relayed(PeerSession& s, const std::string& why);
  void remove_idle(Clock::time_point now);
  void keep_alive(PeerSession& s, Clock::time_point now);
  bool payload_admits(wire::ByteSpan payload) const;
  wire::Bytes handshake_payload();
  void on_handshake_init(const NodePublicKey& src, wire::ByteSpan msg);
  void on_handshake_reply(const NodePublicKey& src, wire::ByteSpan msg);
  void start_handshake(PeerSession& s);
  void resend_handshake(PeerSession& s);
  void handle_message(PeerSession& s, const SessionMessage& m);
  void new_relayed_table(PeerSession& s);
  void open_relayed(const NodePublicKey& peer, std::uint16_t port, Deadline deadline,
                    StreamTable::OpenDone done, corvane::UniqueFd socket);
  void offer_relay_lanes(PeerSession& s);

  asio::io_context& io_;
  Options opts_;
  RegionLink& link_;
  RelayLanes& lanes_;
  FlowHandlers& flows_;
  NodeCounters& counters_;
  HandshakeClock& clock_;
  PeerSessionTable table_{kMaxSessions};
  wire::Bytes plain_buf_;  // the packet being handled
  RateLimit session_gone_rate_;
};

}  // namespace mesh
