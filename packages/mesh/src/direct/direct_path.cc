#include "direct/direct_path.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "crypto/noise.h"
#include "lookup/stun.h"
#include "sessions/session_message.h"
#include "support/failure.h"

namespace mesh {

namespace {

constexpr auto kDirectRetry = std::chrono::milliseconds(5000);
constexpr auto kDirectConnectTimeout = std::chrono::milliseconds(2000);
constexpr auto kStunTimeout = std::chrono::milliseconds(3000);
// Direct connections still in their handshake, in all and from one address;
// more are closed at once (each one's handshake is cut off after
// kDirectConnectTimeout anyway).
constexpr std::size_t kMaxDirectHandshakes = 64;
constexpr std::size_t kMaxDirectHandshakesPerSource = 8;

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
asio::awaitable<corvane::Result<wire::Bytes>> read_direct_packet(tcp::socket& sock) {
  asio::error_code ec;
  std::uint8_t head[4];
  co_await asio::async_read(sock, asio::buffer(head),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return corvane::Error{ec.message()};
  std::uint32_t len = wire::get_be32(head);
  if (len == 0 || len > kMaxDirectPacket) co_return corvane::Error{"bad packet length"};
  wire::Bytes packet(len);
  co_await asio::async_read(sock, asio::buffer(packet),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return corvane::Error{ec.message()};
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

// Direct connections in their handshake, in all and by address. Shared with
// the slots, which may go with the io_context after the path.
struct DirectPath::Handshakes {
  std::size_t all = 0;
  std::unordered_map<asio::ip::address, std::size_t> from;
};

// One connection's place in Handshakes until its first packet is in (or its
// coroutine goes).
struct DirectPath::HandshakeSlot {
  HandshakeSlot(std::shared_ptr<Handshakes> c, asio::ip::address a)
      : counts(std::move(c)), from(std::move(a)) {
    ++counts->all;
    ++counts->from[from];
  }
  ~HandshakeSlot() {
    --counts->all;
    if (--counts->from[from] == 0) counts->from.erase(from);
  }
  HandshakeSlot(const HandshakeSlot&) = delete;
  HandshakeSlot& operator=(const HandshakeSlot&) = delete;
  std::shared_ptr<Handshakes> counts;
  asio::ip::address from;
};

DirectPath::DirectPath(asio::io_context& io, WorkerPool& workers, WorkerPool& writers,
                       NodePrivateKey key, PeerSessions& sessions, FlowHandlers& flows,
                       NodeCounters& counters, HandshakeClock& clock)
    : io_(io),
      workers_(workers),
      writers_(writers),
      key_(std::move(key)),
      sessions_(sessions),
      flows_(flows),
      counters_(counters),
      clock_(clock),
      handshakes_(std::make_shared<Handshakes>()) {}

void DirectPath::listen(std::uint16_t port, std::vector<std::string> addresses) {
  asio::error_code ec;
  tcp::endpoint ep(tcp::v6(), port);
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    // No IPv6 at all: listen on IPv4 only.
    acceptor_.close(ec);
    ep = tcp::endpoint(tcp::v4(), port);
    acceptor_.open(ep.protocol(), ec);
  }
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close(ec);
    return;  // relayed paths still work
  }
  auto local = acceptor_.local_endpoint(ec);
  if (ec) {
    acceptor_.close(ec);
    return;
  }
  port_ = local.port();
  addresses_ = addresses.empty() ? interface_addresses() : std::move(addresses);
  asio::co_spawn(io_, accept_loop(), report_failure_of("the direct port"));
}

void DirectPath::close() {
  closing_ = true;
  asio::error_code ec;
  acceptor_.close(ec);
  accept_pause_.cancel();
}

void DirectPath::offer_endpoints(PeerSession& s) {
  if (port_ == 0) return;
  auto addresses = addresses_;
  if (!public_address_.empty() && std::ranges::find(addresses, public_address_) == addresses.end())
    addresses.push_back(public_address_);
  if (addresses.empty()) return;
  std::size_t count = 0;
  wire::Bytes entries = encode_endpoints(addresses, port_, count);
  if (count == 0) return;
  sessions_.send_message(s, {.type = MessageType::kEndpoints, .value = count, .data = entries});
}

// The mapping is for UDP; the direct path is TCP, so only the address is
// taken, on the direct port. Sessions that are up hear of it too.
asio::awaitable<void> DirectPath::learn_public_address(RelayNode node) {
  auto server = co_await stun::resolve_stun_endpoint(io_.get_executor(), node);
  if (!server || !*server || closing_) co_return;
  auto mapped = co_await stun::stun_mapped_address(io_.get_executor(), **server, kStunTimeout);
  if (!mapped || closing_) co_return;
  auto address = *mapped;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (address.to_string() == public_address_) co_return;
  public_address_ = address.to_string();
  sessions_.for_each([&](PeerSession& s) {
    if (s.cipher) offer_endpoints(s);
  });
}

void DirectPath::tick(Clock::time_point now) {
  sessions_.for_each([&](PeerSession& s) {
    if (s.cipher && s.lanes.empty() && !s.direct_trying && !s.candidates.empty() &&
        now - s.last_direct_try >= kDirectRetry) {
      s.direct_trying = true;
      s.last_direct_try = now;
      // However the attempt ends, the next one may start.
      asio::co_spawn(io_, dial(s.peer, s.candidates), [this, peer = s.peer](std::exception_ptr e) {
        if (e) report_failure("a direct path attempt", failure_text(e));
        if (PeerSession* p = sessions_.find(peer)) p->direct_trying = false;
      });
    }
  });
}

asio::awaitable<void> DirectPath::accept_loop() {
  while (!closing_) {
    bool pause = false;
    try {
      pause = !co_await accept_one();
    } catch (const std::exception&) {
      pause = true;  // out of memory for this connection: the next may fit
    }
    if (closing_) co_return;
    if (pause) {
      // Out of descriptors, say: try again shortly rather than spin or stop.
      asio::error_code ec;
      accept_pause_.expires_after(std::chrono::milliseconds(100));
      co_await accept_pause_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

// False when accepting failed (the loop pauses before the next).
asio::awaitable<bool> DirectPath::accept_one() {
  asio::error_code ec;
  auto sock = std::make_shared<tcp::socket>(io_);
  co_await acceptor_.async_accept(*sock, asio::redirect_error(asio::use_awaitable, ec));
  if (closing_ || ec == asio::error::operation_aborted) co_return true;
  if (ec) co_return false;
  auto remote = sock->remote_endpoint(ec);
  if (ec || handshakes_->all >= kMaxDirectHandshakes ||
      (handshakes_->from.contains(remote.address()) &&
       handshakes_->from.at(remote.address()) >= kMaxDirectHandshakesPerSource)) {
    sock->close(ec);
    co_return true;
  }
  sock->set_option(tcp::no_delay(true), ec);
  auto slot = std::make_shared<HandshakeSlot>(handshakes_, remote.address());
  asio::co_spawn(io_, answer(std::move(sock), std::move(slot)),
                 report_failure_of("answering a direct connection"));
  co_return true;
}

// Serving side: the first packet must be a handshake from a node that already
// has a relayed session with us; anyone else is dropped.
asio::awaitable<void> DirectPath::answer(std::shared_ptr<tcp::socket> sock,
                                         std::shared_ptr<HandshakeSlot> slot) {
  corvane::Result<wire::Bytes> first = corvane::Error{""};
  {
    HandshakeLimit limit(io_, sock);
    first = co_await read_direct_packet(*sock);
    slot.reset();
  }
  asio::error_code ec;
  if (!first || first->empty() || (*first)[0] != std::uint8_t(PacketType::kHandshakeInit) ||
      closing_) {
    sock->close(ec);
    co_return;
  }
  auto r = noise::respond(key_, wire::ByteSpan(*first).subspan(1), {});
  PeerSession* known = r ? sessions_.find(r->initiator) : nullptr;
  if (!r || r->payload.size() < 8 || !known || !known->cipher) {
    ++counters_.rejected;
    sock->close(ec);
    co_return;
  }
  PeerSession& s = *known;
  wire::Reader rd(r->payload);
  std::uint64_t ts = rd.be64();
  if (ts <= s.last_direct_timestamp) {
    ++counters_.rejected;
    sock->close(ec);
    co_return;
  }
  s.last_direct_timestamp = ts;
  std::string endpoint;
  auto remote = sock->remote_endpoint(ec);
  if (!ec) endpoint = remote.address().to_string() + ":" + std::to_string(remote.port());
  if (!add_lane(s, std::move(*sock), r->keys, std::move(endpoint),
                framed(std::uint8_t(PacketType::kHandshakeReply), r->reply)))
    co_return;
  // A dialler that comes back keeps only its newest lanes here.
  while (s.lanes.size() > kDirectLanes) {
    s.lanes.front()->close();
    s.lanes.erase(s.lanes.begin());
  }
}

// Dialling side: tries the peer's endpoints in order and opens the lanes of
// the path to the first that answers.
asio::awaitable<void> DirectPath::dial(NodePublicKey peer, std::vector<std::string> candidates) {
  asio::error_code ec;
  for (const auto& c : candidates) {
    if (closing_) break;
    auto colon = c.rfind(':');
    if (colon == std::string::npos) continue;
    std::string host = c.substr(0, colon);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    auto addr = asio::ip::make_address(host, ec);
    if (ec) continue;
    auto port = static_cast<std::uint16_t>(std::atoi(c.c_str() + colon + 1));
    if (!co_await dial_lane(peer, {addr, port}, c)) continue;
    for (std::size_t i = 1; i < kDirectLanes && !closing_; ++i)
      if (!co_await dial_lane(peer, {addr, port}, c)) break;
    break;
  }
}

// One lane: the handshake proves the answer comes from the node with the
// peer's static key.
asio::awaitable<bool> DirectPath::dial_lane(NodePublicKey peer, tcp::endpoint to,
                                            std::string endpoint) {
  asio::error_code ec;
  auto sock = std::make_shared<tcp::socket>(io_);
  corvane::Result<wire::Bytes> reply = corvane::Error{""};
  noise::Initiator init(key_, peer);
  {
    HandshakeLimit limit(io_, sock);
    co_await sock->async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    sock->set_option(tcp::no_delay(true), ec);
    wire::Bytes ts;
    wire::put_be64(ts, clock_.next());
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
    ++counters_.rejected;
    co_return false;
  }
  PeerSession* s = sessions_.find(peer);
  if (!s || !s->cipher || closing_) co_return false;
  co_return add_lane(*s, std::move(*sock), *keys, std::move(endpoint), {});
}

// Moves a connection that has finished its handshake onto a worker thread.
// The session lists the lane only once it has started, so no half-made lane
// is ever used; the dialler tries the path again later.
bool DirectPath::add_lane(PeerSession& s, tcp::socket sock, const noise::TransportKeys& keys,
                          std::string endpoint, wire::Bytes first) {
  std::shared_ptr<DirectLane> lane;
  corvane::Status started;
  try {
    lane = make_lane(s.peer, sock, keys, std::move(endpoint), std::move(first));
    if (lane) started = lane->start();
  } catch (const std::exception& e) {
    started = corvane::Error{std::string("making a direct lane: ") + e.what()};
  }
  if (!lane || !started) {
    if (!started) report_failure("a direct lane", started.message());
    asio::error_code ec;
    sock.close(ec);
    // Its sockets are its thread's.
    if (lane) {
      auto& lane_io = lane->io();
      asio::post(lane_io, [l = std::move(lane)] {});
    }
    return false;
  }
  s.lanes.push_back(std::move(lane));
  return true;
}

// Null when the connection is unusable; sock is left open until the lane has it.
std::shared_ptr<DirectLane> DirectPath::make_lane(const NodePublicKey& peer, tcp::socket& sock,
                                                  const noise::TransportKeys& keys,
                                                  std::string endpoint, wire::Bytes first) {
  Worker& w = workers_.next();
  Worker& writer = writers_.next();
  asio::error_code ec;
  auto protocol = sock.local_endpoint(ec).protocol();
  if (ec) return nullptr;
  tcp::socket moved(w.io);
  auto fd = sock.release(ec);
  if (ec) return nullptr;
  if (moved.assign(protocol, fd, ec); ec) {
    ::close(fd);
    return nullptr;
  }
  DirectLane::Env env{flows_.table_env(), {}};
  env.streams.window = kDirectStreamWindow;
  env.on_closed = [this, peer](std::shared_ptr<DirectLane> lane) {
    asio::post(io_, [this, peer, lane = std::move(lane)]() mutable {
      lane_closed(peer, std::move(lane));
    });
  };
  return std::make_shared<DirectLane>(w.io, writer.io, std::move(moved), keys, std::move(endpoint),
                                      std::move(env), std::move(first));
}

// The last reference goes back to the lane's own thread, where its sockets live.
void DirectPath::lane_closed(const NodePublicKey& peer, std::shared_ptr<DirectLane> lane) {
  if (PeerSession* s = sessions_.find(peer)) std::erase(s->lanes, lane);
  auto& lane_io = lane->io();
  asio::post(lane_io, [l = std::move(lane)] {});
}

}  // namespace mesh
