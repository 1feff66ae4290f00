/*
 * A TLS relay server that runs on one thread of its own. One io_context accepts sockets, applies
 * per-address and overall login limits, and spawns a serve coroutine for each connection. serve
 * does the TLS handshake, sends a hello carrying the relay magic, the server's public key and a
 * fresh challenge, and checks the client's proof, which is built from a Diffie-Hellman shared key.
 * It then registers the client by its key and turns each kSend frame into a kRecv frame on the
 * destination's queue. Each logged-in Conn also runs a write_loop, which drains its queue and its
 * peer-gone notices, and a tick_loop, which watches for stalls, keepalives and idleness;
 * close_conn undoes every count the other paths make.
 */
#include "mesh/relay_server.h"

#include <sodium.h>

#include <atomic>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "asio_config.h"
#include "frame_write_queue.h"
#include "mesh/keys.h"
#include "noise.h"
#include "relay_frame.h"
#include "tls.h"

namespace mesh {

namespace {
using Clock = std::chrono::steady_clock;
// Caps each Conn's peers set; a peer met after the cap is not recorded, so it gets no peer-gone
// notice when this client closes.
constexpr std::size_t kMaxPeersTracked = 65536;
// Reads start small and grow while they fill the buffer, so that an idle
// client holds little memory.
constexpr std::size_t kSmallRead = 4096;
// "Peer gone" notices waiting for one client, one per peer at most.
constexpr std::size_t kMaxGonePending = 1024;
// tick_loop wakes at this period, so stall and idle cutoffs can fire up to one tick late.
constexpr auto kTick = std::chrono::milliseconds(500);
}  // namespace

// Declared early because Impl holds shared_ptr<Conn> before Conn can be defined, and Conn needs a
// complete Impl.
struct Conn;

struct RelayServer::Impl {
  explicit Impl(RelayServerConfig c) : cfg(std::move(c)), acceptor(io) {}

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<Conn> c);
  void forward(Conn& src, const NodePublicKey& dst, wire::ByteSpan packet);
  void close_conn(Conn& c, const char* why);

  // Per remote address: connections counts every accepted connection until close_conn, and pending
  // counts those not yet logged in.
  struct SourceCount {
    std::size_t connections = 0;
    std::size_t pending = 0;
  };
  // An entry is erased once its connections count reaches zero, so only addresses with live
  // connections stay.
  std::unordered_map<asio::ip::address, SourceCount> sources;

