/*
 * Starts a helper program with posix_spawn and collects its standard output and error into two
 * capped strings. It enforces a stop request and an optional time limit on the child's whole
 * process group. run_bounded finds the program on PATH, builds argv and the environment block,
 * opens two close-on-exec pipes, and spawns the child with null input, default signal handling and
 * a process group of its own. A poll loop then reads both pipes, reaps the child without blocking,
 * and moves from SIGTERM to SIGKILL. It ends once the child is reaped and both pipes are closed,
 * or once the drain limit has passed.
 */
#include "installers/bounded_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace corvane::app::installers {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Enough for any installer's messages; a flood beyond it is dropped.
constexpr std::size_t output_cap = 4 * 1024 * 1024;
// How long the group gets after SIGTERM on a stop before SIGKILL follows.
constexpr milliseconds stop_grace{2000};
// After the child has ended, how long a helper that kept its output open may hold us.
constexpr milliseconds drain_limit{1000};

// Owns one descriptor and closes it on reset, on reassignment and at destruction; -1 means none is
// held.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct PipePair {
  Fd read;
  Fd write;
};

std::optional<PipePair> open_pipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of the child; the dup2 actions below still give it the
  // write ends as its stdout and stderr.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return PipePair{Fd(fds[0]), Fd(fds[1])};
}

// Pairs the init and destroy calls of the spawn file actions and attributes, so every early return
// frees them.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

std::string errno_text(int err) {
  return std::strerror(err);
}

}  // namespace

// Each empty entry means the current folder. "/bin:" checks "/bin" and then "./name", and an empty
// list checks only "./name", because the loop runs while start is at most the size.
std::optional<std::string> find_on_path(const std::string& name, const std::string& path_list) {
  if (name.empty()) return std::nullopt;
  std::size_t start = 0;
  while (start <= path_list.size()) {
    auto end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string dir = path_list.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

shellkit::Result<BoundedRun> run_bounded(const BoundedRunRequest& request,
                                         const InstallEnvironment& env, std::stop_token stop) {
  std::string program = request.program;
  // A name with a slash is used as given; only a bare name is searched for, on PATH or else
  // "/usr/bin:/bin".
  if (program.find('/') == std::string::npos) {
    auto found = find_on_path(program, env.raw("PATH").value_or("/usr/bin:/bin"));
    if (!found) return shellkit::Error{errno_text(ENOENT)};
    program = *found;
  }
  // argv[0] stays the name as requested, not the resolved path.
  std::vector<std::string> arg_text{request.program};
  arg_text.insert(arg_text.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env.vars.variables()) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto out = open_pipe();
  auto err = open_pipe();
  if (!out || !err) return shellkit::Error{"pipe failed: " + errno_text(errno)};
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), STDERR_FILENO);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no blocked signals, all handlers at default, and as leader of a new
  // group, so kill(-pid, …) also reaches the helpers it starts.
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int spawn_error =
      ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  // The parent must drop its write ends, or the pipes would never report end of file.
  out->write.reset();
  err->write.reset();
  if (spawn_error != 0) return shellkit::Error{errno_text(spawn_error)};

  BoundedRun run;
  Fd* sources[2] = {&out->read, &err->read};
  std::string* sinks[2] = {&run.out, &run.err};
  const auto started = Clock::now();
  std::optional<Clock::time_point> reaped_at;
  std::optional<Clock::time_point> term_at;
  bool killed = false;
  int wait_status = 0;
  char buffer[8192];
  // Each round polls the open pipes for up to 100 ms, then reaps if it can, then checks stop, time
  // limit and grace.
  while (true) {
    pollfd fds[2];
    nfds_t count = 0;
    int index[2];
    for (int i = 0; i < 2; ++i) {
      if (sources[i]->get() < 0) continue;
      fds[count] = {sources[i]->get(), POLLIN, 0};
      index[count++] = i;
    }
    if (count > 0) {
      if (::poll(fds, count, 100) > 0) {
        for (nfds_t k = 0; k < count; ++k) {
          if (fds[k].revents == 0) continue;
          ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
          if (n > 0) {
            std::string& sink = *sinks[index[k]];
            // Reading goes on past the cap so the child never blocks on a full pipe. At 4 MiB the
            // append is zero bytes: the data is read and dropped.
            sink.append(buffer, std::min(static_cast<std::size_t>(n),
                                         output_cap - std::min(output_cap, sink.size())));
          } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            // End of file or a real read error closes that pipe, so later rounds no longer poll
            // it.
            sources[index[k]]->reset();
          }
        }
      }
    } else if (!reaped_at) {
      ::usleep(20 * 1000);
    }
    const auto now = Clock::now();
    if (!reaped_at) {
      // WNOHANG keeps the loop turning. A wait error other than EINTR also counts as reaped, so
      // the loop cannot spin forever.
      pid_t r = ::waitpid(pid, &wait_status, WNOHANG);
      if (r < 0 && errno != EINTR) wait_status = -1;  // not a normal exit
      if (r == pid || (r < 0 && errno != EINTR)) reaped_at = now;
    }
    bool closed = sources[0]->get() < 0 && sources[1]->get() < 0;
    // After the reap, helpers holding the pipes open get at most the drain limit.
    if (reaped_at && (closed || now - *reaped_at > drain_limit)) break;
    if (reaped_at) continue;
    // A stop sends SIGTERM only once. The time limit below is still checked on later rounds,
    // because this branch needs no earlier SIGTERM.
    if (!term_at && !killed && stop.stop_requested()) {
      run.stopped = true;
      term_at = now;
      ::kill(-pid, SIGTERM);
    } else if (!killed && request.time_limit && now - started > *request.time_limit) {
      run.timed_out = true;
      killed = true;
      ::kill(-pid, SIGKILL);
    } else if (term_at && !killed && now - *term_at > stop_grace) {
      killed = true;
      ::kill(-pid, SIGKILL);
    }
  }
  // The group is killed again after the reap, for helpers that outlived the child.
  if (run.timed_out || run.stopped) ::kill(-pid, SIGKILL);  // helpers it left behind
  // Either flag leaves both exit_code and signal empty, even if the child exited normally.
  if (WIFEXITED(wait_status) && !run.timed_out && !run.stopped)
    run.exit_code = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status) && !run.timed_out && !run.stopped)
    run.signal = WTERMSIG(wait_status);
  return run;
}

// The code is shown in decimal unless its top bit is set: 3 gives "exit code: 3", and -1 gives
// "exit code: 0xffffffff".
std::string exit_status_text(const BoundedRun& run) {
  if (run.exit_code) {
    auto code = static_cast<std::uint32_t>(*run.exit_code);
    if ((code & 0x80000000u) == 0) return "exit code: " + std::to_string(*run.exit_code);
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", code);
    return std::string("exit code: 0x") + hex;
  }
  if (run.signal) return "signal: " + std::to_string(*run.signal);
  return "exit code: unknown";
}

}  // namespace corvane::app::installers
