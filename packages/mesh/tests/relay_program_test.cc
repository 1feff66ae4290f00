// The corvane-relay program: starts, reports its port, relays, answers STUN
// when asked to, stops on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "corvane/test/child_process.h"
#include "lookup/stun.h"
#include "mesh/client.h"
#include "mesh/server.h"
#include "test_support.h"

namespace mesh {
namespace {

using namespace std::chrono_literals;

// The program with `args`, its standard output read line by line.
struct RelayProgram {
  explicit RelayProgram(const std::vector<std::string>& args)
      : process(CORVANE_RELAY_PROGRAM, args) {}

  // An empty string stands for end of output or a failed read, so a prefix assertion on it fails
  // instead of throwing.
  std::string line() { return process.read_line().value_or(""); }
  // The exit code after SIGTERM (128 + signal when a signal ended it).
  std::optional<int> terminate() {
    process.signal(SIGTERM);
    return process.wait();
  }
  // The exit code of a run that ends on its own.
  std::optional<int> wait() { return process.wait(); }
  pid_t pid() const { return process.pid(); }

  corvane::test::ChildProcess process;
};

std::uint16_t port_of(const std::string& line) {
  return static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
}

TEST(RelayProgram, ServesNodesAndStopsOnTerminate) {
  // Port 0 lets the kernel pick a free port, which the program prints on its first line of output.
  RelayProgram relay({"--listen", "127.0.0.1:0"});
  ASSERT_GT(relay.pid(), 0);
  std::string text = relay.line();
  // rfind at position 0 checks only that the line starts with the prefix.
  ASSERT_EQ(text.rfind("listening on 127.0.0.1:", 0), 0u) << text;
  auto port = port_of(text);

  {
    testing::EchoServer echo;
    ServerConfig sc = testing::forwarding_server(80, echo.port());
    // The server's relay map points at the program's port, so the client's dial below goes through
    // the program acting as relay.
    sc.relay_map = testing::relay_map_for(port);
    Server server(std::move(sc));
    ASSERT_TRUE(server.start().is_ok());
    ClientConfig cc;
    cc.server_key = server.public_key();
    cc.regions = {server.home_region()};
    Client client(cc);
    auto s = client.dial(80, Clock::now() + 5s);
    ASSERT_TRUE(s.is_ok()) << s.message();
    ASSERT_TRUE(testing::write_all(s->get(), "ping", 4));
    ::shutdown(s->get(), SHUT_WR);
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(testing::read_to_eof(s->get(), back));
    EXPECT_EQ(std::string(back.begin(), back.end()), "ping");
  }

  // The program handles SIGTERM and exits with 0, rather than the 128 + 15 of a run that the
  // signal ended.
  EXPECT_EQ(relay.terminate(), 0);
}

// Runs an awaitable and keeps its result in out, because co_spawn with detached discards what the
// coroutine returns.
template <class T>
asio::awaitable<void> store(asio::awaitable<T> a, std::optional<T>& out) {
  out.emplace(co_await std::move(a));
}

TEST(RelayProgram, AnswersStunOnTheListenAddress) {
  RelayProgram relay({"--listen", "127.0.0.1:0", "--stun-port", "0"});
  ASSERT_GT(relay.pid(), 0);
  std::string listening = relay.line();
  ASSERT_EQ(listening.rfind("listening on 127.0.0.1:", 0), 0u) << listening;
  // With --stun-port the program prints a second line naming the UDP port that it answers STUN on.
  std::string stun = relay.line();
  ASSERT_EQ(stun.rfind("stun on 127.0.0.1:", 0), 0u) << stun;
  asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), port_of(stun));

  asio::io_context io;
  std::optional<corvane::Result<asio::ip::address>> mapped;
  asio::co_spawn(io, store(stun::stun_mapped_address(io.get_executor(), server, 5s), mapped),
                 asio::detached);
  // run returns once the spawned coroutine has finished, since the io_context has no other work.
  io.run();
  ASSERT_TRUE(*mapped) << mapped->message();
  // The mapped address that STUN reports is the test's own loopback address.
  EXPECT_EQ(**mapped, asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(relay.terminate(), 0);
}

// Connections from one address beyond the limit are closed at once; the ones
// within it stay open, waiting for their login.
TEST(RelayProgram, LimitsConnectionsFromOneSource) {
  RelayProgram relay({"--listen", "127.0.0.1:0", "--max-connections-per-source", "2",
                      "--max-pending-per-source", "2"});
  ASSERT_GT(relay.pid(), 0);
  const std::uint16_t port = port_of(relay.line());
  // True when the peer closes within 10 s: poll reports the socket readable and read returns 0 for
  // end of file.
  auto closed_soon = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char b;
    return ::poll(&p, 1, 10000) == 1 && ::read(fd, &b, 1) == 0;
  };
  std::vector<corvane::UniqueFd> kept;
  // Two connections reach both limits of 2 for the loopback source, so the third is over them.
  for (int i = 0; i < 2; ++i) kept.push_back(testing::connect_loopback(port));
  corvane::UniqueFd over = testing::connect_loopback(port);
  EXPECT_TRUE(closed_soon(over.get()));
  for (auto& fd : kept) {
    pollfd p{fd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 200), 0);  // open, nothing said: the client speaks TLS first
  }
  EXPECT_EQ(relay.terminate(), 0);
}

TEST(RelayProgram, RejectsBadLimits) {
  for (const char* flag :
       {"--max-pending-per-source", "--max-connections-per-source", "--threads"}) {
    // Zero, negative, non-numeric and empty values are each rejected with exit code 2, unlike the
    // 1 of a run that cannot bind its STUN port.
    for (const char* bad : {"0", "-1", "x", ""}) {
      RelayProgram relay({"--listen", "127.0.0.1:0", flag, bad});
      ASSERT_GT(relay.pid(), 0);
      EXPECT_EQ(relay.wait(), 2) << flag << " " << bad;
    }
  }
}

TEST(RelayProgram, RejectsABadStunPort) {
  // 65536 is one past the largest port; 0 is accepted, as the STUN test above uses it for a port
  // the kernel picks.
  for (const char* bad : {"65536", "-1", "x", ""}) {
    RelayProgram relay({"--listen", "127.0.0.1:0", "--stun-port", bad});
    ASSERT_GT(relay.pid(), 0);
    EXPECT_EQ(relay.wait(), 2) << bad;
  }
}

TEST(RelayProgram, FailsWhenTheStunPortIsTaken) {
  asio::io_context io;
  // The socket stays bound for the whole test, so the program's UDP bind on that port fails and it
  // exits with 1.
  asio::ip::udp::socket taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  RelayProgram relay(
      {"--listen", "127.0.0.1:0", "--stun-port", std::to_string(taken.local_endpoint().port())});
  ASSERT_GT(relay.pid(), 0);
  EXPECT_EQ(relay.wait(), 1);
}

}  // namespace
}  // namespace mesh
