// A relay, a serving node and a dialling client on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <thread>

#include "crypto/transport_cipher.h"
#include "mesh/client.h"
#include "mesh/proxy.h"
#include "mesh/server.h"
#include "relay_client/relay_link.h"
#include "test_support.h"

namespace mesh {
namespace {

using namespace std::chrono_literals;
using testing::EchoServer;
using testing::TestRelay;

Deadline in(std::chrono::milliseconds d) {
  return Clock::now() + d;
}

using testing::forward_to;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

class MeshTest : public ::testing::Test {
 public:
  static constexpr std::uint16_t kPort = 7000;

 protected:
  void SetUp() override {
    ServerConfig sc;
    sc.private_key = server_key;
    sc.first_port = sc.last_port = kPort;
    sc.flow_selector = forward_to(kPort, echo.port());
    sc.relay_map = relay.map;
    server = std::make_unique<Server>(std::move(sc));
    ASSERT_TRUE(server->start().is_ok());
  }

  ClientConfig client_config() {
    ClientConfig cc;
    cc.server_key = server->public_key();
    auto region = server->home_region();
    region.id = 1;
    region.code = "1";
    cc.regions = {region};
    return cc;
  }

  static std::vector<std::uint8_t> echo_through(Client& c, const std::vector<std::uint8_t>& data) {
    return testing::echo_through(c, kPort, data);
  }

