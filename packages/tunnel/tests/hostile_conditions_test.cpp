// Serve and dial under what attackers and unlucky users bring on: a flood of
// junk handshakes at the serving node's key, the relay killed under a
// transfer on the direct path, both ends out of file descriptors, and a
// relay that stalls. The relay is the relay program, on loopback.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "corvane/test/child_process.h"
#include "corvane/test/eventually.h"
#include "corvane/test/json_lines.h"
#include "crypto/transport_cipher.h"
#include "loopback_tcp.h"
#include "relay_client/relay_link.h"
#include "stalling_proxy.h"
#include "support/asio_config.h"
#include "token.h"

namespace corvane::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::test::ChildProcess;
using corvane::test::json_field;
using Env = std::map<std::string, std::optional<std::string>>;

const std::string kProgram = CORVANE_TUNNEL_BIN;
const std::string kRelay = CORVANE_RELAY_BIN;

#if defined(__SANITIZE_ADDRESS__)
constexpr auto kStopLimit = 5s;  // the sanitizers slow every teardown down
#else
constexpr auto kStopLimit = 1s;
#endif

std::uint16_t port_of(const std::string& addr) {
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::uint64_t fnv(const char* p, std::size_t n, std::uint64_t h = 1469598103934665603ull) {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<std::uint8_t>(p[i])) * 1099511628211ull;
  return h;
}

