#include "mesh/relay_server.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "crypto/noise.h"
#include "crypto/tls.h"
#include "mesh/keys.h"
#include "support/asio_config.h"
#include "support/buffer_pool.h"
#include "support/worker.h"
#include "wire/frame_write_queue.h"
#include "wire/relay_frame.h"

namespace mesh {

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxPeersTracked = 65536;
// Reads start small and grow while they fill the buffer, so that an idle
// client holds little memory.
constexpr std::size_t kSmallRead = 4096;
// "Peer gone" notices waiting for one client, one per peer at most.
constexpr std::size_t kMaxGonePending = 1024;
constexpr auto kTick = std::chrono::milliseconds(500);
constexpr std::size_t kMaxThreads = 4;
// A pause before accepting again after accepting failed.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Where a connection comes from, for the per-source limits: an IPv4
// address, or the /64 an IPv6 address is in (a host commonly has a whole
// /64 to pick addresses from).
asio::ip::address source_of(const asio::ip::address& a) {
  if (!a.is_v6()) return a;
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}
}  // namespace

struct Conn;

// A node's link is known by its key and its lane: a node may hold one link
// per lane.
struct ClientId {
  NodePublicKey key;
  std::uint8_t lane = 0;
  bool operator==(const ClientId&) const = default;
};
struct ClientIdHash {
  std::size_t operator()(const ClientId& c) const { return NodePublicKeyHash{}(c.key) ^ c.lane; }
};

// A frame on its way to a connection served by another thread, and the
// count of its sender's bytes toward that connection.
struct Handover {
  std::shared_ptr<Conn> to;
  std::shared_ptr<SendBacklog> account;
  wire::Bytes frame;
  bool urgent;
};
// Frames read from one connection for the connections of one other thread.
struct Outbox {
  std::shared_ptr<Conn> from;
  std::vector<Handover> frames;
};

// One serving thread and the connections it owns. Everything of a
// connection runs on its shard's thread; other threads reach it by posting.
struct Shard {
  explicit Shard(std::size_t i, std::size_t shards) : index(i), outbox(shards) {}
  std::size_t index;
  Worker worker;
  std::unordered_set<std::shared_ptr<Conn>> conns;
  // Frames read on this thread for other shards, by shard; sent on in one
  // post per shard before the next read.
  std::vector<Outbox> outbox;
  std::atomic<std::size_t> connections{0};  // where a new connection goes
};

struct RelayServer::Impl {
  explicit Impl(RelayServerConfig c) : cfg(std::move(c)) {}

  void start_accepting();
  asio::awaitable<void> accept_loop();
  // Whether a connection from source may wait for its login; the oldest
  // login in progress makes room when all in all there are too many.
  bool admit(const std::shared_ptr<Conn>& c);
  asio::awaitable<void> serve(std::shared_ptr<Conn> c);
  // Runs a coroutine of c's on its thread; an exception in it closes c
  // instead of ending with the coroutine unseen.
  void spawn_for(const std::shared_ptr<Conn>& c, asio::awaitable<void> a);
  // Registers c under its key and lane once an earlier link with both has closed.
  asio::awaitable<bool> register_client(std::shared_ptr<Conn> c);
  // An urgent packet goes ahead of the sender's data waiting for dst.
  void forward(Conn& src, const NodePublicKey& dst, wire::ByteSpan packet, bool urgent);
  // The answer to a node that asks which frames beyond the first ones this relay takes.
  void answer_features(Conn& src, wire::ByteSpan asked);
  void send_handovers(Shard& from);
  void close_conn(Conn& c, const char* why);
  // The counts of a connection that closes (under mu).
  void forget_locked(Conn& c);
  std::shared_ptr<Conn> find_client(const NodePublicKey& key, std::uint8_t lane);
  Shard& least_busy_shard();
  // Runs f on to's thread: at once when that is from's.
  template <class F>
  void on_shard(Shard& from, Shard& to, F f) {
    if (&from == &to)
      f();
    else
      asio::post(to.worker.io, std::move(f));
  }

  struct SourceCount {
    std::size_t connections = 0;
    std::size_t pending = 0;
  };

