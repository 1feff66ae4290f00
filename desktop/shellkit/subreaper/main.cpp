// corvane-subreaper --grace-ms N --report-fd F -- PROGRAM [ARG...]
//
// Stands between the desktop and a program whose whole process tree must end
// with it. It runs PROGRAM in a process group of its own and is a child
// subreaper, so every orphan below it, whatever its group or session, becomes
// its child. On SIGTERM, SIGINT or SIGHUP (the desktop's stop, or the death
// signal the desktop's spawner thread leaves it), it sends SIGTERM to the
// program's group, waits up to the grace for the program to end, then
// SIGKILLs the group and every descendant left. When the program ends by
// itself, whatever it left behind is killed the same way. The program has a
// death signal tied to this process, so killing it outright takes the
// program along. It exits with the
// program's status (128 + signal for a program ended by a signal).
//
// Fd F is closed empty once PROGRAM runs; if it cannot be started, F carries
// the reason and the exit code is 127.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/base/diagnostics.h"
#include "corvane/base/errno_text.h"
#include "corvane/base/unique_fd.h"
#include "corvane/shellkit/process.h"
#include "process_tree.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Killing stragglers never takes longer than this, even with a process stuck
// in the kernel.
constexpr auto kKillLimit = 10s;

struct Options {
  std::chrono::milliseconds grace{2000};
  int report_fd = -1;
  std::vector<char*> program;  // null-terminated argv
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) return std::nullopt;
    if (arg == "--grace-ms") {
      options.grace = std::chrono::milliseconds(std::atoll(argv[++i]));
    } else if (arg == "--report-fd") {
      options.report_fd = std::atoi(argv[++i]);
    } else {
      return std::nullopt;
    }
  }
  if (i >= argc) return std::nullopt;
  for (; i < argc; ++i) options.program.push_back(argv[i]);
  options.program.push_back(nullptr);
  return options;
}

void report(int fd, const std::string& text) {
  if (fd < 0) {
    corvane::diagnostic_line(text);
    return;
  }
  (void)!::write(fd, text.data(), text.size());
}

// Reaps every child that has ended; returns the program's status once it has.
void reap(pid_t program, std::optional<int>& program_status) {
  int status = 0;
  pid_t pid;
  while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
    if (pid == program) program_status = status;
  }
}

// Everything below us goes, until nothing is left to reap.
void kill_tree(pid_t program, std::optional<int>& program_status) {
  ::kill(-program, SIGKILL);
  if (!program_status) ::kill(program, SIGKILL);
  auto limit = Clock::now() + kKillLimit;
  while (Clock::now() < limit) {
    reap(program, program_status);
    auto left = corvane::subreaper::descendants_of(::getpid());
    if (left.empty()) {
      if (::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) return;
    }
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(5ms);
  }
}

int exit_code(const std::optional<int>& status) {
  if (!status) return 128 + SIGKILL;
  if (WIFEXITED(*status)) return WEXITSTATUS(*status);
  if (WIFSIGNALED(*status)) return 128 + WTERMSIG(*status);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  corvane::set_diagnostics_prefix("corvane-subreaper: ");
  auto options = parse(argc, argv);
  if (!options) {
    corvane::diagnostic_text(
        "usage: corvane-subreaper --grace-ms N --report-fd F -- PROGRAM [ARG...]\n");
    return 2;
  }
  int report_fd = options->report_fd;
  if (report_fd >= 0) ::fcntl(report_fd, F_SETFD, FD_CLOEXEC);  // the program never sees it

  sigset_t handled;
  sigemptyset(&handled);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, s);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  corvane::UniqueFd signals(::signalfd(-1, &handled, SFD_CLOEXEC));
  if (!signals.valid() || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    report(report_fd, std::string(!signals.valid() ? "signalfd" : "prctl(PR_SET_CHILD_SUBREAPER)") +
                          " failed: " + corvane::errno_text(errno));
    return 127;
  }

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    report(report_fd, std::string("pipe failed: ") + corvane::errno_text(errno));
    return 127;
  }
  corvane::UniqueFd started_read(ends[0]);
  corvane::UniqueFd started_write(ends[1]);
  const pid_t subreaper = ::getpid();
  // Inherited by the whole tree, so that what is left after this process was
  // killed outright can still be found (shellkit::sweep_orphans).
  ::setenv(corvane::shellkit::kSubreaperPidVariable, std::to_string(subreaper).c_str(), 1);
  pid_t program = ::fork();
  if (program < 0) {
    report(report_fd, std::string("fork failed: ") + corvane::errno_text(errno));
    return 127;
  }
  if (program == 0) {
    // A subreaper killed outright cannot end the tree: the program goes with it.
    int failure = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      failure = errno;
    } else if (::getppid() != subreaper) {
      failure = ESRCH;
    }
    if (failure != 0) {
      (void)!::write(started_write.get(), &failure, sizeof failure);
      ::_exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setpgid(0, 0);
    ::execvp(options->program[0], options->program.data());
    int err = errno;
    (void)!::write(started_write.get(), &err, sizeof err);
    ::_exit(127);
  }
  ::setpgid(program, program);  // either side may get there first
  started_write.reset();
  int exec_error = 0;
  ssize_t got;
  while ((got = ::read(started_read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  started_read.reset();
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    report(report_fd, corvane::errno_text(exec_error));
    ::waitpid(program, nullptr, 0);
    return 127;
  }
  if (report_fd >= 0) ::close(report_fd);

  std::optional<int> program_status;
  std::optional<Clock::time_point> deadline;
  while (!program_status) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    }
    pollfd p{signals.get(), POLLIN, 0};
    if (::poll(&p, 1, timeout) > 0) {
      signalfd_siginfo info{};
      if (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info) &&
          info.ssi_signo != SIGCHLD && !deadline) {
        deadline = Clock::now() + options->grace;
        ::kill(-program, SIGTERM);
        ::kill(program, SIGTERM);
      }
    }
    reap(program, program_status);
  }
  kill_tree(program, program_status);
  return exit_code(program_status);
}
