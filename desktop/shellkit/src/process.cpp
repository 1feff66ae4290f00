/*
 * Starts child processes with fork and execvp, setting up stdin, stdout, stderr, the working
 * folder, the environment, the process group and the parent-death signal. It can optionally put a
 * subreaper program in front of the target. fork_exec is the shared path: everything that
 * allocates is done before fork, and the child makes only system calls. The child reports a
 * failing step through a close-on-exec status pipe, and the parent reads that pipe to learn
 * whether exec succeeded. spawn_process returns a ChildProcess to wait on or signal, and
 * run_captured collects both output streams through pipes. ProcessSpawner queues requests for one
 * dedicated thread and blocks each caller until its spawn finishes.
 */
#include "corvane/shellkit/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>

#include "corvane/base/errno_text.h"
#include "corvane/base/unique_fd.h"

// The process environment: it is read when a request gives no env, and replaced in the child just
// before exec.
extern char** environ;

namespace corvane::shellkit {
namespace {

// The child's environment: the parent's, with the extra variables set.
std::vector<std::string> child_environment(const SpawnRequest& request) {
  // merged holds the values, and order keeps first-seen order. For example, base PATH=a and HOME=h
  // with extras PATH=b and X=1 give PATH=b, HOME=h, X=1: an override keeps its original slot.
  std::map<std::string, std::string> merged;
  std::vector<std::string> order;
  auto add_base = [&](std::string name, std::string value) {
    // When a base name repeats, the first value wins.
    if (merged.emplace(name, std::move(value)).second) order.push_back(std::move(name));
  };
  if (request.env) {
    for (const auto& [name, value] : *request.env) add_base(name, value);
  } else {
    // Entries without '=' are dropped.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      add_base(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  for (const auto& [name, value] : request.extra_env) {
    if (merged.count(name) == 0) order.push_back(name);
    merged[name] = value;
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& name : order) out.push_back(name + "=" + merged[name]);
  return out;
}

// Both ends are close-on-exec, so a pipe never reaches a program by accident; the child gets the
// ends it needs through dup2, whose copy does not carry the flag.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.reset(fds[0]);
    write.reset(fds[1]);
    return true;
  }
};

// In the child after fork: only async-signal-safe calls. Reports a failure as
// {step, errno} on the status pipe and exits with `_exit`: `exit` would run
// the parent's atexit handlers and static destructors and flush its copied
// stdio buffers in the child.
[[noreturn]] void child_fail(int status_fd, int step, int err) {
  int report[2] = {step, err};
  (void)!::write(status_fd, report, sizeof report);
  ::_exit(127);
}

// The fd on which a subreaper reports whether it could start the program.
constexpr int kReportFd = 3;

