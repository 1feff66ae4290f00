#include "node.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "asio_config.h"
#include "noise.h"
#include "relay_link.h"
#include "session.h"
#include "session_message.h"

namespace mesh {

namespace {

using LocalSocket = asio::local::stream_protocol::socket;
constexpr auto kHousekeeping = std::chrono::milliseconds(250);
constexpr auto kHandshakeRetry = std::chrono::milliseconds(1000);
constexpr auto kDirectKeepalive = std::chrono::milliseconds(1000);
constexpr auto kDirectDeadAfter = std::chrono::milliseconds(3500);
constexpr auto kDirectRetry = std::chrono::milliseconds(5000);
constexpr auto kDirectConnectTimeout = std::chrono::milliseconds(2000);
constexpr std::size_t kMaxDirectPacket = 4 + kMaxPacketSize;

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A direct TCP connection to the peer, with a Noise session of its own.
struct DirectPath {
  explicit DirectPath(tcp::socket s)
      : sock(std::move(s)), wake(sock.get_executor(), asio::steady_timer::time_point::max()) {}
  tcp::socket sock;
  asio::steady_timer wake;
  std::optional<TransportCipher> cipher;
  std::deque<wire::Bytes> queue;
  std::string endpoint;  // "address:port" as the dialler reached it
  Clock::time_point last_recv = Clock::now();
  Clock::time_point last_sent = Clock::now();
  bool closed = false;
};

struct Stream {
  Stream(asio::io_context& io, std::uint32_t id_, NodePublicKey peer_)
      : id(id_), peer(peer_), sock(io), credit_timer(io, asio::steady_timer::time_point::max()) {}
  std::uint32_t id;
  NodePublicKey peer;
  LocalSocket sock;
  asio::steady_timer credit_timer;
  std::uint64_t send_offset = 0;
  std::uint64_t send_limit = kStreamWindow;  // the peer's credit: we may send up to here
  std::uint64_t recv_offset = 0;
  std::uint64_t recv_limit = kStreamWindow;  // credit we granted
  std::uint64_t consumed_unacked = 0;
  std::deque<wire::Bytes> inbox;
  std::shared_ptr<DirectPath> path;  // the path it started on; null: the relay
  bool writing = false;
  bool started = false;
  bool fin_in = false;       // the peer has sent everything
  bool fin_in_done = false;  // ... and it has all been written out
  bool fin_out = false;      // we have sent everything
  bool dead = false;
};

struct PendingOpen {
  std::shared_ptr<Stream> stream;
  UniqueFd outer;
  Deadline deadline;
  std::uint16_t port;
  std::function<void(Result<UniqueFd>)> done;
};

struct PendingPing {
  Clock::time_point sent;
  Deadline deadline;
  std::shared_ptr<DirectPath> path;
  std::function<void(Result<Node::PingResult>)> done;
};

struct Session {
  NodePublicKey peer;
  std::optional<TransportCipher> cipher;
  std::optional<noise::Initiator> initiator;
  Clock::time_point last_init{};
  std::vector<std::pair<Deadline, std::function<void(Result<bool>)>>> waiters;
  std::uint64_t last_timestamp = 0;
  std::unordered_map<std::uint32_t, std::shared_ptr<Stream>> streams;
  std::unordered_map<std::uint32_t, PendingOpen> opening;
  std::unordered_map<std::uint64_t, PendingPing> pings;
  std::uint32_t next_stream = 1;
  std::shared_ptr<DirectPath> direct;
  std::vector<std::string> candidates;  // the peer's direct endpoints
  Clock::time_point last_direct_try{};
  bool direct_trying = false;
  std::uint64_t last_direct_timestamp = 0;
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
    if (fut.wait_until(deadline) == std::future_status::timeout) return Error{timeout_text};
    return fut.get();
  }

  // --- relay link ---
  asio::awaitable<void> connect_region(RelayRegion region, std::function<void(Result<bool>)> done);
  void install_link(std::shared_ptr<RelayLink> l);
  void on_link_closed(const std::string& reason);
  asio::awaitable<void> reconnect_loop();