  RelayServerConfig cfg;
  std::unique_ptr<asio::ssl::context> tls;
  std::vector<std::unique_ptr<Shard>> shards;
  std::optional<tcp::acceptor> acceptor;  // on the first shard
  NodePrivateKey key = NodePrivateKey::generate();
  NodePublicKey pub = key.public_key();
  // Guards sources and clients; frames take it shared to find their destination.
  std::shared_mutex mu;
  std::unordered_map<asio::ip::address, SourceCount> sources;  // by source_of
  // Logins in progress, oldest first.
  std::list<std::shared_ptr<Conn>> pending;
  std::unordered_map<ClientId, std::shared_ptr<Conn>, ClientIdHash> clients;
  // Frame buffers written out are kept for the next big frames read (any thread).
  FramePool frame_buffers;
  // Bytes read from senders and not yet written out to their destinations,
  // all senders together.
  std::shared_ptr<SendBacklog> held = std::make_shared<SendBacklog>(nullptr);
  std::atomic<std::uint16_t> bound_port{0};
  std::atomic<std::uint64_t> n_clients{0}, n_pending{0}, forwarded{0}, rejected{0}, slow{0},
      malformed{0}, holds{0}, dropped{0}, refused_by_source{0}, evicted{0};
  bool stopping = false;  // on the first shard
};

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(RelayServer::Impl& s, Shard& sh, tcp::socket sock)
      : srv(s),
        shard(sh),
        stream(std::move(sock), *s.tls),
        queue(sh.worker.io.get_executor(), UrgentFrames::kAheadWithinTheirFlow),
        tick(sh.worker.io),
        login_timer(sh.worker.io),
        read_wake(sh.worker.io) {}

  void enqueue(wire::Bytes f) {
    if (closed) return;
    queue.push(std::move(f));
  }
  // A packet from `from`, counted in account until it is taken for a write:
  // each source's packets take turns with the others', and an urgent one
  // goes first in its source's turn (passing a bounded number of its
  // source's), so a sender that marks all it sends urgent gains nothing.
  void deliver(const NodePublicKey& from, wire::Bytes f, std::shared_ptr<SendBacklog> account,
               bool urgent) {
    if (closed) {
      account->taken(f.size());
      return;
    }
    if (from != key && peers.size() < kMaxPeersTracked) peers.insert(from);
    queue.push(from, std::move(f), std::move(account), urgent);
  }

  // What this sender has read for d and not yet written out there: past its
  // bound the sender is not read until d has taken it down to half.
  struct Account {
    std::shared_ptr<SendBacklog> backlog;
    // d kept this sender held past the stall timeout: the sender is read
    // again, and its frames for d are dropped while over the bound, until
    // d has taken them down to half.
    bool dropping = false;
  };
  Account& account_to(Conn& d) {
    auto& a = accounts[&d];
    if (!a.backlog)
      a.backlog = std::make_shared<SendBacklog>(wake_reads, srv.cfg.max_sender_bytes,
                                                srv.cfg.max_sender_bytes / 2, sent);
    return a;
  }
  // Whether to drop a frame for d rather than count it: only once d has held
  // this sender too long, and only while it is over its bound for d.
  bool drops_for(Account& a) {
    if (!a.dropping) return false;
    const std::size_t bytes = a.backlog->bytes();
    if (bytes <= srv.cfg.max_sender_bytes / 2) a.dropping = false;
    return bytes >= srv.cfg.max_sender_bytes;
  }
  // to: the destination whose frames hold this sender back, none for the
  // relay's bound in all.
  void hold_on(const std::shared_ptr<SendBacklog>& a, const Conn* to) {
    if (std::none_of(holding.begin(), holding.end(), [&](const Hold& h) { return h.account == a; }))
      holding.push_back({a, to, Clock::now()});
  }
  // Whether to read no more of this sender for now: it holds its bound for
  // one destination, or the relay holds more than its bound and this sender
  // is among those holding the most. Past the relay's bound, what a sender
  // may hold falls from its bound for one destination at the bound to
  // nothing at twice it, so the largest holders stop first. Each hold ends
  // with a wake-up once this sender's frames have drained below it.
  bool held_back() {
    std::erase_if(holding, [](const Hold& h) { return !h.account->held(); });
    if (!holding.empty()) return true;
    const std::size_t total = srv.held->bytes(), bound = srv.cfg.max_relay_bytes;
    if (total <= bound) return false;
    const double left = total >= 2 * bound ? 0.0 : double(2 * bound - total) / double(bound);
    const std::size_t share =
        std::max<std::size_t>(1, static_cast<std::size_t>(double(srv.cfg.max_sender_bytes) * left));
    if (!sent->hold(share, share)) return false;
    hold_on(sent, nullptr);
    return true;
  }

  // Coalesced: one notice per peer waits at most, and only so many peers.
  void notify_gone(const NodePublicKey& peer, PeerGoneReason reason) {
    if (closed) return;
    if (gone.size() >= kMaxGonePending && !gone.count(peer)) return;
    gone[peer] = reason;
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
    auto self = shared_from_this();
    asio::error_code ec;
    wire::Bytes batch;
    while (!closed) {
      if (queue.empty() && gone.empty()) {
        co_await queue.wait();
        continue;
      }
      batch.clear();
      take_gone(batch);
      std::size_t from_queue = queue.take(batch, kFrameWriteBatch, &srv.frame_buffers);
      writing_since = Clock::now();
      co_await asio::async_write(stream, asio::buffer(batch),
                                 asio::redirect_error(asio::use_awaitable, ec));
      writing_since.reset();
      queue.written(from_queue);
      if (ec) {
        srv.close_conn(*this, "write failed");
        co_return;
      }
      wrote = true;
    }
  }

  // A destination that keeps this sender from being read for longer than
  // the stall timeout takes less than the sender sends it: it granted more
  // credit than it reads, or the sender floods it. The relay cannot tell
  // which, so the sender is read again for everyone else, and what it sends
  // that destination beyond its bound is dropped (see drops_for). A sender
  // within an honest receiver's credit never reaches the bound.
  void stop_holding_for_slow_destinations(Clock::time_point now) {
    bool released = false;
    std::erase_if(holding, [&](const Hold& h) {
      if (!h.to || !h.account->held() || now - h.since <= srv.cfg.stall_timeout) return false;
      if (auto it = accounts.find(h.to); it != accounts.end() && it->second.backlog == h.account)
        it->second.dropping = true;
      released = true;
      return true;
    });
    if (released) read_wake.cancel();
  }

  asio::awaitable<void> tick_loop() {
    auto self = shared_from_this();
    asio::error_code ec;
    auto last_keepalive = Clock::now();
    auto last_read_seen = Clock::now();
    while (!closed) {
      tick.expires_after(kTick);
      co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (closed) co_return;
      auto now = Clock::now();
      if (writing_since && now - *writing_since > srv.cfg.stall_timeout) {
        ++srv.slow;
        srv.close_conn(*this, "too slow");
        co_return;
      }
      stop_holding_for_slow_destinations(now);
      if (now - last_keepalive >= srv.cfg.keepalive_interval) {
        last_keepalive = now;
        if (!wrote) {
          wire::Bytes f;
          append_frame(f, FrameType::kKeepAlive);
          enqueue(std::move(f));
        }
        wrote = false;
      }
      // Counts of destinations with nothing on the way go; they come back with the next frame.
      std::erase_if(accounts, [](const auto& a) { return a.second.backlog->bytes() == 0; });
      // A sender held back is not read: that is no silence of its own.
      if (read_any || !holding.empty()) {
        read_any = false;
        last_read_seen = now;
      } else if (now - last_read_seen > 3 * srv.cfg.keepalive_interval) {
        srv.close_conn(*this, "idle");
        co_return;
      }
    }
  }

  RelayServer::Impl& srv;
  Shard& shard;
  TlsStream stream;
  NodePublicKey key;         // set before the connection is registered, then fixed
  std::uint8_t lane = 0;     // as key
  asio::ip::address source;  // source_of the remote address
  // Its place in srv.pending while listed there (under srv.mu).
  std::list<std::shared_ptr<Conn>>::iterator pending_at;
  bool listed = false;
  // Read from other threads; everything below only on the shard's thread.
  std::atomic<bool> closed{false};
  bool authed = false;
  bool wrote = false;
  bool read_any = true;
  std::optional<Clock::time_point> writing_since;
  FrameWriteQueue queue;
  std::unordered_map<NodePublicKey, PeerGoneReason, NodePublicKeyHash> gone;
  asio::steady_timer tick;
  asio::steady_timer login_timer;
  FrameDecoder decoder;
  std::unordered_set<NodePublicKey, NodePublicKeyHash> peers;
  // As a sender (set at login): what it has read and not yet written out,
  // in all and by destination; the holds that keep it from being read, and
  // the wake-up they post when they end.
  std::shared_ptr<SendBacklog> sent;
  std::unordered_map<const Conn*, Account> accounts;
  struct Hold {
    std::shared_ptr<SendBacklog> account;
    const Conn* to;  // only compared, never followed
    Clock::time_point since;
  };
  std::vector<Hold> holding;
  std::function<void()> wake_reads;
  asio::steady_timer read_wake;
};

