// The corvane-relay program: starts, reports its port, relays, stops on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "mesh/client.h"
#include "mesh/proxy.h"
#include "mesh/server.h"
#include "test_support.h"

extern char** environ;

namespace mesh {
namespace {

using namespace std::chrono_literals;

TEST(RelayProgram, ServesNodesAndStopsOnTerminate) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  const char* argv[] = {CORVANE_RELAY_PROGRAM, "--listen", "127.0.0.1:0", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  FILE* f = ::fdopen(out[0], "r");
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  std::string text = line;
  ASSERT_EQ(text.rfind("listening on 127.0.0.1:", 0), 0u) << text;
  auto port = static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));

  {
    testing::EchoServer echo;
    ServerConfig sc;
    sc.private_key = NodePrivateKey::generate();
    sc.first_port = sc.last_port = 80;
    std::uint16_t local = echo.port();
    sc.flow_selector = [local](std::uint16_t) -> FlowHandler {
      return [local](UniqueFd s) { proxy(std::move(s), testing::connect_loopback(local)); };
    };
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

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::fclose(f);
}

}  // namespace
}  // namespace mesh
