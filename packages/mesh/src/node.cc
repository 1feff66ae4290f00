#include "node.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <sodium.h>

#include "asio_config.h"
#include "direct_lane.h"
#include "noise.h"
#include "open_message.h"
#include "relay_link_thread.h"
#include "peer_session.h"
#include "transport_cipher.h"
#include "session_message.h"
#include "stream_table.h"
#include "stun.h"

namespace mesh {

namespace {

constexpr auto kHousekeeping = std::chrono::milliseconds(250);
// A handshake is resent as it stands, first after a second, then less often.
constexpr auto kHandshakeRetry = std::chrono::milliseconds(1000);
constexpr auto kHandshakeRetryMax = std::chrono::milliseconds(8000);
// A session with nothing in use for this long is removed.
constexpr auto kIdleSession = std::chrono::minutes(3);
constexpr auto kDirectRetry = std::chrono::milliseconds(5000);
constexpr auto kDirectConnectTimeout = std::chrono::milliseconds(2000);
constexpr auto kStunTimeout = std::chrono::milliseconds(3000);
// Connections of one direct path, each on a thread of its own; the serving
// side keeps at most this many per peer.
constexpr std::size_t kDirectLanes = 4;
// Direct connections still in their handshake, in all and from one address;
// more are closed at once (each one's handshake is cut off after
// kDirectConnectTimeout anyway).
constexpr std::size_t kMaxDirectHandshakes = 64;
constexpr std::size_t kMaxDirectHandshakesPerSource = 8;

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// An io_context thread that direct lanes run on.
struct Worker {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::jthread thread{[this] { io.run(); }};
};

// One-shot completion that a blocking caller waits on.
template <class T>
struct Completion {
  std::promise<Result<T>> promise;
  std::atomic_flag done;
  void set(Result<T> r) {
    if (!done.test_and_set()) promise.set_value(std::move(r));
  }
};

}  // namespace

struct Node::Impl {
  explicit Impl(Options o) : opts(std::move(o)), pub(opts.key.public_key()), housekeeping(io) {}

  // Runs start(done) on the io thread and waits for done or the deadline.
  template <class T, class F>
  Result<T> call(Deadline deadline, const std::string& timeout_text, F start) {
    auto c = std::make_shared<Completion<T>>();
    auto fut = c->promise.get_future();
    asio::post(io, [c, start = std::move(start)]() mutable {
      start([c](Result<T> r) { c->set(std::move(r)); });
    });
    if (fut.wait_until(deadline) == std::future_status::timeout)
      return Error::timed_out(timeout_text);
    return fut.get();
  }

  // --- relay link ---
  asio::awaitable<void> connect_region(RelayRegion region, std::function<void(Result<bool>)> done);
  void install_link(std::shared_ptr<RelayLinkThread> l);
  void on_link_closed(const std::string& reason);
  asio::awaitable<void> reconnect_loop();

  // --- sessions ---
  PeerSession* session_for(const NodePublicKey& peer);
  void end_session(PeerSession& s, const std::string& why);
  void remove_idle_sessions(Clock::time_point now);
  bool payload_admits(wire::ByteSpan payload) const;
  wire::Bytes handshake_payload();
  void on_packet(const NodePublicKey& src, wire::ByteSpan packet);
  void on_handshake_init(const NodePublicKey& src, wire::ByteSpan msg);
  void on_handshake_reply(const NodePublicKey& src, wire::ByteSpan msg);
  void start_handshake(PeerSession& s);
  void resend_handshake(PeerSession& s);
  void drop_session(PeerSession& s, const std::string& why, bool reopen = true);
  void send_message(PeerSession& s, const SessionMessage& m);
  void handle_message(PeerSession& s, const SessionMessage& m);
  void tick();
  std::uint64_t next_timestamp();

  // --- streams ---
  StreamTable::Env table_env();
  void new_relayed_table(PeerSession& s);
  FlowHandler accept(std::uint16_t port);
  void spawn_handler(FlowHandler handler, UniqueFd fd);
  std::shared_ptr<DirectLane> usable_lane(PeerSession& s);

  // --- direct paths ---
  void start_direct_listener();
  void offer_endpoints(PeerSession& s);
  asio::awaitable<void> learn_public_address(RelayNode node);
  asio::awaitable<void> direct_accept_loop();
  asio::awaitable<void> direct_answer(std::shared_ptr<tcp::socket> sock, asio::ip::address from);
  asio::awaitable<void> direct_dial(NodePublicKey peer, std::vector<std::string> candidates);
  asio::awaitable<bool> dial_lane(NodePublicKey peer, tcp::endpoint to, std::string endpoint);
  void add_lane(PeerSession& s, tcp::socket sock, const noise::TransportKeys& keys,
                std::string endpoint, wire::Bytes first);
  void lane_closed(const NodePublicKey& peer, std::shared_ptr<DirectLane> lane);

