/*
 * Loopback fixtures for the mesh tests: a one-node relay map and an in-process relay server,
 * blocking socket helpers, an echo server, a relay flood and a throttling proxy. Each background
 * helper runs on jthreads that check an atomic stop_ between short poll or run_for waits. A
 * destructor sets stop_, and the joins then finish within about one wait, plus any blocking work
 * still under way. forward_to and forwarding_server wire a tunnel's streams to a local port
 * through proxy, and pattern with checksum give reproducible payloads and a way to compare them.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "mesh/proxy.h"
#include "relay_client/relay_link.h"

namespace mesh::testing {

RelayMap relay_map_for(std::uint16_t relay_port, bool insecure) {
  RelayMap m;
  RelayRegion r;
  r.id = 1;
  r.code = "lo";
  r.name = "Loopback";
  RelayNode n;
  n.name = "lo1";
  n.region_id = 1;
  n.host_name = "localhost";
  n.ipv4 = "127.0.0.1";
  n.relay_port = relay_port;
  n.insecure_for_tests = insecure;
  r.nodes.push_back(n);
  m.regions.push_back(r);
  return m;
}

// The port is known only after start succeeds, so the map is built afterwards; a failed start
// throws with the server's own message.
TestRelay::TestRelay(RelayServerConfig cfg) : server(cfg) {
  if (auto st = server.start(); !st) throw std::runtime_error(st.message());
  map = relay_map_for(server.port());
}

// The zeroed address leaves port 0, so the kernel picks one; getsockname then writes the chosen
// port back into `a`.
corvane::UniqueFd listen_loopback(std::uint16_t& port, int backlog) {
  corvane::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener.get(), backlog) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot listen on loopback");
  port = ntohs(a.sin_port);
  return listener;
}

EchoServer::EchoServer() {
  // A backlog of 512 lets many simultaneous connects wait in the queue while the thread accepts
  // them one at a time.
  listener_ = listen_loopback(port_, 512);
  thread_ = std::jthread([this] {
    std::vector<std::jthread> conns;
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      // The 100 ms poll bounds how long the loop takes to notice stop_.
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // One thread per connection, all kept in conns. When the loop ends, conns is destroyed and
      // joins each of them. Those threads block in recv without checking stop_, so destruction
      // waits until every peer has closed.
      conns.emplace_back([fd] {
        corvane::UniqueFd c(fd);
        std::vector<char> buf(64 * 1024);
        for (;;) {
          ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
          // n == 0 is the peer's half-close: the loop ends and shutdown(SHUT_WR) lets the peer's
          // read_to_eof return. On a failed write the thread returns without shutdown, and
          // UniqueFd closes the socket.
          if (n <= 0) break;
          if (!write_all(fd, buf.data(), static_cast<std::size_t>(n))) return;
        }
        ::shutdown(fd, SHUT_WR);
      });
    }
  });
}

EchoServer::~EchoServer() {
  // thread_ is declared after listener_, so it is joined before the listener closes.
  stop_ = true;
}

NodePublicKey key_of(std::uint8_t n) {
  NodePublicKey k;
  k.bytes.fill(n);
  return k;
}

corvane::UniqueFd connect_loopback(std::uint16_t port) {
  corvane::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // Returns an empty descriptor instead of throwing; forward_to relies on this and checks valid().
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return corvane::UniqueFd{};
  return fd;
}

corvane::UniqueFd connect_from_second_loopback(std::uint16_t port) {
  corvane::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000002);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return corvane::UniqueFd();
  return fd;
}

bool write_all(int fd, const void* data, std::size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE failure instead of a SIGPIPE that
    // would kill the test process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    // A send of 0 bytes counts as failure, so the loop cannot spin without progress.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_to_eof(int fd, std::vector<std::uint8_t>& out) {
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // EINTR is retried, as in write_all; only 0 bytes read counts as end of stream.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.insert(out.end(), buf, buf + n);
  }
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  // Scrambling the seed and adding 1 gives seed 0 a start state of 1, not 0, which xorshift32
  // would keep at 0. Each byte is then the low 8 bits of one xorshift32 step, so equal seeds give
  // equal bytes.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

std::uint64_t checksum(const std::uint8_t* p, std::size_t n, std::uint64_t h) {
  // FNV-1a over 64 bits. The only state is h, so passing one call's result as the next call's h
  // over the following bytes gives the same value as hashing the whole buffer at once.
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

FlowSelector forward_to(std::uint16_t served, std::uint16_t local) {
  return [served, local](std::uint16_t port) -> FlowHandler {
    // An empty handler for any other port means the port is not served.
    if (port != served) return {};
    return [local](corvane::UniqueFd stream) {
      corvane::UniqueFd c = connect_loopback(local);
      if (!c.valid()) return;
      // Blocks here until the proxy ends. If the local connect failed, the stream is dropped and
      // its UniqueFd closes it.
      proxy(std::move(stream), std::move(c));
    };
  };
}

ServerConfig forwarding_server(std::uint16_t served, std::uint16_t local) {
  ServerConfig sc;
  sc.private_key = NodePrivateKey::generate();
  // Equal first and last ports make the served range that one port.
  sc.first_port = sc.last_port = served;
  sc.flow_selector = forward_to(served, local);
  return sc;
}

std::vector<std::uint8_t> echo_through(Client& c, std::uint16_t port,
                                       const std::vector<std::uint8_t>& data) {
  auto s = c.dial(port, Clock::now() + std::chrono::seconds(10));
  EXPECT_TRUE(s.is_ok()) << (s ? "" : s.message());
  if (!s) return {};
  int fd = s->get();
  // Writing on a thread of its own lets the echoed bytes be read while the rest is still being
  // written; a single thread could stall once both directions' socket buffers fill. writer is
  // declared after s, so it is joined before the stream closes.
  std::jthread writer([fd, &data] {
    write_all(fd, data.data(), data.size());
    ::shutdown(fd, SHUT_WR);
  });
  std::vector<std::uint8_t> back;
  EXPECT_TRUE(read_to_eof(fd, back));
  return back;
}

RelayFlood::RelayFlood(const RelayNode& relay, NodePublicKey target, int logins, std::uint8_t type,
                       std::size_t size, std::size_t per_second) {
  // Everything runs on an io_context local to this thread, so outstanding links and timers are
  // destroyed with it when the thread ends.
  thread_ = std::jthread([this, relay, target, logins, type, size, per_second] {
    asio::io_context io;
    auto flood = [&](std::shared_ptr<RelayLink> link) -> asio::awaitable<void> {
      std::mt19937 rng(std::random_device{}());
      wire::Bytes packet(size);
      for (auto& b : packet) b = static_cast<std::uint8_t>(rng());
      asio::steady_timer pause(io);
      // Each pause of 10 ms is made up for with a 100th of the second's packets.
      const std::size_t per_pause = per_second ? (per_second + 99) / 100 : SIZE_MAX;
      while (!stop_ && !link->closed()) {
        // A burst also stops once the link holds 1 MiB unsent; with per_second 0, per_pause is
        // SIZE_MAX, so this cap alone ends each burst.
        for (std::size_t n = 0; n < per_pause && link->queued_bytes() < (1u << 20); ++n) {
          // Fresh bytes up front make each packet new; the rest stays random.
          for (std::size_t i = 1; i < std::min<std::size_t>(size, 64); ++i)
            packet[i] = static_cast<std::uint8_t>(rng());
          packet[0] = type;
          link->send(target, packet);
          ++sent_;
        }
        // With per_second 250, per_pause is (250 + 99) / 100 = 3, so about 3 packets per 10 ms.
        // With per_second 0 the pause is 1 ms, just long enough to let the link drain.
        pause.expires_after(std::chrono::milliseconds(per_second ? 10 : 1));
        co_await pause.async_wait(asio::use_awaitable);
      }
      link->close("done");
    };
    // One login after the other: the relay takes a few at a time from one source.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // A login that fails is skipped and not counted, so logged_in() can end up below
          // `logins`.
          for (int i = 0; i < logins && !stop_; ++i) {
            auto link =
                co_await RelayLink::connect(io.get_executor(), relay, NodePrivateKey::generate());
            if (!link) continue;
            (*link)->start({});
            ++logged_in_;
            // flood takes its own copy of the shared_ptr, which keeps the link alive after this
            // loop moves on.
            asio::co_spawn(io, flood(*link), asio::detached);
          }
        },
        asio::detached);
    while (!stop_) io.run_for(std::chrono::milliseconds(50));
  });
}

RelayFlood::~RelayFlood() {
  // The jthread joins after this: the run_for loop sees stop_ within 50 ms, and the thread then
  // ends.
  stop_ = true;
}

ThrottlingProxy::ThrottlingProxy(std::uint16_t to, std::size_t bytes_per_second)
    : rate_(bytes_per_second) {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_.get(), 64) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("throttling proxy: cannot listen");
  port_ = ntohs(addr.sin_port);
  accepting_ = std::jthread([this, to] {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int near = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (near < 0) continue;
      // Both directions' threads hold the pair; the last one closes it.
      auto pair = std::make_shared<std::pair<corvane::UniqueFd, corvane::UniqueFd>>(
          corvane::UniqueFd(near), connect_loopback(to));
      // From the target back to the client: the throttled direction.
      threads_.emplace_back([this, pair] { pass_back(pair->second.get(), pair->first.get()); });
      threads_.emplace_back([this, pair] {
        char buf[65536];
        while (!stop_) {
          pollfd q{pair->first.get(), POLLIN, 0};
          if (::poll(&q, 1, 50) <= 0) continue;
          ssize_t n = ::read(pair->first.get(), buf, sizeof buf);
          // The unthrottled direction. It ends on EOF or a failed write, then half-closes toward
          // the target so the target sees the end of the stream.
          if (n <= 0 || !write_all(pair->second.get(), buf, static_cast<std::size_t>(n))) break;
        }
        ::shutdown(pair->second.get(), SHUT_WR);
      });
    }
  });
}

// In slices of 16 KiB, each waiting for its turn of the shared rate.
void ThrottlingProxy::pass_back(int from, int to) {
  // Each slice reserves its slot in a timeline shared by all connections before it sleeps. At
  // 1,000,000 bytes per second, a 16384-byte read takes 16384 µs, so the next slice on any
  // connection starts at least 16.384 ms later.
  char buf[16384];
  while (!stop_) {
    pollfd q{from, POLLIN, 0};
    if (::poll(&q, 1, 50) <= 0) continue;
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) break;
    std::chrono::steady_clock::time_point at;
    {
      std::lock_guard lock(mu_);
      at = std::max(next_free_, std::chrono::steady_clock::now());
      next_free_ = at + std::chrono::microseconds(static_cast<std::int64_t>(n) * 1000000 /
                                                  static_cast<std::int64_t>(rate_));
    }
    // The sleep does not check stop_; it lasts at most as long as the time reserved by slices
    // still waiting ahead of it.
    std::this_thread::sleep_until(at);
    if (!write_all(to, buf, static_cast<std::size_t>(n))) break;
  }
  ::shutdown(to, SHUT_WR);
}

ThrottlingProxy::~ThrottlingProxy() {
  stop_ = true;
  // accepting_ must be joined before threads_ is cleared, because the accepting thread adds to
  // threads_. Each connection thread then sees stop_ within one 50 ms poll.
  accepting_ = {};
  threads_.clear();
}

}  // namespace mesh::testing
