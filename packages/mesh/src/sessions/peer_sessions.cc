#include "sessions/peer_sessions.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>

#include "sessions/open_message.h"
#include "sessions/session_message.h"

namespace mesh {

namespace {
// A handshake is resent as it stands, first after a second, then less often.
constexpr auto kHandshakeRetry = std::chrono::milliseconds(1000);
constexpr auto kHandshakeRetryMax = std::chrono::milliseconds(8000);
// A session with nothing in use for this long is removed.
constexpr auto kIdleSession = std::chrono::minutes(3);
// A peer that carries relayed streams and has not been heard from for a
// second is asked to answer (a ping, which every peer answers), again each
// second; one that stays silent this long after the first is taken for gone.
// The relay notices a peer that froze without closing its link only after a
// minute, a direct lane after 3.5 s.
constexpr auto kKeepAliveAfter = std::chrono::seconds(1);
constexpr auto kSilentPeer = std::chrono::seconds(5);
// The ping id of keep-alives: the id of no ping anyone waits for.
constexpr std::uint64_t kKeepAliveId = 0;
// "Session gone" answers, per sender and in all, each second.
constexpr std::size_t kSessionGonePerSender = 8;
constexpr std::size_t kSessionGoneInAll = 1024;
}  // namespace

PeerSessions::PeerSessions(asio::io_context& io, Options options, RegionLink& link,
                           RelayLanes& lanes, FlowHandlers& flows, NodeCounters& counters,
                           HandshakeClock& clock)
    : io_(io),
      opts_(std::move(options)),
      link_(link),
      lanes_(lanes),
      flows_(flows),
      counters_(counters),
      clock_(clock),
      session_gone_rate_(kSessionGonePerSender, kSessionGoneInAll, std::chrono::seconds(1)) {}

PeerSession* PeerSessions::session_for(const NodePublicKey& peer) {
  PeerSession* s = table_.get_or_create(
      peer, [this](PeerSession& old) { drop_session(old, "making room for another peer", false); });
  if (s && !s->relayed) new_relayed_table(*s);
  return s;
}

// Ends the session's streams and paths; the session itself goes unless a
// caller still waits for its handshake.
void PeerSessions::end_session(PeerSession& s, const std::string& why) {
  bool keep = !s.waiters.empty();
  drop_session(s, why, keep);
  if (!keep) table_.erase(s.peer);
}

void PeerSessions::remove_idle(Clock::time_point now) {
  auto idle = table_.select(
      [&](PeerSession& s) { return s.idle() && now - s.last_used() >= kIdleSession; });
  for (const auto& k : idle) {
    drop_session(*table_.find(k), "idle", false);
    table_.erase(k);
  }
}

// The relay's notices are not authenticated and say nothing about a direct
// path: a session that has one keeps it and its streams, and loses only what
// went through the relay.
void PeerSessions::on_peer_gone(const NodePublicKey& peer) {
  PeerSession* s = table_.find(peer);
  if (!s) return;
  if (s->direct())
    end_relayed(*s, "the peer left the relay");
  else
    end_session(*s, "the peer left the relay");
}

void PeerSessions::on_link_lost(const std::string& reason) {
  table_.for_each([&](PeerSession& s) {
    if (s.direct())
      end_relayed(s, reason);
    else
      drop_session(s, reason);
  });
  for (const auto& k : table_.select([](PeerSession& s) { return s.idle(); })) table_.erase(k);
}

// Ends the streams and pings that went through the first relay link; the
// session's keys, its direct path and its relay lanes (which hear of their
// own peers) stay.
void PeerSessions::end_relayed(PeerSession& s, const std::string& why) {
  s.relayed->close_all(why);
  new_relayed_table(s);
  s.pings.fail_all("the peer went away: " + why);
}

void PeerSessions::on_packet(const NodePublicKey& src, wire::ByteSpan packet) {
  ++counters_.received;
  if (packet.empty()) {
    ++counters_.undecryptable;
    return;
  }
  switch (static_cast<PacketType>(packet[0])) {
    case PacketType::kHandshakeInit:
      on_handshake_init(src, packet.subspan(1));
      return;
    case PacketType::kHandshakeReply:
      on_handshake_reply(src, packet.subspan(1));
      return;
    case PacketType::kTransport:
      break;
    case PacketType::kSessionGone:
      // The serving node no longer knows our session (it removed it): start over.
      if (PeerSession* s = table_.find(src); s && s->cipher && !opts_.accept_sessions) {
        if (s->direct())
          end_relayed(*s, "the serving node ended the relayed session");
        else
          end_session(*s, "the serving node ended the session");
      }
      return;
    default:
      ++counters_.undecryptable;
      return;
  }
  PeerSession* s = table_.find(src);
  if (!s || !s->cipher) {
    ++counters_.undecryptable;
    // Tells a dialler whose session was removed here to make a new one; a
    // sender of junk gets no more answers than its share.
    if (opts_.accept_sessions && session_gone_rate_.admit(src, Clock::now()))
      link_.send(src, wire::Bytes{std::uint8_t(PacketType::kSessionGone)});
    return;
  }
  if (auto m = open_message(*s->cipher, packet, plain_buf_, counters_)) {
    table_.touch(*s);
    s->last_heard = s->last_active;
    s->unanswered_since.reset();
    handle_message(*s, *m);
  }
}

void PeerSessions::on_handshake_init(const NodePublicKey& src, wire::ByteSpan msg) {
  if (!opts_.accept_sessions) {
    ++counters_.rejected;
    return;
  }
  PeerSession* known = table_.find(src);
  // A resent copy of the handshake we answered last gets the same answer:
  // the first one may have been lost, or be on its way over a slow link.
  if (known && known->cipher && std::ranges::equal(msg, known->answered_init)) {
    link_.send(src, known->answer);
    return;
  }
  auto r = noise::respond(opts_.key, msg, {});
  // The relay vouches for the sender's key; the handshake must be for the same key.
  if (!r || r->initiator != src || !payload_admits(r->payload)) {
    ++counters_.rejected;
    return;
  }
  wire::Reader rd(r->payload);
  std::uint64_t ts = rd.be64();
  if (known && ts <= known->last_timestamp) {
    ++counters_.rejected;  // a replayed or stale handshake
    return;
  }
  PeerSession* s = session_for(src);
  if (!s) {
    ++counters_.rejected;  // every session is in use
    return;
  }
  drop_session(*s, "the peer started a new session");
  s->cipher.emplace(r->keys);
  lanes_.add_peer(src, r->keys, s->lane_use);
  s->last_timestamp = ts;
  s->answered_init.assign(msg.begin(), msg.end());
  s->answer = {std::uint8_t(PacketType::kHandshakeReply)};
  wire::put_bytes(s->answer, r->reply);
  table_.touch(*s);
  s->last_heard = s->last_active;
  link_.send(src, s->answer);
  if (on_established) on_established(*s);
  offer_relay_lanes(*s);
}

// Serving side: tells the peer which relay lanes it may open streams on.
void PeerSessions::offer_relay_lanes(PeerSession& s) {
  if (!opts_.accept_sessions || !s.cipher) return;
  std::uint32_t mask = lanes_.up_mask();
  // A peer that was never offered a lane needs no word that there are none.
  if (mask == 0 && !s.offered_lanes) return;
  s.offered_lanes = true;
  send_message(s, {.type = MessageType::kRelayLanes, .value = mask});
}

void PeerSessions::on_relay_lanes_changed() {
  table_.for_each([this](PeerSession& s) { offer_relay_lanes(s); });
}

void PeerSessions::on_relay_lane_gone(const NodePublicKey& peer, std::uint8_t lane) {
  if (PeerSession* s = table_.find(peer)) s->peer_lanes &= ~(1u << lane);
}

// Without an access secret any timestamped handshake is taken; with one, the
// handshake must carry it (compared in constant time). Anyone else is an
// unknown client and gets no answer.
bool PeerSessions::payload_admits(wire::ByteSpan payload) const {
  if (!opts_.access_secret) return payload.size() == 8 || payload.size() == 8 + kAccessSecretSize;
  return payload.size() == 8 + kAccessSecretSize &&
         crypto_verify_32(payload.data() + 8, opts_.access_secret->data()) == 0;
}

void PeerSessions::on_handshake_reply(const NodePublicKey& src, wire::ByteSpan msg) {
  PeerSession* s = table_.find(src);
  if (!s || !s->initiator) {
    ++counters_.rejected;  // late: a copy of an answer already taken
    return;
  }
  wire::Bytes payload;
  auto keys = s->initiator->read_message2(msg, payload);
  if (!keys) {
    ++counters_.rejected;
    return;
  }
  s->initiator.reset();
  s->init_packet.clear();
  s->cipher.emplace(*keys);
  lanes_.add_peer(src, *keys, s->lane_use);
  table_.touch(*s);
  s->last_heard = s->last_active;
  s->waiters.drain([](auto& w) { w(true); });
}

// The handshake's payload: a timestamp that only grows, then the access
// secret when the node has one.
wire::Bytes PeerSessions::handshake_payload() {
  wire::Bytes payload;
  wire::put_be64(payload, clock_.next());
  if (opts_.access_secret) wire::put_bytes(payload, *opts_.access_secret);
  return payload;
}

void PeerSessions::start_handshake(PeerSession& s) {
  s.initiator.emplace(opts_.key, s.peer);
  s.init_packet = {std::uint8_t(PacketType::kHandshakeInit)};
  wire::put_bytes(s.init_packet, s.initiator->write_message1(handshake_payload()));
  s.resend_delay = Clock::duration::zero();
  resend_handshake(s);
}

// The same message every time, so that an answer to any copy completes it.
void PeerSessions::resend_handshake(PeerSession& s) {
  s.resend_delay = s.resend_delay == Clock::duration::zero()
                       ? Clock::duration(kHandshakeRetry)
                       : std::min<Clock::duration>(s.resend_delay * 2, kHandshakeRetryMax);
  s.next_resend = Clock::now() + s.resend_delay;
  link_.send(s.peer, s.init_packet);
}

void PeerSessions::drop_session(PeerSession& s, const std::string& why, bool reopen) {
  if (s.cipher) lanes_.remove_peer(s.peer, why);
  s.cipher.reset();
  s.peer_lanes = 0;
  s.offered_lanes = false;
  for (auto& lane : s.lanes) lane->close();
  s.lanes.clear();
  s.candidates.clear();
  s.relayed->close_all(why);
  if (reopen) new_relayed_table(s);
  s.pings.fail_all("the peer went away: " + why);
}

void PeerSessions::send_message(PeerSession& s, const SessionMessage& m) {
  if (!s.cipher || !link_.usable()) return;
  table_.touch(s);
  link_.send_frame(s.peer, sealed_relay_frame(*s.cipher, s.peer, m, link_.frames()),
                   s.relayed_backlog, goes_first(m));
}

void PeerSessions::tick(Clock::time_point now) {
  table_.for_each([&](PeerSession& s) {
    s.waiters.expire(now, [](auto& w) {
      w(corvane::Error::timed_out("timed out waiting for the serving node to answer"));
    });
    if (!s.cipher && s.initiator && !s.waiters.empty() && now >= s.next_resend) resend_handshake(s);
    s.relayed->expire(now);
    s.pings.expire(now);
    if (!s.relayed_in_use()) s.unanswered_since.reset();
  });
  // Ending a session may remove it, so that waits until the walk is over.
  for (const auto& k : table_.select([](PeerSession& s) { return s.relayed_in_use(); }))
    keep_alive(*table_.find(k), now);
  remove_idle(now);
}

// A peer that froze or lost its network without closing its relay link
// sends nothing more, and the relay goes on taking what is sent to it: its
// relayed streams would hang until the relay gives up on it. So a peer that
// carries relayed streams and is silent is pinged, and one that answers
// nothing is taken for gone, as a direct lane is. A direct path, which has
// liveness of its own, stays; the streams on the relay lanes go with the
// first link's, as they go through the same silent relay and hear nothing
// of it.
void PeerSessions::keep_alive(PeerSession& s, Clock::time_point now) {
  if (!s.cipher || now - s.last_heard < kKeepAliveAfter) return;
  if (!s.unanswered_since) {
    s.unanswered_since = now;
  } else if (now - *s.unanswered_since >= kSilentPeer) {
    const std::string why = "the peer stopped answering";
    if (s.direct()) {
      end_relayed(s, why);
      lanes_.end_streams_of(s.peer, why);
      s.unanswered_since.reset();
    } else {
      end_session(s, why);
    }
    return;
  }
  if (now - s.last_keepalive < kKeepAliveAfter) return;
  s.last_keepalive = now;
  send_message(s, {.type = MessageType::kPing, .value = kKeepAliveId});
}

// The relayed session's own messages; stream messages go to its stream table.
void PeerSessions::handle_message(PeerSession& s, const SessionMessage& m) {
  switch (m.type) {
    case MessageType::kPing:
      send_message(s, {.type = MessageType::kPong, .value = m.value});
      return;
    case MessageType::kPong:
      s.pings.answered(m.value);
      return;
    case MessageType::kEndpoints:
      // Only the dialler connects directly; it tries them from the housekeeping tick.
      if (opts_.accept_sessions) return;
      s.candidates = endpoint_texts(m.data);
      ++counters_.endpoint_offers;
      return;
    case MessageType::kRelayLanes:
      // Only the dialler opens streams; lane 0 is the first link itself.
      if (opts_.accept_sessions) return;
      s.peer_lanes = static_cast<std::uint32_t>(m.value) & ~1u;
      if (s.peer_lanes) lanes_.want();
      return;
    default:
      s.relayed->handle(m);
  }
}

// The table finds its session by key: sessions come and go, and a table that
// outlives its own is closed and sends nothing.
void PeerSessions::new_relayed_table(PeerSession& s) {
  auto env = flows_.relayed_table_env();
  env.send = [this, peer = s.peer](const SessionMessage& m) {
    if (PeerSession* owner = table_.find(peer)) send_message(*owner, m);
  };
  // Only this peer's streams wait while its frames queue up at the link.
  auto backlog = std::make_shared<SendBacklog>([this, peer = s.peer] {
    asio::post(io_, [this, peer] {
      if (PeerSession* owner = table_.find(peer)) owner->relayed->resume();
    });
  });
  env.hold_back = [backlog] { return backlog->hold(); };
  s.relayed = std::make_shared<StreamTable>(io_, std::move(env));
  s.relayed_backlog = std::move(backlog);
}

void PeerSessions::handshake(const NodePublicKey& peer, Deadline deadline,
                             std::function<void(corvane::Result<bool>)> done) {
  PeerSession* s = session_for(peer);
  if (!s) return done(corvane::Error{"too many peer sessions"});
  if (s->cipher) return done(true);
  bool first = s->waiters.empty();
  s->waiters.add(deadline, std::move(done));
  // A handshake nobody waited for any more is sent again now.
  if (!s->initiator)
    start_handshake(*s);
  else if (first)
    resend_handshake(*s);
}

bool PeerSessions::established(const NodePublicKey& peer) {
  PeerSession* s = table_.find(peer);
  return s && s->cipher.has_value() && (link_.usable() || s->direct());
}

void PeerSessions::open_stream(const NodePublicKey& peer, std::uint16_t port, Deadline deadline,
                               StreamTable::OpenDone done, corvane::UniqueFd socket) {
  PeerSession* s = table_.find(peer);
  if (!s || !s->cipher) return done(corvane::Error{"no session with the serving node"});
  // New streams take the direct path when one is up, and keep their path.
  if (auto lane = s->usable_lane())
    return lane->open(port, deadline, std::move(done), std::move(socket));
  if (std::uint8_t lane = lanes_.pick(s->peer_lanes, s->relayed->size(), *s->lane_use)) {
    table_.touch(*s);
    // A lane that went meanwhile hands the open back to the first link.
    return lanes_.open(
        lane, peer, port, deadline, std::move(done), std::move(socket),
        [this, peer, port, deadline](StreamTable::OpenDone d, corvane::UniqueFd sock) {
          asio::post(io_, [this, peer, port, deadline, d = std::move(d),
                           sock = std::move(sock)]() mutable {
            open_relayed(peer, port, deadline, std::move(d), std::move(sock));
          });
        });
  }
  s->relayed->open(port, deadline, std::move(done), std::move(socket));
}

void PeerSessions::open_relayed(const NodePublicKey& peer, std::uint16_t port, Deadline deadline,
                                StreamTable::OpenDone done, corvane::UniqueFd socket) {
  PeerSession* s = table_.find(peer);
  if (!s || !s->cipher) return done(corvane::Error{"no session with the serving node"});
  s->relayed->open(port, deadline, std::move(done), std::move(socket));
}

void PeerSessions::ping(const NodePublicKey& peer, Deadline deadline,
                        std::function<void(corvane::Result<PingResult>)> done) {
  PeerSession* s = table_.find(peer);
  if (!s || !s->cipher) return done(corvane::Error{"no session with the serving node"});
  for (auto& lane : s->lanes) {
    if (!lane->usable()) continue;
    return lane->ping(deadline, [done, endpoint = lane->endpoint()](corvane::Result<double> r) {
      if (!r) return done(r.error());
      done(PingResult{*r, endpoint});
    });
  }
  std::uint64_t id = s->pings.start(deadline, [done](corvane::Result<double> r) {
    if (!r) return done(r.error());
    done(PingResult{*r, {}});
  });
  send_message(*s, {.type = MessageType::kPing, .value = id});
}

void PeerSessions::close() {
  table_.for_each([this](PeerSession& s) { drop_session(s, "closing", false); });
}

}  // namespace mesh
