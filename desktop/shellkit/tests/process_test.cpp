#include "corvane/shellkit/process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

using namespace corvane::shellkit;

namespace {
SpawnRequest sh(std::string script) {
  SpawnRequest request;
  request.program = "sh";
  request.args = {"-c", std::move(script)};
  return request;
}
}  // namespace

TEST(SpawnProcess, RunsWithExtraEnvironmentAndWorkingFolder) {
  auto dir = std::filesystem::temp_directory_path() / ("shellkit-proc-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto request = sh("printf '%s|' \"$CORVANE_X\"; pwd; echo err >&2");
  request.working_dir = dir;
  request.extra_env = {{"CORVANE_X", "value"}};
  auto run = run_captured(request);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out, "value|" + std::filesystem::canonical(dir).string() + "\n");
  EXPECT_EQ(run->err, "err\n");
  std::filesystem::remove_all(dir);
}

TEST(SpawnProcess, MissingProgramIsAnError) {
  SpawnRequest request;
  request.program = "/nonexistent/corvane-no-such-program";
  auto child = spawn_process(request);
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().find("No such file"), std::string::npos) << child.error();
}

TEST(SpawnProcess, NullInputAndPollKillWait) {
  auto request = sh("read x; sleep 30");
  request.stdin_mode = SpawnRequest::Input::null;
  auto child = spawn_process(request);
  ASSERT_TRUE(child) << child.error();
  // `read` sees end of input at once, so the child sleeps: still running.
  auto early = child->try_wait();
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());
  EXPECT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
  EXPECT_FALSE(child->kill());  // already ended
}

TEST(SpawnProcess, ExitCodeIsReported) {
  auto run = run_captured(sh("exit 7"));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 7);
}

namespace {

// Reads "child <pid> alive|dead" from the probe.
struct Probe {
  pid_t pid = -1;
  pid_t child = -1;
  std::string state;
  int stdin_fd = -1;
};

Probe start_probe() {
  int to_probe[2];
  int from_probe[2];
  EXPECT_EQ(pipe(to_probe), 0);
  EXPECT_EQ(pipe(from_probe), 0);
  Probe probe;
  probe.pid = fork();
  if (probe.pid == 0) {
    dup2(to_probe[0], 0);
    dup2(from_probe[1], 1);
    close(to_probe[1]);
    close(from_probe[0]);
    execl(SPAWN_PROBE, SPAWN_PROBE, nullptr);
    _exit(127);
  }
  close(to_probe[0]);
  close(from_probe[1]);
  probe.stdin_fd = to_probe[1];
  FILE* out = fdopen(from_probe[0], "r");
  char state[16] = {};
  if (std::fscanf(out, "child %d %15s", &probe.child, state) == 2) probe.state = state;
  std::fclose(out);
  return probe;
}

bool reaped_within(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

TEST(ProcessSpawner, ChildOutlivesTheThreadThatAskedAndDiesWithTheProcess) {
  // Orphans come to this test process, so it can see them end.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Probe probe = start_probe();
  ASSERT_GT(probe.child, 0);
  EXPECT_EQ(probe.state, "alive");

  auto killed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(probe.pid, SIGKILL), 0);
  ASSERT_EQ(waitpid(probe.pid, nullptr, 0), probe.pid);
  EXPECT_TRUE(reaped_within(probe.child, std::chrono::seconds(30)));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - killed_at);
  std::printf("runtime child ended %lld ms after the desktop was killed\n",
              static_cast<long long>(took.count()));
  close(probe.stdin_fd);
}

TEST(SpawnProcess, OwnGroupAndRedirectedOutputBothWaysOfSpawning) {
  // Orphans come to this test process, so a killed group member can be reaped.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto spawner = ProcessSpawner::start();
  ASSERT_TRUE(spawner) << spawner.error();
  for (bool through_spawner : {false, true}) {
    SCOPED_TRACE(through_spawner ? "ProcessSpawner::spawn" : "spawn_process");
    auto dir = std::filesystem::temp_directory_path() /
               ("shellkit-group-" + std::to_string(getpid()) + std::to_string(through_spawner));
    std::filesystem::create_directories(dir);
    FILE* out = std::fopen((dir / "out").c_str(), "w");
    FILE* err = std::fopen((dir / "err").c_str(), "w");
    // The member in the background stays in the group after the leader ends.
    auto request = sh("sleep 30 & echo $! >&2; echo \"$$ $(ps -o pgid= -p $$)\"");
    request.own_process_group = true;
    request.stdout_fd = fileno(out);
    request.stderr_fd = fileno(err);
    auto child = through_spawner ? (*spawner)->spawn(request) : spawn_process(request);
    std::fclose(out);
    std::fclose(err);
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(child->group_leader());
    ASSERT_TRUE(child->wait());

    std::ifstream out_text(dir / "out");
    pid_t pid = -1;
    pid_t pgid = -1;
    out_text >> pid >> pgid;
    EXPECT_EQ(pid, child->pid());
    EXPECT_EQ(pgid, child->pid());
    std::ifstream err_text(dir / "err");
    pid_t member = -1;
    err_text >> member;
    ASSERT_GT(member, 0);
    EXPECT_EQ(getpgid(member), child->pid());

    EXPECT_TRUE(child->kill_group());
    EXPECT_TRUE(reaped_within(member, std::chrono::seconds(5)));
    EXPECT_FALSE(child->kill_group());  // nobody is left in the group
    std::filesystem::remove_all(dir);
  }
}

TEST(SpawnProcess, GroupSignalsNeedAGroupOfItsOwn) {
  auto child = spawn_process(sh("exit 0"));
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->group_leader());
  EXPECT_FALSE(child->terminate_group());
  EXPECT_TRUE(child->wait());
}
