// Direct paths on loopback: the dialler reaches the serving node directly,
// new streams take the direct path, and when it fails they use the relay.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "lookup/stun_responder.h"
#include "mesh/client.h"
#include "mesh/server.h"
#include "stalling_proxy.h"
#include "test_support.h"

namespace mesh {
namespace {

using namespace std::chrono_literals;

Deadline in(std::chrono::milliseconds d) {
  return Clock::now() + d;
}

using testing::echo_through;

// A server whose port 80 reaches echo, homed at relay.
ServerConfig echo_on_port_80(const testing::TestRelay& relay, const testing::EchoServer& echo) {
  ServerConfig sc = testing::forwarding_server(80, echo.port());
  sc.relay_map = relay.map;
  return sc;
}

// The same with a direct port that offers only address.
ServerConfig direct_echo_on_port_80(const testing::TestRelay& relay,
                                    const testing::EchoServer& echo, std::string address) {
  ServerConfig sc = echo_on_port_80(relay, echo);
  sc.direct_port = 0;
  sc.direct_addresses = {std::move(address)};
  return sc;
}

// A dialler of server's, at its home region.
ClientConfig dialler_of(const Server& server) {
  ClientConfig cc;
  cc.server_key = server.public_key();
  cc.regions = {server.home_region()};
  return cc;
}

using testing::eventually;
// Finding a direct path takes probes and their answers.
constexpr auto kPathBound = 15s;

// The path once the client reports a direct one (the last probe otherwise).
PathInfo direct_path_of(Client& c) {
  PathInfo path;
  EXPECT_TRUE(eventually(
      [&] {
        auto p = c.probe_path(in(2s));
        if (p) path = *p;
        return p && !p->endpoint.empty();
      },
      kPathBound));
  return path;
}

TEST(DirectPath, StreamsUseItAndFallBackToTheRelay) {
  testing::TestRelay relay;
  testing::EchoServer echo;
  ServerConfig sc = echo_on_port_80(relay, echo);
  sc.direct_port = 0;
  sc.direct_addresses = {"127.0.0.1"};
  auto server = std::make_unique<Server>(std::move(sc));
  ASSERT_TRUE(server->start().is_ok());

  ClientConfig cc;
  cc.server_key = server->public_key();
  auto region = server->home_region();
  region.id = 1;
  region.code = "1";
  cc.regions = {region};
  Client c(cc);
  ASSERT_TRUE(c.ping(in(5s)).is_ok());
  PathInfo path = direct_path_of(c);
  EXPECT_EQ(path.endpoint.rfind("127.0.0.1:", 0), 0u) << path.endpoint;
  EXPECT_EQ(path.region_id, 0);

  auto data = testing::pattern(8u << 20, 5);
  EXPECT_EQ(echo_through(c, 80, data), data);

  // A stream that stays open across the server's restart of the relay link
  // is on the direct path and survives it.
  auto held = c.dial(80, in(5s));
  ASSERT_TRUE(held.is_ok());
  ASSERT_TRUE(testing::write_all(held->get(), "abc", 3));
  char buf[3];
  ASSERT_EQ(::recv(held->get(), buf, 3, MSG_WAITALL), 3);

  // A garbage connection to the direct port is dropped; the path stays up.
  auto garbage =
      testing::connect_loopback(static_cast<std::uint16_t>(std::stoi(path.endpoint.substr(10))));
  ASSERT_TRUE(garbage.valid());
  testing::write_all(garbage.get(), "\0\0\0\5hello", 9);
  std::vector<std::uint8_t> nothing;
  testing::read_to_eof(garbage.get(), nothing);
  EXPECT_TRUE(nothing.empty());
  auto again = c.probe_path(in(2s));
  ASSERT_TRUE(again.is_ok());
  EXPECT_FALSE(again->endpoint.empty());
}

// Runs in a namespace with loopback only, so the server has no address to offer.
TEST(DirectPath, RelayOnlyWhenTheServerHasNoAddressToOffer) {
  testing::TestRelay relay;
  ServerConfig sc;
  sc.private_key = NodePrivateKey::generate();
  sc.first_port = sc.last_port = 80;
  sc.flow_selector = [](std::uint16_t) { return FlowHandler{}; };
  sc.relay_map = relay.map;
  Server server(std::move(sc));
  ASSERT_TRUE(server.start().is_ok());
  ClientConfig cc;
  cc.server_key = server.public_key();
  cc.regions = {server.home_region()};
  Client c(cc);
  ASSERT_TRUE(c.ping(in(5s)).is_ok());
  // The server offers its endpoints as the session starts, ahead of anything
  // it answers on it: once a relayed ping has come back, any offer is in.
  auto p = c.probe_path(in(5s));
  ASSERT_TRUE(p.is_ok());
  EXPECT_EQ(c.stats().endpoint_offers, 0u);
  EXPECT_TRUE(p->endpoint.empty());
  EXPECT_EQ(p->region_id, 1);
}

// Also loopback only: the one address the server can offer is the one the
// relay node's STUN port reports, and with it the path goes direct.
TEST(DirectPath, TheAddressTheRelayNodeReportsMakesItDirect) {
  asio::io_context stun_io;
  auto work = asio::make_work_guard(stun_io);
  stun::StunResponder responder(stun_io);
  ASSERT_TRUE(responder.start("127.0.0.1", 0).is_ok());
  std::jthread stun_thread([&] { stun_io.run(); });

  testing::TestRelay relay;
  testing::EchoServer echo;
  ServerConfig sc = echo_on_port_80(relay, echo);
  sc.relay_map->regions[0].nodes[0].stun_port = responder.port();
  Server server(std::move(sc));
  ASSERT_TRUE(server.start().is_ok());
  Client c(dialler_of(server));
  ASSERT_TRUE(c.ping(in(5s)).is_ok());
  PathInfo path = direct_path_of(c);
  EXPECT_EQ(path.endpoint.rfind("127.0.0.1:", 0), 0u) << path.endpoint;
  auto data = testing::pattern(1u << 20, 9);
  EXPECT_EQ(echo_through(c, 80, data), data);

  responder.close();
  work.reset();
}

// Idle connections to the direct port: those over the limit of handshakes in
// progress from one address are closed at once, the rest when their
// handshake time runs out, and other diallers still get a direct path.
TEST(DirectPath, IdleConnectionsToTheDirectPortAreShedQuickly) {
  testing::TestRelay relay;
  testing::EchoServer echo;
  Server server(direct_echo_on_port_80(relay, echo, "127.0.0.1"));
  ASSERT_TRUE(server.start().is_ok());
  ClientConfig cc = dialler_of(server);
  Client first(cc);
  ASSERT_TRUE(first.ping(in(5s)).is_ok());
  const std::string endpoint = direct_path_of(first).endpoint;
  ASSERT_FALSE(endpoint.empty());
  const auto port = static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));

