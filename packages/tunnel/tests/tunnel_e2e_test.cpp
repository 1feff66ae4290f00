// Serve and dial as real programs over a relay started by the test: the
// tunnel carries bytes both ways, reports its path, and fails with the right
// stages.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "base64url.h"
#include "cbor.h"
#include "corvane/test/child_process.h"
#include "corvane/test/eventually.h"
#include "corvane/test/json_lines.h"
#include "delaying_proxy.h"
#include "dial_mode.h"
#include "loopback_tcp.h"
#include "mesh/client.h"
#include "mesh/relay_server.h"
#include "token.h"

namespace corvane::tunnel {
namespace {

namespace fs = std::filesystem;
using corvane::test::ChildProcess;
using corvane::test::json_field;
using Env = std::map<std::string, std::optional<std::string>>;

// Path to the built program, set when the test is compiled.
const std::string kProgram = CORVANE_TUNNEL_BIN;

// Loops because send may take fewer bytes than asked. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of a SIGPIPE that would end the test process. Returns false on an
// error or a zero-length send.
bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A loopback server for the published port. Echo mode copies as it reads and
// half-closes back at the end of its input; reply mode reads everything first
// and only then sends it back.
class TestServer {
 public:
  // kEchoOrFlood: a connection whose first byte is F gets bytes without end,
  // any other is echoed.
  enum class Mode { kEcho, kReplyAfterEnd, kEchoOrFlood };
  // Listens on loopback and reads the port from the text after the last ':' of the listener
  // address.
  explicit TestServer(Mode mode) : mode_(mode) {
    auto l = listen_loopback();
    if (!l) throw std::runtime_error(l.message());
    listener_ = std::move(l.value());
    port_ = static_cast<std::uint16_t>(
        std::stoi(listener_.address.substr(listener_.address.rfind(':') + 1)));
    // The accept loop polls with a 100 ms timeout so it notices a stop request promptly. Each
    // connection runs on its own thread kept in conns, and those threads are joined when the
    // loop's lambda returns.
    thread_ = std::jthread([this](std::stop_token stop) {
      std::vector<std::jthread> conns;
      while (!stop.stop_requested()) {
        pollfd p{listener_.fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        auto c = accept_connection(listener_.fd.get());
        if (!c) continue;
        // The fd is moved into the thread, so the connection is closed when serve returns.
        conns.emplace_back([this, fd = std::move(c.value())] { serve(fd.get()); });
      }
    });
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve(int fd) {
    std::vector<char> buf(1 << 16);
    std::string all;
    ssize_t n;
    if (mode_ == Mode::kEchoOrFlood) {
      n = ::read(fd, buf.data(), 1);
      if (n == 1 && buf[0] == 'F') {
        // After the read, buf[0] is 'F' and the rest is zeros, so the flood repeats 'F' followed
        // by 65535 zero bytes until a send fails; HeavyDiallerSharesASlowServingLinkWithAnother
        // checks that pattern.
        while (write_all(fd, buf.data(), buf.size())) {
        }
        return;
      }
      // Any other first byte is echoed back before the normal copy loop takes over.
      if (n == 1 && !write_all(fd, buf.data(), 1)) return;
    }
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
      if (mode_ != Mode::kReplyAfterEnd) {
        if (!write_all(fd, buf.data(), static_cast<std::size_t>(n))) return;
      } else {
        all.append(buf.data(), static_cast<std::size_t>(n));
      }
    }
    // Reply mode sends only after end of input; both modes then half-close so the peer sees the
    // end of the answer.
    if (mode_ == Mode::kReplyAfterEnd) write_all(fd, all.data(), all.size());
    ::shutdown(fd, SHUT_WR);
  }

  Mode mode_;
  Listener listener_;
  std::uint16_t port_ = 0;
  // Declared last, so it is destroyed first: the accept loop is stopped and joined while listener_
  // is still open.
  std::jthread thread_;
};

std::uint16_t port_of(const std::string& addr) {
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// One FNV-1a step per byte, xor then multiply by the 64-bit FNV prime. Passing the running hash in
// chains calls, so however the stream is split into reads, the result is the same.
std::uint64_t fnv(const char* p, std::size_t n, std::uint64_t h) {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<std::uint8_t>(p[i])) * 1099511628211ull;
  return h;
}

// Bytes through the tunnel in each direction (less under the sanitizers,
// which are many times slower); CORVANE_TUNNEL_E2E_BYTES overrides it.
std::size_t bulk_bytes() {
  // stoull throws if the variable is not a number.
  if (const char* v = std::getenv("CORVANE_TUNNEL_E2E_BYTES")) return std::stoull(v);
#if defined(__SANITIZE_ADDRESS__)
  return std::size_t{64} << 20;
#else
  return std::size_t{1} << 30;
#endif
}

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tunnel-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Each test gets its own relay with the default configuration.
    relay_ = std::make_unique<mesh::RelayServer>(mesh::RelayServerConfig{});
    ASSERT_TRUE(relay_->start()) << "relay";
    map_path_ = dir_ + "/relay-map.json";
    // The map names the relay's own port; tests that need a proxy write another map.
    write_relay_map(map_path_, relay_->port());
  }
  // The relay region, reached at relay_port (the relay's own, or a proxy's).
  static void write_relay_map(const std::string& path, std::uint16_t relay_port) {
    std::ofstream(path) << R"({"regions":[{"id":1,"code":"lo","name":"Loopback","nodes":[)"
                        << R"({"name":"lo1","hostName":"localhost","ipv4":"127.0.0.1","relayPort":)"
                        << relay_port << R"(,"insecureForTests":true}]}]})";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Entries in extra replace the defaults key by key. HOME points into the temporary folder. The
  // ready timeout is nullopt unless a test sets it.
  Env env(Env extra = {}) const {
    Env e{{"CORVANE_MESH_RELAY_MAP", map_path_},
          {"HOME", dir_},
          {"CORVANE_TUNNEL_READY_TIMEOUT_MS", std::nullopt}};
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // A started serve process and its serving line.
  std::unique_ptr<ChildProcess> serve(std::uint16_t port, std::string& serving_line,
                                      const std::string& state = "state", Env extra = {}) {
    auto p = std::make_unique<ChildProcess>(
        kProgram,
        std::vector<std::string>{"serve", "--port", std::to_string(port), "--state-dir",
                                 dir_ + "/" + state},
        env(extra));
    // serve's first line of standard output, or an empty string if the process ends without one.
    serving_line = p->read_line().value_or("");
    return p;
  }

  std::unique_ptr<ChildProcess> dial(const std::string& token, std::uint16_t node_port,
                                     Env extra = {}) {
    // The token reaches dial mode through the environment, not the argument list.
    extra["CORVANE_TUNNEL_TOKEN"] = token;
    return std::make_unique<ChildProcess>(
        kProgram, std::vector<std::string>{"dial", "--node-port", std::to_string(node_port)},
        env(extra));
  }

  void bulk_echo(bool direct);

  std::string dir_;
  std::string map_path_;
  std::unique_ptr<mesh::RelayServer> relay_;
};

// Sends `text` through a dialler's local listener and returns the echo.
std::string echo_through(const std::string& listen_addr, const std::string& text) {
  // Half-closes after sending and reads until end of stream, so the whole echo is collected; the
  // "<no connection>" text never equals a test's message.
  auto conn = connect_loopback(port_of(listen_addr));
  if (!conn) return "<no connection>";
  write_all(conn->get(), text.data(), text.size());
  ::shutdown(conn->get(), SHUT_WR);
  std::string back;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(conn->get(), buf, sizeof buf)) > 0)
    back.append(buf, static_cast<std::size_t>(n));
  return back;
}

// The token with every relay node's port replaced.
std::string token_via_port(const std::string& token, std::uint16_t relay_port) {
  // value() assumes the token parses.
  Token t = parse_token(token).value();
  for (TokenRegion& r : t.regions)
    for (TokenNode& n : r.nodes) n.relay_port = relay_port;
  return encode_token(t);
}

TEST_F(TunnelTest, ServeKeepsItsKeyAcrossRestarts) {
  std::string first_line;
  // Nothing needs to listen on 7474 for serve to start and print its line.
  auto first = serve(7474, first_line);
  ASSERT_EQ(json_field(first_line, "event"), "serving") << first_line << first->all_stderr();
  EXPECT_EQ(json_field(first_line, "keyCreated"), "true");
  const std::string state = dir_ + "/state";
  // The token file holds exactly the printed token.
  EXPECT_EQ(read_file(state + "/token"), json_field(first_line, "token"));
  EXPECT_EQ(read_file(state + "/key").size(), 72u);
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(mode_of(state + "/key"), 0600u);
  EXPECT_EQ(mode_of(state + "/token"), 0600u);
  for (const auto& e : fs::directory_iterator(state)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
  first->signal(SIGINT);
  // SIGINT ends serve with exit code 0 and nothing more on standard output.
  EXPECT_EQ(first->wait(), 0);
  EXPECT_EQ(first->rest_of_stdout(), "");

  std::string second_line;
  auto second = serve(7474, second_line);
  ASSERT_EQ(json_field(second_line, "event"), "serving") << second_line;
  EXPECT_EQ(json_field(second_line, "keyCreated"), "false");
  auto t1 = parse_token(json_field(first_line, "token"));
  auto t2 = parse_token(json_field(second_line, "token"));
  ASSERT_TRUE(t1.is_ok() && t2.is_ok());
  EXPECT_EQ(t1.value().server_key, t2.value().server_key);
  ASSERT_EQ(t2.value().regions.size(), 1u);
  EXPECT_EQ(t2.value().regions[0].id, 1);
  // Region id 1 and the node name "localhost" come from the relay map's hostName.
  EXPECT_EQ(t2.value().regions[0].nodes.at(0).name, "localhost");
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(), 0);
  EXPECT_EQ(second->rest_of_stdout(), "");
}

// bulk_bytes() each way through the tunnel, to an echo server and back,
// checked by hash; on the direct path when `direct`, over the relay otherwise.
void TunnelTest::bulk_echo(bool direct) {
  TestServer echo(TestServer::Mode::kEcho);
  std::string serving;
  Env direct_env;
  // Direct path on an ephemeral port (0), announced only at the loopback address.
  if (direct)
    direct_env = {{"CORVANE_MESH_DIRECT_PORT", "0"},
                  {"CORVANE_MESH_DIRECT_ADDRESSES", "127.0.0.1"}};
  auto server = serve(echo.port(), serving, "state", direct_env);
  ASSERT_EQ(json_field(serving, "event"), "serving") << server->all_stderr();
  auto client = dial(json_field(serving, "token"), echo.port());
  const std::string ready = client->read_line().value_or("");
  ASSERT_EQ(json_field(ready, "event"), "ready") << ready << client->all_stderr();
  const std::string addr = json_field(ready, "listenAddr");
  ASSERT_TRUE(addr.starts_with("127.0.0.1:"));
  if (direct) {
    // A stream stays on the path it opened on, so the path goes direct first.
    std::string path;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Pings every 200 ms for up to 30 s until a path event reports direct.
    while (json_field(path, "direct") != "true" && std::chrono::steady_clock::now() < end) {
      client->write_stdin("{\"op\":\"ping\"}\n");
      path = client->read_line(std::chrono::seconds(30)).value_or("");
      if (json_field(path, "direct") != "true")
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(json_field(path, "direct"), "true") << path << client->all_stderr();
  }

  auto conn = connect_loopback(port_of(addr));
  ASSERT_TRUE(conn);
  const std::size_t total = bulk_bytes();
  const int fd = conn->get();
  // Sends on its own thread: the echo comes back while data is still going out, and if nobody read
  // it, both directions' buffers would fill and the transfer would stall.
  auto sent = std::async(std::launch::async, [&] {
    std::vector<char> chunk(1 << 20);
    // The FNV-1a 64-bit offset basis, matching the receive side.
    std::uint64_t h = 1469598103934665603ull;
    std::uint32_t x = 12345;
    for (std::size_t done = 0; done < total;) {
      const std::size_t n = std::min(chunk.size(), total - done);
      for (std::size_t i = 0; i < n; ++i) {
        // A linear congruential generator with a fixed seed; only its top byte is used, so the
        // data is the same on every run and not a short repeat.
        x = x * 1664525u + 1013904223u;
        chunk[i] = static_cast<char>(x >> 24);
      }
      h = fnv(chunk.data(), n, h);
      // Returning 0 on a failed send makes the hash comparison fail.
      if (!write_all(fd, chunk.data(), n)) return std::uint64_t{0};
      done += n;
    }
    ::shutdown(fd, SHUT_WR);
    return h;
  });
  std::vector<char> buf(1 << 20);
  std::uint64_t h = 1469598103934665603ull;
  std::size_t received = 0;
  ssize_t n;
  // Reads until end of stream, which arrives only after the echo server has seen the sender's
  // half-close.
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
    h = fnv(buf.data(), static_cast<std::size_t>(n), h);
    received += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(received, total);
  EXPECT_EQ(h, sent.get());
  // Closing stdin ends dial mode with exit code 0.
  client->close_stdin();
  EXPECT_EQ(client->wait(), 0);
  EXPECT_EQ(client->rest_of_stdout(), "");
}

TEST_F(TunnelTest, BulkBytesArriveIntactBothWays) {
  bulk_echo(false);
}

TEST_F(TunnelTest, BulkBytesArriveIntactBothWaysOnTheDirectPath) {
  bulk_echo(true);
}

TEST_F(TunnelTest, HalfClosedClientGetsTheWholeAnswer) {
  TestServer replier(TestServer::Mode::kReplyAfterEnd);
  std::string serving;
  auto server = serve(replier.port(), serving);
  ASSERT_EQ(json_field(serving, "event"), "serving");
  auto client = dial(json_field(serving, "token"), replier.port());
  const std::string ready = client->read_line().value_or("");
  ASSERT_EQ(json_field(ready, "event"), "ready") << client->all_stderr();
  auto conn = connect_loopback(port_of(json_field(ready, "listenAddr")));
  ASSERT_TRUE(conn);
  std::string request(4 << 20, '\0');
  // i*31 + (i>>12) changes the pattern every 4096 bytes, so a misplaced block would not compare
  // equal.
  for (std::size_t i = 0; i < request.size(); ++i)
    request[i] = static_cast<char>(i * 31 + (i >> 12));
  // The reply server answers only after end of input, so the half-close has to cross the tunnel
  // while the return direction stays open.
  ASSERT_TRUE(write_all(conn->get(), request.data(), request.size()));
  ::shutdown(conn->get(), SHUT_WR);
  std::string answer;
  std::vector<char> buf(1 << 16);
  ssize_t n;
  while ((n = ::read(conn->get(), buf.data(), buf.size())) > 0)
    answer.append(buf.data(), static_cast<std::size_t>(n));
  EXPECT_TRUE(answer == request) << answer.size();
}

TEST_F(TunnelTest, ManyConcurrentConnections) {
  TestServer echo(TestServer::Mode::kEcho);
  std::string serving;
  auto server = serve(echo.port(), serving);
  ASSERT_EQ(json_field(serving, "event"), "serving");
  auto client = dial(json_field(serving, "token"), echo.port());
  const std::string ready = client->read_line().value_or("");
  ASSERT_EQ(json_field(ready, "event"), "ready") << client->all_stderr();
  const std::uint16_t port = port_of(json_field(ready, "listenAddr"));
  std::atomic<int> complete{0};
  {
    // Workers live in this inner scope, so all of them are joined before the count is checked.
    std::vector<std::jthread> workers;
    for (int i = 0; i < 200; ++i) {
      workers.emplace_back([&, i] {
        auto conn = connect_loopback(port);
        if (!conn) return;
        const std::string msg(64 << 10, static_cast<char>('a' + i % 26));
        // Sends concurrently with the read loop, for the same reason as in bulk_echo.
        auto sender = std::async(std::launch::async, [&] {
          write_all(conn->get(), msg.data(), msg.size());
          ::shutdown(conn->get(), SHUT_WR);
        });
        std::string back;
        std::vector<char> buf(1 << 16);
        ssize_t n;
        while ((n = ::read(conn->get(), buf.data(), buf.size())) > 0)
          back.append(buf.data(), static_cast<std::size_t>(n));
        sender.get();
        if (back == msg) ++complete;
      });
    }
  }
  EXPECT_EQ(complete, 200);
}

TEST_F(TunnelTest, UnpublishedNodePortClosesEachConnection) {
  TestServer echo(TestServer::Mode::kEcho);
  std::string serving;
  auto server = serve(echo.port(), serving);
  ASSERT_EQ(json_field(serving, "event"), "serving");
  // The next port, with 65535 wrapping to 1; serve does not publish it.
  const std::uint16_t other = echo.port() == 65535 ? 1 : echo.port() + 1;
  auto client = dial(json_field(serving, "token"), other);
  const std::string ready = client->read_line().value_or("");
  ASSERT_EQ(json_field(ready, "event"), "ready") << client->all_stderr();
  for (int i = 0; i < 3; ++i) {
    auto conn = connect_loopback(port_of(json_field(ready, "listenAddr")));
    ASSERT_TRUE(conn);
    write_all(conn->get(), "x", 1);
    char b;
    // A result of 0 or -1 means the connection was closed without data; dial mode keeps running
    // for the next one.
    EXPECT_LE(::read(conn->get(), &b, 1), 0);
  }
  client->close_stdin();
  EXPECT_EQ(client->wait(), 0);
  EXPECT_EQ(client->rest_of_stdout(), "");
}

TEST_F(TunnelTest, PingsGivePathEventsInOrder) {
  TestServer echo(TestServer::Mode::kEcho);
  std::string serving;
  auto server = serve(echo.port(), serving);
  ASSERT_EQ(json_field(serving, "event"), "serving");
  auto client = dial(json_field(serving, "token"), echo.port());
  // Commands written before ready are answered after it.
  client->write_stdin(
      "{\"op\":\"ping\"}\nping\n{\"Op\":\"ping\"}\n{\"op\":\"PING\"}\n\n{\"op\":\"ping\"}\n");
  // Six lines are written but only three path events are expected.
  const std::string ready = client->read_line().value_or("");
  ASSERT_EQ(json_field(ready, "event"), "ready") << client->all_stderr();
  for (int i = 0; i < 3; ++i) {
    const std::string line = client->read_line().value_or("");
    EXPECT_EQ(json_field(line, "event"), "path") << line;
    EXPECT_EQ(json_field(line, "direct"), "false");
    EXPECT_EQ(json_field(line, "endpoint"), "null");
    // The code is the token's positional "1", not the map's "lo".
    EXPECT_EQ(json_field(line, "derpRegion"), "1");
    EXPECT_EQ(json_field(line, "derpCode"), "1");
    EXPECT_GT(std::stod(json_field(line, "latencyMs")), 0.0) << line;
  }
  client->close_stdin();
  EXPECT_EQ(client->wait(), 0);
  EXPECT_EQ(client->rest_of_stdout(), "");
}

TEST_F(TunnelTest, ClosingStdinRightAwayStillReportsReady) {
  std::string serving;
  auto server = serve(7474, serving);
  ASSERT_EQ(json_field(serving, "event"), "serving");
  auto client = dial(json_field(serving, "token"), 7474);
  // Even with stdin closed before registration, ready is still printed and the exit code is 0.
  client->close_stdin();
  EXPECT_EQ(json_field(client->read_line().value_or(""), "event"), "ready");
  EXPECT_EQ(client->wait(), 0);
}

// Same text form that build_token produces.
std::string token_with(const std::string& cbor_map) {
  return "sk" + base64url_encode(cbor_map);
}

TEST_F(TunnelTest, RegistrationFailureStages) {
  std::string serving;
  auto server = serve(7474, serving);
  ASSERT_EQ(json_field(serving, "event"), "serving");
  const std::string token = json_field(serving, "token");
  auto key = parse_token(token);
  ASSERT_TRUE(key.is_ok());
  std::string p;
  // Only the "p" pair is rebuilt from the served key, so these tokens differ from the real one
  // just in their region data.
  cbor::write_text(p, "p");
  cbor::write_bytes(p,
                    std::string(reinterpret_cast<const char*>(key.value().server_key.data()), 32));
  std::string no_regions;
  // A one-pair map: the key alone, with no regions.
  cbor::write_head(no_regions, 5, 1);
  no_regions += p;
  std::string region_five;
  // A two-pair map adding region id 5, which the relay map does not have.
  cbor::write_head(region_five, 5, 2);
  region_five += p;
  cbor::write_text(region_five, "i");
  cbor::write_int(region_five, 5);

  struct Case {
    const char* what;
    std::string token;
    Env extra;
    std::string stage;
  };
  // A 1 ms timeout expires before the tunnel is established; the other cases fail earlier, at
  // derp-connect.
  const Case cases[] = {
      {"ready timeout of 1 ms", token, {{"CORVANE_TUNNEL_READY_TIMEOUT_MS", "1"}}, "establish"},
      {"no regions", token_with(no_regions), {}, "derp-connect"},
      {"region missing from the map", token_with(region_five), {}, "derp-connect"},
      {"relay map that cannot be fetched",
       token_with(region_five),
       {{"CORVANE_MESH_RELAY_MAP", dir_ + "/missing.json"}},
       "derp-connect"},
  };
  for (const Case& c : cases) {
    auto client = dial(c.token, 7474, c.extra);
    const std::string line = client->read_line().value_or("");
    EXPECT_EQ(json_field(line, "event"), "error") << c.what << ": " << line;
    EXPECT_EQ(json_field(line, "stage"), c.stage) << c.what << ": " << line;
    // Each failure ends with exit code 1 after its single error line.
    EXPECT_EQ(client->wait(), 1) << c.what;
    EXPECT_EQ(client->rest_of_stdout(), "") << c.what;
  }
}

TEST_F(TunnelTest, RelayThatGoesAway) {
  std::string serving;
  auto server = serve(7474, serving);
  ASSERT_EQ(json_field(serving, "event"), "serving");
  auto client = dial(json_field(serving, "token"), 7474);
  ASSERT_EQ(json_field(client->read_line().value_or(""), "event"), "ready");
  relay_->stop();
  // The probe fails within its 10 s deadline and the mode goes on.
  client->write_stdin("{\"op\":\"ping\"}\n");
  const std::string line = client->read_line(std::chrono::seconds(30)).value_or("");
  // With the relay gone, the path has null region fields and a latency of 0.
  EXPECT_EQ(
      line,
      R"({"event":"path","direct":false,"endpoint":null,"derpRegion":null,"derpCode":null,"latencyMs":0})");
  client->close_stdin();
  EXPECT_EQ(client->wait(), 0);

  // Without a relay, registration fails before ready.
  auto late =
      dial(json_field(serving, "token"), 7474, {{"CORVANE_TUNNEL_READY_TIMEOUT_MS", "2000"}});
  const std::string error = late->read_line().value_or("");
  EXPECT_EQ(json_field(error, "event"), "error") << error;
  EXPECT_EQ(late->wait(), 1);
}

TEST_F(TunnelTest, TerminateDuringAHangingRelayConnectEndsServeAtOnce) {
  for (int sig : {SIGTERM, SIGINT}) {
    // Connections to this port complete (the backlog takes them) and are
    // never answered. One for each run, so that a connection the run before
    // left behind is not taken for this one's.
    auto silent = listen_loopback();
    ASSERT_TRUE(silent);
    const std::string hanging_map = dir_ + "/hanging-map.json";
    std::ofstream(hanging_map) << R"({"regions":[{"id":1,"nodes":[{"ipv4":"127.0.0.1","relayPort":)"
                               << port_of(silent->address) << R"(,"insecureForTests":true}]}]})";
    ChildProcess p(kProgram, {"serve", "--port", "7474", "--state-dir", dir_ + "/hang"},
                   env({{"CORVANE_MESH_RELAY_MAP", hanging_map}}));
    // Its first connection to the silent relay shows the start-up is under
    // way (the signals are taken from its very start).
    pollfd p_in{silent->fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p_in, 1, 30000), 1);
    // The accepted connection is held open and never answered, so serve's relay connect keeps
    // hanging until the signal arrives.
    auto probe = accept_connection(silent->fd.get());
    const auto sent = std::chrono::steady_clock::now();
    p.signal(sig);
    // Well under the start-up's own 15 s limit.
    EXPECT_EQ(p.wait(std::chrono::seconds(8)), 0) << sig;
    // The elapsed time is only printed, not asserted.
    std::printf(
        "serve ended %.0f ms after signal %d during start-up\n",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count(),
        sig);
    EXPECT_EQ(p.rest_of_stdout(), "");
  }
}

TEST_F(TunnelTest, LargestReadyTimeoutWaits) {
  std::string serving;
  auto server = serve(7474, serving);
  ASSERT_EQ(json_field(serving, "event"), "serving");
  server->signal(SIGTERM);
  ASSERT_EQ(server->wait(), 0);
  // Nobody answers the registration now; the longest accepted timeout must
  // wait rather than overflow into an instant failure.
  auto client = dial(json_field(serving, "token"), 7474,
                     {{"CORVANE_TUNNEL_READY_TIMEOUT_MS", "9223372036854"}});
  // Within 2 s there is no line at all: neither ready nor an error.
  EXPECT_EQ(client->read_line(std::chrono::seconds(2)), std::nullopt);
  // SIGKILL because the process would otherwise go on waiting.
  client->signal(SIGKILL);
  client->wait();
}

TEST_F(TunnelTest, DialOverASlowRelayLinkRegisters) {
  TestServer echo(TestServer::Mode::kEcho);
  std::string serving;
  auto server = serve(echo.port(), serving);
  ASSERT_EQ(json_field(serving, "event"), "serving") << server->all_stderr();
  // 0.7 s each way between the dialler and the relay: every round trip,
  // the handshake's included, takes 1.4 s.
  testing::DelayingProxy slow(relay_->port(), std::chrono::milliseconds(700));
  // Only the dialler's token points at the proxy; serve still reaches the relay directly through
  // the map.
  auto client = dial(token_via_port(json_field(serving, "token"), slow.port()), echo.port(),
                     {{"CORVANE_TUNNEL_READY_TIMEOUT_MS", "60000"}});
  const auto started = std::chrono::steady_clock::now();
  // The 90 s read outlasts the 60 s ready timeout, so an error line would also be seen.
  const std::string ready = client->read_line(std::chrono::seconds(90)).value_or("");
  ASSERT_EQ(json_field(ready, "event"), "ready") << ready << client->all_stderr();
  std::printf("ready after %.1f s over the slow link\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  EXPECT_EQ(echo_through(json_field(ready, "listenAddr"), "over a slow link"), "over a slow link");
  client->close_stdin();
  EXPECT_EQ(client->wait(), 0);
}

TEST_F(TunnelTest, OnlyTheFullTokenReachesTheServedPort) {
  TestServer echo(TestServer::Mode::kEcho);
  std::string serving;
  auto server = serve(echo.port(), serving);
  ASSERT_EQ(json_field(serving, "event"), "serving") << server->all_stderr();
  const std::string token = json_field(serving, "token");
  Token without = parse_token(token).value();
  ASSERT_TRUE(without.access_secret.has_value());
  Token wrong = without;
  (*wrong.access_secret)[0] ^= 1;
  without.access_secret.reset();
  // The secret lives beside the key, owner-only.
  EXPECT_EQ(mode_of(dir_ + "/state/secret"), 0600u);

  for (const Token& t : {without, wrong}) {
    auto client = dial(encode_token(t), echo.port(), {{"CORVANE_TUNNEL_READY_TIMEOUT_MS", "2000"}});
    const std::string line = client->read_line().value_or("");
    EXPECT_EQ(json_field(line, "event"), "error") << line;
    EXPECT_EQ(json_field(line, "stage"), "establish") << line;
    EXPECT_EQ(client->wait(), 1);
  }
  auto client = dial(token, echo.port());
  const std::string ready = client->read_line().value_or("");
  ASSERT_EQ(json_field(ready, "event"), "ready") << ready << client->all_stderr();
  EXPECT_EQ(echo_through(json_field(ready, "listenAddr"), "let me in"), "let me in");
  client->close_stdin();
  EXPECT_EQ(client->wait(), 0);
}

TEST_F(TunnelTest, ServeOutlastsThousandsOfShortLivedDiallers) {
  TestServer echo(TestServer::Mode::kEcho);
  std::string serving;
  auto server = serve(echo.port(), serving);
  ASSERT_EQ(json_field(serving, "event"), "serving") << server->all_stderr();
  // Diallers built in-process from the same token that dial mode would use.
  const mesh::ClientConfig config =
      client_config(parse_token(json_field(serving, "token")).value());
  // More diallers than the serving node keeps sessions, each with a key of
  // its own that registers and goes away.
  constexpr int kThreads = 8;
  // 8 threads of 520 each make 4160 registrations.
  constexpr int kEach = 520;
  std::atomic<int> registered{0};
  const auto started = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          // A new client on each iteration, so each one registers with a key of its own.
          mesh::Client dialler(config);
          if (dialler.ping(mesh::deadline_after(std::chrono::seconds(30)))) ++registered;
        }
      });
    }
  }
  EXPECT_EQ(registered, kThreads * kEach);
  std::printf("%d short-lived diallers registered in %.1f s\n", kThreads * kEach,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  auto client = dial(json_field(serving, "token"), echo.port());
  const std::string ready = client->read_line().value_or("");
  ASSERT_EQ(json_field(ready, "event"), "ready") << ready << client->all_stderr();
  EXPECT_EQ(echo_through(json_field(ready, "listenAddr"), "still serving"), "still serving");
  client->close_stdin();
  EXPECT_EQ(client->wait(), 0);
}

