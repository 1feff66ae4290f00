#include "test_support.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>

#include "mesh/proxy.h"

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

TestRelay::TestRelay(RelayServerConfig cfg) : server(cfg) {
  if (auto st = server.start(); !st) throw std::runtime_error(st.message());
  map = relay_map_for(server.port());
}

UniqueFd listen_loopback(std::uint16_t& port, int backlog) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
  listener_ = listen_loopback(port_, 512);
  thread_ = std::jthread([this] {
    std::vector<std::jthread> conns;
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      conns.emplace_back([fd] {
        UniqueFd c(fd);
        std::vector<char> buf(64 * 1024);
        for (;;) {
          ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          if (!write_all(fd, buf.data(), static_cast<std::size_t>(n))) return;
        }
        ::shutdown(fd, SHUT_WR);
      });
    }
  });
}

EchoServer::~EchoServer() {
  stop_ = true;
}

NodePublicKey key_of(std::uint8_t n) {
  NodePublicKey k;
  k.bytes.fill(n);
  return k;
}

UniqueFd connect_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd{};
  return fd;
}

UniqueFd connect_from_second_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000002);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return UniqueFd();
  return fd;
}

bool write_all(int fd, const void* data, std::size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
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
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.insert(out.end(), buf, buf + n);
  }
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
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
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

FlowSelector forward_to(std::uint16_t served, std::uint16_t local) {
  return [served, local](std::uint16_t port) -> FlowHandler {
    if (port != served) return {};
    return [local](UniqueFd stream) {
      UniqueFd c = connect_loopback(local);
      if (!c.valid()) return;
      proxy(std::move(stream), std::move(c));
    };
  };
}

ServerConfig forwarding_server(std::uint16_t served, std::uint16_t local) {
  ServerConfig sc;
  sc.private_key = NodePrivateKey::generate();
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
  std::jthread writer([fd, &data] {
    write_all(fd, data.data(), data.size());
    ::shutdown(fd, SHUT_WR);
  });
  std::vector<std::uint8_t> back;
  EXPECT_TRUE(read_to_eof(fd, back));
  return back;
}

}  // namespace mesh::testing
