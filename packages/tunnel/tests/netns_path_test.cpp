// Serve, dial and the relay as real processes on real hosts: network
// namespaces for the serving host A and the dialling host B, corvane-relay in
// the test's own namespace on an address both reach over veth links, and a
// veth link A-B for the direct path, which the tests cut with a blackhole
// route. Needs root and iproute2 (skipped otherwise).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "corvane/test/child_process.h"
#include "corvane/test/eventually.h"
#include "corvane/test/json_lines.h"
#include "loopback_tcp.h"

namespace corvane::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using corvane::test::ChildProcess;
using corvane::test::json_field;
using Env = std::map<std::string, std::optional<std::string>>;

const std::string kTunnel = CORVANE_TUNNEL_BIN;
const std::string kRelay = CORVANE_RELAY_BIN;

bool sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// The first executable named `name` on PATH or in the system folders (a
// test's PATH may lack sbin, where ip lives).
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(std::string(path != nullptr ? path : "") +
                         ":/usr/sbin:/sbin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

// Runs f on a thread that has entered the named namespace: sockets it makes
// belong to that host and keep belonging to it on any thread.
bool in_ns(const std::string& ns, const std::function<void()>& f) {
  bool entered = false;
  std::thread t([&] {
    UniqueFd fd(::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || ::setns(fd.get(), CLONE_NEWNET) != 0) return;
    entered = true;
    f();
  });
  t.join();
  return entered;
}

// `latencyMs` of a path event; 0 when it is not a number.
double latency(const std::string& line) {
  return std::strtod(json_field(line, "latencyMs").c_str(), nullptr);
}

std::uint16_t port_of(const std::string& addr) {
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// A byte stream whose every byte depends on its offset, so that a lost,
// repeated or reordered block shows wherever the check starts or stops.
char pattern_at(std::uint64_t i) {
  std::uint64_t x = (i / 8 + 1) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 31;
  return static_cast<char>(x >> (8 * (i % 8)));
}

// Echoes each connection on a loopback port of one host, copying as it reads
// and half-closing at the end of its input.
class EchoServer {
 public:
  explicit EchoServer(Listener listener) : listener_(std::move(listener)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      std::vector<std::jthread> conns;
      while (!stop.stop_requested()) {
        pollfd p{listener_.fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        auto c = accept_connection(listener_.fd.get());
        if (!c) continue;
        std::lock_guard lock(mu_);
        fds_.push_back(std::move(c.value()));
        const int fd = fds_.back().get();
        conns.emplace_back([fd] { echo(fd); });
      }
      // Wakes connections whose far end never closed.
      std::lock_guard lock(mu_);
      for (const auto& fd : fds_) ::shutdown(fd.get(), SHUT_RDWR);
    });
  }
  ~EchoServer() {
    thread_.request_stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_of(listener_.address); }

 private:
  static void echo(int fd) {
    std::vector<char> buf(1 << 16);
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
      for (ssize_t done = 0; done < n;) {
        const ssize_t w =
            ::send(fd, buf.data() + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
        if (w <= 0) return;
        done += w;
      }
    }
    ::shutdown(fd, SHUT_WR);
  }

  Listener listener_;
  std::mutex mu_;
  std::vector<UniqueFd> fds_;
  std::jthread thread_;
};

// Writes the pattern from offset 0 on a thread of its own: `total` bytes, or
// without a total until stop(); then half-closes. Never blocks past a stop.
class Sender {
 public:
  Sender(int fd, std::optional<std::uint64_t> total) {
    thread_ = std::jthread([this, fd, total](std::stop_token stop) {
      std::vector<char> chunk(1 << 16);
      std::uint64_t offset = 0;
      while (!stop.stop_requested() && (!total || offset < *total)) {
        const std::size_t n =
            total ? std::min<std::uint64_t>(chunk.size(), *total - offset) : chunk.size();
        for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern_at(offset + i);
        for (std::size_t done = 0; done < n && !stop.stop_requested();) {
          pollfd p{fd, POLLOUT, 0};
          if (::poll(&p, 1, 100) <= 0) continue;
          const ssize_t w = ::send(fd, chunk.data() + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          if (w <= 0) {
            failed_ = true;
            return;
          }
          done += static_cast<std::size_t>(w);
        }
        offset += n;
      }
      ::shutdown(fd, SHUT_WR);
    });
  }
  void stop() {
    thread_.request_stop();
    thread_.join();
  }
  bool failed() const { return failed_; }

 private:
  std::atomic<bool> failed_{false};
  std::jthread thread_;
};

enum class End { kEof, kError, kTimeout };

struct Received {
  std::uint64_t bytes = 0;
  std::uint64_t first_bad = std::numeric_limits<std::uint64_t>::max();
  End end = End::kTimeout;
  bool intact() const { return first_bad == std::numeric_limits<std::uint64_t>::max(); }
};

// Reads until the end of the input, an error or the deadline, checking each
// byte against the pattern; `progress` follows the count.
Received receive(int fd, Clock::time_point deadline,
                 std::atomic<std::uint64_t>* progress = nullptr) {
  Received r;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return r;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) {
      r.end = End::kEof;
      return r;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      r.end = End::kError;
      return r;
    }
    for (ssize_t i = 0; i < n && r.intact(); ++i) {
      if (buf[static_cast<std::size_t>(i)] != pattern_at(r.bytes + static_cast<std::uint64_t>(i)))
        r.first_bad = r.bytes + static_cast<std::uint64_t>(i);
    }
    r.bytes += static_cast<std::uint64_t>(n);
    if (progress != nullptr) progress->store(r.bytes);
  }
}

