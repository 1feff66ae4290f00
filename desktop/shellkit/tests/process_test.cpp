/*
 * Exercises spawn_process, run_captured, ProcessSpawner and run_bounded: extra environment and
 * working folder, the error for a missing program, polling, killing and waiting, process groups
 * with redirected output, and which descriptors a child inherits. Helpers fork the SPAWN_PROBE
 * program, poll with waitpid, and read /proc listings until they settle. Several tests make this
 * process a child subreaper, so that orphaned descendants are reparented here and can be reaped by
 * waitpid.
 */
#include "corvane/shellkit/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/shellkit/bounded_run.h"

using namespace corvane::shellkit;

namespace {
// Runs `script` through sh -c; every other request field keeps its default.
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
  // printf writes the variable and a '|' with no newline, so the captured output is "value|"
  // followed by pwd's line.
  auto request = sh("printf '%s|' \"$CORVANE_X\"; pwd; echo err >&2");
  request.working_dir = dir;
  request.extra_env = {{"CORVANE_X", "value"}};
  auto run = run_captured(request);
  ASSERT_TRUE(run) << run.message();
  EXPECT_EQ(run->exit_code, 0);
  // The expected folder is the canonical form of dir, the form pwd prints once the child is inside
  // it.
  EXPECT_EQ(run->out, "value|" + std::filesystem::canonical(dir).string() + "\n");
  EXPECT_EQ(run->err, "err\n");
  std::filesystem::remove_all(dir);
}

TEST(SpawnProcess, MissingProgramIsAnError) {
  SpawnRequest request;
  request.program = "/nonexistent/corvane-no-such-program";
  auto child = spawn_process(request);
  ASSERT_FALSE(child);
  // The message carries the system's error text for the failed start.
  EXPECT_NE(child.message().find("No such file"), std::string::npos) << child.message();
}

TEST(SpawnProcess, NullInputAndPollKillWait) {
  auto request = sh("read x; sleep 30");
  request.stdin_mode = SpawnRequest::Input::null;
  auto child = spawn_process(request);
  ASSERT_TRUE(child) << child.message();
  // `read` sees end of input at once, so the child sleeps: still running.
  auto early = child->try_wait();
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());
  EXPECT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status);
  // wait yields the raw wait status, decoded with the wait macros.
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
  // Once the child has been waited for, kill reports false.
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
  // Write end of the probe's stdin; the probe waits until it is closed, so it is closed only at
  // the end of the test.
  int stdin_fd = -1;
};

// Forks and execs the probe with its stdin and stdout on two pipes, then reads the one line it
// prints. If fewer than two fields are read, child stays -1 and state stays empty.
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
    // Reached only if exec fails.
    _exit(127);
  }
  close(to_probe[0]);
  // With the parent's copy of the write end closed, fscanf sees end of input if the probe ends
  // without printing.
  close(from_probe[1]);
  probe.stdin_fd = to_probe[1];
  FILE* out = fdopen(from_probe[0], "r");
  char state[16] = {};
  // %15s leaves room for the terminator in the 16-byte buffer.
  if (std::fscanf(out, "child %d %15s", &probe.child, state) == 2) probe.state = state;
  std::fclose(out);
  return probe;
}

// Polls every 20 ms. waitpid only succeeds for a child of this process, which is why callers set
// the subreaper flag first.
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
  // The probe's spawning thread has ended by now, yet its sleep must still run.
  EXPECT_EQ(probe.state, "alive");

  auto killed_at = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(probe.pid, SIGKILL), 0);
  ASSERT_EQ(waitpid(probe.pid, nullptr, 0), probe.pid);
  // Killing the probe must take its sleep with it; the orphan comes here and is reaped within the
  // limit.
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
  ASSERT_TRUE(spawner) << spawner.message();
  // The same checks run once through spawn_process and once through the spawner started above.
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
    ASSERT_TRUE(child) << child.message();
    EXPECT_TRUE(child->group_leader());
    ASSERT_TRUE(child->wait());

    std::ifstream out_text(dir / "out");
    pid_t pid = -1;
    pid_t pgid = -1;
    out_text >> pid >> pgid;
    EXPECT_EQ(pid, child->pid());
    // The leader's group id is its own pid.
    EXPECT_EQ(pgid, child->pid());
    std::ifstream err_text(dir / "err");
    pid_t member = -1;
    err_text >> member;
    ASSERT_GT(member, 0);
    // The background member is still in the leader's group after the leader has been waited for.
    EXPECT_EQ(getpgid(member), child->pid());

    EXPECT_TRUE(child->kill_group());
    EXPECT_TRUE(reaped_within(member, std::chrono::seconds(5)));
    // The member was reaped above, so signalling the group now fails.
    EXPECT_FALSE(child->kill_group());  // nobody is left in the group
    std::filesystem::remove_all(dir);
  }
}

TEST(SpawnProcess, GroupSignalsNeedAGroupOfItsOwn) {
  auto child = spawn_process(sh("exit 0"));
  ASSERT_TRUE(child);
  // Without own_process_group the child leads no group, and the group signal is refused.
  EXPECT_FALSE(child->group_leader());
  EXPECT_FALSE(child->terminate_group());
  EXPECT_TRUE(child->wait());
}

