// Bounded runs: exit and signal outcomes, the time limit and the stop ending
// the whole process group, the kept tail and the watched line.
#include "corvane/shellkit/bounded_run.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/test/eventually.h"

using namespace corvane::shellkit;
using namespace std::chrono_literals;
using corvane::test::eventually;

namespace {

BoundedRunRequest sh(std::string script) {
  BoundedRunRequest request;
  request.spawn.program = "sh";
  request.spawn.args = {"-c", std::move(script)};
  request.grace = 500ms;
  return request;
}

std::filesystem::path scratch(const char* name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("shellkit-bounded-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The pids written to `file`, one a line.
std::vector<pid_t> pids_in(const std::filesystem::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

// Running, not a zombie that nobody has reaped yet.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Every run goes through a spawner thread; there is no other way.
ProcessSpawner& spawner() {
  static auto started = ProcessSpawner::start();
  return **started;
}

}  // namespace

TEST(BoundedRun, ExitCodeOutputAndSignalDeath) {
  auto run = run_bounded(sh("echo out; echo err >&2; exit 3"), spawner());
  ASSERT_TRUE(run) << run.message();
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->out, "out\n");
  EXPECT_EQ(run->err, "err\n");

  auto killed = run_bounded(sh("kill -TERM $$"), spawner());
  ASSERT_TRUE(killed) << killed.message();
  EXPECT_EQ(killed->exit_code, std::nullopt);
  EXPECT_EQ(killed->signal, SIGTERM);

  BoundedRunRequest missing;
  missing.spawn.program = "corvane-no-such-program";
  EXPECT_FALSE(run_bounded(missing, spawner()));
}

// A limit or a stop ends the program and every helper it left in its group;
// the one that would write a file, had it lived on, never does.
TEST(BoundedRun, ATimeLimitOrAStopEndsTheWholeGroup) {
  for (bool by_stop : {false, true}) {
    auto dir = scratch(by_stop ? "stop" : "limit");
    auto pids = dir / "pids";
    auto request =
        sh("trap '' TERM; sleep 60 & echo $! >> '" + pids.string() + "'; (sleep 30; touch '" +
           (dir / "lived").string() + "') & echo $! >> '" + pids.string() + "'; sleep 60");
    std::stop_source stop;
    if (!by_stop) request.time_limit = 300ms;
    std::jthread stopper([&](std::stop_token done) {
      if (!by_stop) return;
      // Stopped once both helpers run.
      eventually([&] { return pids_in(pids).size() == 2 || done.stop_requested(); });
      stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    auto run = run_bounded(request, spawner(), stop.get_token());
    ASSERT_TRUE(run) << run.message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(run->timed_out, !by_stop);
    EXPECT_EQ(run->stopped, by_stop);
    EXPECT_EQ(run->exit_code, std::nullopt);
    EXPECT_EQ(run->signal, std::nullopt);
    // The limit may come before the program has started its helpers.
    auto helpers = pids_in(pids);
    if (by_stop) {
      EXPECT_EQ(helpers.size(), 2u);
    }
    for (pid_t helper : helpers) {
      EXPECT_TRUE(eventually([&] { return !alive(helper); }, 10s)) << helper;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "lived"));
    std::filesystem::remove_all(dir);
  }
}

// 20 MiB of output: the tail is kept within the cap, and the watched line is
// found at the start, in the middle of a long line and at the very end.
TEST(BoundedRun, KeepsTheTailAndFindsTheWatchedLineAnywhere) {
  auto request =
      sh("echo 'first MARK: one'; echo 'MARK: two'; "
         "head -c 20971520 /dev/zero | tr '\\0' x; echo 'MARK: in a long line'; "
         "printf 'late\\r\\nMARK: err\\r\\n' >&2; printf 'last line'");
  request.watch = "MARK: ";
  request.output_cap = 1 << 20;
  auto run = run_bounded(request, spawner());
  ASSERT_TRUE(run) << run.message();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out.size(), 1u << 20);
  EXPECT_TRUE(run->out.ends_with("xMARK: in a long line\nlast line"));
  EXPECT_EQ(run->out_watched, "first MARK: one");
  EXPECT_EQ(run->err_watched, "MARK: err");
  EXPECT_EQ(run->err, "late\r\nMARK: err\r\n");

  auto late = sh("head -c 20971520 /dev/zero | tr '\\0' x; printf 'MARK: end'");
  late.watch = "MARK: ";
  auto found = run_bounded(late, spawner());
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->out_watched);
  // The start of a line that long is not kept; the watched text and its rest are.
  EXPECT_TRUE(found->out_watched->ends_with("xMARK: end")) << found->out_watched->substr(0, 80);
}

TEST(BoundedRun, ExitStatusInTheSystemsWords) {
  struct Case {
    std::optional<int> code;
    std::optional<int> signal;
    const char* text;
  };
  const Case cases[] = {{3, {}, "exit code: 3"},
                        {static_cast<int>(0xC0000005u), {}, "exit code: 0xc0000005"},
                        {{}, 9, "signal: 9"},
                        {{}, {}, "exit code: unknown"}};
  for (const auto& c : cases) {
    BoundedRun run;
    run.exit_code = c.code;
    run.signal = c.signal;
    EXPECT_EQ(exit_status_text(run), c.text);
  }
}