// A process's state letter in /proc ('T': stopped by a signal).
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The stat line reads "pid (name) state ...", so the state letter sits two characters after the
  // last ')'; a missing file or a short line gives '?'.
  const auto name_end = stat.rfind(')');  // the name may hold anything, ')' too
  return name_end == std::string::npos || name_end + 2 >= stat.size() ? '?' : stat[name_end + 2];
}

// Ten small echoes through a dialler's listener, each checked; prints their
// median and slowest time.
void time_small_fetches(const std::string& listen_addr, const char* where) {
  std::vector<double> ms;
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(echo_through(listen_addr, "small fetch"), "small fetch");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  // With 10 sorted times, ms[5] is the upper of the two middle values.
  std::sort(ms.begin(), ms.end());
  std::printf("small fetches %s: median %.1f ms, slowest %.1f ms\n", where, ms[ms.size() / 2],
              ms.back());
}

// One dialler stops reading in the middle of big downloads; another one's
// small fetches through the same serving node and relay go on. Prints the
// fetch times (no limit is asserted: the machine may be loaded).
TEST_F(TunnelTest, StalledDiallerDoesNotHoldUpAnother) {
  TestServer server_side(TestServer::Mode::kEchoOrFlood);
  std::string serving;
  auto server = serve(server_side.port(), serving);
  ASSERT_EQ(json_field(serving, "event"), "serving") << server->all_stderr();
  const std::string token = json_field(serving, "token");

  auto stalled = dial(token, server_side.port());
  const std::string stalled_ready = stalled->read_line().value_or("");
  ASSERT_EQ(json_field(stalled_ready, "event"), "ready") << stalled->all_stderr();
  // Registered before the downloads load the machine (sanitizer builds are slow).
  auto other = dial(token, server_side.port(), {{"CORVANE_TUNNEL_READY_TIMEOUT_MS", "60000"}});
  const std::string other_ready = other->read_line().value_or("");
  ASSERT_EQ(json_field(other_ready, "event"), "ready") << other->all_stderr();
  std::vector<UniqueFd> downloads;
  // Each of the 16 downloads sends 'F' and reads once to confirm the flood is flowing before the
  // dialler is stopped.
  for (int i = 0; i < 16; ++i) {
    auto c = connect_loopback(port_of(json_field(stalled_ready, "listenAddr")));
    ASSERT_TRUE(c);
    ASSERT_TRUE(write_all(c->get(), "F", 1));
    char b[4096];
    ASSERT_GT(::read(c->get(), b, sizeof b), 0);  // the download runs
    downloads.push_back(std::move(c.value()));
  }
  stalled->signal(SIGSTOP);  // reads nothing more, from its relay link either
  // Waits until the kernel reports the process as stopped.
  ASSERT_TRUE(corvane::test::eventually([&] { return process_state(stalled->pid()) == 'T'; }));
  time_small_fetches(json_field(other_ready, "listenAddr"), "beside a stalled dialler");
  // SIGCONT and then SIGKILL; wait reaps the process.
  stalled->signal(SIGCONT);
  stalled->signal(SIGKILL);
  stalled->wait();
  other->close_stdin();
  EXPECT_EQ(other->wait(), 0);
}