  RelayServerConfig cfg;
  asio::io_context io;
  std::unique_ptr<asio::ssl::context> tls;
  tcp::acceptor acceptor;
  NodePrivateKey key = NodePrivateKey::generate();
  NodePublicKey pub = key.public_key();
  // One Conn per public key; a second login with the same key closes the first (see serve).
  std::unordered_map<NodePublicKey, std::shared_ptr<Conn>, NodePublicKeyHash> clients;
  // Holds a reference to each connection from accept to close_conn, and lets stop reach every
  // connection.
  std::unordered_set<std::shared_ptr<Conn>> all;
  // Atomic because port() is called from threads other than io's.
  std::atomic<std::uint16_t> bound_port{0};
  std::atomic<std::uint64_t> n_clients{0}, n_pending{0}, forwarded{0}, rejected{0}, slow{0},
      malformed{0}, dropped{0}, queued_total{0}, refused_by_source{0};
  std::jthread thread;
  // Set inside stop's posted handler, so accept_loop ends instead of pausing on the error from the
  // closed acceptor.
  bool stopping = false;
};

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(RelayServer::Impl& s, tcp::socket sock)
      : srv(s),
        stream(std::move(sock), *s.tls),
        queue(s.io.get_executor()),
        tick(s.io) {}

  // queued_total grows here and shrinks after each write or in close_conn.
  void enqueue(wire::Bytes f) {
    if (closed) return;
    srv.queued_total += f.size();
    queue.push(std::move(f));
  }
  // A packet from `from`: each source's packets take turns with the others'.
  void enqueue_from(const NodePublicKey& from, wire::Bytes f) {
    if (closed) return;
    srv.queued_total += f.size();
    queue.push(from, std::move(f));
  }

  // Coalesced: one notice per peer waits at most, and only so many peers.
  void notify_gone(const NodePublicKey& peer, PeerGoneReason reason) {
    if (closed) return;
    // With 1024 notices waiting, a notice for a new peer is dropped, but a repeat for a listed
    // peer still overwrites its reason.
    if (gone.size() >= kMaxGonePending && !gone.count(peer)) return;
    gone[peer] = reason;
    // Needed because gone lives outside the queue, and write_loop may be waiting on an empty
    // queue.
    queue.wake();
  }

  void take_gone(wire::Bytes& batch) {
    for (const auto& [peer, reason] : gone) {
      std::uint8_t r = std::uint8_t(reason);
      append_frame(batch, FrameType::kPeerGone, peer.bytes, {&r, 1});
    }
    gone.clear();
  }

  asio::awaitable<void> write_loop() {
    // Keeps the Conn alive while suspended, even after close_conn drops it from all.
    auto self = shared_from_this();
    asio::error_code ec;
    wire::Bytes batch;
    while (!closed) {
      if (queue.empty() && gone.empty()) {
        co_await queue.wait();
        continue;
      }
      batch.clear();
      // Peer-gone notices go out ahead of the queued frames in each batch.
      take_gone(batch);
      std::size_t from_queue = queue.take(batch);
      // Lets tick_loop see how long this write has been pending.
      writing_since = Clock::now();
      co_await asio::async_write(stream, asio::buffer(batch),
                                 asio::redirect_error(asio::use_awaitable, ec));
      writing_since.reset();
      // Takes off the smaller of the bytes taken and the bytes still queued, clamped to the total,
      // so the shared counter cannot wrap below zero.
      srv.queued_total -=
          std::min<std::uint64_t>(srv.queued_total, std::min(queue.queued_bytes(), from_queue));
      queue.written(from_queue);
      if (ec) {
        srv.close_conn(*this, "write failed");
        co_return;
      }
      // Tells tick_loop that something went out this interval, so no keepalive is needed.
      wrote = true;
    }
  }

  // Example: with keepalive_interval at 10 s, a keepalive is queued only after a whole interval
  // with no write, and a client that sent nothing for over 30 s, as seen at the ticks, is closed.
  asio::awaitable<void> tick_loop() {
    auto self = shared_from_this();
    asio::error_code ec;
    auto last_keepalive = Clock::now();
    auto last_read_seen = Clock::now();
    while (!closed) {
      tick.expires_after(kTick);
      co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // close_conn cancels tick, so the wait ends early and this check returns.
      if (closed) co_return;
      auto now = Clock::now();
      if (writing_since && now - *writing_since > srv.cfg.stall_timeout) {
        ++srv.slow;
        srv.close_conn(*this, "too slow");
        co_return;
      }
      if (now - last_keepalive >= srv.cfg.keepalive_interval) {
        last_keepalive = now;
        if (!wrote) {
          wire::Bytes f;
          append_frame(f, FrameType::kKeepAlive);
          enqueue(std::move(f));
        }
        wrote = false;
      }
      if (read_any) {
        read_any = false;
        last_read_seen = now;
      } else if (now - last_read_seen > 3 * srv.cfg.keepalive_interval) {
        srv.close_conn(*this, "idle");
        co_return;
      }
    }
  }

  RelayServer::Impl& srv;
  TlsStream stream;
  NodePublicKey key;
  bool authed = false;
  bool closed = false;
  bool wrote = false;
  // Starts true, so the first tick treats the new connection as having just read.
  bool read_any = true;
  std::optional<Clock::time_point> writing_since;
  FrameWriteQueue queue;
  // Keyed by peer, which coalesces repeated notices into one.
  std::unordered_map<NodePublicKey, PeerGoneReason, NodePublicKeyHash> gone;
  asio::ip::address source;
  asio::steady_timer tick;
  FrameDecoder decoder;
  // Keys this client exchanged frames with, in either direction; close_conn notifies them.
  std::unordered_set<NodePublicKey, NodePublicKeyHash> peers;
};