// Reads to end of file and retries on EINTR; any other error ends the read with what arrived so
// far.
std::string read_all(int fd) {
  std::string text;
  char buffer[512];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

// Sent as the first int of a failure report; step_name maps it back to the call that failed.
enum ChildStep {
  step_report = 1,
  step_prctl,
  step_parent,
  step_group,
  step_stdin,
  step_stdout,
  step_stderr,
  step_chdir,
  step_descriptors,
  step_exec
};

// An unknown value is named "spawn".
const char* step_name(int step) {
  switch (step) {
    case step_report:
      return "dup2(report)";
    case step_prctl:
      return "prctl(PR_SET_PDEATHSIG)";
    case step_parent:
      return "parent check";
    case step_group:
      return "setpgid";
    case step_stdin:
      return "dup2(stdin)";
    case step_stdout:
      return "dup2(stdout)";
    case step_stderr:
      return "dup2(stderr)";
    case step_chdir:
      return "chdir";
    case step_descriptors:
      return "close_range";
    case step_exec:
      return "execvp";
  }
  return "spawn";
}

struct Captures {
  Pipe out;
  Pipe err;
};

Result<ChildProcess> fork_exec(const SpawnRequest& request, Captures* captures) {
  // Argument, environment and working-folder strings are all built before fork, because the child
  // may only make async-signal-safe calls.
  std::vector<std::string> env_text = child_environment(request);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_text;
  if (request.subreaper) {
    // With a subreaper, a grace of 5000 gives argv: subreaper --grace-ms 5000 --report-fd 3 --
    // program args, so the subreaper is what gets executed.
    arg_text = {request.subreaper->string(),
                "--grace-ms",
                std::to_string(request.grace.count()),
                "--report-fd",
                std::to_string(kReportFd),
                "--"};
  }
  arg_text.push_back(request.program);
  arg_text.insert(arg_text.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string cwd = request.working_dir ? request.working_dir->string() : std::string();
  // execvpe looks the program up on PATH of the *parent*; resolve like a shell would.
  const char* program = arg_text[0].c_str();

  Pipe status;
  // A successful exec closes the child's write end through O_CLOEXEC, so the parent reads end of
  // file; a failure arrives as a full report of two ints.
  if (!status.open()) return Error{"pipe failed: " + errno_text(errno)};
  Pipe report;  // the subreaper's word on starting the program
  if (request.subreaper && !report.open()) return Error{"pipe failed: " + errno_text(errno)};
  const bool guarded = request.subreaper.has_value();
  // The subreaper handles its death signal: it ends the tree, then itself.
  const int death_signal = guarded ? SIGTERM : SIGKILL;
  Pipe input;
  // The write end stays in this function's local Pipe and closes when the function returns, so the
  // child's stdin reaches end of file.
  if (request.stdin_mode == SpawnRequest::Input::pipe_closed && !input.open()) {
    return Error{"pipe failed: " + errno_text(errno)};
  }
  UniqueFd null_fd;
  if (request.stdin_mode == SpawnRequest::Input::null) {
    null_fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_fd.valid()) return Error{"open(/dev/null) failed: " + errno_text(errno)};
  }
  std::optional<OutputRelay::Pipes> relay;
  // Capture pipes take precedence over the relay.
  if (captures == nullptr && request.relay_tail_bytes) {
    relay = TRY(OutputRelay::open(STDOUT_FILENO, STDERR_FILENO, *request.relay_tail_bytes));
  }
  // Recorded before fork so the child can compare its getppid against it.
  const pid_t parent = ::getpid();
  // -1 keeps the inherited descriptor.
  int out_fd = captures != nullptr ? captures->out.write.get() : request.stdout_fd.value_or(-1);
  int err_fd = captures != nullptr ? captures->err.write.get() : request.stderr_fd.value_or(-1);
  if (relay) {
    // The relay overrides an explicit stdout_fd or stderr_fd.
    out_fd = relay->out.get();
    err_fd = relay->err.get();
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    return Error{"fork failed: " + errno_text(errno)};
  }
  if (pid == 0) {
    if (request.die_with_parent || guarded) {
      if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0)
        child_fail(status.write.get(), step_prctl, errno);
      // The parent may have died before prctl took effect.
      if (::getppid() != parent) child_fail(status.write.get(), step_parent, ESRCH);
    }
    if (request.own_process_group && ::setpgid(0, 0) != 0)
      child_fail(status.write.get(), step_group, errno);
    // Restore default signal handling for the new program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int in_fd = null_fd.valid() ? null_fd.get() : input.read.get();
    // Only a non-negative descriptor replaces stdin; otherwise the inherited stdin stays.
    if (in_fd >= 0 && ::dup2(in_fd, STDIN_FILENO) < 0)
      child_fail(status.write.get(), step_stdin, errno);
    if (out_fd >= 0 && ::dup2(out_fd, STDOUT_FILENO) < 0)
      child_fail(status.write.get(), step_stdout, errno);
    if (err_fd >= 0 && ::dup2(err_fd, STDERR_FILENO) < 0)
      child_fail(status.write.get(), step_stderr, errno);
    if (guarded) {
      // The report pipe becomes fd 3 of the subreaper, open across exec.
      if (report.write.get() == kReportFd) {
        // dup2 of fd 3 onto itself would leave close-on-exec set, so the flag is cleared directly
        // instead.
        if (::fcntl(kReportFd, F_SETFD, 0) != 0) child_fail(status.write.get(), step_report, errno);
      } else if (::dup2(report.write.get(), kReportFd) < 0) {
        child_fail(status.write.get(), step_report, errno);
      }
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
      child_fail(status.write.get(), step_chdir, errno);
    // The status pipe is among them: it closes with a successful exec.
    if (!close_on_exec_from(guarded ? kReportFd + 1 : STDERR_FILENO + 1))
      child_fail(status.write.get(), step_descriptors, errno);
    // Setting environ in the child makes execvp search the merged environment's PATH and pass that
    // environment to the program.
    environ = envp.data();
    ::execvp(program, argv.data());
    // Reached only when execvp returned, which means it failed.
    child_fail(status.write.get(), step_exec, errno);
  }
  // Either side may get there first; a later exec makes this one fail harmlessly.
  if (request.own_process_group) ::setpgid(pid, pid);
  null_fd.reset();
  if (relay) {
    // Only the child's copies stay: the relay ends once the child's tree lets go.
    relay->out.reset();
    relay->err.reset();
  }
  // The parent's copy must close before the read, or the read would never see end of file after a
  // successful exec.
  status.write.reset();
  int failure[2] = {0, 0};
  ssize_t got;
  do {
    got = ::read(status.read.get(), failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  // A full report means the child failed and called _exit(127); it is reaped so no zombie is left.
  // Zero bytes means exec succeeded.
  if (got == static_cast<ssize_t>(sizeof failure)) {
    ::waitpid(pid, nullptr, 0);
    // An exec failure carries only the errno text, e.g. for a missing program.
    if (failure[0] == step_exec) return Error{errno_text(failure[1])};
    return Error{std::string(step_name(failure[0])) + " failed: " + errno_text(failure[1])};
  }
  if (guarded) {
    // Empty until the end: the program runs. Otherwise the reason it did not.
    report.write.reset();
    // Blocks until the subreaper closes fd 3 or exits.
    std::string text = read_all(report.read.get());
    if (!text.empty()) {
      int ignored = 0;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
      return Error{text};
    }
  }
  ChildProcess child(pid, guarded, request.own_process_group);
  if (relay) child.attach_output(std::move(relay->relay));
  // Not reaped before this, so the pid is still the child's. Close-on-exec by nature.
  child.attach_exit_descriptor(UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))));
  return child;
}

}  // namespace

