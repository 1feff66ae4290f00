// Direct and relayed paths between real hosts: network namespaces for the
// serving host A and the dialling host B, the relay in the test's own
// namespace, a veth link A-B for the direct path. Needs root and iproute2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "mesh/client.h"
#include "mesh/server.h"
#include "test_support.h"

namespace mesh {
namespace {

using namespace std::chrono_literals;

// Turns a relative wait into an absolute Clock time, the form the client calls take as their
// deadline.
Deadline in(std::chrono::milliseconds d) {
  return Clock::now() + d;
}

// Shell output is discarded, so a failing ip command shows only as false (non-zero exit status),
// never as noise in the test log.
bool sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs f on a thread that has entered the named namespace; threads it starts
// (the nodes' own) stay there.
void in_ns(const std::string& ns, const std::function<void()>& f) {
  // Capturing by reference is sound because the thread is joined before returning. setns moves
  // only this thread, so the caller stays in its own namespace. A failed ASSERT leaves just the
  // lambda: f is not run, and the caller must check the result itself.
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    f();
  });
  t.join();
}

class Hosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !sh("ip -V")) GTEST_SKIP() << "needs root and iproute2";
    // The static serial gives each test in the process fresh names and a fresh network. For
    // example, the first test in pid 1234 gets cva1234x1, cvb1234x1 and 10.71.
    static int serial = 0;
    std::string id = std::to_string(::getpid()) + "x" + std::to_string(++serial);
    a = "cva" + id;
    b = "cvb" + id;
    net_base = "10." + std::to_string(70 + serial);
    std::string ra = "ra" + std::to_string(serial), rb = "rb" + std::to_string(serial);
    ASSERT_TRUE(sh("ip link set lo up"));
    ASSERT_TRUE(sh("ip netns add " + a) && sh("ip netns add " + b));
    // Set as soon as both namespaces exist, so TearDown deletes them even when a later ASSERT ends
    // SetUp.
    made = true;
    for (const auto& [ns, mine, theirs, net] :
         {std::tuple{a, ra, std::string("pa0"), net_base + ".1"},
          std::tuple{b, rb, std::string("pb0"), net_base + ".2"}}) {
      ASSERT_TRUE(sh("ip link add " + mine + " type veth peer name " + theirs + " netns " + ns));
      ASSERT_TRUE(sh("ip addr add " + net + ".1/24 dev " + mine) &&
                  sh("ip link set " + mine + " up"));
      ASSERT_TRUE(sh("ip -n " + ns + " addr add " + net + ".2/24 dev " + theirs));
      ASSERT_TRUE(sh("ip -n " + ns + " link set " + theirs + " up") &&
                  sh("ip -n " + ns + " link set lo up"));
    }
    // The direct link: A at net_base.3.1, B at net_base.3.2, the only route between them that
    // bypasses this namespace.
    ASSERT_TRUE(sh("ip -n " + a + " link add xab0 type veth peer name xba0 netns " + b));
    ASSERT_TRUE(sh("ip -n " + a + " addr add " + net_base + ".3.1/24 dev xab0") &&
                sh("ip -n " + a + " link set xab0 up"));
    ASSERT_TRUE(sh("ip -n " + b + " addr add " + net_base + ".3.2/24 dev xba0") &&
                sh("ip -n " + b + " link set xba0 up"));

    RelayServerConfig rc;
    // Listening on every address lets A reach the relay at net_base.1.1 and B at net_base.2.1.
    rc.listen_address = "0.0.0.0";
    relay = std::make_unique<RelayServer>(rc);
    ASSERT_TRUE(relay->start().is_ok());

    in_ns(a, [&] {
      echo = std::make_unique<testing::EchoServer>();
      ServerConfig sc = testing::forwarding_server(80, echo->port());
      auto map = testing::relay_map_for(relay->port());
      map.regions[0].nodes[0].ipv4 = net_base + ".1.1";
      sc.relay_map = map;
      sc.direct_port = 0;
      server = std::make_unique<Server>(std::move(sc));
      ASSERT_TRUE(server->start().is_ok());
    });
    // An ASSERT inside in_ns only leaves the lambda, so this stops SetUp when no server was made.
    ASSERT_TRUE(server);
    ClientConfig cc;
    cc.server_key = server->public_key();
    // Id 1 and code "1" are what the relayed-path checks expect later.
    auto region = server->home_region();
    region.id = 1;
    region.code = "1";
    region.nodes[0].ipv4 = net_base + ".2.1";
    cc.regions = {region};
    client = std::make_unique<Client>(cc);
    // Run from inside B, so the client's own threads start there and stay there.
    in_ns(b, [&] { ASSERT_TRUE(client->ping(in(5s)).is_ok()); });
  }

  void TearDown() override {
    client.reset();
    server.reset();
    echo.reset();
    relay.reset();
    // Nodes go first; deleting the namespaces also removes the veth links inside them.
    if (made) sh("ip netns del " + a + "; ip netns del " + b);
  }

  // Polls every 100 ms for up to 60 s. An empty endpoint means relayed: with direct true, a
  // non-empty endpoint gives false != true. Returns the last path seen even on timeout, so callers
  // check its fields.
  PathInfo wait_for_path(bool direct) {
    PathInfo last;
    testing::eventually(
        [&] {
          auto p = client->probe_path(in(2s));
          if (p) last = *p;
          return p && p->endpoint.empty() != direct;
        },
        60s, 100ms);
    return last;
  }

  bool echo_ok(std::size_t n) {
    auto data = testing::pattern(n, 11);
    return testing::echo_through(*client, 80, data) == data;
  }

  std::string a, b;
  std::string net_base;  // a fresh 10.x network for each test
  bool made = false;
  std::unique_ptr<RelayServer> relay;
  std::unique_ptr<testing::EchoServer> echo;
  std::unique_ptr<Server> server;
  std::unique_ptr<Client> client;
};

TEST_F(Hosts, DirectWhenReachableRelayWhenCut) {
  auto p = wait_for_path(true);
  // rfind at position 0 is a prefix test: the endpoint must start with A's direct address,
  // net_base.3.1.
  EXPECT_EQ(p.endpoint.rfind(net_base + ".3.1:", 0), 0u) << p.endpoint;
  EXPECT_TRUE(echo_ok(4u << 20));

  // The blackhole drops B's traffic to A's direct address while the link stays up; the relay route
  // via net_base.2.1 is untouched.
  ASSERT_TRUE(sh("ip -n " + b + " route add blackhole " + net_base + ".3.1/32"));
  p = wait_for_path(false);
  EXPECT_TRUE(p.endpoint.empty());
  EXPECT_EQ(p.region_id, 1);
  EXPECT_EQ(p.region_code, "1");
  EXPECT_TRUE(echo_ok(4u << 20));
}

TEST_F(Hosts, TransferOnANewStreamAfterTheCutGoesThroughTheRelay) {
  ASSERT_FALSE(wait_for_path(true).endpoint.empty());
  // A transfer is running on the direct path when the link is cut.
  auto s = client->dial(80, in(5s));
  ASSERT_TRUE(s.is_ok());
  ASSERT_TRUE(testing::write_all(s->get(), "x", 1));
  // Stream s stays open across the cut; the echo below uses a new stream.
  ASSERT_TRUE(sh("ip -n " + b + " route add blackhole " + net_base + ".3.1/32"));
  ASSERT_TRUE(wait_for_path(false).endpoint.empty());
  EXPECT_TRUE(echo_ok(2u << 20));
}

}  // namespace
}  // namespace mesh