// Does nothing on a second call; otherwise it reverses the counts made in accept_loop and serve.
void RelayServer::Impl::close_conn(Conn& c, const char* /*why*/) {
  if (c.closed) return;
  c.closed = true;
  asio::error_code ec;
  c.stream.lowest_layer().close(ec);
  c.tick.cancel();
  // This connection's unsent bytes leave the shared total before the queue is cleared.
  queued_total -= std::min<std::uint64_t>(queued_total, c.queue.queued_bytes());
  c.queue.clear();
  c.gone.clear();
  auto& src = sources[c.source];
  --src.connections;
  if (!c.authed) --src.pending;
  if (src.connections == 0) sources.erase(c.source);
  if (c.authed) {
    auto it = clients.find(c.key);
    // The entry is erased only when it still points at this Conn.
    if (it != clients.end() && it->second.get() == &c) {
      clients.erase(it);
      --n_clients;
    }
    // Tell everyone this node talked with that it has gone.
    for (const auto& p : c.peers) {
      auto pit = clients.find(p);
      if (pit == clients.end()) continue;
      // The peer forgets this key first, so it will not try to notify back.
      pit->second->peers.erase(c.key);
      pit->second->notify_gone(c.key, PeerGoneReason::kDisconnected);
    }
    c.peers.clear();
  } else {
    --n_pending;
  }
  // May drop the last reference apart from the coroutines' own copies.
  all.erase(c.shared_from_this());
}