  TestRelay relay;
  EchoServer echo;
  NodePrivateKey server_key = NodePrivateKey::generate();
  std::unique_ptr<Server> server;
};

// A TCP connection through proxy(): the client end, and the proxied end.
std::pair<corvane::UniqueFd, corvane::UniqueFd> tcp_pair() {
  corvane::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  corvane::UniqueFd client = testing::connect_loopback(ntohs(addr.sin_port));
  corvane::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return {std::move(client), std::move(accepted)};
}

// How the client sees the far side end: an orderly end after the answer
// when the far side only half-closes, a reset when it is gone both ways
// while the client may still send.
TEST(Proxy, TheClientTellsAFailedStreamFromAFinishedOne) {
  for (bool gone_both_ways : {false, true}) {
    SCOPED_TRACE(gone_both_ways ? "closed" : "half-closed");
    auto [client, proxied] = tcp_pair();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    corvane::UniqueFd far(pair[1]);
    std::thread t([p = std::move(proxied), near = corvane::UniqueFd(pair[0])]() mutable {
      proxy(std::move(p), std::move(near));
    });
    ASSERT_TRUE(testing::write_all(far.get(), "answer", 6));
    if (gone_both_ways)
      far = corvane::UniqueFd();
    else
      ::shutdown(far.get(), SHUT_WR);
    char buf[16];
    std::size_t got = 0;
    ssize_t n;
    while ((n = ::recv(client.get(), buf + got, sizeof buf - got, 0)) > 0) got += n;
    if (gone_both_ways) {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(errno, ECONNRESET);
    } else {
      EXPECT_EQ(n, 0);
      EXPECT_EQ(std::string(buf, got), "answer");
    }
    client = corvane::UniqueFd();
    far = corvane::UniqueFd();
    t.join();
  }
}

TEST_F(MeshTest, HomeRegionIsTheRelayRegion) {
  auto r = server->home_region();
  EXPECT_EQ(r.id, 1);
  ASSERT_EQ(r.nodes.size(), 1u);
  EXPECT_EQ(r.nodes[0].relay_port, relay.server.port());
}

TEST_F(MeshTest, PingRegistersAndProbeReportsTheRegion) {
  Client c(client_config());
  ASSERT_TRUE(c.ping(in(5s)).is_ok());
  auto p = c.probe_path(in(5s));
  ASSERT_TRUE(p.is_ok()) << p.message();
  EXPECT_EQ(p->endpoint, "");
  EXPECT_EQ(p->region_id, 1);
  EXPECT_EQ(p->region_code, "1");
  EXPECT_GT(p->latency_seconds, 0);
  EXPECT_LT(p->latency_seconds, 5);
}

TEST_F(MeshTest, BulkTransferBothWaysArrivesIntact) {
  Client c(client_config());
  auto data = testing::pattern(64u << 20, 7);
  auto back = echo_through(c, data);
  ASSERT_EQ(back.size(), data.size());
  EXPECT_EQ(testing::checksum(back.data(), back.size()),
            testing::checksum(data.data(), data.size()));
}

TEST_F(MeshTest, HalfClosedClientStillReceivesTheWholeAnswer) {
  Client c(client_config());
  auto s = c.dial(kPort, in(5s));
  ASSERT_TRUE(s.is_ok()) << s.message();
  auto data = testing::pattern(300000, 3);
  ASSERT_TRUE(testing::write_all(s->get(), data.data(), data.size()));
  ::shutdown(s->get(), SHUT_WR);
  std::vector<std::uint8_t> back;
  ASSERT_TRUE(testing::read_to_eof(s->get(), back));
  EXPECT_EQ(back, data);
}

TEST_F(MeshTest, TwoHundredConcurrentStreams) {
  Client c(client_config());
  ASSERT_TRUE(c.ping(in(5s)).is_ok());
  std::vector<std::future<bool>> results;
  for (int i = 0; i < 200; ++i)
    results.push_back(std::async(std::launch::async, [&c, i] {
      auto data = testing::pattern(20000 + i * 37, i);
      return echo_through(c, data) == data;
    }));
  int ok = 0;
  for (auto& r : results) ok += r.get();
  EXPECT_EQ(ok, 200);
}

// A stream that carries data both ways at full speed while 500 streams
// open over the same links: their opens and answers go ahead of the bulk
// data queued before them, and all open within their deadline, one that
// leaves a sanitizer build on a busy machine time for 500 threads to dial
// (the slowest is printed).
TEST_F(MeshTest, FiveHundredConcurrentOpensBesideABulkTransfer) {
  Client c(client_config());
  ASSERT_TRUE(c.ping(in(5s)).is_ok());
  auto bulk = c.dial(kPort, in(10s));
  ASSERT_TRUE(bulk.is_ok()) << bulk.message();
  const int fd = bulk->get();
  std::atomic<bool> opening{true};
  std::atomic<std::uint64_t> echoed{0};
  std::jthread writer([&] {
    const auto chunk = testing::pattern(64 * 1024, 1);
    while (opening && testing::write_all(fd, chunk.data(), chunk.size())) {
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::jthread reader([&] {
    std::vector<char> buf(64 * 1024);
    ssize_t n;
    while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) echoed += static_cast<std::uint64_t>(n);
  });
  ASSERT_TRUE(testing::eventually([&] { return echoed > (16u << 20); }, 60s));

  constexpr int kOpens = 500;
  std::vector<std::future<double>> opens;
  for (int i = 0; i < kOpens; ++i)
    opens.push_back(std::async(std::launch::async, [&c] {
      const auto started = std::chrono::steady_clock::now();
      auto s = c.dial(kPort, in(30s));
      return s.is_ok() ? seconds_since(started) : -1.0;
    }));
  int ok = 0;
  double slowest = 0;
  for (auto& o : opens) {
    const double t = o.get();
    ok += t >= 0;
    slowest = std::max(slowest, t);
  }
  opening = false;
  EXPECT_EQ(ok, kOpens);
  std::printf(
      "%d of %d streams open beside the bulk transfer, the slowest in %.2f s; %llu MB echoed\n", ok,
      kOpens, slowest, static_cast<unsigned long long>(echoed / 1000000));
}

TEST_F(MeshTest, UnservedPortIsRefused) {
  Client c(client_config());
  auto s = c.dial(kPort + 1, in(5s));
  ASSERT_FALSE(s.is_ok());
  EXPECT_NE(s.message().find("refused"), std::string::npos) << s.message();
  EXPECT_EQ(server->stats().streams_refused, 1u);
  EXPECT_TRUE(c.dial(kPort, in(5s)).is_ok());  // the session is still fine
}

TEST_F(MeshTest, ServedPortWithNothingListeningEndsTheStream) {
  ServerConfig sc;
  sc.private_key = NodePrivateKey::generate();
  sc.first_port = sc.last_port = 9;
  sc.flow_selector = forward_to(9, 1);  // nothing listens on port 1
  sc.relay_map = relay.map;
  Server other(std::move(sc));
  ASSERT_TRUE(other.start().is_ok());
  ClientConfig cc = client_config();
  cc.server_key = other.public_key();
  Client c(cc);
  auto s = c.dial(9, in(5s));
  ASSERT_TRUE(s.is_ok()) << s.message();
  std::vector<std::uint8_t> back;
  testing::read_to_eof(s->get(), back);
  EXPECT_TRUE(back.empty());
}

TEST_F(MeshTest, WrongServerKeyFailsRegistrationWithoutRegionText) {
  ClientConfig cc = client_config();
  cc.server_key = NodePrivateKey::generate().public_key();
  Client c(cc);
  auto st = c.ping(in(1500ms));
  ASSERT_FALSE(st.is_ok());
  EXPECT_EQ(st.message().find("region"), std::string::npos) << st.message();
}

TEST_F(MeshTest, OneMillisecondDeadlineTimesOut) {
  Client c(client_config());
  auto st = c.ping(Clock::now() + 1ms);
  ASSERT_FALSE(st.is_ok());
  EXPECT_NE(st.message().find("timed out"), std::string::npos) << st.message();
}

TEST_F(MeshTest, UnreachableRelayMentionsTheRegion) {
  ClientConfig cc = client_config();
  cc.regions[0].nodes[0].relay_port = 1;  // nothing listens there
  Client c(cc);
  auto st = c.ping(in(5s));
  ASSERT_FALSE(st.is_ok());
  EXPECT_NE(st.message().find("region"), std::string::npos) << st.message();
}

TEST_F(MeshTest, NoRegionsIsARegionFailure) {
  ClientConfig cc = client_config();
  cc.regions.clear();
  Client c(cc);
  auto st = c.ping(in(5s));
  ASSERT_FALSE(st.is_ok());
  EXPECT_NE(st.message().find("region"), std::string::npos) << st.message();
}

TEST_F(MeshTest, RegionIdResolvedFromTheRelayMap) {
  ClientConfig cc = client_config();
  cc.regions.clear();
  cc.region_id = 1;
  cc.relay_map = relay.map;
  Client c(cc);
  ASSERT_TRUE(c.ping(in(5s)).is_ok());
  cc.region_id = 5;
  Client missing(cc);
  auto st = missing.ping(in(5s));
  ASSERT_FALSE(st.is_ok());
  EXPECT_NE(st.message().find("region"), std::string::npos);
}

// Garbage, a handshake for another key and replayed packets reach the server
// through the relay; it drops and counts them and its sessions stay up.
TEST_F(MeshTest, BadPacketsAreDroppedAndCounted) {
  Client c(client_config());
  ASSERT_TRUE(c.ping(in(5s)).is_ok());

  asio::io_context io;
  auto attacker_key = NodePrivateKey::generate();
  std::shared_ptr<RelayLink> link;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await RelayLink::connect(io.get_executor(), relay.map.regions[0].nodes[0],
                                             attacker_key);
        if (r) link = *r;
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(link);
  link->start({});
  auto target = server->public_key();
  // A handshake made for some other node's key.
  noise::Initiator wrong(attacker_key, NodePrivateKey::generate().public_key());
  wire::Bytes hs{1};
  wire::Bytes ts(8, 0);
  wire::put_bytes(hs, wrong.write_message1(ts));
  link->send(target, hs);
  // A transport packet under a key the server never agreed on.
  TransportCipher fake(noise::TransportKeys{});
  wire::Bytes pkt;
  fake.seal(std::vector<std::uint8_t>{8, 0, 0, 0, 0, 0, 0, 0, 1}, pkt);
  link->send(target, pkt);
  link->send(target, std::vector<std::uint8_t>{0x77, 1, 2, 3});
  io.restart();
  io.run_for(300ms);
  link->close("done");
  io.restart();
  io.run_for(50ms);

  testing::eventually([&] {
    auto st = server->stats();
    return st.handshakes_rejected >= 1 && st.dropped_undecryptable >= 2;
  });
  auto st = server->stats();
  EXPECT_GE(st.handshakes_rejected, 1u);
  EXPECT_GE(st.dropped_undecryptable, 2u);
  EXPECT_TRUE(c.probe_path(in(5s)).is_ok());
  auto data = testing::pattern(100000, 9);
  EXPECT_EQ(echo_through(c, data), data);
}

TEST_F(MeshTest, ServerReconnectsWhenTheRelayComesBack) {
  Client c(client_config());
  ASSERT_TRUE(c.ping(in(5s)).is_ok());
  std::uint16_t port = relay.server.port();
  relay.server.stop();
  RelayServerConfig cfg;
  cfg.port = port;
  RelayServer again(cfg);
  ASSERT_TRUE(again.start().is_ok());
  // The client's session went with the relay; it comes back on its own.
  EXPECT_TRUE(testing::eventually([&] { return c.probe_path(in(1s)).is_ok(); }, 60s, 100ms));
  auto data = testing::pattern(50000, 2);
  EXPECT_EQ(echo_through(c, data), data);
}

// Exactly n bytes, or false once the stream ends, fails or stays silent for 5 s.
bool read_exactly(int fd, std::size_t n, std::vector<std::uint8_t>& out) {
  out.assign(n, 0);
  for (std::size_t got = 0; got < n;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Both nodes take relayed streams on lanes beside their first links. A lane
// that goes takes the streams it carried with it and no others; no stream
// carries wrong bytes, and new streams open.
TEST_F(MeshTest, ALostRelayLaneEndsOnlyTheStreamsItCarried) {
  Client c(client_config());
  ASSERT_TRUE(c.ping(in(5s)).is_ok());
  // Each node: its first link and four lanes. The client links its lanes
  // once the serving node has offered its own, so once they are up a new
  // stream can take one.
  testing::eventually(
      [&] { return relay.server.stats().clients == 10 && c.stats().relay_lanes_up == 4; });
  ASSERT_EQ(relay.server.stats().clients, 10u);
  ASSERT_EQ(c.stats().relay_lanes_up, 4u) << "the client's lanes never came up";

  std::vector<corvane::UniqueFd> streams;
  auto first = testing::pattern(100000, 1);
  std::vector<std::uint8_t> back;
  for (int i = 0; i < 6; ++i) {
    auto s = c.dial(kPort, in(5s));
    ASSERT_TRUE(s.is_ok()) << s.message();
    ASSERT_TRUE(testing::write_all(s->get(), first.data(), first.size()));
    ASSERT_TRUE(read_exactly(s->get(), first.size(), back)) << i;
    ASSERT_EQ(back, first) << i;
    streams.push_back(std::move(*s));
  }

  // Links logged in with the serving node's key replace its lanes' links.
  asio::io_context io;
  std::vector<std::shared_ptr<RelayLink>> usurpers;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (std::uint8_t lane = 1; lane <= 4; ++lane) {
          auto r = co_await RelayLink::connect(io.get_executor(), relay.map.regions[0].nodes[0],
                                               server_key, 20s, lane);
          if (r) usurpers.push_back(*r);
        }
      },
      asio::detached);
  io.run();
  ASSERT_EQ(usurpers.size(), 4u);
  for (auto& l : usurpers) l->start({});

  auto second = testing::pattern(100000, 2);
  int survived = 0, ended = 0;
  for (auto& s : streams) {
    if (testing::write_all(s.get(), second.data(), second.size()) &&
        read_exactly(s.get(), second.size(), back)) {
      EXPECT_EQ(back, second);
      ++survived;
    } else {
      ++ended;
    }
  }
  EXPECT_GE(survived, 1) << "the first link's streams go on";
  EXPECT_GE(ended, 1) << "no stream was on a lane";

  // The serving node links its lanes again; new streams open meanwhile too.
  bool echoed = false;
  for (int i = 0; i < 50 && !echoed; ++i) {
    io.restart();
    io.run_for(100ms);
    auto s = c.dial(kPort, in(2s));
    if (!s) continue;
    echoed = testing::write_all(s->get(), first.data(), first.size()) &&
             read_exactly(s->get(), first.size(), back) && back == first;
  }
  EXPECT_TRUE(echoed);
  for (auto& l : usurpers) l->close("done");
  io.restart();
  io.run_for(50ms);
}

// A served program that never reads: the dialler can only put a bounded
// amount into the stream before its writes block.
TEST_F(MeshTest, StreamCreditBoundsWhatAStalledReceiverHolds) {
  std::promise<void> release;
  auto released = release.get_future().share();
  ServerConfig sc;
  sc.private_key = NodePrivateKey::generate();
  sc.first_port = sc.last_port = 9;
  sc.flow_selector = [released](std::uint16_t) -> FlowHandler {
    return [released](corvane::UniqueFd) { released.wait(); };
  };
  sc.relay_map = relay.map;
  Server stalled(std::move(sc));
  ASSERT_TRUE(stalled.start().is_ok());
  ClientConfig cc = client_config();
  cc.server_key = stalled.public_key();
  Client c(cc);
  auto s = c.dial(9, in(5s));
  ASSERT_TRUE(s.is_ok()) << s.message();
  std::vector<std::uint8_t> chunk(64 * 1024, 1);
  std::size_t accepted = 0;
  for (int idle = 0; idle < 20;) {
    ssize_t n = ::send(s->get(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      accepted += static_cast<std::size_t>(n);
      idle = 0;
    } else {
      ++idle;
      std::this_thread::sleep_for(25ms);
    }
    ASSERT_LT(accepted, 64u << 20) << "writes never blocked";
  }
  // The window plus the socket buffers of both ends.
  EXPECT_GT(accepted, 0u);
  EXPECT_LT(accepted, 8u << 20) << accepted;
  release.set_value();
}

bool same(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  return a.size() == b.size() &&
         testing::checksum(a.data(), a.size()) == testing::checksum(b.data(), b.size());
}

// A serving node whose downlink from the relay carries bytes_per_second,
// and diallers for it.
struct SlowDownlinkNode {
  SlowDownlinkNode(TestRelay& relay, std::uint16_t local, std::size_t bytes_per_second)
      : downlink(relay.server.port(), bytes_per_second) {
    ServerConfig sc;
    sc.private_key = NodePrivateKey::generate();
    sc.first_port = sc.last_port = MeshTest::kPort;
    sc.flow_selector = forward_to(MeshTest::kPort, local);
    sc.relay_map = testing::relay_map_for(downlink.port());
    server = std::make_unique<Server>(std::move(sc));
    EXPECT_TRUE(server->start().is_ok());
    dialler_config.server_key = server->public_key();
    dialler_config.regions = relay.map.regions;
  }
  testing::ThrottlingProxy downlink;
  std::unique_ptr<Server> server;  // goes before the proxy
  ClientConfig dialler_config;
};

// Streams opened first, then each sends its data, half-closes and reads the
// echo: true for each whose echo is the data.
std::vector<bool> echo_all(const std::vector<Client*>& diallers, int per_dialler,
                           std::size_t size) {
  std::vector<corvane::UniqueFd> streams;
  for (Client* c : diallers)
    for (int i = 0; i < per_dialler; ++i) {
      auto s = c->dial(MeshTest::kPort, in(30s));
      EXPECT_TRUE(s.is_ok()) << s.message();
      streams.push_back(s ? std::move(*s) : corvane::UniqueFd());
    }
  std::vector<std::future<bool>> echoes;
  for (std::size_t i = 0; i < streams.size(); ++i)
    echoes.push_back(std::async(std::launch::async, [&, i] {
      const int fd = streams[i].get();
      if (fd < 0) return false;
      const auto data = testing::pattern(size, static_cast<std::uint32_t>(i));
      std::jthread writer([&] {
        testing::write_all(fd, data.data(), data.size());
        ::shutdown(fd, SHUT_WR);
      });
      std::vector<std::uint8_t> back;
      return testing::read_to_eof(fd, back) && same(back, data);
    }));
  std::vector<bool> intact;
  for (auto& e : echoes) intact.push_back(e.get());
  return intact;
}

// Logins that know the serving node's key flood it with junk at full
// speed, into a downlink that carries less: the relay stops reading each
// flooder once it holds its bound for the node, and takes the senders to
// the node in turn, so the dialler's upload, which keeps to its credit,
// keeps every frame however many keys flood (with 4 keys and more, a
// share of a queue by the destination was below a stream's credit, and the
// upload was reset after 3 to 4 MB).
TEST_F(MeshTest, ARelayedUploadOutlivesAFloodAtTheServingKey) {
  for (int keys : {1, 4, 16}) {
    SCOPED_TRACE(std::to_string(keys) + " flooding keys");
    SlowDownlinkNode node(relay, echo.port(), 10'000'000);
    Client c(node.dialler_config);
    ASSERT_TRUE(c.ping(in(30s)).is_ok());
    const auto held_before = relay.server.stats().senders_held;
    testing::RelayFlood flood(relay.map.regions[0].nodes[0], node.server->public_key(), keys,
                              std::uint8_t(PacketType::kTransport), 60000);
    ASSERT_TRUE(testing::eventually(
        [&] { return relay.server.stats().senders_held >= held_before + keys; }, 60s))
        << "the flood never filled the serving node's downlink";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(echo_all({&c}, 1, 8u << 20), std::vector<bool>{true});
    std::printf(
        "%d keys: 8 MiB up and back in %.1f s beside the flood; the relay holds %llu bytes\n", keys,
        seconds_since(started), static_cast<unsigned long long>(relay.server.stats().queued_bytes));
  }
}

// Eight diallers with eight uploads each to a node whose downlink from the
// relay carries 3 MB/s: the node's queue at the relay fills up, and no
// stream is reset.
TEST_F(MeshTest, UploadsOverASlowRelayDownlinkAreNotReset) {
  SlowDownlinkNode node(relay, echo.port(), 3'000'000);
  constexpr int kDiallers = 8, kUploads = 8;
  std::vector<std::unique_ptr<Client>> diallers;
  std::vector<Client*> each;
  for (int i = 0; i < kDiallers; ++i) {
    diallers.push_back(std::make_unique<Client>(node.dialler_config));
    ASSERT_TRUE(diallers.back()->ping(in(30s)).is_ok());
    each.push_back(diallers.back().get());
  }
  const auto started = std::chrono::steady_clock::now();
  const auto intact = echo_all(each, kUploads, 256u << 10);
  EXPECT_EQ(intact, std::vector<bool>(kDiallers * kUploads, true));
  std::printf("%d of %d uploads intact in %.1f s; senders held back %llu times\n",
              static_cast<int>(std::count(intact.begin(), intact.end(), true)),
              kDiallers * kUploads, seconds_since(started),
              static_cast<unsigned long long>(relay.server.stats().senders_held));
}

// 100 relay logins send junk first handshakes at the serving node, 200 a
// second each: diallers' first handshakes are still looked at within a
// turn, and every dial is ready (the time each took is printed).
TEST_F(MeshTest, DiallersGetInThroughAJunkHandshakeFloodFromManyKeys) {
  constexpr int kKeys = 100;
  // The size of a real first handshake with an access secret.
  testing::RelayFlood flood(relay.map.regions[0].nodes[0], server->public_key(), kKeys,
                            std::uint8_t(PacketType::kHandshakeInit), 1 + 32 + 48 + 8 + 32 + 16,
                            200);
  ASSERT_TRUE(testing::eventually([&] { return flood.logged_in() == kKeys; }, 60s))
      << flood.logged_in() << " of " << kKeys << " flooding logins are in";
  const auto sent_before = flood.sent();
  ASSERT_TRUE(testing::eventually([&] { return flood.sent() > sent_before + 20000; }, 60s))
      << "the flood did not get going";
  std::vector<std::future<double>> dials;
  for (int i = 0; i < 4; ++i)
    dials.push_back(std::async(std::launch::async, [&] {
      Client c(client_config());
      const auto started = std::chrono::steady_clock::now();
      auto st = c.ping(in(60s));
      EXPECT_TRUE(st.is_ok()) << st.message();
      return st.is_ok() ? seconds_since(started) : -1.0;
    }));
  for (auto& d : dials) std::printf("ready in %.2f s during the flood\n", d.get());
  std::printf("%llu junk handshakes sent\n", static_cast<unsigned long long>(flood.sent()));
}

TEST_F(MeshTest, HomeRegionIsTheFastestReachableOne) {
  RelayMap map = relay.map;
  RelayRegion dead = map.regions[0];
  dead.id = 7;
  dead.code = "dead";
  dead.nodes[0].relay_port = 1;  // nothing listens there
  map.regions.insert(map.regions.begin(), dead);
  map.regions[1].id = 8;
  ServerConfig sc;
  sc.private_key = NodePrivateKey::generate();
  sc.first_port = sc.last_port = 1;
  sc.flow_selector = [](std::uint16_t) { return FlowHandler{}; };
  sc.relay_map = map;
  Server s(std::move(sc));
  ASSERT_TRUE(s.start().is_ok());
  EXPECT_EQ(s.home_region().id, 8);

  map.regions.erase(map.regions.begin() + 1);
  ServerConfig none;
  none.private_key = NodePrivateKey::generate();
  none.first_port = none.last_port = 1;
  none.relay_map = map;
  Server unreachable(std::move(none));
  auto st = unreachable.start();
  ASSERT_FALSE(st.is_ok());
  EXPECT_NE(st.message().find("region"), std::string::npos) << st.message();
}

}  // namespace
}  // namespace mesh

namespace mesh {
namespace {

// A loopback listener whose every connection reads a little and then resets.
class ResettingServer {
 public:
  ResettingServer() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(listener_.get(), 8), 0);
    EXPECT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this] {
      corvane::UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      char b[16];
      (void)::recv(c.get(), b, sizeof b, 0);
      const linger hard{1, 0};
      ::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    });
  }
  std::uint16_t port() const { return port_; }