// Marks every descriptor from first upward close-on-exec instead of closing it, so the status pipe
// still works until exec. With a subreaper, first is 4, so fd 3 stays open across exec.
bool close_on_exec_from(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  // ENOSYS or EINVAL means the call or flag is unsupported; any other error is a failure.
  if (errno != ENOSYS && errno != EINVAL) return false;
  // Kernels before 5.11: one descriptor at a time, up to the limit.
  rlimit limit{};
  // 65536 is used when the limit is unlimited or cannot be read; a finite limit is capped at
  // 1<<20, that is 1048576.
  int last = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    last = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  for (int fd = first; fd < last; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    // When F_GETFD fails the descriptor is not open and is skipped.
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return true;
}

// Non-blocking: an empty inner optional means still running. Once the child is reaped, the raw
// wait status is cached, and later calls and wait return it without calling waitpid again.
Result<std::optional<int>> ChildProcess::try_wait() {
  if (exit_status_) return std::optional<int>(exit_status_);
  if (pid_ <= 0) return Error{"no process"};
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r < 0) return Error{errno_text(errno)};
  if (r == 0) return std::optional<int>();
  exit_status_ = status;
  return std::optional<int>(status);
}

Status ChildProcess::signal(int number) {
  // After reaping, the pid may belong to another process, so no signal is sent.
  if (exit_status_) return Error{"process has already ended"};
  if (pid_ <= 0) return Error{"no process"};
  if (::kill(pid_, number) != 0) return Error{errno_text(errno)};
  return {};
}