const char* end_name(End e) {
  return e == End::kEof ? "end of input" : e == End::kError ? "error" : "timeout";
}

class TunnelHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    ip_ = find_program("ip");
    if (::geteuid() != 0 || ip_.empty() || !sh(ip_ + " -V"))
      GTEST_SKIP() << "needs root and iproute2";
    // Children die with the test program even when it is killed.
    if (const std::string setpriv = find_program("setpriv");
        !setpriv.empty() && sh(setpriv + " --pdeathsig KILL -- true"))
      wrapper_ = {setpriv, "--pdeathsig", "KILL", "--"};

    remove_stale_hosts();
    static int serial = 0;
    ++serial;
    const std::string id = std::to_string(::getpid()) + "x" + std::to_string(serial);
    a_ = "cvta" + id;
    b_ = "cvtb" + id;
    net_ = "10." + std::to_string(100 + serial % 100);
    relay_ip_ = net_ + ".0.1";
    a_link_ = net_ + ".3.1";
    to_a_ = "tna" + std::to_string(serial);
    to_b_ = "tnb" + std::to_string(serial);

    char pattern[] = "/tmp/tunnel-netns-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;

    // The relay's one address, on the test's loopback, routed to from both
    // hosts over their own links, so the token A hands out works from B.
    ASSERT_TRUE(ip("link set lo up"));
    ASSERT_TRUE(ip("addr add " + relay_ip_ + "/32 dev lo"));
    relay_addr_added_ = true;
    ASSERT_TRUE(ip("netns add " + a_));
    made_a_ = true;
    ASSERT_TRUE(ip("netns add " + b_));
    made_b_ = true;
    for (const auto& [ns, mine, net] :
         {std::tuple{a_, to_a_, net_ + ".1"}, std::tuple{b_, to_b_, net_ + ".2"}}) {
      ASSERT_TRUE(ip("link add " + mine + " type veth peer name up0 netns " + ns));
      ASSERT_TRUE(ip("addr add " + net + ".1/24 dev " + mine) && ip("link set " + mine + " up"));
      ASSERT_TRUE(ip("-n " + ns + " addr add " + net + ".2/24 dev up0"));
      ASSERT_TRUE(ip("-n " + ns + " link set up0 up") && ip("-n " + ns + " link set lo up"));
      ASSERT_TRUE(ip("-n " + ns + " route add " + relay_ip_ + "/32 via " + net + ".1"));
    }
    ASSERT_TRUE(ip("-n " + a_ + " link add ab0 type veth peer name ba0 netns " + b_));
    ASSERT_TRUE(ip("-n " + a_ + " addr add " + a_link_ + "/24 dev ab0") &&
                ip("-n " + a_ + " link set ab0 up"));
    ASSERT_TRUE(ip("-n " + b_ + " addr add " + net_ + ".3.2/24 dev ba0") &&
                ip("-n " + b_ + " link set ba0 up"));

    relay_ = start({kRelay, "--listen", relay_ip_ + ":0"}, {});
    const std::string listening = relay_->read_line(30s).value_or("");
    ASSERT_TRUE(listening.starts_with("listening on " + relay_ip_ + ":")) << listening;
    map_path_ = dir_ + "/relay-map.json";
    std::ofstream(map_path_) << R"({"regions":[{"id":1,"code":"ns","name":"Namespaces","nodes":[)"
                             << R"({"name":"r1","hostName":"relay.test","ipv4":")" << relay_ip_
                             << R"(","relayPort":)" << port_of(listening)
                             << R"(,"insecureForTests":true}]}]})";

    in_ns(a_, [&] {
      auto l = listen_loopback();
      if (l) echo_ = std::make_unique<EchoServer>(std::move(l.value()));
    });
    ASSERT_TRUE(echo_) << "echo server in " << a_;

    serve_ = start(
        {kTunnel, "serve", "--port", std::to_string(echo_->port()), "--state-dir", dir_ + "/state"},
        a_);
    const std::string serving = serve_->read_line(30s).value_or("");
    ASSERT_EQ(json_field(serving, "event"), "serving") << serving;

    dial_ = start({kTunnel, "dial", "--node-port", std::to_string(echo_->port())}, b_,
                  {{"CORVANE_TUNNEL_TOKEN", json_field(serving, "token")}});
    const std::string ready = dial_->read_line(30s).value_or("");
    ASSERT_EQ(json_field(ready, "event"), "ready") << ready;
    local_port_ = port_of(json_field(ready, "listenAddr"));
  }

  void TearDown() override {
    if (HasFailure()) {
      report("dial", dial_);
      report("serve", serve_);
      report("relay", relay_);
    }
    dial_.reset();
    serve_.reset();
    relay_.reset();
    echo_.reset();
    // Deleting one end of a veth pair deletes both, at once, unlike a
    // namespace, whose devices may outlive `netns del` for a while.
    if (made_a_) ip("link del " + to_a_);
    if (made_b_) ip("link del " + to_b_);
    if (made_a_) ip("netns del " + a_);
    if (made_b_) ip("netns del " + b_);
    if (relay_addr_added_) ip("addr del " + relay_ip_ + "/32 dev lo");
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  bool ip(const std::string& args) const { return sh(ip_ + " " + args); }

  // Hosts left by a run that was killed before its teardown: named after a
  // test process that no longer exists.
  void remove_stale_hosts() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/var/run/netns", ec)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with("cvta") && !name.starts_with("cvtb")) continue;
      const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str() + 4));
      if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) ip("netns del " + name);
    }
  }

  // A program run on a host (`ns`), or in the test's own namespace when `ns`
  // is empty.
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& command,
                                      const std::string& ns, Env extra = {}) {
    std::vector<std::string> args;
    if (!ns.empty()) args = {ip_, "netns", "exec", ns};
    args.insert(args.end(), wrapper_.begin(), wrapper_.end());
    args.insert(args.end(), command.begin(), command.end());
    const std::string program = args.front();
    args.erase(args.begin());
    Env env{{"HOME", dir_},
            {"CORVANE_MESH_RELAY_MAP", map_path_},
            {"CORVANE_TUNNEL_READY_TIMEOUT_MS", std::nullopt},
            {"CORVANE_MESH_DIRECT_PORT", std::nullopt},
            {"CORVANE_MESH_DIRECT_ADDRESSES", std::nullopt}};
    for (auto& [k, v] : extra) env[k] = v;
    return std::make_unique<ChildProcess>(program, args, env);
  }

  static void report(const char* name, const std::unique_ptr<ChildProcess>& p) {
    if (!p) return;
    p->signal(SIGKILL);
    p->wait();
    std::cerr << "--- " << name << " stderr:\n" << p->all_stderr() << "\n";
  }

  // One `ping` and its answer.
  std::string ping() {
    dial_->write_stdin("{\"op\":\"ping\"}\n");
    return dial_->read_line(30s).value_or("");
  }

  // Pings until the path is direct, or relayed with a region (a failed probe
  // on the way does not count), or 30 s pass; the last answer.
  std::string wait_for_path(bool direct) {
    std::string line;
    const auto end = Clock::now() + 30s;
    while (Clock::now() < end) {
      line = ping();
      if (line.empty()) break;
      if (direct
              ? json_field(line, "direct") == "true"
              : json_field(line, "direct") == "false" && json_field(line, "derpRegion") != "null")
        return line;
      std::this_thread::sleep_for(100ms);
    }
    return line;
  }

  void expect_relayed(const std::string& line) {
    EXPECT_EQ(json_field(line, "event"), "path") << line;
    EXPECT_EQ(json_field(line, "direct"), "false") << line;
    EXPECT_EQ(json_field(line, "endpoint"), "null") << line;
    EXPECT_EQ(json_field(line, "derpRegion"), "1") << line;
    EXPECT_EQ(json_field(line, "derpCode"), "1") << line;
    EXPECT_GT(latency(line), 0.0) << line;
  }

  // A new connection to dial's local port on B.
  UniqueFd connect_local() {
    UniqueFd fd;
    in_ns(b_, [&] {
      auto c = connect_loopback(local_port_);
      if (c) fd = std::move(c.value());
    });
    return fd;
  }

  // `n` bytes out through a new connection and back, intact, to the end.
  ::testing::AssertionResult round_trip(std::uint64_t n) {
    UniqueFd conn = connect_local();
    if (!conn.valid()) return ::testing::AssertionFailure() << "connect on " << b_;
    Sender sender(conn.get(), n);
    const Received r = receive(conn.get(), Clock::now() + 60s);
    sender.stop();
    if (sender.failed() || r.end != End::kEof || r.bytes != n || !r.intact())
      return ::testing::AssertionFailure()
             << "sent " << n << ", got " << r.bytes << " then " << end_name(r.end)
             << (r.intact() ? "" : ", wrong byte at " + std::to_string(r.first_bad))
             << (sender.failed() ? ", send failed" : "");
    return ::testing::AssertionSuccess();
  }

  void cut_direct_link() {
    ASSERT_TRUE(ip("-n " + b_ + " route add blackhole " + a_link_ + "/32"));
  }

  std::string ip_;
  std::vector<std::string> wrapper_;
  std::string a_, b_;
  std::string net_;  // a fresh 10.x network for each test
  std::string relay_ip_, a_link_;
  std::string to_a_, to_b_;  // the test's ends of the links to A and B
  std::string dir_, map_path_;
  bool relay_addr_added_ = false, made_a_ = false, made_b_ = false;
  std::unique_ptr<EchoServer> echo_;
  std::unique_ptr<ChildProcess> relay_, serve_, dial_;
  std::uint16_t local_port_ = 0;
};