  // --- sessions ---
  Session& session_for(const NodePublicKey& peer);
  void on_packet(const NodePublicKey& src, wire::ByteSpan packet);
  void on_handshake_init(const NodePublicKey& src, wire::ByteSpan msg);
  void on_handshake_reply(const NodePublicKey& src, wire::ByteSpan msg);
  void send_init(Session& s);
  void drop_session(Session& s, const std::string& why);
  void send_message(Session& s, const SessionMessage& m,
                    const std::shared_ptr<DirectPath>& via = nullptr);
  void handle_message(Session& s, const SessionMessage& m, const std::shared_ptr<DirectPath>& via);

  // --- direct paths ---
  void start_direct_listener();
  void offer_endpoints(Session& s);
  asio::awaitable<void> direct_accept_loop();
  asio::awaitable<void> direct_answer(std::shared_ptr<DirectPath> p);
  asio::awaitable<void> direct_dial(NodePublicKey peer, std::vector<std::string> candidates);
  void install_direct(Session& s, std::shared_ptr<DirectPath> p);
  asio::awaitable<void> direct_read_loop(NodePublicKey peer, std::shared_ptr<DirectPath> p);
  asio::awaitable<void> direct_write_loop(std::shared_ptr<DirectPath> p);
  void close_direct(Session& s, const std::shared_ptr<DirectPath>& p);
  void direct_send(DirectPath& p, wire::Bytes packet);
  void tick();

  // --- streams ---
  void on_open(Session& s, const SessionMessage& m, const std::shared_ptr<DirectPath>& via);
  void start_stream(const std::shared_ptr<Stream>& st);
  asio::awaitable<void> pump_out(std::shared_ptr<Stream> st);
  asio::awaitable<void> pump_in(std::shared_ptr<Stream> st);
  void kick_writer(const std::shared_ptr<Stream>& st);
  void consumed(Session& s, Stream& st, std::size_t n);
  void reset_stream(Session& s, const std::shared_ptr<Stream>& st, bool tell_peer);
  void maybe_finish(Session& s, const std::shared_ptr<Stream>& st);
  void spawn_handler(FlowHandler handler, UniqueFd fd);

  Options opts;
  NodePublicKey pub;
  asio::io_context io;
  asio::steady_timer housekeeping;
  tcp::acceptor direct_acceptor{io};
  std::uint16_t direct_port = 0;
  std::vector<std::string> direct_addresses;
  std::shared_ptr<RelayLink> link;
  RelayRegion region;  // where keep_connected reconnects
  bool reconnecting = false;
  bool closing = false;
  std::unordered_map<NodePublicKey, std::unique_ptr<Session>, NodePublicKeyHash> sessions;
  std::uint64_t next_ping = 1;
  wire::Bytes read_buf = wire::Bytes(kMaxStreamData);
  wire::Bytes plain_buf;  // the packet being handled
  wire::Bytes send_buf;   // the message being sent

  struct Counters {
    std::atomic<std::uint64_t> received{0}, undecryptable{0}, replayed{0}, rejected{0}, opened{0},
        refused{0}, reset{0}, reconnects{0};
  } counters;
  std::atomic<bool> link_is_up{false};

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
    auto l = co_await RelayLink::connect(io.get_executor(), n, opts.key);
    if (l) {
      if (closing) {
        (*l)->close("closing");
        break;
      }
      region = r;
      install_link(*l);
      done(true);
      co_return;
    }
    if (!errors.empty()) errors += "; ";
    errors += l.message();
  }
  if (errors.empty()) errors = "no relay node";
  done(Error{"relay region " + std::to_string(r.id) + " (" + r.code + "): " + errors});
}

void Node::Impl::install_link(std::shared_ptr<RelayLink> l) {
  if (link && !link->closed()) link->close("replaced");
  link = std::move(l);
  link_is_up = true;
  link->start({
      [this](const NodePublicKey& src, wire::ByteSpan p) { on_packet(src, p); },
      [this](const NodePublicKey& peer) {
        if (auto it = sessions.find(peer); it != sessions.end())
          drop_session(*it->second, "the peer left the relay");
      },
      [this](const std::string& reason) { on_link_closed(reason); },
  });
}

