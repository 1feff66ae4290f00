// Idle connections from many source addresses, IPv4 and IPv6, against a relay
// that listens on both: a serving node still logs in. Runs in a network
// namespace of its own, where the test adds the IPv6 addresses to loopback.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/asio_config.h"
#include "test_support.h"

namespace mesh {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

constexpr int kPerSource = 16;

// fd00:0:0:<net>::<host>, added to loopback.
asio::ip::address ipv6_source(int net, int host) {
  auto a = asio::ip::make_address("fd00:0:0:" + std::to_string(net) + "::" + std::to_string(host));
  const std::string cmd = "ip -6 addr add " + a.to_string() + "/128 dev lo nodad 2>/dev/null";
  (void)std::system(cmd.c_str());  // fails harmlessly when an earlier case added it
  return a;
}

struct LockoutCase {
  std::string name;
  bool one_prefix;          // else 8 IPv4 addresses and 8 IPv6 ones of different /64s
  std::size_t max_pending;  // all logins in progress
};

std::vector<asio::ip::address> sources(bool one_prefix) {
  std::vector<asio::ip::address> v;
  if (one_prefix) {
    for (int i = 1; i <= 16; ++i) v.push_back(ipv6_source(100, i));
    return v;
  }
  for (int i = 1; i <= 8; ++i) v.push_back(asio::ip::make_address("127.0.1." + std::to_string(i)));
  for (int i = 1; i <= 8; ++i) v.push_back(ipv6_source(i, 1));
  return v;
}

class IdleConnections : public ::testing::TestWithParam<LockoutCase> {};

TEST_P(IdleConnections, DoNotLockOutANewServingNode) {
  const auto& param = GetParam();
  // Addresses are added to loopback: only in a namespace of the test's own.
  if (const char* n = std::getenv("CORVANE_IN_NETNS"); !n || std::string(n) != "1")
    GTEST_SKIP() << "needs a network namespace of its own (scripts/in-netns)";
  RelayServerConfig cfg;
  cfg.listen_address = "::";
  cfg.max_pending_logins = param.max_pending;
  cfg.login_timeout = 60s;  // the idle ones stay for the whole test unless made room for
  testing::TestRelay relay(cfg);

  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (const auto& from : sources(param.one_prefix)) {
    const auto to =
        from.is_v4() ? asio::ip::make_address("127.0.0.1") : asio::ip::make_address("::1");
    for (int i = 0; i < kPerSource; ++i) {
      tcp::socket s(io);
      asio::error_code ec;
      s.open(from.is_v4() ? tcp::v4() : tcp::v6(), ec);
      if (!ec) s.bind({from, 0}, ec);
      if (!ec) s.connect({to, relay.server.port()}, ec);
      ASSERT_FALSE(ec) << from.to_string() << ": " << ec.message();
      idle.push_back(std::move(s));
    }
  }
  const std::size_t total = idle.size();
  // Every one was either taken as a login in progress or closed.
  ASSERT_TRUE(eventually([&] {
    auto st = relay.server.stats();
    return st.pending_logins + st.logins_rejected == total;
  }));
  // Those closed to make room may still be on their way out.
  EXPECT_TRUE(eventually([&] { return relay.server.stats().pending_logins <= param.max_pending; }));
  auto st = relay.server.stats();
  if (param.one_prefix) {
    EXPECT_EQ(st.pending_logins, cfg.max_pending_logins_per_source);
  }
  if (param.max_pending < total) {
    EXPECT_GT(st.logins_crowded_out, 0u);
  }

  ServerConfig sc;
  sc.private_key = NodePrivateKey::generate();
  sc.first_port = sc.last_port = 80;
  sc.relay_map = relay.map;
  Server server(std::move(sc));
  auto started = server.start();
  EXPECT_TRUE(started.is_ok()) << started.message();
  st = relay.server.stats();
  std::printf("%zu idle: %llu waiting, %llu refused by source, %llu crowded out\n", total,
              static_cast<unsigned long long>(st.pending_logins),
              static_cast<unsigned long long>(st.refused_by_source),
              static_cast<unsigned long long>(st.logins_crowded_out));
  server.close();
}

INSTANTIATE_TEST_SUITE_P(
    RelayLockout, IdleConnections,
    ::testing::Values(
        // 16 × 16: each source takes its share, and all of them the cap in all.
        LockoutCase{"SixteenSources", false, 256},
        // The sources' shares exceed the cap in all: the oldest make room.
        LockoutCase{"SixteenSourcesOverTheCap", false, 32},
        // Addresses of one /64 share one source's share.
        LockoutCase{"OnePrefix", true, 256}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace mesh
