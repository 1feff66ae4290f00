// A node's login at a relay that misbehaves: one that takes the connection
// and never answers, answers garbage, hangs up or goes silent after TLS, a
// relay whose name server never answers, and a relay that stalls under a
// serving node and comes back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "corvane/test/child_process.h"
#include "crypto/tls.h"
#include "mesh/client.h"
#include "mesh/server.h"
#include "relay_client/home_region.h"
#include "relay_client/relay_link.h"
#include "stalling_proxy.h"
#include "test_support.h"

namespace mesh {
namespace {

using namespace std::chrono_literals;
using testing::EchoServer;
using testing::StallingProxy;
using testing::TestRelay;

// A listener that does one thing with each connection it takes.
class BadRelay {
 public:
  enum class Kind { kSilent, kGarbage, kHangUp, kTlsThenSilent };
  explicit BadRelay(Kind kind) : kind_(kind), listener_(testing::listen_loopback(port_, 16)) {
    // A silent relay never even accepts: the kernel's handshake is all the node gets.
    if (kind_ != Kind::kSilent)
      thread_ = std::jthread([this] {
        corvane::UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c.valid() || kind_ == Kind::kHangUp) return;
        if (kind_ == Kind::kGarbage) {
          std::vector<std::uint8_t> junk = testing::pattern(4096, 7);
          testing::write_all(c.get(), junk.data(), junk.size());
        }
        // Completes TLS, then sends nothing: the login waits on its reads.
        asio::io_context io;
        std::unique_ptr<asio::ssl::context> ctx;
        std::unique_ptr<TlsStream> tls;
        if (kind_ == Kind::kTlsThenSilent) {
          auto made = make_server_tls("", "");
          ASSERT_TRUE(made) << made.message();
          ctx = std::move(*made);
          tcp::socket sock(io);
          sock.assign(tcp::v4(), c.release());
          tls = std::make_unique<TlsStream>(std::move(sock), *ctx);
          tls->async_handshake(asio::ssl::stream_base::server, [](asio::error_code) {});
          io.run();
        }
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return over_; });
      });
  }
  ~BadRelay() {
    {
      std::lock_guard lock(mutex_);
      over_ = true;
    }
    done_.notify_all();
    ::shutdown(listener_.get(), SHUT_RDWR);
  }
  std::uint16_t port() const { return port_; }

 private:
  Kind kind_;
  std::uint16_t port_ = 0;
  corvane::UniqueFd listener_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool over_ = false;
  std::jthread thread_;
};

corvane::Result<std::shared_ptr<RelayLink>> login_at(const RelayNode& node,
                                                     std::chrono::milliseconds limit) {
  asio::io_context io;
  std::optional<corvane::Result<std::shared_ptr<RelayLink>>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out = co_await RelayLink::connect(io.get_executor(), node, NodePrivateKey::generate(), 20s,
                                          0, limit);
      },
      asio::detached);
  io.run();
  if (!out) return corvane::Error{"the login never ended"};
  return *out;
}

corvane::Result<std::shared_ptr<RelayLink>> login_at(std::uint16_t port,
                                                     std::chrono::milliseconds limit) {
  RelayNode node;
  node.ipv4 = "127.0.0.1";
  node.relay_port = port;
  node.insecure_for_tests = true;
  return login_at(node, limit);
}

TEST(RelayLogin, EndsAtARelayThatDoesNotAnswerOrAnswersGarbage) {
  struct Case {
    BadRelay::Kind kind;
    corvane::ErrorCode code;
  };
  const Case cases[] = {
      {BadRelay::Kind::kSilent, corvane::ErrorCode::kTimedOut},
      {BadRelay::Kind::kGarbage, corvane::ErrorCode::kFailed},
      {BadRelay::Kind::kHangUp, corvane::ErrorCode::kFailed},
      {BadRelay::Kind::kTlsThenSilent, corvane::ErrorCode::kTimedOut},
  };
  for (const Case& c : cases) {
    BadRelay relay(c.kind);
    // On a thread of its own, so that a login that never ends fails the test
    // instead of hanging it.
    auto login = std::async(std::launch::async, [&] { return login_at(relay.port(), 500ms); });
    ASSERT_EQ(login.wait_for(60s), std::future_status::ready) << int(c.kind);
    auto r = login.get();
    ASSERT_FALSE(r) << int(c.kind);
    EXPECT_EQ(r.code(), c.code) << int(c.kind) << ": " << r.message();
    EXPECT_NE(r.message().find("relay 127.0.0.1:" + std::to_string(relay.port())),
              std::string::npos)
        << r.message();
  }
}