std::shared_ptr<Conn> RelayServer::Impl::find_client(const NodePublicKey& k, std::uint8_t lane) {
  std::shared_lock lock(mu);
  auto it = clients.find({k, lane});
  return it == clients.end() ? nullptr : it->second;
}

RelayServer::Impl::SourceCount* find_source(
    std::unordered_map<asio::ip::address, RelayServer::Impl::SourceCount>& m,
    const asio::ip::address& a) {
  auto it = m.find(a);
  return it == m.end() ? nullptr : &it->second;
}

void RelayServer::Impl::close_conn(Conn& c, const char* /*why*/) {
  if (c.closed) return;
  c.closed = true;
  c.stream.close();
  c.tick.cancel();
  c.login_timer.cancel();
  c.read_wake.cancel();
  c.queue.clear();
  c.gone.clear();
  --c.shard.connections;
  {
    std::unique_lock lock(mu);
    forget_locked(c);
  }
  if (c.authed) {
    // Tell everyone this link talked with that it has gone: they talked on
    // the same lane.
    for (const auto& p : c.peers) {
      auto peer = find_client(p, c.lane);
      if (!peer) continue;
      on_shard(c.shard, peer->shard, [peer, gone = c.key] {
        peer->peers.erase(gone);
        peer->notify_gone(gone, PeerGoneReason::kDisconnected);
      });
    }
    c.peers.clear();
  }
  c.shard.conns.erase(c.shared_from_this());
}