void Node::Impl::on_link_closed(const std::string& reason) {
  link_is_up = false;
  for (auto& [k, s] : sessions) drop_session(*s, reason);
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

Session& Node::Impl::session_for(const NodePublicKey& peer) {
  auto& p = sessions[peer];
  if (!p) {
    p = std::make_unique<Session>();
    p->peer = peer;
  }
  return *p;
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
    default:
      ++counters.undecryptable;
      return;
  }
  auto it = sessions.find(src);
  if (it == sessions.end() || !it->second->cipher) {
    ++counters.undecryptable;
    return;
  }
  Session& s = *it->second;
  switch (s.cipher->open(packet, plain_buf)) {
    case OpenResult::kOk:
      break;
    case OpenResult::kReplayed:
      ++counters.replayed;
      return;
    default:
      ++counters.undecryptable;
      return;
  }
  auto m = parse_session_message(plain_buf);
  if (!m) {
    ++counters.undecryptable;
    return;
  }
  handle_message(s, *m, nullptr);
}

void Node::Impl::on_handshake_init(const NodePublicKey& src, wire::ByteSpan msg) {
  if (!opts.accept_sessions) {
    ++counters.rejected;
    return;
  }
  auto r = noise::respond(opts.key, msg, {});
  // The relay vouches for the sender's key; the handshake must be for the same key.
  if (!r || r->initiator != src || r->payload.size() != 8) {
    ++counters.rejected;
    return;
  }
  wire::Reader rd(r->payload);
  std::uint64_t ts = rd.be64();
  auto it = sessions.find(src);
  if (it != sessions.end() && ts <= it->second->last_timestamp) {
    ++counters.rejected;  // a replayed or stale handshake
    return;
  }
  if (it == sessions.end() && sessions.size() >= kMaxSessions) {
    ++counters.rejected;
    return;
  }
  Session& s = session_for(src);
  drop_session(s, "the peer started a new session");
  s.cipher.emplace(r->keys);
  s.last_timestamp = ts;
  wire::Bytes reply{std::uint8_t(PacketType::kHandshakeReply)};
  wire::put_bytes(reply, r->reply);
  if (link) link->send(src, reply);
  offer_endpoints(s);
}

void Node::Impl::on_handshake_reply(const NodePublicKey& src, wire::ByteSpan msg) {
  auto it = sessions.find(src);
  if (it == sessions.end() || !it->second->initiator) {
    ++counters.rejected;
    return;
  }
  Session& s = *it->second;
  wire::Bytes payload;
  auto keys = s.initiator->read_message2(msg, payload);
  if (!keys) {
    ++counters.rejected;
    return;
  }
  s.initiator.reset();
  s.cipher.emplace(*keys);
  auto waiters = std::move(s.waiters);
  s.waiters.clear();
  for (auto& [d, w] : waiters) w(true);
}

void Node::Impl::send_init(Session& s) {
  s.initiator.emplace(opts.key, s.peer);
  wire::Bytes ts;
  wire::put_be64(ts, now_ns());
  wire::Bytes msg{std::uint8_t(PacketType::kHandshakeInit)};
  wire::put_bytes(msg, s.initiator->write_message1(ts));
  s.last_init = Clock::now();
  if (link && !link->closed()) link->send(s.peer, msg);
}

void Node::Impl::drop_session(Session& s, const std::string& why) {
  s.cipher.reset();
  if (s.direct) close_direct(s, s.direct);
  s.candidates.clear();
  auto streams = std::move(s.streams);
  s.streams.clear();
  for (auto& [id, st] : streams) {
    st->dead = true;
    asio::error_code ec;
    st->sock.close(ec);
    st->credit_timer.cancel();
  }
  auto opening = std::move(s.opening);
  s.opening.clear();
  for (auto& [id, o] : opening) o.done(Error{"the serving node went away: " + why});
  auto pings = std::move(s.pings);
  s.pings.clear();
  for (auto& [id, p] : pings) p.done(Error{"the peer went away: " + why});
}