namespace {

// The descriptors of `pid` and what each names, in order.
std::vector<std::pair<int, std::string>> descriptors_of(pid_t pid) {
  // Listing or link errors go to error codes rather than exceptions, so a process that is gone
  // gives an empty list and a broken link an empty target; the pairs are sorted by descriptor
  // number.
  std::vector<std::pair<int, std::string>> out;
  auto folder = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(entry.path(), link_ec);
    out.emplace_back(std::stoi(entry.path().filename().string()), target.string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The descriptors of `pid` once they are its standard streams alone (the
// program may still hold a file of its own start, a locale file, for a
// moment), or the last listing after a while: "0", "1", "2", "3 /dev/urandom".
std::vector<std::string> settled_descriptors(pid_t pid, bool subreaper = false) {
  // Lists again every 20 ms for up to ten seconds, stopping early once exactly 0, 1 and 2 remain.
  std::vector<std::string> listing;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    listing.clear();
    for (const auto& [fd, target] : descriptors_of(pid)) {
      // A subreaper's own signal descriptor is not inherited.
      if (subreaper && target == "anon_inode:[signalfd]") continue;
      // The standard streams are listed by number alone, so what they point at does not matter;
      // any other descriptor keeps its target to show what leaked.
      listing.push_back(fd > 2 ? std::to_string(fd) + " " + target : std::to_string(fd));
    }
    if (listing == std::vector<std::string>{"0", "1", "2"}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return listing;
}

// The pid a shell wrote to `file` before it exec'd the program that stays.
pid_t written_pid(const std::filesystem::path& file) {
  // Polls for up to 30 seconds and returns -1 on timeout; a missing or not yet written file reads
  // as no pid and is tried again.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

}  // namespace

// Descriptors this process opened without close-on-exec (as libraries do:
// /dev/urandom, /proc/meminfo) reach no child, whichever way it is started;
// a subreaper keeps only its own signal descriptor, and its program gets the
// standard streams alone.
TEST(SpawnProcess, AChildGetsItsStandardStreamsAndNothingElse) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // Opened without O_CLOEXEC, so both the file and the pipe would pass through exec unless the
  // spawning code closes them.
  int leaked_file = open("/dev/urandom", O_RDONLY);
  int leaked_pipe[2];
  ASSERT_GE(leaked_file, 0);
  ASSERT_EQ(pipe(leaked_pipe), 0);
  auto dir = std::filesystem::temp_directory_path() / ("shellkit-fds-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::vector<std::string> standard{"0", "1", "2"};

  // exec replaces the shell, so the child's pid is the sleep itself.
  auto direct = spawn_process(sh("exec sleep 30"));
  ASSERT_TRUE(direct) << direct.message();
  EXPECT_EQ(settled_descriptors(direct->pid()), standard);
  (void)direct->kill();
  (void)direct->wait();

  auto plain = ProcessSpawner::start();
  ASSERT_TRUE(plain) << plain.message();
  auto relayed = sh("exec sleep 30");
  // With a relay the child's output goes to relay pipes, yet it must still hold only three
  // descriptors.
  relayed.relay_tail_bytes = 1024;
  auto spawned = (*plain)->spawn(relayed);
  ASSERT_TRUE(spawned) << spawned.message();
  EXPECT_EQ(settled_descriptors(spawned->pid()), standard);
  (void)spawned->kill();
  (void)spawned->wait();

  // Started with the SUBREAPER program, the spawned pid is the subreaper, while the shell writes
  // its own pid and then execs sleep.
  auto guarded = ProcessSpawner::start(std::filesystem::path(SUBREAPER));
  ASSERT_TRUE(guarded) << guarded.message();
  auto under =
      (*guarded)->spawn(sh("echo $$ > '" + (dir / "program").string() + "'; exec sleep 30"));
  ASSERT_TRUE(under) << under.message();
  pid_t program = written_pid(dir / "program");
  ASSERT_GT(program, 0);
  EXPECT_EQ(settled_descriptors(program), standard);
  // The subreaper's listing is checked with its signal descriptor filtered out.
  EXPECT_EQ(settled_descriptors(under->pid(), true), standard);
  (void)under->terminate();
  (void)under->wait();

  std::stop_source stop;
  // run_bounded blocks until its stop token fires, so it runs on a thread of its own; request_stop
  // ends it and join waits for that.
  std::jthread installer([&] {
    BoundedRunRequest request;
    request.spawn = sh("echo $$ > '" + (dir / "installer").string() + "'; exec sleep 30");
    (void)run_bounded(request, **plain, stop.get_token());
  });
  pid_t helper = written_pid(dir / "installer");
  ASSERT_GT(helper, 0);
  EXPECT_EQ(settled_descriptors(helper), standard);
  stop.request_stop();
  installer.join();

  close(leaked_file);
  close(leaked_pipe[0]);
  close(leaked_pipe[1]);
  std::filesystem::remove_all(dir);
}