void RelayServer::Impl::forget_locked(Conn& c) {
  if (auto* src = find_source(sources, c.source)) {
    --src->connections;
    if (!c.authed) --src->pending;
    if (src->connections == 0) sources.erase(c.source);
  }
  if (c.listed) {
    pending.erase(c.pending_at);
    c.listed = false;
  }
  if (c.authed) {
    auto it = clients.find({c.key, c.lane});
    if (it != clients.end() && it->second.get() == &c) {
      clients.erase(it);
      --n_clients;
    }
  } else {
    --n_pending;
  }
}

Shard& RelayServer::Impl::least_busy_shard() {
  Shard* best = shards.front().get();
  for (auto& s : shards)
    if (s->connections < best->connections) best = s.get();
  return *best;
}

void RelayServer::Impl::start_accepting() {
  auto& home = shards.front()->worker.io;
  // An exception (no memory for a connection, say) ends one turn of the
  // loop, not the accepting.
  asio::co_spawn(home, accept_loop(), [this, &home](std::exception_ptr e) {
    if (!e || stopping) return;
    auto pause = std::make_shared<asio::steady_timer>(home, kAcceptPause);
    pause->async_wait([this, pause](asio::error_code) {
      if (!stopping) start_accepting();
    });
  });
}

bool RelayServer::Impl::admit(const std::shared_ptr<Conn>& c) {
  std::shared_ptr<Conn> oldest;
  {
    std::unique_lock lock(mu);
    SourceCount& from = sources[c->source];
    if (from.pending >= cfg.max_pending_logins_per_source ||
        from.connections >= cfg.max_connections_per_source) {
      ++rejected;
      ++refused_by_source;
      if (from.connections == 0) sources.erase(c->source);
      return false;
    }
    c->pending_at = pending.insert(pending.end(), c);
    c->listed = true;
    ++from.connections;
    ++from.pending;
    ++n_pending;
    // Idle connections from many sources must not lock the others out: the
    // oldest login in progress goes.
    if (pending.size() > cfg.max_pending_logins) {
      oldest = std::move(pending.front());
      pending.pop_front();
      oldest->listed = false;
    }
  }
  if (oldest) {
    ++evicted;
    asio::post(oldest->shard.worker.io, [this, oldest] {
      if (oldest->authed) return;
      ++rejected;
      close_conn(*oldest, "login crowded out");
    });
  }
  return true;
}