void Node::Impl::send_message(Session& s, const SessionMessage& m,
                              const std::shared_ptr<DirectPath>& via) {
  if (via) {
    if (via->closed || !via->cipher) return;
    send_buf.clear();
    encode_session_message(m, send_buf);
    wire::Bytes packet;
    packet.reserve(4 + kTransportOverhead + send_buf.size());
    wire::put_be32(packet, 0);
    via->cipher->seal(send_buf, packet);
    std::uint32_t len = static_cast<std::uint32_t>(packet.size() - 4);
    for (int i = 0; i < 4; ++i) packet[i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
    direct_send(*via, std::move(packet));
    return;
  }
  if (!s.cipher || !link || link->closed()) return;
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
  for (auto& [k, s] : sessions) {
    std::erase_if(s->waiters, [&](auto& w) {
      if (w.first > now) return false;
      w.second(Error{"timed out waiting for the serving node to answer"});
      return true;
    });
    if (!s->cipher && !s->waiters.empty() && now - s->last_init >= kHandshakeRetry) send_init(*s);
    std::erase_if(s->opening, [&](auto& o) {
      if (o.second.deadline > now) return false;
      o.second.done(Error{"timed out opening a stream"});
      return true;
    });
    if (s->direct && now - s->direct->last_recv > kDirectDeadAfter) close_direct(*s, s->direct);
    if (s->direct && now - s->direct->last_sent >= kDirectKeepalive)
      send_message(*s, {.type = MessageType::kPing, .value = 0}, s->direct);
    if (s->cipher && !s->direct && !s->direct_trying && !s->candidates.empty() &&
        now - s->last_direct_try >= kDirectRetry) {
      s->direct_trying = true;
      s->last_direct_try = now;
      asio::co_spawn(io, direct_dial(s->peer, s->candidates), asio::detached);
    }
    std::erase_if(s->pings, [&](auto& p) {
      if (p.second.deadline > now) return false;
      p.second.done(Error{"timed out waiting for the ping answer"});
      return true;
    });
  }
  // Handler threads that have finished are joined here, off the hot path.
  std::lock_guard lock(handlers_mutex);
  handlers.remove_if([](auto& h) { return h.second->load(); });
}

void Node::Impl::handle_message(Session& s, const SessionMessage& m,
                                const std::shared_ptr<DirectPath>& via) {
  auto find = [&](std::uint32_t id) -> std::shared_ptr<Stream> {
    auto it = s.streams.find(id);
    return it == s.streams.end() ? nullptr : it->second;
  };
  switch (m.type) {
    case MessageType::kPing:
      send_message(s, {.type = MessageType::kPong, .value = m.value}, via);
      return;
    case MessageType::kPong: {
      auto it = s.pings.find(m.value);
      if (it == s.pings.end()) return;
      auto p = std::move(it->second);
      s.pings.erase(it);
      Node::PingResult r;
      r.seconds = std::chrono::duration<double>(Clock::now() - p.sent).count();
      if (p.path) r.direct_endpoint = p.path->endpoint;
      p.done(r);
      return;
    }
    case MessageType::kEndpoints:
      // Only the dialler connects directly; it tries them from the housekeeping tick.
      if (!opts.accept_sessions && !via) s.candidates = endpoint_texts(m.data);
      return;
    case MessageType::kOpen:
      on_open(s, m, via);
      return;
    case MessageType::kOpenOk:
    case MessageType::kRefused: {
      auto it = s.opening.find(m.stream);
      if (it == s.opening.end()) return;
      auto o = std::move(it->second);
      s.opening.erase(it);
      if (m.type == MessageType::kRefused) {
        ++counters.refused;
        o.done(Error{"the serving node refused port " + std::to_string(o.port)});
        return;
      }
      s.streams[m.stream] = o.stream;
      start_stream(o.stream);
      o.done(std::move(o.outer));
      return;
    }
    case MessageType::kData: {
      auto st = find(m.stream);
      if (!st) return;
      // Offsets make a lost or reordered packet visible: the stream fails
      // rather than deliver a gap.
      if (m.value != st->recv_offset || st->fin_in ||
          st->recv_offset + m.data.size() > st->recv_limit) {
        reset_stream(s, st, true);
        return;
      }
      st->recv_offset += m.data.size();
      wire::ByteSpan rest = m.data;
      if (st->inbox.empty() && !st->writing) {
        // Straight into the socket when it has room; only the rest is queued.
        asio::error_code ec;
        std::size_t n = st->sock.write_some(asio::buffer(rest.data(), rest.size()), ec);
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
          reset_stream(s, st, true);
          return;
        }
        if (!ec) {
          rest = rest.subspan(n);
          consumed(s, *st, n);
        }
      }
      if (!rest.empty()) {
        st->inbox.emplace_back(rest.begin(), rest.end());
        kick_writer(st);
      }
      return;
    }
    case MessageType::kFin: {
      auto st = find(m.stream);
      if (!st) return;
      if (m.value != st->recv_offset) {
        reset_stream(s, st, true);
        return;
      }
      st->fin_in = true;
      kick_writer(st);
      return;
    }
    case MessageType::kReset: {
      if (auto st = find(m.stream)) reset_stream(s, st, false);
      return;
    }
    case MessageType::kWindow: {
      auto st = find(m.stream);
      if (!st) return;
      st->send_limit += m.value;
      st->credit_timer.cancel();
      return;
    }
  }
}