  Options opts;
  NodePublicKey pub;
  // Declared before io so that they outlive every lane the sessions hold.
  std::vector<std::unique_ptr<Worker>> workers;
  std::size_t next_worker = 0;
  asio::io_context io;
  asio::steady_timer housekeeping;
  tcp::acceptor direct_acceptor{io};
  std::uint16_t direct_port = 0;
  std::vector<std::string> direct_addresses;
  std::string public_address;  // as the home relay node's STUN port sees us
  std::size_t direct_handshakes = 0;
  std::unordered_map<asio::ip::address, std::size_t> direct_handshakes_from;
  // Runs the relay link. Declared after io so that it stops first: a connect
  // in progress there holds work of io.
  std::unique_ptr<Worker> link_worker = std::make_unique<Worker>();
  std::shared_ptr<RelayLinkThread> link;
  std::uint64_t link_generation = 0;  // events of a link that was replaced are ignored
  RelayRegion region;                 // where keep_connected reconnects
  bool reconnecting = false;
  bool closing = false;
  PeerSessionTable sessions{kMaxSessions};
  std::uint64_t next_ping = 1;
  std::uint64_t last_timestamp_sent = 0;
  wire::Bytes plain_buf;  // the packet being handled
  wire::Bytes send_buf;   // the message being sent

  NodeCounters counters;
  std::atomic<bool> link_is_up{false};

  std::mutex selector_mutex;  // lanes ask for handlers from their own threads
  std::mutex handlers_mutex;
  std::list<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> handlers;