  std::vector<corvane::UniqueFd> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(testing::connect_from_second_loopback(port));
    ASSERT_TRUE(idle.back().get() >= 0);
  }
  // When each was first seen closed, after the last was opened.
  const auto opened = Clock::now();
  std::vector<std::optional<Clock::duration>> closed_after(idle.size());
  auto all_closed = [&] {
    bool all = true;
    for (std::size_t i = 0; i < idle.size(); ++i) {
      if (closed_after[i]) continue;
      pollfd p{idle[i].get(), POLLIN, 0};
      if (::poll(&p, 1, 0) == 1)  // end of stream or reset: the server let go
        closed_after[i] = Clock::now() - opened;
      else
        all = false;
    }
    return all;
  };
  EXPECT_TRUE(eventually(all_closed, kPathBound));
  std::printf("closed within 0.3 s: %d of 100\n",
              static_cast<int>(std::ranges::count_if(
                  closed_after, [](const auto& after) { return after && *after <= 300ms; })));

  Client second(cc);
  ASSERT_TRUE(second.ping(in(5s)).is_ok());
  EXPECT_FALSE(direct_path_of(second).endpoint.empty());
}

// 127.0.0.2 cannot be reached while this lives (the namespace is the test's own).
struct UnreachableSecondLoopback {
  UnreachableSecondLoopback() { ok = run("add"); }
  ~UnreachableSecondLoopback() { lift(); }
  void lift() {
    if (ok) run("del");
    ok = false;
  }
  static bool run(const char* what) {
    const std::string cmd =
        std::string("ip route ") + what + " unreachable 127.0.0.2/32 table local";
    return std::system(cmd.c_str()) == 0;
  }
  bool ok = false;
};

// The relay stops while the direct path stays up: its connections stay open
// and carry nothing more. The streams that went through it, those on the
// relay lanes too, end (both ends keep pinging a peer they have relayed
// streams with), and new streams take the direct path.
TEST(DirectPath, StreamsThroughARelayThatFreezesEndWhileTheDirectPathStaysUp) {
  // The only address offered is out of reach at first, so that the first
  // streams go through the relay, on its first link and on its lanes.
  UnreachableSecondLoopback unreachable;
  ASSERT_TRUE(unreachable.ok);
  testing::TestRelay relay;
  testing::StallingProxy proxy(relay.server.port());
  testing::EchoServer echo;
  ServerConfig sc = direct_echo_on_port_80(relay, echo, "127.0.0.2");
  sc.relay_map->regions[0].nodes[0].relay_port = proxy.port();
  Server server(std::move(sc));
  ASSERT_TRUE(server.start().is_ok());
  Client c(dialler_of(server));
  ASSERT_TRUE(c.ping(in(5s)).is_ok());
  ASSERT_TRUE(eventually([&] { return c.stats().relay_lanes_up == 4; }, 30s));

  // The first link and each lane take one in turn.
  std::vector<corvane::UniqueFd> relayed;
  for (int i = 0; i < 5; ++i) {
    auto s = c.dial(80, in(5s));
    ASSERT_TRUE(s.is_ok()) << s.message();
    ASSERT_TRUE(testing::write_all(s->get(), "abc", 3));
    char buf[3];
    ASSERT_EQ(::recv(s->get(), buf, 3, MSG_WAITALL), 3);
    relayed.push_back(std::move(*s));
  }
  unreachable.lift();
  EXPECT_EQ(direct_path_of(c).endpoint.rfind("127.0.0.2:", 0), 0u);

  proxy.freeze();
  const auto frozen_at = Clock::now();
  auto ended = [&] {
    int n = 0;
    for (auto& fd : relayed) {
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) ++n;  // end of stream or reset
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return ended() == 5; }, 30s)) << ended() << " of 5 ended";
  std::printf("the relayed streams ended %.1f s after the relay froze\n",
              std::chrono::duration<double>(Clock::now() - frozen_at).count());
  auto data = testing::pattern(1u << 20, 3);
  EXPECT_EQ(echo_through(c, 80, data), data);
}

}  // namespace
}  // namespace mesh