// ------------------------------------------------------------------- streams

void Node::Impl::on_open(Session& s, const SessionMessage& m,
                         const std::shared_ptr<DirectPath>& via) {
  auto refuse = [&] {
    ++counters.refused;
    send_message(s, {.type = MessageType::kRefused, .stream = m.stream}, via);
  };
  if (!opts.accept_sessions || s.streams.count(m.stream) ||
      s.streams.size() >= kMaxStreamsPerSession || m.port < opts.first_port ||
      m.port > opts.last_port || !opts.selector)
    return refuse();
  FlowHandler handler = opts.selector(m.port);
  if (!handler) return refuse();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return refuse();
  auto st = std::make_shared<Stream>(io, m.stream, s.peer);
  UniqueFd outer(fds[1]);
  asio::error_code ec;
  st->sock.assign(asio::local::stream_protocol(), fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    return refuse();
  }
  st->path = via;
  s.streams[m.stream] = st;
  ++counters.opened;
  send_message(s, {.type = MessageType::kOpenOk, .stream = m.stream}, via);
  start_stream(st);
  spawn_handler(std::move(handler), std::move(outer));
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

void Node::Impl::start_stream(const std::shared_ptr<Stream>& st) {
  if (st->started) return;
  st->started = true;
  asio::error_code ec;
  st->sock.non_blocking(true, ec);
  asio::co_spawn(io, pump_out(st), asio::detached);
}

asio::awaitable<void> Node::Impl::pump_out(std::shared_ptr<Stream> st) {
  asio::error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);
  while (!st->dead && !st->fin_out) {
    if (st->send_offset >= st->send_limit) {
      co_await st->credit_timer.async_wait(tok);
      continue;
    }
    auto it = sessions.find(st->peer);
    if (it == sessions.end()) co_return;
    Session& s = *it->second;
    // Read what is there first; wait for readiness only when nothing is.
    std::size_t want = std::min<std::uint64_t>(st->send_limit - st->send_offset, kMaxStreamData);
    std::size_t n = st->sock.read_some(asio::buffer(read_buf.data(), want), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      co_await st->sock.async_wait(LocalSocket::wait_read, tok);
      if (st->dead) co_return;
      if (ec) {
        if (auto again = sessions.find(st->peer); again != sessions.end())
          reset_stream(*again->second, st, true);
        co_return;
      }
      continue;
    }
    if (ec == asio::error::eof) {
      st->fin_out = true;
      send_message(s, {.type = MessageType::kFin, .stream = st->id, .value = st->send_offset},
                   st->path);
      maybe_finish(s, st);
      co_return;
    }
    if (ec) {
      reset_stream(s, st, true);
      co_return;
    }
    send_message(s,
                 {.type = MessageType::kData,
                  .stream = st->id,
                  .value = st->send_offset,
                  .data = {read_buf.data(), n}},
                 st->path);
    st->send_offset += n;
  }
}

void Node::Impl::kick_writer(const std::shared_ptr<Stream>& st) {
  if (st->writing || st->dead) return;
  st->writing = true;
  asio::co_spawn(io, pump_in(st), asio::detached);
}