 private:
  corvane::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

// Both ends carry TCP connections themselves: the dialler a connection it
// accepted, the serving node one it makes to the served port. Half-close
// passes through, a target that resets resets the client, and a port with
// nothing listening ends the client's connection.
TEST(CarriedSockets, HalfCloseResetAndAnUnreachablePort) {
  TestRelay relay;
  EchoServer echo;
  ResettingServer resetting;
  const std::uint16_t nothing = 1;
  for (std::uint16_t target : {echo.port(), resetting.port(), nothing}) {
    SCOPED_TRACE(target == echo.port() ? "echo" : target == nothing ? "nothing" : "reset");
    ServerConfig sc;
    sc.private_key = NodePrivateKey::generate();
    sc.first_port = sc.last_port = target;
    sc.connect_loopback = true;
    sc.relay_map = relay.map;
    Server server(std::move(sc));
    ASSERT_TRUE(server.start().is_ok());
    ClientConfig cc;
    cc.server_key = server.public_key();
    cc.regions = {server.home_region()};
    Client c(cc);

    auto [client, accepted] = tcp_pair();
    ASSERT_TRUE(c.forward(target, accepted, in(5s)).is_ok());
    accepted = corvane::UniqueFd();  // the stream holds its own descriptor
    auto data = testing::pattern(300000, 5);
    bool sent = testing::write_all(client.get(), data.data(), data.size());
    ::shutdown(client.get(), SHUT_WR);
    std::vector<std::uint8_t> back;
    bool ended_in_order = testing::read_to_eof(client.get(), back);
    if (target == echo.port()) {
      EXPECT_TRUE(sent);
      EXPECT_TRUE(ended_in_order);
      EXPECT_EQ(back, data);
    } else if (target == resetting.port()) {
      EXPECT_FALSE(ended_in_order);
      EXPECT_EQ(errno, ECONNRESET);
    } else {
      EXPECT_TRUE(back.empty());
    }
    // Unserved ports are still refused.
    auto [other, other_accepted] = tcp_pair();
    EXPECT_FALSE(c.forward(target + 1, other_accepted, in(5s)).is_ok());
  }
}

}  // namespace
}  // namespace mesh