asio::awaitable<void> RelayServer::Impl::accept_loop() {
  asio::error_code ec;
  auto& home = shards.front()->worker.io;
  for (;;) {
    Shard& shard = least_busy_shard();
    tcp::socket sock(shard.worker.io);
    co_await acceptor->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (stopping || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: pause instead of spinning.
      asio::steady_timer t(home, kAcceptPause);
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto remote = sock.remote_endpoint(ec);
    if (ec) {
      sock.close(ec);
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    keep_unsent_small(sock);
    // May throw (no memory for TLS): the socket closes with it.
    auto c = std::make_shared<Conn>(*this, shard, std::move(sock));
    c->source = source_of(remote.address());
    if (!admit(c)) {
      c->closed = true;
      c->stream.close();
      continue;
    }
    ++shard.connections;
    try {
      spawn_for(c, serve(c));
    } catch (...) {
      // Nothing of it runs on its thread yet.
      c->closed = true;
      c->stream.close();
      --shard.connections;
      std::unique_lock lock(mu);
      forget_locked(*c);
      throw;
    }
  }
}

void RelayServer::Impl::spawn_for(const std::shared_ptr<Conn>& c, asio::awaitable<void> a) {
  asio::co_spawn(c->shard.worker.io, std::move(a), [this, c](std::exception_ptr e) {
    if (e) close_conn(*c, "failed");
  });
}

asio::awaitable<bool> RelayServer::Impl::register_client(std::shared_ptr<Conn> c) {
  for (;;) {
    std::shared_ptr<Conn> old;
    {
      std::unique_lock lock(mu);
      auto it = clients.find({c->key, c->lane});
      if (it == clients.end()) {
        clients[{c->key, c->lane}] = c;
        c->authed = true;
        --n_pending;
        ++n_clients;
        if (auto* src = find_source(sources, c->source)) --src->pending;
        if (c->listed) {
          pending.erase(c->pending_at);
          c->listed = false;
        }
        co_return true;
      }
      old = it->second;
    }
    // The earlier link closes on its own thread first, so that its peers
    // hear it has gone before they hear from this one.
    auto closed = std::make_shared<asio::steady_timer>(c->shard.worker.io,
                                                       asio::steady_timer::time_point::max());
    asio::post(old->shard.worker.io, [this, old, c, closed] {
      close_conn(*old, "replaced");
      asio::post(c->shard.worker.io, [closed] { closed->cancel(); });
    });
    asio::error_code ec;
    co_await closed->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (c->closed) co_return false;
  }
}

asio::awaitable<void> RelayServer::Impl::serve(std::shared_ptr<Conn> c) {
  asio::error_code ec;
  auto tok = asio::redirect_error(asio::use_awaitable, ec);

  if (c->closed) co_return;  // the server stopped before this started
  c->shard.conns.insert(c);
  // Half-open and slow logins are cut off after login_timeout.
  c->login_timer.expires_after(cfg.login_timeout);
  c->login_timer.async_wait([this, c](asio::error_code e) {
    if (!e && !c->authed) {
      ++rejected;
      close_conn(*c, "login timeout");
    }
  });

  auto read_frame = [&]() -> asio::awaitable<corvane::Result<std::optional<FrameView>>> {
    for (;;) {
      auto f = c->decoder.next();
      if (!f || *f) co_return f;
      auto buf = c->decoder.prepare(4096);
      std::size_t n = co_await c->stream.async_read_some(asio::buffer(buf.data(), buf.size()), tok);
      if (ec) co_return corvane::Error{ec.message()};
      c->decoder.commit(n);
    }
  };

  co_await c->stream.async_handshake(asio::ssl::stream_base::server, tok);
  if (ec || c->closed) {
    close_conn(*c, "tls");
    co_return;
  }
  std::array<std::uint8_t, 32> challenge;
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
  if (auth && *auth && (*auth)->type == FrameType::kClientAuth) {
    NodePublicKey node;
    std::copy_n((*auth)->payload.begin(), 32, node.bytes.begin());
    noise::Key shared{};
    if (noise::dh(key, node, shared)) {
      auto want = login_proof(shared, challenge, node);
      ok = sodium_memcmp(want.data(), (*auth)->payload.data() + 32, 32) == 0;
    }
    c->key = node;
    if ((*auth)->payload.size() > 64) c->lane = (*auth)->payload[64];
  }
  if (ok) {
    std::shared_lock lock(mu);
    ok = clients.size() < cfg.max_clients;
  }
  if (!ok) {
    ++rejected;
    static constexpr char kText[] = "login refused";
    wire::Bytes f;
    append_frame(f, FrameType::kError,
                 {reinterpret_cast<const std::uint8_t*>(kText), sizeof kText - 1});
    co_await asio::async_write(c->stream, asio::buffer(f), tok);
    close_conn(*c, "login");
    co_return;
  }
  c->login_timer.cancel();
  c->wake_reads = [weak = c->weak_from_this(), &io = c->shard.worker.io] {
    asio::post(io, [weak] {
      if (auto c = weak.lock()) c->read_wake.cancel();
    });
  };
  c->sent = std::make_shared<SendBacklog>(c->wake_reads, 0, 0, held);
  if (!co_await register_client(c)) co_return;
  wire::Bytes okf;
  append_frame(okf, FrameType::kAuthOk);
  c->enqueue(std::move(okf));
  spawn_for(c, c->write_loop());
  spawn_for(c, c->tick_loop());

  std::size_t read_size = kSmallRead;
  for (;;) {
    auto f = c->decoder.next();
    if (c->closed) co_return;
    if (!f) {
      ++malformed;
      send_handovers(c->shard);
      close_conn(*c, "malformed");
      co_return;
    }
    if (!*f) {
      send_handovers(c->shard);
      // A sender holding too much is not read (TCP holds it back) until its
      // frames drain.
      if (c->held_back()) {
        ++holds;
        do {
          c->read_wake.expires_at(asio::steady_timer::time_point::max());
          co_await c->read_wake.async_wait(tok);
          if (c->closed) co_return;
        } while (c->held_back());
      }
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
    if (fr.type == FrameType::kKeepAlive) continue;
    if (fr.type != FrameType::kSend && fr.type != FrameType::kSendUrgent) {
      ++malformed;
      send_handovers(c->shard);
      close_conn(*c, "unexpected frame");
      co_return;
    }
    auto kp = split_key_packet(fr.payload);
    if (kp.key == pub)
      answer_features(*c, kp.packet);
    else
      forward(*c, kp.key, kp.packet, fr.type == FrameType::kSendUrgent);
  }
}

// Never waits: what the sender holds is counted here, and the sender is not
// read again while it holds too much (see held_back). A destination that
// does not drain at all is cut off by its stall timeout; one that drains
// too slowly to let the sender be read has its frames dropped instead (see
// stop_holding_for_slow_destinations).
void RelayServer::Impl::forward(Conn& src, const NodePublicKey& dst, wire::ByteSpan packet,
                                bool urgent) {
  auto d = find_client(dst, src.lane);
  if (!d || d->closed) {
    src.notify_gone(dst, PeerGoneReason::kNotHere);
    return;
  }
  if (d.get() != &src && src.peers.size() < kMaxPeersTracked) src.peers.insert(dst);
  auto& to_d = src.account_to(*d);
  if (src.drops_for(to_d)) {
    ++dropped;
    return;
  }
  wire::Bytes frame;
  if (packet.size() >= kFlowTurn) frame = frame_buffers.take();
  append_frame(frame, FrameType::kRecv, src.key.bytes, packet);
  const auto& account = to_d.backlog;
  account->added(frame.size());
  if (!to_d.dropping && account->hold()) src.hold_on(account, d.get());
  ++forwarded;
  if (&d->shard == &src.shard) {
    d->deliver(src.key, std::move(frame), account, urgent);
    return;
  }
  // A box holds one sender's frames (it is sent on before each read).
  Outbox& box = src.shard.outbox[d->shard.index];
  if (box.from.get() != &src) {
    if (box.from) send_handovers(src.shard);
    box.from = src.shared_from_this();
  }
  box.frames.push_back({std::move(d), account, std::move(frame), urgent});
}

void RelayServer::Impl::answer_features(Conn& src, wire::ByteSpan asked) {
  const std::uint8_t offered = asked[0] & kRelayUrgentFrames;
  wire::Bytes f;
  append_frame(f, FrameType::kRecv, pub.bytes, {&offered, 1});
  src.enqueue(std::move(f));
}

void RelayServer::Impl::send_handovers(Shard& from) {
  for (std::size_t i = 0; i < from.outbox.size(); ++i) {
    auto& box = from.outbox[i];
    if (box.frames.empty()) continue;
    asio::post(shards[i]->worker.io, [box = std::move(box)]() mutable {
      for (auto& h : box.frames)
        h.to->deliver(box.from->key, std::move(h.frame), std::move(h.account), h.urgent);
    });
    box = Outbox{};
  }
}

RelayServer::RelayServer(RelayServerConfig config)
    : impl_(std::make_unique<Impl>(std::move(config))) {}

RelayServer::~RelayServer() {
  stop();
}

corvane::Status RelayServer::start() {
  if (sodium_init() < 0) return corvane::Error{"libsodium could not be initialised"};
  auto tls = make_server_tls(impl_->cfg.cert_file, impl_->cfg.key_file);
  if (!tls) return corvane::Error{tls.message()};
  impl_->tls = std::move(*tls);
  asio::error_code ec;
  auto addr = asio::ip::make_address(impl_->cfg.listen_address, ec);
  if (ec) return corvane::Error{"bad listen address " + impl_->cfg.listen_address};
  std::size_t n = impl_->cfg.threads;
  if (n == 0) n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxThreads);
  for (std::size_t i = 0; i < n; ++i) impl_->shards.push_back(std::make_unique<Shard>(i, n));
  tcp::endpoint ep(addr, impl_->cfg.port);
  auto& a = impl_->acceptor.emplace(impl_->shards.front()->worker.io);
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    stop();
    return corvane::Error{"listening on " + impl_->cfg.listen_address + ":" +
                          std::to_string(impl_->cfg.port) + ": " + ec.message()};
  }
  impl_->bound_port = a.local_endpoint().port();
  asio::post(impl_->shards.front()->worker.io, [impl = impl_.get()] { impl->start_accepting(); });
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
  s.senders_held = impl_->holds;
  s.frames_dropped = impl_->dropped;
  s.queued_bytes = impl_->held->bytes();
  s.refused_by_source = impl_->refused_by_source;
  s.logins_crowded_out = impl_->evicted;
  return s;
}

void RelayServer::stop() {
  if (!impl_ || impl_->shards.empty()) return;
  auto& shards = impl_->shards;
  // Each step runs on every thread and is waited for before the next.
  auto on_every_shard = [&](auto f) {
    for (auto& s : shards) {
      std::promise<void> done;
      asio::post(s->worker.io, [&] {
        f(*s);
        done.set_value();
      });
      done.get_future().wait();
    }
  };
  on_every_shard([this](Shard& s) {
    if (s.index != 0) return;
    impl_->stopping = true;
    asio::error_code ec;
    if (impl_->acceptor) impl_->acceptor->close(ec);
  });
  on_every_shard([this](Shard& s) {
    auto conns = s.conns;
    for (auto& c : conns) impl_->close_conn(*c, "stopping");
  });
  for (auto& s : shards) s->worker.stop();
  // What the closes left to run (coroutines ending, frames posted between
  // threads) runs here, so that no connection outlives the thread it needs.
  for (bool ran = true; ran;) {
    ran = false;
    for (auto& s : shards) {
      s->worker.io.restart();
      if (s->worker.io.poll() > 0) ran = true;
    }
  }
  impl_->acceptor.reset();
  shards.clear();
}

}  // namespace mesh