TEST_F(TunnelHosts, PingReportsTheDirectLinkAndDataCrossesIt) {
  const std::string line = wait_for_path(true);
  EXPECT_EQ(json_field(line, "direct"), "true") << line;
  EXPECT_TRUE(json_field(line, "endpoint").starts_with(a_link_ + ":")) << line;
  EXPECT_EQ(json_field(line, "derpRegion"), "null") << line;
  EXPECT_EQ(json_field(line, "derpCode"), "null") << line;
  EXPECT_GT(latency(line), 0.0) << line;
  EXPECT_TRUE(round_trip(4u << 20));
}

TEST_F(TunnelHosts, CutLinkFallsBackToTheRelay) {
  ASSERT_EQ(json_field(wait_for_path(true), "direct"), "true");
  cut_direct_link();
  expect_relayed(wait_for_path(false));
  EXPECT_TRUE(round_trip(4u << 20));
}

TEST_F(TunnelHosts, TransferRunningAtTheCutThenANewOneThroughTheRelay) {
  ASSERT_EQ(json_field(wait_for_path(true), "direct"), "true");
  UniqueFd conn = connect_local();
  ASSERT_TRUE(conn.valid());
  Sender sender(conn.get(), std::nullopt);
  std::atomic<std::uint64_t> got{0};
  auto running = std::async(std::launch::async,
                            [&] { return receive(conn.get(), Clock::now() + 120s, &got); });
  // On an early way out, ends the receiver rather than waiting out its deadline.
  struct Wake {
    int fd;
    ~Wake() { ::shutdown(fd, SHUT_RDWR); }
  } wake{conn.get()};
  ASSERT_TRUE(corvane::test::eventually([&] { return got >= (1u << 20); }, 30s, 10ms))
      << "no transfer under way before the cut";

  cut_direct_link();
  expect_relayed(wait_for_path(false));
  EXPECT_TRUE(round_trip(4u << 20));

  // The connection caught by the cut may end or go on, but must not hang or
  // deliver wrong bytes.
  sender.stop();
  const Received r = running.get();
  EXPECT_NE(r.end, End::kTimeout) << "after " << r.bytes << " bytes";
  EXPECT_TRUE(r.intact()) << "wrong byte at " << r.first_bad;
}

}  // namespace
}  // namespace corvane::tunnel