  std::jthread thread;
};
// ---------------------------------------------------------------- relay link

asio::awaitable<void> Node::Impl::connect_region(RelayRegion r,
                                                 std::function<void(Result<bool>)> done) {
  if (link && !link->closed()) {
    done(true);
    co_return;
  }
  std::string errors;
  for (const auto& n : r.nodes) {
    if (n.stun_only) continue;
    auto l = co_await RelayLinkThread::connect(io, link_worker->io, n, opts.key);
    if (l) {
      if (closing) {
        (*l)->close("closing");
        break;
      }
      region = r;
      install_link(*l);
      if (direct_port != 0) asio::co_spawn(io, learn_public_address(n), asio::detached);
      done(true);
      co_return;
    }
    if (!errors.empty()) errors += "; ";
    errors += l.message();
  }
  if (errors.empty()) errors = "no relay node";
  done(Error::relay_region("relay region " + std::to_string(r.id) + " (" + r.code + "): " + errors));
}

void Node::Impl::install_link(std::shared_ptr<RelayLinkThread> l) {
  if (link && !link->closed()) {
    link->close("replaced");
    on_link_closed("replaced");
  }
  link = std::move(l);
  link_is_up = true;
  std::uint64_t gen = ++link_generation;
  link->start({
      [this, gen](const NodePublicKey& src, wire::ByteSpan p) {
        if (gen == link_generation) on_packet(src, p);
      },
      [this, gen](const NodePublicKey& peer) {
        if (gen != link_generation) return;
        if (PeerSession* s = sessions.find(peer)) end_session(*s, "the peer left the relay");
      },
      [this, gen](const std::string& reason) {
        if (gen == link_generation) on_link_closed(reason);
      },
  });
}

void Node::Impl::on_link_closed(const std::string& reason) {
  link_is_up = false;
  sessions.for_each([&](PeerSession& s) { drop_session(s, reason); });
  for (const auto& k : sessions.select([](PeerSession& s) { return s.idle(); })) sessions.erase(k);
  if (opts.keep_connected && !closing && !reconnecting) {
    reconnecting = true;
    asio::co_spawn(io, reconnect_loop(), asio::detached);
  }
}

asio::awaitable<void> Node::Impl::reconnect_loop() {
  auto delay = std::chrono::milliseconds(200);
  asio::steady_timer t(io);
  while (!closing && !(link && !link->closed())) {
    t.expires_after(delay);
    asio::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (closing) break;
    bool ok = false;
    co_await connect_region(region, [&](Result<bool> r) { ok = r.is_ok(); });
    if (ok) ++counters.reconnects;
    delay = std::min(delay * 2, std::chrono::milliseconds(5000));
  }
  reconnecting = false;
}

// ------------------------------------------------------------------ sessions

PeerSession* Node::Impl::session_for(const NodePublicKey& peer) {
  PeerSession* s = sessions.get_or_create(
      peer, [this](PeerSession& old) { drop_session(old, "making room for another peer", false); });
  if (s && !s->relayed) new_relayed_table(*s);
  return s;
}

// Ends the session's streams and paths; the session itself goes unless a
// caller still waits for its handshake.
void Node::Impl::end_session(PeerSession& s, const std::string& why) {
  bool keep = !s.waiters.empty();
  drop_session(s, why, keep);
  if (!keep) sessions.erase(s.peer);
}

void Node::Impl::remove_idle_sessions(Clock::time_point now) {
  auto idle = sessions.select(
      [&](PeerSession& s) { return s.idle() && now - s.last_active >= kIdleSession; });
  for (const auto& k : idle) {
    drop_session(*sessions.find(k), "idle", false);
    sessions.erase(k);
  }
}

void Node::Impl::on_packet(const NodePublicKey& src, wire::ByteSpan packet) {
  ++counters.received;
  if (packet.empty()) {
    ++counters.undecryptable;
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
      if (PeerSession* s = sessions.find(src); s && s->cipher && !opts.accept_sessions)
        end_session(*s, "the serving node ended the session");
      return;
    default:
      ++counters.undecryptable;
      return;
  }
  PeerSession* s = sessions.find(src);
  if (!s || !s->cipher) {
    ++counters.undecryptable;
    // Tells a dialler whose session was removed here to make a new one.
    if (opts.accept_sessions && link && !link->closed())
      link->send(src, wire::Bytes{std::uint8_t(PacketType::kSessionGone)});
    return;
  }
  if (auto m = open_message(*s->cipher, packet, plain_buf, counters)) {
    sessions.touch(*s);
    handle_message(*s, *m);
  }
}

void Node::Impl::on_handshake_init(const NodePublicKey& src, wire::ByteSpan msg) {
  if (!opts.accept_sessions) {
    ++counters.rejected;
    return;
  }
  PeerSession* known = sessions.find(src);
  // A resent copy of the handshake we answered last gets the same answer:
  // the first one may have been lost, or be on its way over a slow link.
  if (known && known->cipher && std::ranges::equal(msg, known->answered_init)) {
    if (link) link->send(src, known->answer);
    return;
  }
  auto r = noise::respond(opts.key, msg, {});
  // The relay vouches for the sender's key; the handshake must be for the same key.
  if (!r || r->initiator != src || !payload_admits(r->payload)) {
    ++counters.rejected;
    return;
  }
  wire::Reader rd(r->payload);
  std::uint64_t ts = rd.be64();
  if (known && ts <= known->last_timestamp) {
    ++counters.rejected;  // a replayed or stale handshake
    return;
  }
  PeerSession* s = session_for(src);
  if (!s) {
    ++counters.rejected;  // every session is in use
    return;
  }
  drop_session(*s, "the peer started a new session");
  s->cipher.emplace(r->keys);
  s->last_timestamp = ts;
  s->answered_init.assign(msg.begin(), msg.end());
  s->answer = {std::uint8_t(PacketType::kHandshakeReply)};
  wire::put_bytes(s->answer, r->reply);
  sessions.touch(*s);
  if (link) link->send(src, s->answer);
  offer_endpoints(*s);
}

// Without an access secret any timestamped handshake is taken; with one, the
// handshake must carry it (compared in constant time). Anyone else is an
// unknown client and gets no answer.
bool Node::Impl::payload_admits(wire::ByteSpan payload) const {
  if (!opts.access_secret) return payload.size() == 8 || payload.size() == 8 + kAccessSecretSize;
  return payload.size() == 8 + kAccessSecretSize &&
         crypto_verify_32(payload.data() + 8, opts.access_secret->data()) == 0;
}

void Node::Impl::on_handshake_reply(const NodePublicKey& src, wire::ByteSpan msg) {
  PeerSession* s = sessions.find(src);
  if (!s || !s->initiator) {
    ++counters.rejected;  // late: a copy of an answer already taken
    return;
  }
  wire::Bytes payload;
  auto keys = s->initiator->read_message2(msg, payload);
  if (!keys) {
    ++counters.rejected;
    return;
  }
  s->initiator.reset();
  s->init_packet.clear();
  s->cipher.emplace(*keys);
  sessions.touch(*s);
  auto waiters = std::move(s->waiters);
  s->waiters.clear();
  for (auto& [d, w] : waiters) w(true);
}

// Handshake timestamps only grow, even for several handshakes in one tick.
std::uint64_t Node::Impl::next_timestamp() {
  last_timestamp_sent = std::max(now_ns(), last_timestamp_sent + 1);
  return last_timestamp_sent;
}

// The handshake's payload: a timestamp that only grows, then the access
// secret when the node has one.
wire::Bytes Node::Impl::handshake_payload() {
  wire::Bytes payload;
  wire::put_be64(payload, next_timestamp());
  if (opts.access_secret) wire::put_bytes(payload, *opts.access_secret);
  return payload;
}

void Node::Impl::start_handshake(PeerSession& s) {
  s.initiator.emplace(opts.key, s.peer);
  s.init_packet = {std::uint8_t(PacketType::kHandshakeInit)};
  wire::put_bytes(s.init_packet, s.initiator->write_message1(handshake_payload()));
  s.resend_delay = Clock::duration::zero();
  resend_handshake(s);
}

// The same message every time, so that an answer to any copy completes it.
void Node::Impl::resend_handshake(PeerSession& s) {
  s.resend_delay = s.resend_delay == Clock::duration::zero()
                       ? Clock::duration(kHandshakeRetry)
                       : std::min<Clock::duration>(s.resend_delay * 2, kHandshakeRetryMax);
  s.next_resend = Clock::now() + s.resend_delay;
  if (link && !link->closed()) link->send(s.peer, s.init_packet);
}

void Node::Impl::drop_session(PeerSession& s, const std::string& why, bool reopen) {
  s.cipher.reset();
  for (auto& lane : s.lanes) lane->close();
  s.lanes.clear();
  s.candidates.clear();
  s.relayed->close_all(why);
  if (reopen) new_relayed_table(s);
  auto pings = std::move(s.pings);
  s.pings.clear();
  for (auto& [id, p] : pings) p.done(Error{"the peer went away: " + why});
}

void Node::Impl::send_message(PeerSession& s, const SessionMessage& m) {
  if (!s.cipher || !link || link->closed()) return;
  sessions.touch(s);
  send_buf.clear();
  encode_session_message(m, send_buf);
  wire::Bytes f;
  f.reserve(kFrameHeaderSize + 32 + kTransportOverhead + send_buf.size());
  wire::put_u8(f, std::uint8_t(FrameType::kSend));
  wire::put_be32(f, 0);
  wire::put_bytes(f, s.peer.bytes);
  s.cipher->seal(send_buf, f);
  std::uint32_t len = static_cast<std::uint32_t>(f.size() - kFrameHeaderSize);
  for (int i = 0; i < 4; ++i) f[1 + i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
  link->send_raw(std::move(f));
}

void Node::Impl::tick() {
  auto now = Clock::now();
  sessions.for_each([&](PeerSession& s) {
    std::erase_if(s.waiters, [&](auto& w) {
      if (w.first > now) return false;
      w.second(Error::timed_out("timed out waiting for the serving node to answer"));
      return true;
    });
    if (!s.cipher && s.initiator && !s.waiters.empty() && now >= s.next_resend)
      resend_handshake(s);
    s.relayed->expire(now);
    if (s.cipher && s.lanes.empty() && !s.direct_trying && !s.candidates.empty() &&
        now - s.last_direct_try >= kDirectRetry) {
      s.direct_trying = true;
      s.last_direct_try = now;
      asio::co_spawn(io, direct_dial(s.peer, s.candidates), asio::detached);
    }
    std::erase_if(s.pings, [&](auto& p) {
      if (p.second.deadline > now) return false;
      p.second.done(Error::timed_out("timed out waiting for the ping answer"));
      return true;
    });
  });
  remove_idle_sessions(now);
  // Handler threads that have finished are joined here, off the hot path.
  std::lock_guard lock(handlers_mutex);
  handlers.remove_if([](auto& h) { return h.second->load(); });
}

// The relayed session's own messages; stream messages go to its stream table.
void Node::Impl::handle_message(PeerSession& s, const SessionMessage& m) {
  switch (m.type) {
    case MessageType::kPing:
      send_message(s, {.type = MessageType::kPong, .value = m.value});
      return;
    case MessageType::kPong: {
      auto it = s.pings.find(m.value);
      if (it == s.pings.end()) return;
      auto p = std::move(it->second);
      s.pings.erase(it);
      p.done(std::chrono::duration<double>(Clock::now() - p.sent).count());
      return;
    }
    case MessageType::kEndpoints:
      // Only the dialler connects directly; it tries them from the housekeeping tick.
      if (!opts.accept_sessions) s.candidates = endpoint_texts(m.data);
      return;
    default:
      s.relayed->handle(m);
  }
}

// ------------------------------------------------------------------- streams

StreamTable::Env Node::Impl::table_env() {
  StreamTable::Env env;
  if (opts.accept_sessions) env.accept = [this](std::uint16_t port) { return accept(port); };
  env.spawn = [this](FlowHandler h, UniqueFd fd) { spawn_handler(std::move(h), std::move(fd)); };
  env.counters = &counters;
  return env;
}

// The table finds its session by key: sessions come and go, and a table that
// outlives its own is closed and sends nothing.
void Node::Impl::new_relayed_table(PeerSession& s) {
  auto env = table_env();
  env.send = [this, peer = s.peer](const SessionMessage& m) {
    if (PeerSession* owner = sessions.find(peer)) send_message(*owner, m);
  };
  s.relayed = std::make_shared<StreamTable>(io, std::move(env));
}

FlowHandler Node::Impl::accept(std::uint16_t port) {
  if (port < opts.first_port || port > opts.last_port || !opts.selector) return {};
  std::lock_guard lock(selector_mutex);
  return opts.selector(port);
}

void Node::Impl::spawn_handler(FlowHandler handler, UniqueFd fd) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(handlers_mutex);
  // Out of threads: this one stream is dropped (its socket closes), the node goes on.
  try {
    handlers.emplace_back(
        std::jthread([handler = std::move(handler), fd = std::move(fd), done]() mutable {
          handler(std::move(fd));
          *done = true;
        }),
        done);
  } catch (const std::system_error&) {
    counters.refused++;
  }
}

// New streams go round the open lanes of the direct path.
std::shared_ptr<DirectLane> Node::Impl::usable_lane(PeerSession& s) {
  for (std::size_t i = 0; i < s.lanes.size(); ++i) {
    auto& lane = s.lanes[(s.next_lane + i) % s.lanes.size()];
    if (lane->usable()) {
      s.next_lane = (s.next_lane + i + 1) % s.lanes.size();
      return lane;
    }
  }
  return nullptr;
}
// -------------------------------------------------------------- direct paths

namespace {

// Interface addresses worth offering: up, not loopback, not link-local.
std::vector<std::string> interface_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

// Reads one length-prefixed packet of a direct connection (the handshake).
asio::awaitable<Result<wire::Bytes>> read_direct_packet(tcp::socket& sock) {
  asio::error_code ec;
  std::uint8_t head[4];
  co_await asio::async_read(sock, asio::buffer(head),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error{ec.message()};
  std::uint32_t len = wire::get_be32(head);
  if (len == 0 || len > kMaxDirectPacket) co_return Error{"bad packet length"};
  wire::Bytes packet(len);
  co_await asio::async_read(sock, asio::buffer(packet),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error{ec.message()};
  co_return packet;
}

// Closes the socket unless the handshake on it finished in time.
struct HandshakeLimit {
  HandshakeLimit(asio::io_context& io, std::shared_ptr<tcp::socket> s)
      : timer(io, kDirectConnectTimeout), sock(std::move(s)) {
    timer.async_wait([sock = sock](asio::error_code e) {
      asio::error_code ec;
      if (!e) sock->close(ec);
    });
  }
  ~HandshakeLimit() { timer.cancel(); }
  asio::steady_timer timer;
  std::shared_ptr<tcp::socket> sock;
};

}  // namespace

void Node::Impl::start_direct_listener() {
  asio::error_code ec;
  tcp::endpoint ep(tcp::v6(), *opts.direct_port);
  direct_acceptor.open(ep.protocol(), ec);
  if (!ec) direct_acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    // No IPv6 at all: listen on IPv4 only.
    direct_acceptor.close(ec);
    ep = tcp::endpoint(tcp::v4(), *opts.direct_port);
    direct_acceptor.open(ep.protocol(), ec);
  }
  if (!ec) direct_acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) direct_acceptor.bind(ep, ec);
  if (!ec) direct_acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    direct_acceptor.close(ec);
    return;  // relayed paths still work
  }
  direct_port = direct_acceptor.local_endpoint().port();
  direct_addresses = opts.direct_addresses.empty() ? interface_addresses() : opts.direct_addresses;
  asio::co_spawn(io, direct_accept_loop(), asio::detached);
}