// The serving node's link to the relay is slow: one dialler's downloads fill
// it, and another dialler's small fetches take turns with them on it instead
// of waiting behind what the downloads have queued. Prints the fetch times
// (no limit is asserted: the machine may be loaded); every byte of the
// downloads arrives in order.
TEST_F(TunnelTest, HeavyDiallerSharesASlowServingLinkWithAnother) {
  TestServer server_side(TestServer::Mode::kEchoOrFlood);
  // A proxy without delay, limited to 4u << 20 bytes per second as the fetch label states.
  testing::DelayingProxy uplink(relay_->port(), std::chrono::milliseconds(0), 4u << 20);
  const std::string slow_map = dir_ + "/slow-relay-map.json";
  write_relay_map(slow_map, uplink.port());
  std::string serving;
  auto server = serve(server_side.port(), serving, "state", {{"CORVANE_MESH_RELAY_MAP", slow_map}});
  ASSERT_EQ(json_field(serving, "event"), "serving") << server->all_stderr();
  // The diallers use the relay's own port, so only serve's uplink goes through the limited proxy.
  const std::string token = token_via_port(json_field(serving, "token"), relay_->port());
  auto heavy = dial(token, server_side.port(), {{"CORVANE_TUNNEL_READY_TIMEOUT_MS", "60000"}});
  const std::string heavy_ready = heavy->read_line().value_or("");
  ASSERT_EQ(json_field(heavy_ready, "event"), "ready") << heavy->all_stderr();
  auto other = dial(token, server_side.port(), {{"CORVANE_TUNNEL_READY_TIMEOUT_MS", "60000"}});
  const std::string other_ready = other->read_line().value_or("");
  ASSERT_EQ(json_field(other_ready, "event"), "ready") << other->all_stderr();

  // Each download reads more than its stream's credit window, so the
  // serving node queues several windows for this one dialler.
  constexpr std::size_t kDownloadBytes = std::size_t{3} << 19;
  constexpr std::size_t kPeriod = 1 << 16;  // the flood repeats 'F' and zeros
  std::atomic<int> exact{0};
  std::atomic<int> flowing{0};
  std::vector<std::jthread> downloads;
  for (int i = 0; i < 8; ++i) {
    auto c = connect_loopback(port_of(json_field(heavy_ready, "listenAddr")));
    ASSERT_TRUE(c);
    ASSERT_TRUE(write_all(c->get(), "F", 1));
    downloads.emplace_back([&exact, &flowing, fd = std::move(c.value())] {
      std::vector<char> b(1 << 16);
      std::size_t at = 0;
      bool same = true;
      while (at < kDownloadBytes) {
        const ssize_t n = ::read(fd.get(), b.data(), std::min(b.size(), kDownloadBytes - at));
        if (n <= 0) return;
        if (at == 0) ++flowing;
        // Each byte at an offset that is a multiple of 65536 must be 'F', and every other byte
        // zero; the offset keeps counting across reads.
        for (ssize_t k = 0; k < n; ++k, ++at) same &= b[k] == (at % kPeriod == 0 ? 'F' : '\0');
      }
      // A stream that ends early returns without counting, so only full, in-order downloads reach
      // exact.
      if (same) ++exact;
    });
  }
  // Every download has its first bytes: together they fill the link.
  EXPECT_TRUE(corvane::test::eventually([&] { return flowing == 8; }));
  time_small_fetches(json_field(other_ready, "listenAddr"),
                     "beside downloads on a 4 MiB/s serving link");
  // Clearing joins the threads, which each wait for their whole download first.
  downloads.clear();
  EXPECT_EQ(exact, 8);
  heavy->close_stdin();
  EXPECT_EQ(heavy->wait(), 0);
  other->close_stdin();
  EXPECT_EQ(other->wait(), 0);
}