// The same bytes for every call with the same size.
std::vector<char> pattern(std::size_t n) {
  std::vector<char> out(n);
  std::uint32_t x = 12345;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// The published port: echoes each connection, or, in download mode, sends
// `download` to each and closes.
class PortServer {
 public:
  explicit PortServer(std::vector<char> download = {}) : download_(std::move(download)) {
    auto l = listen_loopback();
    if (!l) throw std::runtime_error(l.message());
    listener_ = std::move(l.value());
    thread_ = std::jthread([this](std::stop_token stop) {
      std::vector<std::jthread> conns;
      while (!stop.stop_requested()) {
        pollfd p{listener_.fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        auto c = accept_connection(listener_.fd.get());
        if (!c) continue;
        conns.emplace_back([this, fd = std::move(c.value())] { serve(fd.get()); });
      }
    });
  }
  std::uint16_t port() const { return port_of(listener_.address); }

 private:
  void serve(int fd) {
    if (!download_.empty()) {
      write_all(fd, download_.data(), download_.size());
      return;
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
      if (!write_all(fd, buf, static_cast<std::size_t>(n))) return;
    ::shutdown(fd, SHUT_WR);
  }

  std::vector<char> download_;
  Listener listener_;
  std::jthread thread_;
};

// Sends text through a dialler's listener and reads the echo (empty when
// nothing comes back within the poll limit).
std::string echo_through(std::uint16_t port, const std::string& text) {
  auto conn = connect_loopback(port);
  if (!conn) return "<no connection>";
  write_all(conn->get(), text.data(), text.size());
  ::shutdown(conn->get(), SHUT_WR);
  std::string back;
  char buf[4096];
  for (;;) {
    pollfd p{conn->get(), POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::read(conn->get(), buf, sizeof buf);
    if (n <= 0) break;
    back.append(buf, static_cast<std::size_t>(n));
  }
  return back;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tunnel-hostile-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    relay_ =
        std::make_unique<ChildProcess>(kRelay, std::vector<std::string>{"--listen", "127.0.0.1:0"});
    const std::string listening = relay_->read_line(30s).value_or("");
    ASSERT_TRUE(listening.starts_with("listening on 127.0.0.1:")) << listening;
    relay_port_ = port_of(listening);
    map_path_ = write_relay_map("relay-map.json", relay_port_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A relay map of one loopback relay node on `port`; its path.
  std::string write_relay_map(const std::string& name, std::uint16_t port) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << R"({"regions":[{"id":1,"code":"lo","name":"Loopback","nodes":[)"
                        << R"({"name":"lo1","ipv4":"127.0.0.1","relayPort":)" << port
                        << R"(,"insecureForTests":true}]}]})";
    return path;
  }

  Env env(Env extra = {}) const {
    Env e{{"CORVANE_MESH_RELAY_MAP", map_path_},
          {"HOME", dir_},
          {"CORVANE_TUNNEL_READY_TIMEOUT_MS", std::nullopt}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  std::unique_ptr<ChildProcess> serve(std::uint16_t port, std::string& token, Env extra = {}) {
    auto p = std::make_unique<ChildProcess>(
        kProgram,
        std::vector<std::string>{"serve", "--port", std::to_string(port), "--state-dir",
                                 dir_ + "/state"},
        env(std::move(extra)));
    const std::string line = p->read_line().value_or("");
    token = json_field(line, "token");
    EXPECT_EQ(json_field(line, "event"), "serving") << line << p->all_stderr();
    return p;
  }

  // A dial process, started through sh when `shell_prefix` has commands to run first.
  std::unique_ptr<ChildProcess> dial(const std::string& token, std::uint16_t port,
                                     const std::string& shell_prefix = "", Env extra = {}) {
    extra["CORVANE_TUNNEL_TOKEN"] = token;
    Env e = env(std::move(extra));
    if (shell_prefix.empty())
      return std::make_unique<ChildProcess>(
          kProgram, std::vector<std::string>{"dial", "--node-port", std::to_string(port)}, e);
    return std::make_unique<ChildProcess>(
        "/bin/sh",
        std::vector<std::string>{
            "-c", shell_prefix + " && exec \"$0\" dial --node-port " + std::to_string(port),
            kProgram},
        e);
  }

  // The dialler's listening port once it is ready; 0 when it is not in time.
  static std::uint16_t ready_port(ChildProcess& d, std::chrono::milliseconds limit = 60s) {
    const std::string line = d.read_line(limit).value_or("");
    if (json_field(line, "event") != "ready") return 0;
    return port_of(json_field(line, "listenAddr"));
  }

  std::string dir_;
  std::string map_path_;
  std::uint16_t relay_port_ = 0;
  std::unique_ptr<ChildProcess> relay_;
};

// Logs in to the relay with a fresh key and sends random handshake packets
// to `target` until `end`, as fast as the link takes them. Returns how many.
// Junk first handshakes for `target` through the relay until `end`, as fast as
// the relay takes them; `built` counts up once a first megabyte of them is queued.
std::uint64_t flood_handshakes(std::uint16_t relay_port, mesh::NodePublicKey target,
                               std::chrono::steady_clock::time_point end, std::atomic<int>& built) {
  asio::io_context io;
  std::uint64_t sent = 0;
  mesh::RelayNode node;
  node.ipv4 = "127.0.0.1";
  node.relay_port = relay_port;
  node.insecure_for_tests = true;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto link = co_await mesh::RelayLink::connect(io.get_executor(), node,
                                                      mesh::NodePrivateKey::generate());
        if (!link) co_return;
        (*link)->start({});
        std::mt19937 rng(std::random_device{}());
        // The size of a real first handshake message with an access secret.
        mesh::wire::Bytes packet(1 + 32 + 48 + 8 + 32 + 16);
        asio::steady_timer pause(io);
        bool full = false;
        while (std::chrono::steady_clock::now() < end && !(*link)->closed()) {
          while ((*link)->queued_bytes() < (1u << 20)) {
            for (auto& b : packet) b = static_cast<std::uint8_t>(rng());
            packet[0] = std::uint8_t(mesh::PacketType::kHandshakeInit);
            (*link)->send(target, packet);
            ++sent;
          }
          if (!std::exchange(full, true)) ++built;
          pause.expires_after(1ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
        (*link)->close("done");
      },
      asio::detached);
  io.run();
  return sent;
}

TEST_F(HostileTest, HandshakeFloodLeavesServeServingAndStoppable) {
  PortServer echo;
  std::string token;
  auto server = serve(echo.port(), token);
  ASSERT_FALSE(token.empty());
  mesh::NodePublicKey target;
  target.bytes = parse_token(token).value().server_key;
  // A dialler from before the flood keeps its session through it.
  auto before = dial(token, echo.port());
  const std::uint16_t before_port = ready_port(*before);
  ASSERT_NE(before_port, 0) << before->all_stderr();
  ASSERT_EQ(echo_through(before_port, "before"), "before");

  const long start_kib = rss_kib(server->pid());
  const auto end = std::chrono::steady_clock::now() + 5s;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<int> built{0};
  std::vector<std::jthread> flooders;
  for (int i = 0; i < 4; ++i)
    flooders.emplace_back([&] { sent += flood_handshakes(relay_port_, target, end, built); });
  long peak_kib = start_kib;
  auto watch = std::jthread([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      peak_kib = std::max(peak_kib, rss_kib(server->pid()));
      std::this_thread::sleep_for(50ms);
    }
  });

  // Every flooder keeps a megabyte queued at the relay: the flood is at its height.
  ASSERT_TRUE(corvane::test::eventually([&] { return built == 4; }));
  auto during = dial(token, echo.port());
  const std::uint16_t during_port = ready_port(*during, 10s);
  EXPECT_NE(during_port, 0) << during->all_stderr();
  if (during_port != 0) {
    EXPECT_EQ(echo_through(during_port, "during"), "during");
  }
  flooders.clear();
  EXPECT_EQ(echo_through(before_port, "after"), "after");
  watch.request_stop();
  watch.join();
  const long growth_kib = peak_kib - start_kib;
  std::printf("flood: %llu junk handshakes in 5 s; serve grew by %ld KiB (from %ld KiB)\n",
              static_cast<unsigned long long>(sent.load()), growth_kib, start_kib);
  EXPECT_GT(sent.load(), 0u);
#if !defined(__SANITIZE_ADDRESS__)
  // (The sanitizer keeps freed memory in quarantine, so there it is only printed.)
  EXPECT_LT(growth_kib, 64 * 1024);
#endif

  const auto signalled = std::chrono::steady_clock::now();
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(kStopLimit), 0) << server->all_stderr();
  std::printf(
      "serve ended %.0f ms after SIGTERM\n",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - signalled)
          .count());
}

TEST_F(HostileTest, DownloadOnTheDirectPathOutlivesTheRelay) {
  const std::vector<char> file = pattern(std::size_t{64} << 20);
  PortServer download(file);
  std::string token;
  auto server =
      serve(download.port(), token,
            {{"CORVANE_MESH_DIRECT_PORT", "0"}, {"CORVANE_MESH_DIRECT_ADDRESSES", "127.0.0.1"}});
  auto client = dial(token, download.port());
  const std::uint16_t port = ready_port(*client);
  ASSERT_NE(port, 0) << client->all_stderr();
  // A stream keeps the path it opened on, so the path goes direct first.
  std::string path;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (json_field(path, "direct") != "true" && std::chrono::steady_clock::now() < until) {
    client->write_stdin("{\"op\":\"ping\"}\n");
    path = client->read_line(30s).value_or("");
    if (json_field(path, "direct") != "true") std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(json_field(path, "direct"), "true") << path;

  auto conn = connect_loopback(port);
  ASSERT_TRUE(conn);
  std::vector<char> buf(1 << 20);
  std::uint64_t h = fnv(nullptr, 0);
  std::size_t received = 0;
  bool killed = false;
  ssize_t n;
  while ((n = ::read(conn->get(), buf.data(), buf.size())) > 0) {
    h = fnv(buf.data(), static_cast<std::size_t>(n), h);
    received += static_cast<std::size_t>(n);
    if (!killed && received >= (std::size_t{4} << 20)) {
      relay_->signal(SIGKILL);
      relay_->wait();
      killed = true;
    }
  }
  EXPECT_TRUE(killed);
  EXPECT_EQ(received, file.size());
  EXPECT_EQ(h, fnv(file.data(), file.size()));

  // With the relay gone, new connections take the direct path.
  auto next = connect_loopback(port);
  ASSERT_TRUE(next);
  pollfd p{next->get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  EXPECT_GT(::read(next->get(), buf.data(), buf.size()), 0);
  client->close_stdin();
  EXPECT_EQ(client->wait(), 0);
}

// Opens n connections to port at once, each sending a line and half-closing,
// then reads each to its end: echoed, or closed unserved by a dialler out of
// descriptors. False when one of them neither ends nor answers in time.
bool burst_through(std::uint16_t port, int n) {
  std::vector<UniqueFd> burst;
  for (int i = 0; i < n; ++i) {
    auto c = connect_loopback(port);
    if (!c) return false;
    write_all(c->get(), "burst\n", 6);
    ::shutdown(c->get(), SHUT_WR);
    burst.push_back(std::move(c.value()));
  }
  char buf[256];
  for (auto& c : burst) {
    for (;;) {
      pollfd p{c.get(), POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return false;
      if (::read(c.get(), buf, sizeof buf) <= 0) break;
    }
    c.reset();
  }
  return true;
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers' runtime tests memory through a pipe before it trusts a
// vtable; out of descriptors that fails, and the vptr check then reports every
// virtual call as a fault. The plain build runs these tests.
#define SKIP_WITHOUT_SPARE_DESCRIPTORS() \
  GTEST_SKIP() << "needs descriptors the sanitizer runtime takes for itself"
#else
#define SKIP_WITHOUT_SPARE_DESCRIPTORS() (void)0
#endif

TEST_F(HostileTest, DialAcceptsAgainAfterRunningOutOfDescriptors) {
  SKIP_WITHOUT_SPARE_DESCRIPTORS();
  PortServer echo;
  std::string token;
  auto server = serve(echo.port(), token);
  auto client = dial(token, echo.port(), "ulimit -n 64");
  const std::uint16_t port = ready_port(*client);
  ASSERT_NE(port, 0) << client->all_stderr();
  EXPECT_TRUE(burst_through(port, 150)) << "a connection of the burst hung";
  EXPECT_EQ(echo_through(port, "after the burst"), "after the burst") << client->all_stderr();
  client->close_stdin();
  EXPECT_EQ(client->wait(), 0);
}

// Both ends out of descriptors while the direct path is being set up: a
// burst right after ready, round after round. Neither ever dies of a
// signal, and each stops promptly: dial at the end of its input, serve at
// SIGTERM.
TEST_F(HostileTest, BurstWhileTheDirectPathIsSetUpNeverCrashesOrHoldsUpTheStop) {
  SKIP_WITHOUT_SPARE_DESCRIPTORS();
  PortServer echo;
  const Env direct{{"CORVANE_MESH_DIRECT_PORT", "0"},
                   {"CORVANE_MESH_DIRECT_ADDRESSES", "127.0.0.1"}};
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto server = std::make_unique<ChildProcess>(
        "/bin/sh",
        std::vector<std::string>{"-c",
                                 "ulimit -n 64 && exec \"$0\" serve --port " +
                                     std::to_string(echo.port()) + " --state-dir " + dir_ +
                                     "/state",
                                 kProgram},
        env(direct));
    const std::string serving = server->read_line().value_or("");
    ASSERT_EQ(json_field(serving, "event"), "serving") << serving << server->all_stderr();
    auto client = dial(json_field(serving, "token"), echo.port(), "ulimit -n 64");
    const std::uint16_t port = ready_port(*client);
    ASSERT_NE(port, 0) << client->all_stderr();
    EXPECT_TRUE(burst_through(port, 150)) << "a connection of the burst hung";

    auto started = std::chrono::steady_clock::now();
    client->close_stdin();
    EXPECT_EQ(client->wait(30s), 0) << client->all_stderr();
    const double dial_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    started = std::chrono::steady_clock::now();
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(30s), 0) << server->all_stderr();
    const double serve_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    std::printf("round %d: dial ended %.0f ms after its input, serve %.0f ms after SIGTERM\n",
                round, dial_ms, serve_ms);
  }
}

// The relay's links are cut and for 5 s it takes connections without a word.
// Serve says once that it lost its relay login and once that it has it
// again, and a dialler started then reaches the served port.
TEST_F(HostileTest, ServeComesBackAfterTheRelayStalls) {
  PortServer echo;
  mesh::testing::StallingProxy proxy(relay_port_);
  const std::string stalling_map = write_relay_map("stalling-map.json", proxy.port());
  std::string token;
  auto server = serve(echo.port(), token, {{"CORVANE_MESH_RELAY_MAP", stalling_map}});
  ASSERT_FALSE(token.empty());

  proxy.stall();
  ASSERT_TRUE(server->wait_for_stderr("relay login lost: ", 30s)) << "serve never said so";
  std::this_thread::sleep_for(5s);  // the stall itself
  proxy.resume();
  const auto resumed = std::chrono::steady_clock::now();
  ASSERT_TRUE(server->wait_for_stderr("relay login regained: 127.0.0.1:", 60s))
      << "serve never logged in again";
  auto client = dial(token, echo.port());
  const std::uint16_t port = ready_port(*client);
  ASSERT_NE(port, 0) << client->all_stderr();
  EXPECT_EQ(echo_through(port, "after the stall"), "after the stall");
  std::printf("bytes through a new dialler %.1f s after the relay answered again\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - resumed).count());

  client->close_stdin();
  EXPECT_EQ(client->wait(), 0);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0);
  const std::string said = server->all_stderr();
  std::size_t lost = 0;
  for (std::size_t at = said.find("relay login lost: "); at != std::string::npos;
       at = said.find("relay login lost: ", at + 1))
    ++lost;
  EXPECT_EQ(lost, 1u) << said;
}

// A dial started while the relay takes connections without a word, with a
// ready timeout that leaves room: its logins go on (each given up after
// 5 s), and it is ready once the relay answers again.
TEST_F(HostileTest, DialStartedDuringARelayStallIsReadyOnceItAnswers) {
  PortServer echo;
  std::string token;
  auto server = serve(echo.port(), token);
  ASSERT_FALSE(token.empty());
  mesh::testing::StallingProxy proxy(relay_port_);
  proxy.stall();
  Token via_proxy = parse_token(token).value();
  for (TokenRegion& r : via_proxy.regions)
    for (TokenNode& n : r.nodes) n.relay_port = proxy.port();
  auto client = dial(encode_token(via_proxy), echo.port(), "",
                     {{"CORVANE_TUNNEL_READY_TIMEOUT_MS", "30000"}});
  // Two logins given up, a third under way.
  ASSERT_TRUE(corvane::test::eventually([&] { return proxy.held() >= 3; }, 30s, 50ms))
      << "dial stopped logging in: " << client->read_line(1s).value_or("") << client->all_stderr();
  proxy.resume();
  const auto resumed = std::chrono::steady_clock::now();
  const std::uint16_t port = ready_port(*client, 30s);
  ASSERT_NE(port, 0) << client->all_stderr();
  std::printf("dial ready %.1f s after the relay answered again\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - resumed).count());
  EXPECT_EQ(echo_through(port, "after the stall"), "after the stall");
  client->close_stdin();
  EXPECT_EQ(client->wait(), 0);
}

// Serve freezes during a relayed download without closing its links to the
// relay, which goes on taking what is sent to it (it gives up on a silent
// link after a minute): the dialler finds the serving node silent and ends
// its local connection with a reset, not as a complete transfer.
TEST_F(HostileTest, RelayedConnectionEndsWhenServeFreezes) {
  const std::vector<char> file = pattern(std::size_t{64} << 20);
  PortServer download(file);
  std::string token;
  auto server = serve(download.port(), token);
  auto client = dial(token, download.port());
  const std::uint16_t port = ready_port(*client);
  ASSERT_NE(port, 0) << client->all_stderr();
  client->write_stdin("{\"op\":\"ping\"}\n");
  const std::string path = client->read_line(30s).value_or("");
  ASSERT_EQ(json_field(path, "derpRegion"), "1") << path;

  auto conn = connect_loopback(port);
  ASSERT_TRUE(conn);
  std::vector<char> buf(1 << 20);
  std::size_t received = 0;
  std::optional<std::chrono::steady_clock::time_point> frozen;
  ssize_t n = 0;
  for (;;) {
    pollfd p{conn->get(), POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) break;  // still open, half a minute on
    n = ::read(conn->get(), buf.data(), buf.size());
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
    if (!frozen && received >= (std::size_t{1} << 20)) {
      server->signal(SIGSTOP);
      frozen = std::chrono::steady_clock::now();
    }
  }
  ASSERT_TRUE(frozen);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - *frozen).count();
  std::printf("the local connection ended %.1f s after serve froze, %zu of %zu bytes in\n", took,
              received, file.size());
  EXPECT_LT(n, 0) << "it did not end with a reset";
  EXPECT_LT(received, file.size());

  server->signal(SIGCONT);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0);
  client->close_stdin();
  EXPECT_EQ(client->wait(), 0);
}

}  // namespace
}  // namespace corvane::tunnel