// Runs check in a process of its own whose mount namespace has a resolv.conf
// naming a name server on this namespace's loopback that takes every
// question and never answers (glibc would give up after a minute). Returns
// check's verdict, or skips where that cannot be set up (needs root).
void with_a_silent_name_server(const std::function<bool()>& check) {
  constexpr int kSkip = 77;
  const int code = corvane::test::run_forked([&] {
    char dir[] = "/tmp/corvane-resolv-XXXXXX";
    if (::unshare(CLONE_NEWNS) != 0 || !::mkdtemp(dir) ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return kSkip;
    const std::string conf = std::string(dir) + "/resolv.conf";
    std::FILE* f = std::fopen(conf.c_str(), "w");
    if (!f) return kSkip;
    std::fputs("nameserver 127.0.0.1\noptions timeout:30 attempts:2\n", f);
    std::fclose(f);
    corvane::UniqueFd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ready = ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0 &&
                       silent.valid() &&
                       ::bind(silent.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    if (!ready) return kSkip;
    return check() ? 0 : 1;
  });
  if (code == kSkip) GTEST_SKIP() << "needs root and its own mount namespace";
  EXPECT_EQ(code, 0) << "it waited for the name server";
}

// Whether what took `took` ended well before the name server's own time-out.
bool before_the_name_servers_time_out(std::chrono::steady_clock::duration took,
                                      const std::string& what) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::fprintf(stderr, "%s after %lld ms\n", what.c_str(), static_cast<long long>(ms));
  return took < 20s;
}

// The relay map names the relay by host name: the login ends at its own
// deadline, and choosing a home region at the probes' time limit.
TEST(RelayLogin, EndsAtItsDeadlineWhileTheRelaysNameIsLookedUp) {
  with_a_silent_name_server([] {
    RelayNode node;
    node.host_name = "relay.corvane.test";
    node.relay_port = 443;
    const auto start = std::chrono::steady_clock::now();
    auto r = login_at(node, 500ms);
    return before_the_name_servers_time_out(std::chrono::steady_clock::now() - start,
                                            r ? "logged in" : r.message()) &&
           !r && r.code() == corvane::ErrorCode::kTimedOut;
  });
}

TEST(RelayLogin, ChoosingARegionEndsWhileARelaysNameIsLookedUp) {
  with_a_silent_name_server([] {
    RelayMap map;
    map.regions.push_back({});
    map.regions[0].id = 1;
    map.regions[0].nodes.push_back({});
    map.regions[0].nodes[0].host_name = "relay.corvane.test";
    const auto start = std::chrono::steady_clock::now();
    auto r = pick_home_region(map, 500ms);
    return before_the_name_servers_time_out(std::chrono::steady_clock::now() - start,
                                            r ? "chose a region" : r.message()) &&
           !r && r.code() == corvane::ErrorCode::kRelayRegion;
  });
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Logins and choices of a home region that keep failing while the relay's
// name hangs, as a node that keeps connected makes them: they wait for the
// one lookup in flight instead of leaving a thread each behind.
TEST(RelayLogin, RetriesShareTheLookupOfTheRelaysName) {
  with_a_silent_name_server([] {
    RelayMap map;
    map.regions.push_back({});
    map.regions[0].id = 1;
    map.regions[0].nodes.push_back({});
    RelayNode& node = map.regions[0].nodes[0];
    node.host_name = "relay.corvane.test";
    node.relay_port = 443;
    const std::size_t before = thread_count();
    bool all_failed = true;
    for (int i = 0; i < 4; ++i) {
      auto login = login_at(node, 200ms);
      auto region = pick_home_region(map, 200ms);
      all_failed = all_failed && !login && login.code() == corvane::ErrorCode::kTimedOut && !region;
    }
    // A probe's thread ends right after its answer; the lookup's stays.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (thread_count() > before + 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    const std::size_t after = thread_count();
    std::fprintf(stderr, "threads: %zu before 4 logins and 4 choices of a region, %zu after\n",
                 before, after);
    return all_failed && after <= before + 1;
  });
}

// What a serving node said of its relay login, in order.
struct LoginEvents {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<bool, std::string>> events;

  std::function<void(bool, const std::string&)> recorder() {
    return [this](bool up, const std::string& text) {
      std::lock_guard lock(mutex);
      events.emplace_back(up, text);
      changed.notify_all();
    };
  }
  bool wait_for_count(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return events.size() >= n; });
  }
};

// The relay's links are cut and for 5 s it takes connections without a word:
// the serving node says once that it lost its login, tries on, and says so
// once more when it is logged in again; a new dialler then reaches it.
TEST(RelayLogin, ServingNodeComesBackAfterTheRelayStalled) {
  TestRelay relay;
  StallingProxy proxy(relay.server.port());
  EchoServer echo;
  constexpr std::uint16_t kPort = 7000;
  LoginEvents logins;
  ServerConfig sc = testing::forwarding_server(kPort, echo.port());
  sc.relay_map = testing::relay_map_for(proxy.port());
  sc.on_relay_login = logins.recorder();
  Server server(std::move(sc));
  ASSERT_TRUE(server.start().is_ok());
  ClientConfig cc;
  cc.server_key = server.public_key();
  cc.regions = {server.home_region()};
  {
    Client before(cc);
    auto data = testing::pattern(10000, 1);
    EXPECT_EQ(testing::echo_through(before, kPort, data), data);
  }

  proxy.stall();
  ASSERT_TRUE(logins.wait_for_count(1, 30s)) << "the serving node never said it lost the relay";
  std::this_thread::sleep_for(5s);  // the stall itself
  proxy.resume();
  const auto resumed = std::chrono::steady_clock::now();
  ASSERT_TRUE(logins.wait_for_count(2, 60s)) << "the serving node never logged in again";
  const auto back = std::chrono::steady_clock::now();
  Client after(cc);
  ASSERT_TRUE(after.ping(Clock::now() + 30s).is_ok());
  auto data = testing::pattern(100000, 2);
  EXPECT_EQ(testing::echo_through(after, kPort, data), data);
  std::printf("logged in again %.1f s after the relay answered again; bytes through %.1f s after\n",
              std::chrono::duration<double>(back - resumed).count(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - resumed).count());

  std::lock_guard lock(logins.mutex);
  ASSERT_EQ(logins.events.size(), 2u);
  EXPECT_FALSE(logins.events[0].first);
  EXPECT_TRUE(logins.events[1].first);
  EXPECT_EQ(logins.events[1].second, "127.0.0.1:" + std::to_string(proxy.port()));
}

}  // namespace
}  // namespace mesh
