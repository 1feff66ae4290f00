// Helpers for the mesh tests: an in-process relay, a relay map that points at
// it, a loopback echo server, blocking socket I/O.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane/base/unique_fd.h"
#include "corvane/test/eventually.h"
#include "mesh/client.h"
#include "mesh/relay_map.h"
#include "mesh/relay_server.h"
#include "mesh/server.h"

namespace mesh::testing {

using corvane::test::eventually;

RelayMap relay_map_for(std::uint16_t relay_port, bool insecure = true);

struct TestRelay {
  explicit TestRelay(RelayServerConfig cfg = {});
  RelayServer server;
  RelayMap map;
};

// Accepts on 127.0.0.1:0 and echoes every connection until its peer half-closes,
// then half-closes back.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  std::uint16_t port() const { return port_; }

 private:
  corvane::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::jthread thread_;
};

// `logins` relay logins with fresh keys, on a thread of their own, each
// sending packets of `size` bytes starting with `type` (the rest random) to
// `target` until destroyed: `per_second` each, or with 0 as fast as its
// link takes them.
class RelayFlood {
 public:
  RelayFlood(const RelayNode& relay, NodePublicKey target, int logins, std::uint8_t type,
             std::size_t size, std::size_t per_second = 0);
  ~RelayFlood();
  std::uint64_t sent() const { return sent_; }
  int logged_in() const { return logged_in_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<int> logged_in_{0};
  std::jthread thread_;
};

// Forwards connections on 127.0.0.1 to a port there, passing what comes
// back at `bytes_per_second` at most, all connections together.
class ThrottlingProxy {
 public:
  ThrottlingProxy(std::uint16_t to, std::size_t bytes_per_second);
  ~ThrottlingProxy();
  std::uint16_t port() const { return port_; }

 private:
  void pass_back(int from, int to);
  corvane::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::size_t rate_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::chrono::steady_clock::time_point next_free_{};
  std::vector<std::jthread> threads_;
  std::jthread accepting_;
};

// A key made of one repeated byte, for tables keyed by peer.
NodePublicKey key_of(std::uint8_t n);

// A listener on 127.0.0.1 with a port the system picks (set in `port`);
// throws when there is none.
corvane::UniqueFd listen_loopback(std::uint16_t& port, int backlog = 128);
corvane::UniqueFd connect_loopback(std::uint16_t port);
// A connection to 127.0.0.1:port from 127.0.0.2: another source address.
corvane::UniqueFd connect_from_second_loopback(std::uint16_t port);
bool write_all(int fd, const void* data, std::size_t n);
// Reads until EOF; false on a read error.
bool read_to_eof(int fd, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed);

// A flow handler as the tunnel writes it: connect to the local port, proxy.
FlowSelector forward_to(std::uint16_t served, std::uint16_t local);
// A server with a fresh key that serves port `served` by forwarding to `local`.
ServerConfig forwarding_server(std::uint16_t served, std::uint16_t local);
// Sends data on a fresh stream, half-closes, and returns what came back.
std::vector<std::uint8_t> echo_through(Client& c, std::uint16_t port,
                                       const std::vector<std::uint8_t>& data);
std::uint64_t checksum(const std::uint8_t* p, std::size_t n,
                       std::uint64_t h = 1469598103934665603ull);

}  // namespace mesh::testing