asio::awaitable<void> RelayServer::Impl::accept_loop() {
  asio::error_code ec;
  for (;;) {
    tcp::socket sock(io);
    co_await acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (stopping || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: pause instead of spinning.
      asio::steady_timer t(io, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto remote = sock.remote_endpoint(ec);
    if (ec) {
      sock.close(ec);
      continue;
    }
    // operator[] creates the entry, so a rejection below erases it again when it holds no
    // connections.
    SourceCount& from = sources[remote.address()];
    if (n_pending >= cfg.max_pending_logins ||
        from.pending >= cfg.max_pending_logins_per_source ||
        from.connections >= cfg.max_connections_per_source) {
      ++rejected;
      // The overall pending limit counts only as rejected; per-source limits also count in
      // refused_by_source.
      if (from.pending >= cfg.max_pending_logins_per_source ||
          from.connections >= cfg.max_connections_per_source)
        ++refused_by_source;
      if (from.connections == 0) sources.erase(remote.address());
      sock.close(ec);
      continue;
    }
    ++from.connections;
    ++from.pending;
    sock.set_option(tcp::no_delay(true), ec);
    keep_unsent_small(sock);
    auto c = std::make_shared<Conn>(*this, std::move(sock));
    c->source = remote.address();
    ++n_pending;
    all.insert(c);
    asio::co_spawn(io, serve(c), asio::detached);
  }
}

asio::awaitable<void> RelayServer::Impl::serve(std::shared_ptr<Conn> c) {
  asio::error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);

  // Half-open and slow logins are cut off after login_timeout.
  auto login_timer = std::make_shared<asio::steady_timer>(io, cfg.login_timeout);
  login_timer->async_wait([this, c](asio::error_code e) {
    if (!e && !c->authed) {
      ++rejected;
      close_conn(*c, "login timeout");
    }
  });

  // decoder.next yields an error, an empty optional when it needs more bytes, or a frame; this
  // lambda reads until one of the first or last.
  auto read_frame = [&]() -> asio::awaitable<Result<std::optional<FrameView>>> {
    for (;;) {
      auto f = c->decoder.next();
      if (!f || *f) co_return f;
      auto buf = c->decoder.prepare(4096);
      std::size_t n = co_await c->stream.async_read_some(asio::buffer(buf.data(), buf.size()), tok);
      if (ec) co_return Error{ec.message()};
      c->decoder.commit(n);
    }
  };

  co_await c->stream.async_handshake(asio::ssl::stream_base::server, tok);
  if (ec || c->closed) {
    close_conn(*c, "tls");
    co_return;
  }
  std::array<std::uint8_t, 32> challenge;
  // A fresh random challenge for each connection, so a proof from one login does not pass another.
  randombytes_buf(challenge.data(), challenge.size());
  wire::Bytes hello;
  wire::Bytes hello_payload(kRelayMagic.begin(), kRelayMagic.end());
  wire::put_bytes(hello_payload, pub.bytes);
  wire::put_bytes(hello_payload, challenge);
  append_frame(hello, FrameType::kServerHello, hello_payload);
  co_await asio::async_write(c->stream, asio::buffer(hello), tok);
  if (ec || c->closed) {
    close_conn(*c, "write");
    co_return;
  }
  auto auth = co_await read_frame();
  if (c->closed) co_return;
  bool ok = false;
  // The payload carries the node key in its first 32 bytes and the proof in the next 32;
  // sodium_memcmp compares them in constant time.
  if (auth && *auth && (*auth)->type == FrameType::kClientAuth) {
    NodePublicKey node;
    std::copy_n((*auth)->payload.begin(), 32, node.bytes.begin());
    noise::Key shared{};
    if (noise::dh(key, node, shared)) {
      auto want = login_proof(shared, challenge, node);
      ok = sodium_memcmp(want.data(), (*auth)->payload.data() + 32, 32) == 0;
    }
    c->key = node;
  }
  // A valid login is still refused once max_clients are registered.
  if (!ok || clients.size() >= cfg.max_clients) {
    ++rejected;
    static constexpr char kText[] = "login refused";
    wire::Bytes f;
    append_frame(f, FrameType::kError,
                 {reinterpret_cast<const std::uint8_t*>(kText), sizeof kText - 1});
    // The error frame is written and the connection closed whatever the write's result.
    co_await asio::async_write(c->stream, asio::buffer(f), tok);
    close_conn(*c, "login");
    co_return;
  }
  login_timer->cancel();
  c->authed = true;
  --n_pending;
  --sources[c->source].pending;
  // The earlier link with this key closes before the new one takes its slot.
  if (auto old = clients.find(c->key); old != clients.end()) close_conn(*old->second, "replaced");
  clients[c->key] = c;
  ++n_clients;
  wire::Bytes okf;
  append_frame(okf, FrameType::kAuthOk);
  // Queued before write_loop starts, so AuthOk is the first frame the client receives.
  c->enqueue(std::move(okf));
  asio::co_spawn(io, c->write_loop(), asio::detached);
  asio::co_spawn(io, c->tick_loop(), asio::detached);

  // Example: reads that fill 4096 bytes grow it to 8192, then 16384, up to kRelayReadChunk; any
  // read under 4096 bytes returns it to 4096.
  std::size_t read_size = kSmallRead;
  for (;;) {
    auto f = c->decoder.next();
    if (c->closed) co_return;
    if (!f) {
      ++malformed;
      close_conn(*c, "malformed");
      co_return;
    }
    if (!*f) {
      // A quiet client waits on a small buffer; a busy one reads big chunks.
      if (read_size == kSmallRead) c->decoder.release(2 * kSmallRead);
      auto buf = c->decoder.prepare(read_size);
      std::size_t n = co_await c->stream.async_read_some(asio::buffer(buf.data(), buf.size()), tok);
      if (ec || c->closed) {
        close_conn(*c, "read");
        co_return;
      }
      c->decoder.commit(n);
      c->read_any = true;
      if (n == read_size)
        read_size = std::min(read_size * 2, kRelayReadChunk);
      else if (n < kSmallRead)
        read_size = kSmallRead;
      continue;
    }
    auto fr = **f;
    // read_any was already set when the bytes arrived, which is all a keepalive is for.
    if (fr.type == FrameType::kKeepAlive) continue;
    if (fr.type != FrameType::kSend) {
      ++malformed;
      close_conn(*c, "unexpected frame");
      co_return;
    }
    auto kp = split_key_packet(fr.payload);
    forward(*c, kp.key, kp.packet);
  }
}

// Never waits: a destination whose queue is full loses this frame (the
// streams' offsets make the loss visible there), and the sender's other
// destinations go on. A destination that does not drain at all is cut off
// by its stall timeout.
void RelayServer::Impl::forward(Conn& src, const NodePublicKey& dst, wire::ByteSpan packet) {
  auto it = clients.find(dst);
  if (it == clients.end() || it->second->closed) {
    src.notify_gone(dst, PeerGoneReason::kNotHere);
    return;
  }
  Conn& d = *it->second;
  // Counted in dropped; the sender is not told.
  if (d.queue.queued_bytes() > cfg.max_queue_bytes) {
    ++dropped;
    return;
  }
  // A client sending to itself records no peer.
  if (&d != &src) {
    if (src.peers.size() < kMaxPeersTracked) src.peers.insert(dst);
    if (d.peers.size() < kMaxPeersTracked) d.peers.insert(src.key);
  }
  wire::Bytes frame;
  append_frame(frame, FrameType::kRecv, src.key.bytes, packet);
  d.enqueue_from(src.key, std::move(frame));
  ++forwarded;
}

RelayServer::RelayServer(RelayServerConfig config)
    : impl_(std::make_unique<Impl>(std::move(config))) {}

RelayServer::~RelayServer() {
  stop();
}

// Steps run in order: libsodium, TLS context, acceptor, then the io thread; any failure returns
// before the thread starts.
Status RelayServer::start() {
  if (sodium_init() < 0) return Error{"libsodium could not be initialised"};
  auto tls = make_server_tls(impl_->cfg.cert_file, impl_->cfg.key_file);
  if (!tls) return Error{tls.message()};
  impl_->tls = std::move(*tls);
  asio::error_code ec;
  auto addr = asio::ip::make_address(impl_->cfg.listen_address, ec);
  if (ec) return Error{"bad listen address " + impl_->cfg.listen_address};
  tcp::endpoint ep(addr, impl_->cfg.port);
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Error{"listening on " + impl_->cfg.listen_address + ":" +
                 std::to_string(impl_->cfg.port) + ": " + ec.message()};
  impl_->bound_port = a.local_endpoint().port();
  // Spawned before io.run, so the accept loop is the first work the thread picks up.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::jthread([this] { impl_->io.run(); });
  return {};
}

std::uint16_t RelayServer::port() const {
  return impl_->bound_port;
}

RelayServerStats RelayServer::stats() const {
  RelayServerStats s;
  s.clients = impl_->n_clients;
  s.pending_logins = impl_->n_pending;
  s.frames_forwarded = impl_->forwarded;
  s.logins_rejected = impl_->rejected;
  s.disconnected_slow = impl_->slow;
  s.malformed_frames = impl_->malformed;
  s.frames_dropped = impl_->dropped;
  s.queued_bytes = impl_->queued_total;
  s.refused_by_source = impl_->refused_by_source;
  return s;
}

void RelayServer::stop() {
  // After the first stop has joined the thread it is no longer joinable, so the destructor's call
  // returns at once.
  if (!impl_ || !impl_->thread.joinable()) return;
  asio::post(impl_->io, [this] {
    impl_->stopping = true;
    asio::error_code ec;
    impl_->acceptor.close(ec);
    // A copy, because close_conn erases from all while the loop walks it.
    auto all = impl_->all;
    for (auto& c : all) impl_->close_conn(*c, "stopping");
  });
  // Give the closes a moment to run their handlers, then end the loop.
  asio::post(impl_->io, [this] { impl_->io.stop(); });
  impl_->thread.join();
}

}  // namespace mesh