void Node::Impl::offer_endpoints(PeerSession& s) {
  if (direct_port == 0) return;
  auto addresses = direct_addresses;
  if (!public_address.empty() && std::ranges::find(addresses, public_address) == addresses.end())
    addresses.push_back(public_address);
  if (addresses.empty()) return;
  std::size_t count = 0;
  wire::Bytes entries = encode_endpoints(addresses, direct_port, count);
  if (count == 0) return;
  send_message(s, {.type = MessageType::kEndpoints, .value = count, .data = entries});
}

// A node behind address translation is reached at the address the relay
// node sees, on the direct port (the mapping is for UDP; the direct path is
// TCP, so only the address is taken). Sessions that are up hear of it too.
asio::awaitable<void> Node::Impl::learn_public_address(RelayNode node) {
  auto server = co_await stun::resolve_stun_endpoint(io.get_executor(), node);
  if (!server || !*server || closing) co_return;
  auto mapped = co_await stun::stun_mapped_address(io.get_executor(), **server, kStunTimeout);
  if (!mapped || closing) co_return;
  auto address = *mapped;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (address.to_string() == public_address) co_return;
  public_address = address.to_string();
  sessions.for_each([&](PeerSession& s) {
    if (s.cipher) offer_endpoints(s);
  });
}

asio::awaitable<void> Node::Impl::direct_accept_loop() {
  asio::error_code ec;
  while (!closing) {
    auto sock = std::make_shared<tcp::socket>(io);
    co_await direct_acceptor.async_accept(*sock, asio::redirect_error(asio::use_awaitable, ec));
    if (closing || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      asio::steady_timer t(io, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto remote = sock->remote_endpoint(ec);
    if (ec || direct_handshakes >= kMaxDirectHandshakes ||
        direct_handshakes_from[remote.address()] >= kMaxDirectHandshakesPerSource) {
      if (!ec && direct_handshakes_from[remote.address()] == 0)
        direct_handshakes_from.erase(remote.address());
      sock->close(ec);
      continue;
    }
    ++direct_handshakes;
    ++direct_handshakes_from[remote.address()];
    sock->set_option(tcp::no_delay(true), ec);
    asio::co_spawn(io, direct_answer(std::move(sock), remote.address()), asio::detached);
  }
}

// Serving side: the first packet must be a handshake from a node that already
// has a relayed session with us; anyone else is dropped.
asio::awaitable<void> Node::Impl::direct_answer(std::shared_ptr<tcp::socket> sock,
                                                asio::ip::address from) {
  Result<wire::Bytes> first = Error{""};
  {
    HandshakeLimit limit(io, sock);
    first = co_await read_direct_packet(*sock);
    --direct_handshakes;
    if (--direct_handshakes_from[from] == 0) direct_handshakes_from.erase(from);
  }
  asio::error_code ec;
  if (!first || first->empty() || (*first)[0] != std::uint8_t(PacketType::kHandshakeInit) ||
      closing) {
    sock->close(ec);
    co_return;
  }
  auto r = noise::respond(opts.key, wire::ByteSpan(*first).subspan(1), {});
  PeerSession* known = r ? sessions.find(r->initiator) : nullptr;
  if (!r || r->payload.size() < 8 || !known || !known->cipher) {
    ++counters.rejected;
    sock->close(ec);
    co_return;
  }
  PeerSession& s = *known;
  wire::Reader rd(r->payload);
  std::uint64_t ts = rd.be64();
  if (ts <= s.last_direct_timestamp) {
    ++counters.rejected;
    sock->close(ec);
    co_return;
  }
  s.last_direct_timestamp = ts;
  std::string endpoint;
  auto remote = sock->remote_endpoint(ec);
  if (!ec) endpoint = remote.address().to_string() + ":" + std::to_string(remote.port());
  add_lane(s, std::move(*sock), r->keys, std::move(endpoint),
           framed(std::uint8_t(PacketType::kHandshakeReply), r->reply));
  // A dialler that comes back keeps only its newest lanes here.
  while (s.lanes.size() > kDirectLanes) {
    s.lanes.front()->close();
    s.lanes.erase(s.lanes.begin());
  }
}

// Dialling side: tries the peer's endpoints in order and opens the lanes of
// the path to the first that answers.
asio::awaitable<void> Node::Impl::direct_dial(NodePublicKey peer,
                                              std::vector<std::string> candidates) {
  asio::error_code ec;
  for (const auto& c : candidates) {
    if (closing) break;
    auto colon = c.rfind(':');
    if (colon == std::string::npos) continue;
    std::string host = c.substr(0, colon);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    auto addr = asio::ip::make_address(host, ec);
    if (ec) continue;
    auto port = static_cast<std::uint16_t>(std::atoi(c.c_str() + colon + 1));
    if (!co_await dial_lane(peer, {addr, port}, c)) continue;
    for (std::size_t i = 1; i < kDirectLanes && !closing; ++i)
      if (!co_await dial_lane(peer, {addr, port}, c)) break;
    break;
  }
  if (PeerSession* s = sessions.find(peer)) s->direct_trying = false;
}

// One lane: the handshake proves the answer comes from the node with the
// peer's static key.
asio::awaitable<bool> Node::Impl::dial_lane(NodePublicKey peer, tcp::endpoint to,
                                            std::string endpoint) {
  asio::error_code ec;
  auto sock = std::make_shared<tcp::socket>(io);
  Result<wire::Bytes> reply = Error{""};
  noise::Initiator init(opts.key, peer);
  {
    HandshakeLimit limit(io, sock);
    co_await sock->async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    sock->set_option(tcp::no_delay(true), ec);
    wire::Bytes ts;
    wire::put_be64(ts, next_timestamp());
    auto hello = framed(std::uint8_t(PacketType::kHandshakeInit), init.write_message1(ts));
    co_await asio::async_write(*sock, asio::buffer(hello),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    reply = co_await read_direct_packet(*sock);
  }
  if (!reply || reply->empty() || (*reply)[0] != std::uint8_t(PacketType::kHandshakeReply))
    co_return false;
  wire::Bytes payload;
  auto keys = init.read_message2(wire::ByteSpan(*reply).subspan(1), payload);
  if (!keys) {
    ++counters.rejected;
    co_return false;
  }
  PeerSession* s = sessions.find(peer);
  if (!s || !s->cipher || closing) co_return false;
  add_lane(*s, std::move(*sock), *keys, std::move(endpoint), {});
  co_return true;
}

// Moves a connection that has finished its handshake onto a worker thread.
void Node::Impl::add_lane(PeerSession& s, tcp::socket sock, const noise::TransportKeys& keys,
                          std::string endpoint, wire::Bytes first) {
  if (workers.size() < kDirectLanes) workers.push_back(std::make_unique<Worker>());
  Worker& w = *workers[next_worker++ % workers.size()];
  asio::error_code ec;
  auto protocol = sock.local_endpoint(ec).protocol();
  if (ec) return;
  auto fd = sock.release(ec);
  if (ec) return;
  tcp::socket moved(w.io, protocol, fd);
  DirectLane::Env env{table_env(), {}};
  env.on_closed = [this, peer = s.peer](std::shared_ptr<DirectLane> lane) {
    asio::post(
        io, [this, peer, lane = std::move(lane)]() mutable { lane_closed(peer, std::move(lane)); });
  };
  auto lane = std::make_shared<DirectLane>(w.io, std::move(moved), keys, std::move(endpoint),
                                           std::move(env), std::move(first));
  s.lanes.push_back(lane);
  lane->start();
}

// The last reference goes back to the lane's own thread, where its sockets live.
void Node::Impl::lane_closed(const NodePublicKey& peer, std::shared_ptr<DirectLane> lane) {
  if (PeerSession* s = sessions.find(peer)) std::erase(s->lanes, lane);
  auto& lane_io = lane->io();
  asio::post(lane_io, [l = std::move(lane)] {});
}

// -------------------------------------------------------------------- facade

Node::Node(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  auto* im = impl_.get();
  if (im->opts.direct_port) im->start_direct_listener();
  asio::co_spawn(
      im->io,
      [im]() -> asio::awaitable<void> {
        asio::error_code ec;
        while (!im->closing) {
          im->housekeeping.expires_after(kHousekeeping);
          co_await im->housekeeping.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (im->closing) break;
          im->tick();
        }
      },
      asio::detached);
  im->thread = std::jthread([im] { im->io.run(); });
}

Node::~Node() {
  close();
}

void Node::close() {
  if (!impl_->thread.joinable()) return;
  asio::post(impl_->io, [im = impl_.get()] {
    im->closing = true;
    im->housekeeping.cancel();
    asio::error_code ec;
    im->direct_acceptor.close(ec);
    im->sessions.for_each([im](PeerSession& s) { im->drop_session(s, "closing", false); });
    if (im->link) im->link->close("closing");
    im->link.reset();
  });
  asio::post(impl_->io, [im = impl_.get()] { im->io.stop(); });
  impl_->thread.join();
  asio::post(impl_->link_worker->io, [&io = impl_->link_worker->io] { io.stop(); });
  impl_->link_worker->thread.join();
  // The lanes were told to close before this; they do so before their thread stops.
  for (auto& w : impl_->workers) {
    asio::post(w->io, [&io = w->io] { io.stop(); });
    w->thread.join();
  }
  // Every stream socket is closed now, so handlers see their streams end.
  std::list<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> handlers;
  {
    std::lock_guard lock(impl_->handlers_mutex);
    handlers.swap(impl_->handlers);
  }
  handlers.clear();
}

Status Node::connect(const RelayRegion& region, Deadline deadline) {
  auto r = impl_->call<bool>(
      deadline, "timed out connecting to the relay", [im = impl_.get(), region](auto done) {
        asio::co_spawn(im->io, im->connect_region(region, done), asio::detached);
      });
  return r.status();
}

bool Node::link_up() {
  return impl_->link_is_up;
}

Status Node::handshake(const NodePublicKey& peer, Deadline deadline) {
  auto r = impl_->call<bool>(deadline, "timed out waiting for the serving node to answer",
                             [im = impl_.get(), peer, deadline](auto done) {
                               PeerSession* s = im->session_for(peer);
                               if (!s) return done(Error{"too many peer sessions"});
                               if (s->cipher) return done(true);
                               bool first = s->waiters.empty();
                               s->waiters.emplace_back(deadline, done);
                               // A handshake nobody waited for any more is sent again now.
                               if (!s->initiator)
                                 im->start_handshake(*s);
                               else if (first)
                                 im->resend_handshake(*s);
                             });
  return r.status();
}

bool Node::has_session(const NodePublicKey& peer) {
  auto r = impl_->call<bool>(Clock::now() + std::chrono::seconds(5), "node is busy",
                             [im = impl_.get(), peer](auto done) {
                               PeerSession* s = im->sessions.find(peer);
                               done(s && s->cipher.has_value() && im->link &&
                                    !im->link->closed());
                             });
  return r && *r;
}

Result<UniqueFd> Node::open_stream(const NodePublicKey& peer, std::uint16_t port,
                                   Deadline deadline) {
  return impl_->call<UniqueFd>(deadline, "timed out opening a stream",
                               [im = impl_.get(), peer, port, deadline](auto done) {
                                 PeerSession* found = im->sessions.find(peer);
                                 if (!found || !found->cipher)
                                   return done(Error{"no session with the serving node"});
                                 PeerSession& s = *found;
                                 // New streams take the direct path when one is up, and keep their
                                 // path.
                                 if (auto lane = im->usable_lane(s))
                                   return lane->open(port, deadline, done);
                                 s.relayed->open(port, deadline, done);
                               });
}

Result<Node::PingResult> Node::ping(const NodePublicKey& peer, Deadline deadline) {
  return impl_->call<PingResult>(
      deadline, "timed out waiting for the ping answer",
      [im = impl_.get(), peer, deadline](auto done) {
        PeerSession* found = im->sessions.find(peer);
        if (!found || !found->cipher) return done(Error{"no session with the serving node"});
        PeerSession& s = *found;
        for (auto& lane : s.lanes) {
          if (!lane->usable()) continue;
          return lane->ping(deadline, [done, endpoint = lane->endpoint()](Result<double> r) {
            if (!r) return done(r.error());
            done(PingResult{*r, endpoint});
          });
        }
        std::uint64_t id = im->next_ping++;
        s.pings.emplace(id, PendingPing{Clock::now(), deadline, [done](Result<double> r) {
                          if (!r) return done(r.error());
                          done(PingResult{*r, {}});
                        }});
        im->send_message(s, {.type = MessageType::kPing, .value = id});
      });
}

Stats Node::stats() const {
  auto& c = impl_->counters;
  Stats s;
  s.packets_received = c.received;
  s.dropped_undecryptable = c.undecryptable;
  s.dropped_replayed = c.replayed;
  s.handshakes_rejected = c.rejected;
  s.streams_opened = c.opened;
  s.streams_refused = c.refused;
  s.streams_reset = c.reset;
  s.relay_reconnects = c.reconnects;
  return s;
}

NodePublicKey Node::public_key() const {
  return impl_->pub;
}

}  // namespace mesh