Status ChildProcess::signal_group(int number) {
  // A negative pid signals the whole group, which exists only when own_process_group made the
  // child its leader.
  if (!group_leader_ || pid_ <= 0) return Error{"not the leader of a process group"};
  if (::kill(-pid_, number) != 0) return Error{errno_text(errno)};
  return {};
}

Status ChildProcess::terminate() {
  return signal(SIGTERM);
}

Status ChildProcess::kill() {
  return signal(SIGKILL);
}

Result<int> ChildProcess::wait() {
  // A status cached by try_wait or an earlier wait is returned as is.
  if (exit_status_) return *exit_status_;
  if (pid_ <= 0) return Error{"no process"};
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error{errno_text(errno)};
  exit_status_ = status;
  return status;
}

Result<ChildProcess> spawn_process(const SpawnRequest& request) {
  return fork_exec(request, nullptr);
}

// Both pipes are opened before fork. The parent's write ends close right after it, so end of file
// arrives once the child and anything it started have closed theirs.
Result<CapturedRun> run_captured(const SpawnRequest& request) {
  Captures captures;
  if (!captures.out.open() || !captures.err.open())
    return Error{"pipe failed: " + errno_text(errno)};
  auto child = fork_exec(request, &captures);
  captures.out.write.reset();
  captures.err.write.reset();
  // A spawn error is returned only after the write ends are closed.
  ChildProcess process = TRY(std::move(child));
  CapturedRun run;
  pollfd fds[2] = {{captures.out.read.get(), POLLIN, 0}, {captures.err.read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    // Any poll error other than EINTR stops reading; output not yet read is lost, and the wait
    // still follows.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hangup sets revents, the read then returns 0, and the stream is dropped.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = TRY(process.wait());
  // A child killed by a signal has no exit code and gives -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Shared between the queue and the waiting caller.
struct ProcessSpawner::Job {
  SpawnRequest request;
  std::promise<Result<ChildProcess>> done;
};

Result<std::shared_ptr<ProcessSpawner>> ProcessSpawner::start(
    std::optional<std::filesystem::path> subreaper) {
  auto spawner = std::make_shared<ProcessSpawner>(Key{});
  spawner->subreaper_ = std::move(subreaper);
  try {
    // The thread holds a raw pointer, so it does not own the spawner; the destructor stops it, and
    // the jthread member joins it when destroyed.
    spawner->thread_ =
        std::jthread([raw = spawner.get()](std::stop_token stop) { raw->serve(stop); });
  } catch (const std::system_error& e) {
    return Error{e.what()};
  }
  return spawner;
}

ProcessSpawner::~ProcessSpawner() {
  // After this body runs, destroying the jthread member joins the thread once any spawn in
  // progress finishes.
  thread_.request_stop();
  wake_.notify_all();
}

void ProcessSpawner::serve(std::stop_token stop) {
  while (true) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      // Returns false only when a stop is requested and the queue is empty, so jobs already queued
      // are still served.
      if (!wake_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
      job = jobs_.front();
      jobs_.pop_front();
    }
    // The spawn runs with the lock released, so new jobs can queue in the meantime.
    job->done.set_value(spawn_process(job->request));
  }
}

Result<ChildProcess> ProcessSpawner::spawn(SpawnRequest request) {
  auto job = std::make_shared<Job>();
  // Every spawn dies with its parent, and the spawner's subreaper replaces any the request set.
  request.die_with_parent = true;
  if (subreaper_) request.subreaper = subreaper_;
  job->request = std::move(request);
  auto result = job->done.get_future();
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(job);
  }
  wake_.notify_one();
  // Blocks until the spawner thread has run this job.
  return result.get();
}

}  // namespace corvane::shellkit