asio::awaitable<void> Node::Impl::pump_in(std::shared_ptr<Stream> st) {
  asio::error_code ec;
  while (!st->dead && !st->inbox.empty()) {
    wire::Bytes chunk = std::move(st->inbox.front());
    st->inbox.pop_front();
    co_await asio::async_write(st->sock, asio::buffer(chunk),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (st->dead) co_return;
    auto it = sessions.find(st->peer);
    if (it == sessions.end()) co_return;
    if (ec) {
      reset_stream(*it->second, st, true);
      co_return;
    }
    consumed(*it->second, *st, chunk.size());
  }
  st->writing = false;
  if (st->dead) co_return;
  if (st->fin_in && st->inbox.empty() && !st->fin_in_done) {
    st->fin_in_done = true;
    asio::error_code sec;
    st->sock.shutdown(LocalSocket::shutdown_send, sec);
    if (auto it = sessions.find(st->peer); it != sessions.end()) maybe_finish(*it->second, st);
  }
}

// Credit goes back on the stream's own path once a quarter window is written out.
void Node::Impl::consumed(Session& s, Stream& st, std::size_t n) {
  st.consumed_unacked += n;
  if (st.consumed_unacked >= kStreamWindow / 4 && !st.fin_in) {
    send_message(s, {.type = MessageType::kWindow, .stream = st.id, .value = st.consumed_unacked},
                 st.path);
    st.recv_limit += st.consumed_unacked;
    st.consumed_unacked = 0;
  }
}

void Node::Impl::reset_stream(Session& s, const std::shared_ptr<Stream>& st, bool tell_peer) {
  if (st->dead) return;
  st->dead = true;
  ++counters.reset;
  if (tell_peer) send_message(s, {.type = MessageType::kReset, .stream = st->id}, st->path);
  asio::error_code ec;
  st->sock.close(ec);
  st->credit_timer.cancel();
  s.streams.erase(st->id);
}

void Node::Impl::maybe_finish(Session& s, const std::shared_ptr<Stream>& st) {
  if (!st->fin_out || !st->fin_in_done || st->dead) return;
  st->dead = true;
  asio::error_code ec;
  st->sock.close(ec);
  s.streams.erase(st->id);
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

// Reads one length-prefixed packet of a direct path.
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

wire::Bytes framed(std::uint8_t type, wire::ByteSpan body) {
  wire::Bytes out;
  wire::put_be32(out, static_cast<std::uint32_t>(1 + body.size()));
  wire::put_u8(out, type);
  wire::put_bytes(out, body);
  return out;
}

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

void Node::Impl::offer_endpoints(Session& s) {
  if (direct_port == 0 || direct_addresses.empty()) return;
  std::size_t count = 0;
  wire::Bytes entries = encode_endpoints(direct_addresses, direct_port, count);
  if (count == 0) return;
  send_message(s, {.type = MessageType::kEndpoints, .value = count, .data = entries});
}

asio::awaitable<void> Node::Impl::direct_accept_loop() {
  asio::error_code ec;
  while (!closing) {
    tcp::socket sock(io);
    co_await direct_acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (closing || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      asio::steady_timer t(io, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(io, direct_answer(std::make_shared<DirectPath>(std::move(sock))),
                   asio::detached);
  }
}

// Serving side: the first packet must be a handshake from a node that already
// has a relayed session with us; anyone else is dropped.
asio::awaitable<void> Node::Impl::direct_answer(std::shared_ptr<DirectPath> p) {
  asio::steady_timer limit(io, kDirectConnectTimeout);
  limit.async_wait([p](asio::error_code e) {
    if (!e && !p->cipher) {
      asio::error_code ec;
      p->sock.close(ec);
    }
  });
  auto first = co_await read_direct_packet(p->sock);
  limit.cancel();
  asio::error_code ec;
  if (!first || first->empty() || (*first)[0] != std::uint8_t(PacketType::kHandshakeInit) ||
      closing) {
    p->sock.close(ec);
    co_return;
  }
  auto r = noise::respond(opts.key, wire::ByteSpan(*first).subspan(1), {});
  auto it = r ? sessions.find(r->initiator) : sessions.end();
  if (!r || r->payload.size() != 8 || it == sessions.end() || !it->second->cipher) {
    ++counters.rejected;
    p->sock.close(ec);
    co_return;
  }
  Session& s = *it->second;
  wire::Reader rd(r->payload);
  std::uint64_t ts = rd.be64();
  if (ts <= s.last_direct_timestamp) {
    ++counters.rejected;
    p->sock.close(ec);
    co_return;
  }
  s.last_direct_timestamp = ts;
  p->cipher.emplace(r->keys);
  auto remote = p->sock.remote_endpoint(ec);
  if (!ec) p->endpoint = remote.address().to_string() + ":" + std::to_string(remote.port());
  direct_send(*p, framed(std::uint8_t(PacketType::kHandshakeReply), r->reply));
  install_direct(s, p);
}

// Dialling side: tries the peer's endpoints in order; the handshake proves the
// answer comes from the node with the peer's static key.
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
    auto p = std::make_shared<DirectPath>(tcp::socket(io));
    p->endpoint = c;
    asio::steady_timer limit(io, kDirectConnectTimeout);
    limit.async_wait([p](asio::error_code e) {
      if (!e && !p->cipher) {
        asio::error_code ec2;
        p->sock.close(ec2);
      }
    });
    co_await p->sock.async_connect({addr, port}, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    p->sock.set_option(tcp::no_delay(true), ec);
    noise::Initiator init(opts.key, peer);
    wire::Bytes ts;
    wire::put_be64(ts, now_ns());
    auto hello = framed(std::uint8_t(PacketType::kHandshakeInit), init.write_message1(ts));
    co_await asio::async_write(p->sock, asio::buffer(hello),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    auto reply = co_await read_direct_packet(p->sock);
    limit.cancel();
    if (!reply || reply->empty() || (*reply)[0] != std::uint8_t(PacketType::kHandshakeReply))
      continue;
    wire::Bytes payload;
    auto keys = init.read_message2(wire::ByteSpan(*reply).subspan(1), payload);
    if (!keys) {
      ++counters.rejected;
      continue;
    }
    p->cipher.emplace(*keys);
    auto it = sessions.find(peer);
    if (it == sessions.end() || !it->second->cipher || closing) break;
    it->second->direct_trying = false;
    install_direct(*it->second, p);
    co_return;
  }
  if (auto it = sessions.find(peer); it != sessions.end()) it->second->direct_trying = false;
}

void Node::Impl::install_direct(Session& s, std::shared_ptr<DirectPath> p) {
  if (s.direct) close_direct(s, s.direct);
  p->last_recv = p->last_sent = Clock::now();
  s.direct = p;
  asio::co_spawn(io, direct_read_loop(s.peer, p), asio::detached);
  asio::co_spawn(io, direct_write_loop(p), asio::detached);
}

void Node::Impl::direct_send(DirectPath& p, wire::Bytes packet) {
  if (p.closed) return;
  p.queue.push_back(std::move(packet));
  p.last_sent = Clock::now();
  p.wake.cancel();
}

asio::awaitable<void> Node::Impl::direct_write_loop(std::shared_ptr<DirectPath> p) {
  asio::error_code ec;
  wire::Bytes batch;
  while (!p->closed) {
    if (p->queue.empty()) {
      co_await p->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    batch.clear();
    while (!p->queue.empty() && batch.size() < 256 * 1024) {
      wire::put_bytes(batch, p->queue.front());
      p->queue.pop_front();
    }
    co_await asio::async_write(p->sock, asio::buffer(batch),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  if (!p->closed) {
    asio::error_code cec;
    p->sock.close(cec);  // the read loop notices and closes the path
  }
}

asio::awaitable<void> Node::Impl::direct_read_loop(NodePublicKey peer,
                                                   std::shared_ptr<DirectPath> p) {
  wire::Bytes plain;
  while (!p->closed) {
    auto packet = co_await read_direct_packet(p->sock);
    auto it = sessions.find(peer);
    if (it == sessions.end()) co_return;
    Session& s = *it->second;
    if (p->closed) co_return;
    if (!packet) {
      close_direct(s, p);
      co_return;
    }
    p->last_recv = Clock::now();
    ++counters.received;
    switch (p->cipher->open(*packet, plain)) {
      case OpenResult::kOk:
        break;
      case OpenResult::kReplayed:
        ++counters.replayed;
        continue;
      default:
        ++counters.undecryptable;
        continue;
    }
    auto m = parse_session_message(plain);
    if (!m || m->type == MessageType::kEndpoints) {
      ++counters.undecryptable;
      continue;
    }
    handle_message(s, *m, p);
  }
}

// A failed direct path takes its own streams with it; new streams go through
// the relay until a direct path is up again.
void Node::Impl::close_direct(Session& s, const std::shared_ptr<DirectPath>& p) {
  if (!p || p->closed) return;
  p->closed = true;
  asio::error_code ec;
  p->sock.close(ec);
  p->wake.cancel();
  p->queue.clear();
  if (s.direct == p) s.direct.reset();
  std::vector<std::shared_ptr<Stream>> doomed;
  for (auto& [id, st] : s.streams)
    if (st->path == p) doomed.push_back(st);
  for (auto& st : doomed) reset_stream(s, st, false);
  std::erase_if(s.opening, [&](auto& o) {
    if (o.second.stream->path != p) return false;
    o.second.done(Error{"the direct path failed"});
    return true;
  });
  std::erase_if(s.pings, [&](auto& pp) {
    if (pp.second.path != p) return false;
    pp.second.done(Error{"the direct path failed"});
    return true;
  });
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
    for (auto& [k, s] : im->sessions) im->drop_session(*s, "closing");
    if (im->link) im->link->close("closing");
    im->link.reset();
  });
  asio::post(impl_->io, [im = impl_.get()] { im->io.stop(); });
  impl_->thread.join();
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
                               Session& s = im->session_for(peer);
                               if (s.cipher) return done(true);
                               s.waiters.emplace_back(deadline, done);
                               if (!s.initiator || Clock::now() - s.last_init >= kHandshakeRetry)
                                 im->send_init(s);
                             });
  return r.status();
}

bool Node::has_session(const NodePublicKey& peer) {
  auto r = impl_->call<bool>(Clock::now() + std::chrono::seconds(5), "node is busy",
                             [im = impl_.get(), peer](auto done) {
                               auto it = im->sessions.find(peer);
                               done(it != im->sessions.end() && it->second->cipher.has_value() &&
                                    im->link && !im->link->closed());
                             });
  return r && *r;
}

Result<UniqueFd> Node::open_stream(const NodePublicKey& peer, std::uint16_t port,
                                   Deadline deadline) {
  return impl_->call<UniqueFd>(
      deadline, "timed out opening a stream", [im = impl_.get(), peer, port, deadline](auto done) {
        auto it = im->sessions.find(peer);
        if (it == im->sessions.end() || !it->second->cipher)
          return done(Error{"no session with the serving node"});
        Session& s = *it->second;
        if (s.streams.size() + s.opening.size() >= kMaxStreamsPerSession)
          return done(Error{"too many streams"});
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
          return done(Error{std::string("socketpair: ") + std::strerror(errno)});
        std::uint32_t id = s.next_stream;
        s.next_stream += 2;
        auto st = std::make_shared<Stream>(im->io, id, peer);
        asio::error_code ec;
        st->sock.assign(asio::local::stream_protocol(), fds[0], ec);
        UniqueFd outer(fds[1]);
        if (ec) {
          ::close(fds[0]);
          return done(Error{"stream socket: " + ec.message()});
        }
        // New streams take the direct path when one is up, and keep their path.
        st->path = s.direct;
        s.opening.emplace(id, PendingOpen{st, std::move(outer), deadline, port, done});
        im->send_message(s, {.type = MessageType::kOpen, .stream = id, .port = port}, st->path);
      });
}

Result<Node::PingResult> Node::ping(const NodePublicKey& peer, Deadline deadline) {
  return impl_->call<PingResult>(
      deadline, "timed out waiting for the ping answer",
      [im = impl_.get(), peer, deadline](auto done) {
        auto it = im->sessions.find(peer);
        if (it == im->sessions.end() || !it->second->cipher)
          return done(Error{"no session with the serving node"});
        std::uint64_t id = im->next_ping++;
        auto path = it->second->direct;
        it->second->pings.emplace(id, PendingPing{Clock::now(), deadline, path, done});
        im->send_message(*it->second, {.type = MessageType::kPing, .value = id}, path);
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
