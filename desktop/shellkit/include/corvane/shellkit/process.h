#pragma once
// Child processes. A ChildProcess owns a pid: it can poll, kill and wait for
// it; letting go of it never ends the process.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/base/result.h"
#include "corvane/base/unique_fd.h"
#include "corvane/shellkit/output_relay.h"

namespace corvane::shellkit {

// Set by the subreaper in its program's environment to its own pid, so every
// descendant carries it (see orphan_sweep.h).
inline constexpr const char* kSubreaperPidVariable = "CORVANE_SUBREAPER_PID";

struct SpawnRequest {
  std::string program;  // a path, or a name looked up on PATH
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  // The child's environment: `env` when given, else the process's own, with
  // `extra_env` set on top.
  std::optional<std::vector<std::pair<std::string, std::string>>> env;
  std::vector<std::pair<std::string, std::string>> extra_env;
  enum class Input { inherit, null, pipe_closed };
  Input stdin_mode = Input::inherit;
  // Kill the child with SIGKILL when the forking thread ends (PR_SET_PDEATHSIG).
  bool die_with_parent = false;
  // Start the child as the leader of a process group of its own (its pgid is
  // its pid), so ChildProcess::signal_group reaches everything it starts in
  // that group.
  bool own_process_group = false;
  // Descriptors that become the child's stdout / stderr (dup2 in the child).
  // The caller still owns them and may close its copies once spawned.
  std::optional<int> stdout_fd;
  std::optional<int> stderr_fd;
  // Instead: relay the child's stdout and stderr to this process's own through
  // an OutputRelay that keeps their last this many bytes (ChildProcess::output).
  std::optional<std::size_t> relay_tail_bytes;
  // Run the program under this subreaper (see subreaper/README.md): the child
  // is then the subreaper, which ends the program's whole process tree when it
  // gets SIGTERM or when the forking thread ends, waiting `grace` for the
  // program itself to end first.
  std::optional<std::filesystem::path> subreaper;
  std::chrono::milliseconds grace{2000};
};

class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid, bool guarded = false, bool group_leader = false)
      : pid_(pid), guarded_(guarded), group_leader_(group_leader) {}
  ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(exit_status_, other.exit_status_);
    std::swap(guarded_, other.guarded_);
    std::swap(group_leader_, other.group_leader_);
    std::swap(output_, other.output_);
    std::swap(exit_fd_, other.exit_fd_);
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() = default;  // releasing the handle never ends the process

  pid_t pid() const { return pid_; }
  // True when the pid is a subreaper that ends the program's tree on SIGTERM.
  bool guarded() const { return guarded_; }
  // The wait status once try_wait or wait has seen the end.
  std::optional<int> exit_status() const { return exit_status_; }
  // True when the child was started as leader of its own process group.
  bool group_leader() const { return group_leader_; }
  // The relay of its output when the request asked for one, else nothing.
  const std::shared_ptr<OutputRelay>& output() const { return output_; }
  void attach_output(std::shared_ptr<OutputRelay> relay) { output_ = std::move(relay); }
  // A descriptor that turns readable when the child ends (a pidfd), so a
  // watcher wakes then instead of polling; -1 when the system gives none.
  int exit_descriptor() const { return exit_fd_.get(); }
  void attach_exit_descriptor(UniqueFd fd) { exit_fd_ = std::move(fd); }
  // Without waiting: the wait status once it has ended, nothing while it runs.
  Result<std::optional<int>> try_wait();
  Status terminate();  // SIGTERM
  Status kill();       // SIGKILL
  Result<int> wait();
  // Signals the child's whole process group (own_process_group): works after
  // the leader has ended too, while any member is left.
  Status signal_group(int number);
  Status terminate_group() { return signal_group(SIGTERM); }
  Status kill_group() { return signal_group(SIGKILL); }

 private:
  Status signal(int number);
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  bool guarded_ = false;
  bool group_leader_ = false;
  std::shared_ptr<OutputRelay> output_;
  UniqueFd exit_fd_;
};

// Marks every descriptor from `first` on close-on-exec, so an exec passes on
// only the ones below it: whatever was opened without the flag (by us or by a
// library) stays behind. Async-signal-safe, for a child between fork and exec.
bool close_on_exec_from(int first);

// Forks and execs on the calling thread; errors name the failing step. The
// child gets its standard streams (and a subreaper its report descriptor),
// nothing else.
Result<ChildProcess> spawn_process(const SpawnRequest& request);

// Runs a program to its end and returns its exit code and captured output.
struct CapturedRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};
Result<CapturedRun> run_captured(const SpawnRequest& request);

// One long-lived thread that forks every child that must die with the desktop:
// the death signal follows the thread that forked, so short-lived threads must
// never fork such a child themselves.
class ProcessSpawner {
 public:
  // With a subreaper, every child it forks runs under it (SpawnRequest::subreaper).
  static Result<std::shared_ptr<ProcessSpawner>> start(
      std::optional<std::filesystem::path> subreaper = std::nullopt);
  struct Key {
   private:
    Key() = default;
    friend class ProcessSpawner;
  };
  explicit ProcessSpawner(Key) {}
  ~ProcessSpawner();
  ProcessSpawner(const ProcessSpawner&) = delete;
  ProcessSpawner& operator=(const ProcessSpawner&) = delete;

  // Forks on the spawner thread, with the death signal set; every other field
  // of the request (process group, stdout/stderr) is honoured as by
  // spawn_process.
  Result<ChildProcess> spawn(SpawnRequest request);

 private:
  std::optional<std::filesystem::path> subreaper_;
  void serve(std::stop_token stop);

  struct Job;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::jthread thread_;
};

}  // namespace corvane::shellkit