// Serve makes only what is missing 0700; folders that were there keep their
// modes, the sticky bit included.
TEST_F(TunnelTest, ServeLeavesTheModesOfExistingFoldersAlone) {
  const std::string project = dir_ + "/project";
  const std::string shared = project + "/shared";
  fs::create_directories(shared);
  ::chmod(project.c_str(), 0755);
  ::chmod(shared.c_str(), 01777);
  for (const std::string state : {"project/shared", "project/new/state"}) {
    std::string line;
    auto server = serve(7474, line, state);
    ASSERT_EQ(json_field(line, "event"), "serving") << line << server->all_stderr();
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 0);
    // The key is 0600 both in the existing shared folder and in the folder serve creates.
    EXPECT_EQ(mode_of(dir_ + "/" + state + "/key"), 0600u);
  }
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_EQ(mode_of(project), 0755u);
  EXPECT_EQ(mode_of(project + "/new"), 0700u);
  EXPECT_EQ(mode_of(project + "/new/state"), 0700u);
}

TEST_F(TunnelTest, ServeFailures) {
  const std::string state = dir_ + "/bad";
  fs::create_directories(state);
  struct Case {
    const char* what;
    std::string key;  // written to the key file first unless empty-and-absent
    bool write_key;
    std::vector<std::string> args;
    Env extra;
    int exit_code;
    std::string err;  // the last line of standard error
  };
  const std::string key_path = state + "/key";
  std::ofstream(dir_ + "/plain-file") << "x";
  // Argument errors exit with 2; failures after the arguments are parsed exit with 1.
  const Case cases[] = {
      {"no port", "", false, {"serve"}, {}, 2, "--port is required and must be 1-65535"},
      {"port 0",
       "",
       false,
       {"serve", "--port", "0"},
       {},
       2,
       "--port is required and must be 1-65535"},
      {"port 65536",
       "",
       false,
       {"serve", "--port", "65536"},
       {},
       2,
       "--port is required and must be 1-65535"},
      {"flag error",
       "",
       false,
       {"serve", "--port", "x"},
       {},
       2,
       "invalid value \"x\" for flag -port: parse error"},
      {"help", "", false, {"serve", "-h"}, {}, 2, "flag: help requested"},
      {"state folder is a file",
       "",
       false,
       {"serve", "--port", "65535", "--state-dir", dir_ + "/plain-file"},
       {},
       1,
       "creating state dir " + dir_ + "/plain-file: mkdir " + dir_ +
           "/plain-file: not a directory"},
      {"short key",
       "privkey:" + std::string(63, 'a'),
       true,
       {"serve", "--port", "7474", "--state-dir", state},
       {},
       1,
       "loading persistent identity: parsing persisted key at " + key_path +
           ": key hex has the wrong size, got 63 want 64"},
      {"empty key",
       "",
       true,
       {"serve", "--port", "7474", "--state-dir", state},
       {},
       1,
       "loading persistent identity: parsing persisted key at " + key_path +
           ": key hex string doesn't have expected type prefix privkey:"},
  };
  for (const Case& c : cases) {
    fs::remove(key_path);
    // With write_key set and an empty key, an empty key file is written.
    if (c.write_key) std::ofstream(key_path) << c.key;
    const auto r = corvane::test::run_program(kProgram, c.args, env(c.extra));
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    ASSERT_FALSE(r.err.empty()) << c.what;
    ASSERT_EQ(r.err.back(), '\n') << c.what;
    // Drops the final newline and compares only the last line of standard error.
    const std::string body = r.err.substr(0, r.err.size() - 1);
    EXPECT_EQ(body.substr(body.rfind('\n') + 1), c.err) << c.what;
  }

  // What is not a key file is refused at once, and its target is left as it was.
  const std::string outside = dir_ + "/outside-key";
  std::ofstream(outside) << "privkey:" << std::string(64, 'b');
  ::chmod(outside.c_str(), 0644);
  const std::pair<const char*, std::function<void()>> planted[] = {
      {"a link to a key", [&] { fs::create_symlink(outside, key_path); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(key_path.c_str(), 0600), 0); }},
      {"2 GiB",
       [&] {
         std::ofstream(key_path) << "privkey:" << std::string(64, 'c');
         fs::resize_file(key_path, std::uintmax_t{2} << 30);
       }},
  };
  for (const auto& [what, plant] : planted) {
    fs::remove(key_path);
    plant();
    const auto r = corvane::test::run_program(
        kProgram, {"serve", "--port", "7474", "--state-dir", state}, env());
    EXPECT_EQ(r.exit_code, 1) << what;
    // Only the prefix is checked; the rest of the message depends on what was planted.
    EXPECT_TRUE(r.err.starts_with("loading persistent identity: " + key_path + " is "))
        << what << ": " << r.err;
    EXPECT_EQ(r.out, "") << what;
  }
  fs::remove(key_path);
  // The link's target keeps its mode and content.
  EXPECT_EQ(mode_of(outside), 0644u);
  EXPECT_EQ(read_file(outside), "privkey:" + std::string(64, 'b'));

  // A relay map that cannot be used stops the server from starting.
  const auto r =
      corvane::test::run_program(kProgram, {"serve", "--port", "7474", "--state-dir", dir_ + "/s2"},
                                 env({{"CORVANE_MESH_RELAY_MAP", dir_ + "/missing.json"}}));
  EXPECT_EQ(r.exit_code, 1);
  // The message is searched anywhere in standard error, not only in its last line.
  EXPECT_TRUE(r.err.find("starting skein server: ") != std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace corvane::tunnel
