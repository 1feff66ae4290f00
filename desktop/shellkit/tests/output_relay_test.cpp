#include "corvane/shellkit/output_relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/shellkit/process.h"
#include "corvane/test/eventually.h"

using namespace corvane;
using namespace corvane::shellkit;
using namespace std::chrono_literals;
using corvane::test::eventually;

namespace {

struct Files {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("shellkit-relay-" + std::to_string(::getpid()));
  UniqueFd out;
  UniqueFd err;
  Files() {
    std::filesystem::create_directories(dir);
    out.reset(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    err.reset(::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  }
  ~Files() { std::filesystem::remove_all(dir); }
  std::string text(const char* name) const {
    std::ifstream in(dir / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

}  // namespace

// Every byte of each stream reaches its destination in order; the tail holds
// the last lines of both, in the order they were read.
TEST(OutputRelay, CopiesEveryByteAndKeepsTheLastLines) {
  Files files;
  auto pipes = OutputRelay::open(files.out.get(), files.err.get(), 64);
  ASSERT_TRUE(pipes) << pipes.message();
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "out " + std::to_string(i) + "\n";
  std::jthread writer([&] {
    for (std::size_t at = 0; at < big.size();) {
      ssize_t n =
          ::write(pipes->out.get(), big.data() + at, std::min<std::size_t>(4096, big.size() - at));
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
  });
  writer.join();
  // Once all of it is through, the other stream.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (files.text("out").size() < big.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(::write(pipes->err.get(), "err one\r\nerr two\n", 17), 17);
  // Relayed as well, yet not closed: the writers are still open.
  ASSERT_TRUE(eventually([&] { return files.text("err").size() == 17; }, 30s));
  EXPECT_FALSE(pipes->relay->wait_closed(0ms));
  pipes->out.reset();
  pipes->err.reset();
  ASSERT_TRUE(pipes->relay->wait_closed(30s));
  EXPECT_EQ(files.text("out"), big);
  EXPECT_EQ(files.text("err"), "err one\r\nerr two\n");
  EXPECT_EQ(pipes->relay->last_lines(3),
            (std::vector<std::string>{"out 19999", "err one", "err two"}));
  // 64 bytes: the first line kept may be cut where the tail begins.
  auto lines = pipes->relay->last_lines(100);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.back(), "err two");
  EXPECT_LE(lines.size(), 64u / 8);
}

// Spawned with a relay, a child's output still reaches this process's own
// stderr, and the relay ends once the child has let go of its pipes.
TEST(OutputRelay, ASpawnedChildsOutputIsRelayed) {
  SpawnRequest request;
  request.program = "sh";
  request.args = {"-c", "echo 'to stdout'; echo 'to stderr' >&2; exit 3"};
  request.relay_tail_bytes = 1024;
  auto child = spawn_process(request);
  ASSERT_TRUE(child) << child.message();
  ASSERT_TRUE(child->output());
  ASSERT_TRUE(child->wait());
  ASSERT_TRUE(child->output()->wait_closed(30s));
  auto lines = child->output()->last_lines(10);
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "to stderr"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "to stdout"), lines.end());
}
