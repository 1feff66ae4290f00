/*
 * Runs one extra relay link for a node and the relayed streams that cross it, all on the lane's
 * own io_context. Each public call posts there and captures self, so the lane lives until every
 * posted call is done. link_to connects, checks that wanted_ still names the same relay, and then
 * installs the link. The link's handlers are tagged with a generation, and the tick loop is
 * started once. Each peer has a cipher, a stream table and a backlog; packets are opened in place
 * and handed to the sender's table. When the link goes, every table is closed and replaced.
 */
#include "relay_client/relay_lane.h"

#include "sessions/open_message.h"
#include "support/failure.h"

namespace mesh {

namespace {
// How often each table expires its streams and the counts in RelayLaneUse are refreshed.
constexpr auto kLaneTick = std::chrono::milliseconds(250);
// Passed to RelayLink as its keepalive period: with 20 s ticks, three ticks without a read close a
// silent link after about 60 s.
constexpr auto kLaneKeepalive = std::chrono::seconds(20);
}  // namespace

RelayLane::RelayLane(asio::io_context& io, std::uint8_t index, NodePrivateKey key, Env env)
    : io_(io), index_(index), key_(std::move(key)), env_(std::move(env)), tick_(io) {}

// Posted calls and the coroutines all hold self, so none is pending when this runs, and shut can
// be called directly.
RelayLane::~RelayLane() {
  shut();
}

void RelayLane::connect(RelayNode node) {
  asio::post(io_, [self = shared_from_this(), node = std::move(node)]() mutable {
    if (self->closed_) return;
    // Recorded even while a connect is under way: link_to compares it with the node it reached, so
    // a later connect still decides where the lane ends up.
    self->wanted_ = node;
    if (self->link_ || self->linking_) return;
    self->linking_ = true;
    // The completion handler only sees exceptions; a normal return clears linking_ inside link_to.
    asio::co_spawn(self->io_, self->link_to(std::move(node)), [self](std::exception_ptr e) {
      if (!e) return;
      self->linking_ = false;
      if (!self->closed_) self->env_.on_link(false, failure_text(e));
    });
  });
}

asio::awaitable<void> RelayLane::link_to(RelayNode node) {
  // Keeps the lane alive across the co_awaits, since the handlers below capture a raw this.
  auto self = shared_from_this();
  auto l = co_await RelayLink::connect(io_.get_executor(), node, key_, kLaneKeepalive, index_);
  // Cleared before the checks, so the connect at the retry below is not turned away as already
  // linking.
  linking_ = false;
  if (!l) {
    if (!closed_) env_.on_link(false, l.message());
    co_return;
  }
  // Told to go elsewhere, or nowhere, while this connect ran.
  if (closed_ || !wanted_ || relay_node_address(*wanted_) != relay_node_address(node)) {
    (*l)->close("not wanted");
    // link_ is still empty and linking_ false here, so this starts a fresh connect to the node now
    // wanted.
    if (!closed_ && wanted_) connect(*wanted_);
    co_return;
  }
  link_ = *l;
  link_->give_frames_back_to(frames_);
  // disconnect and shut bump generation_ before closing the link themselves, so that on_closed is
  // ignored and lost runs once, not twice.
  std::uint64_t gen = ++generation_;
  link_->start({
      [this](const NodePublicKey& src, wire::ByteSpan p) { on_packet(src, p); },
      [this](const NodePublicKey& peer) { on_peer_gone(peer); },
      [this, gen](const std::string& why) {
        if (gen == generation_) lost(why);
      },
  });
  // Atomic, because the node's thread reads it through up().
  up_ = true;
  // One tick loop serves every link the lane has; it is started again only if it ended with an
  // exception.
  if (!ticking_) {
    ticking_ = true;
    asio::co_spawn(io_, tick_loop(), [self = shared_from_this()](std::exception_ptr e) {
      if (e) self->ticking_ = false;
    });
  }
  env_.on_link(true, {});
}

void RelayLane::disconnect(const std::string& why) {
  asio::post(io_, [self = shared_from_this(), why] {
    // Clearing wanted_ also makes a connect still in flight close what it gets.
    self->wanted_.reset();
    if (!self->link_) return;
    ++self->generation_;
    self->link_->close(why);
    self->lost(why);
  });
}

// Whatever was on its way on the link is gone, so the streams it carried
// end at both ends: the peers hear of it from the relay.
void RelayLane::lost(const std::string& why) {
  // Each table is replaced rather than erased, so the peers' keys stay and new streams can open
  // after a relink.
  up_ = false;
  link_.reset();
  end_streams("the relay lane went away: " + why);
  if (!closed_ && env_.on_link) env_.on_link(false, why);
}

void RelayLane::end_streams(const std::string& why) {
  for (auto& [key, p] : peers_) restart_streams(key, p, why);
}

void RelayLane::close() {
  asio::post(io_, [self = shared_from_this()] { self->shut(); });
}

void RelayLane::shut() {
  // Set first, so link_to, posted calls and the tick loop all stop at their next check.
  closed_ = true;
  wanted_.reset();
  tick_.cancel();
  ++generation_;
  if (link_) link_->close("closing");
  link_.reset();
  up_ = false;
  for (auto& [key, p] : peers_) p.table->close_all("closing");
  peers_.clear();
}

void RelayLane::add_peer(const NodePublicKey& peer, const noise::TransportKeys& session_keys,
                         std::shared_ptr<RelayLaneUse> use) {
  // The lane keys are derived from the session keys and this lane's index on the calling thread,
  // then moved into the post.
  asio::post(io_, [self = shared_from_this(), peer, keys = noise::lane_keys(session_keys, index_),
                   use = std::move(use)]() mutable {
    if (self->closed_) return;
    auto it = self->peers_.find(peer);
    // A new session makes the old streams meaningless; the old entry, with its cipher, is replaced
    // whole.
    if (it != self->peers_.end()) it->second.table->close_all("the peer started a new session");
    auto& p =
        self->peers_.insert_or_assign(peer, Peer{TransportCipher(keys), std::move(use), {}, {}})
            .first->second;
    self->new_table(peer, p);
  });
}

void RelayLane::remove_peer(const NodePublicKey& peer, const std::string& why) {
  asio::post(io_, [self = shared_from_this(), peer, why] {
    auto it = self->peers_.find(peer);
    if (it == self->peers_.end()) return;
    it->second.table->close_all(why);
    // Zeroed so that in_use no longer counts this lane for a peer that is gone.
    it->second.use->streams[self->index_] = 0;
    self->peers_.erase(it);
  });
}

void RelayLane::end_streams_of(const NodePublicKey& peer, const std::string& why) {
  asio::post(io_, [self = shared_from_this(), peer, why] {
    if (auto it = self->peers_.find(peer); it != self->peers_.end())
      self->restart_streams(peer, it->second, why);
  });
}

void RelayLane::restart_streams(const NodePublicKey& key, Peer& p, const std::string& why) {
  p.table->close_all(why);
  new_table(key, p);
}

// The table finds its peer by key, and a table that outlives its peer here
// is closed and sends nothing.
void RelayLane::new_table(const NodePublicKey& key, Peer& p) {
  auto env = env_.streams;
  // Messages are sealed with this peer's key and sent on whatever link is current when they are
  // sent.
  env.send = [this, key](const SessionMessage& m) { send(key, m); };
  // Only this peer's streams on the lane wait while their frames queue up.
  auto backlog = std::make_shared<SendBacklog>([weak = weak_from_this(), &io = io_, key] {
    asio::post(io, [weak, key] {
      auto self = weak.lock();
      if (!self) return;
      if (auto it = self->peers_.find(key); it != self->peers_.end()) it->second.table->resume();
    });
  });
  env.hold_back = [backlog] { return backlog->hold(); };
  p.table = std::make_shared<StreamTable>(io_, std::move(env));
  p.backlog = std::move(backlog);
  // The fresh table has no streams, so the count read by the node's thread starts again at zero.
  p.use->streams[index_] = 0;
}

void RelayLane::open(const NodePublicKey& peer, std::uint16_t port, Deadline deadline,
                     StreamTable::OpenDone done, corvane::UniqueFd socket, Fallback fallback) {
  asio::post(io_, [self = shared_from_this(), peer, port, deadline, done = std::move(done),
                   socket = std::move(socket), fallback = std::move(fallback)]() mutable {
    auto it = self->peers_.find(peer);
    // With no link or no such peer, the socket and done go back through fallback, so the stream
    // can still open elsewhere.
    if (!self->link_ || it == self->peers_.end())
      return fallback(std::move(done), std::move(socket));
    auto& p = it->second;
    p.table->open(port, deadline, std::move(done), std::move(socket));
    // Counted at once, so that the session is never taken for idle meanwhile.
    self->count_use(p, Clock::now());
  });
}

void RelayLane::count_use(Peer& p, Clock::time_point now) {
  auto n = static_cast<std::uint32_t>(p.table->size());
  p.use->streams[index_] = n;
  // last_active moves only while streams are open, so a peer with none here ages towards idle.
  if (n) p.use->last_active = now.time_since_epoch().count();
}

void RelayLane::send(const NodePublicKey& peer, const SessionMessage& m) {
  auto it = peers_.find(peer);
  // Dropped silently: without a link or a peer there is nowhere to send it.
  if (it == peers_.end() || !link_) return;
  auto& p = it->second;
  auto f = sealed_relay_frame(p.cipher, peer, m, *frames_);
  // Counted before it is queued; send_frame releases the count at once if the link has closed.
  p.backlog->added(f.size());
  link_->send_frame(peer, std::move(f), p.backlog, goes_first(m));
}

void RelayLane::on_packet(const NodePublicKey& src, wire::ByteSpan packet) {
  auto& counters = *env_.streams.counters;
  ++counters.received;
  auto it = peers_.find(src);
  // A packet from a peer without a session here cannot be opened, so it counts as undecryptable.
  if (it == peers_.end()) {
    ++counters.undecryptable;
    return;
  }
  // The packet lies in the link's read buffer and is not read again there,
  // so it is opened in place.
  std::span<std::uint8_t> bytes(const_cast<std::uint8_t*>(packet.data()), packet.size());
  auto m = open_message_in_place(it->second.cipher, bytes, counters);
  // A packet that does not open is dropped here.
  if (!m) return;
  // A lane carries streams only; the session's own messages go on its first link.
  switch (m->type) {
    case MessageType::kPing:
    case MessageType::kPong:
    case MessageType::kEndpoints:
    case MessageType::kRelayLanes:
      // Session control messages arriving on a lane are counted as undecryptable and dropped.
      ++counters.undecryptable;
      return;
    default:
      it->second.table->handle(*m);
  }
}

void RelayLane::on_peer_gone(const NodePublicKey& peer) {
  if (auto it = peers_.find(peer); it != peers_.end())
    restart_streams(peer, it->second, "the peer's relay lane went away");
  // Passed on even for a peer unknown here.
  env_.on_peer_gone(peer);
}

asio::awaitable<void> RelayLane::tick_loop() {
  auto self = shared_from_this();
  asio::error_code ec;
  while (!closed_) {
    tick_.expires_after(kLaneTick);
    // The error is ignored: a cancel from shut wakes the wait, and closed_ then ends the loop.
    co_await tick_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closed_) co_return;
    auto now = Clock::now();
    for (auto& [key, p] : peers_) {
      p.table->expire(now);
      count_use(p, now);
    }
  }
}

}  // namespace mesh
