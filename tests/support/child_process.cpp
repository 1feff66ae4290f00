/*
 * Starts a program with fork and execve, with its standard input, output and error on
 * close-on-exec pipes, or output and error sent to files. Everything the child writes is collected
 * by pump into two buffers, and every reading and waiting method calls pump. A closed stream is
 * marked by setting its descriptor to -1. The exit code is cached once wait reaps the child. The
 * destructor kills and reaps a child that was never reaped.
 */
#include "corvane/test/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace corvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero, because poll treats a negative timeout as waiting forever.
int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// For example, a child killed by SIGKILL (9) reports 137.
int exit_code_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The program's path: as given with a slash, otherwise the first executable
// of that name on PATH (looked up before the fork, where that is safe).
std::string program_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    // An empty PATH entry, as in "/bin::/usr/bin", means the current folder.
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  // The bare name is kept if nothing is found, so execve fails and the child exits with 127.
  return program;
}

int open_output(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + file.string());
  return fd;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ChildEnv& env, const ChildOutput& output) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these pipes out of the program. dup2 gives the copies on 0, 1 and 2 no
  // such flag, so only those survive execve.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (output.stdout_file) {
    ::close(out[0]);
    ::close(out[1]);
    // With no read end, out_ becomes -1 and out_eof_ starts true. read_line then returns nothing
    // at once, and poll ignores the negative descriptor.
    out[0] = -1;
    out[1] = open_output(*output.stdout_file);
  }
  if (output.stderr_file) {
    ::close(err[0]);
    ::close(err[1]);
    err[0] = -1;
    err[1] = open_output(*output.stderr_file);
  }
  // The test's own environment comes first and ChildEnv overrides it. The map sorts the result and
  // keeps only one value for each name.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v)
      merged[k] = *v;
    else
      merged.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers point into env_strings and argv_strings, which stay alive until execve.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string path = program_path(program);

  // The child sees the same memory after the fork, so argv, envp and path are used there without
  // building anything new.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // _exit(127) runs only when execve fails, and it skips the test program's exit handlers.
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent keeps only the stdin write end and the two read ends.
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  out_eof_ = out_ < 0;
}

ChildProcess::~ChildProcess() {
  // Only a child that wait never reaped is killed. This keeps a reaped, possibly reused pid from
  // being hit.
  if (!exit_code_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &wait_status_, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

void ChildProcess::pump(int timeout_ms) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  const int n = ::poll(fds, 2, timeout_ms);
  // A timeout or an interrupted poll returns without reading anything.
  if (n <= 0) return;
  char buf[65536];
  // POLLHUP also sets revents. A following read of 0 (end of file) or an error closes the stream.
  if (fds[0].revents != 0 && out_ >= 0) {
    const ssize_t r = ::read(out_, buf, sizeof buf);
    if (r > 0) {
      out_buf_.append(buf, static_cast<std::size_t>(r));
    } else {
      out_eof_ = true;
      ::close(out_);
      out_ = -1;
    }
  }
  // Standard error has no end flag of its own; err_ being -1 marks its end.
  if (fds[1].revents != 0 && err_ >= 0) {
    const ssize_t r = ::read(err_, buf, sizeof buf);
    if (r > 0) {
      err_buf_.append(buf, static_cast<std::size_t>(r));
    } else {
      ::close(err_);
      err_ = -1;
    }
  }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto lf = out_buf_.find('\n');
    // A buffered line is returned even after end of file. Trailing text without a line feed never
    // comes back from here, only from rest_of_stdout.
    if (lf != std::string::npos) {
      std::string line = out_buf_.substr(0, lf);
      out_buf_.erase(0, lf + 1);
      return line;
    }
    if (out_eof_ || Clock::now() >= deadline) return std::nullopt;
    pump(remaining_ms(deadline));
  }
}

void ChildProcess::write_stdin(const std::string& text) {
  // A child that has already ended must fail the test's checks, not kill the
  // test program through SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // Short writes are continued. A failed write, such as EPIPE after SIGPIPE is ignored, stops
  // quietly.
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void ChildProcess::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void ChildProcess::signal(int sig) {
  // A reaped child gets no signal.
  if (!exit_code_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // Once reaped, the cached code is returned without calling waitpid again.
  if (exit_code_) return exit_code_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &wait_status_, WNOHANG);
    if (r == pid_) {
      exit_code_ = exit_code_of(wait_status_);
      return exit_code_;
    }
    // A test that reaps every orphan of its own may have reaped this one too.
    if (r < 0 && errno == ECHILD) {
      // Only the code -1 shows that the child was reaped elsewhere.
      exit_code_ = -1;
      return exit_code_;
    }
    // With exited()'s zero timeout, the deadline has already passed after one waitpid, so the call
    // returns at once.
    if (Clock::now() >= deadline) return std::nullopt;
    // Keep the pipes drained so the child never blocks on a full one.
    if (out_ >= 0 || err_ >= 0)
      pump(20);
    else
      ::usleep(20000);
  }
}

bool ChildProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Text already buffered returns true without pumping. Once standard error closes without the
  // text, the result is false.
  while (err_buf_.find(text) == std::string::npos) {
    if (err_ < 0 || Clock::now() >= deadline) return false;
    pump(remaining_ms(deadline));
  }
  return true;
}

std::string ChildProcess::rest_of_stdout() {
  while (out_ >= 0) pump(1000);
  // The buffer is emptied, so a second call returns only newer output.
  return std::exchange(out_buf_, {});
}

std::string ChildProcess::all_stderr() {
  while (err_ >= 0) pump(1000);
  // The buffer is copied and kept, so later calls still see everything.
  return err_buf_;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const ChildEnv& env) {
  ChildProcess child(program, args, env);
  // Closing stdin gives a child that reads its input an end of file. wait pumps while waiting, so
  // output cannot fill a pipe and block the child.
  child.close_stdin();
  RunResult result;
  result.exit_code = child.wait().value_or(-1);
  result.out = child.rest_of_stdout();
  result.err = child.all_stderr();
  return result;
}

int run_forked(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  // _exit passes body's result as the status, of which only the low 8 bits survive, and runs none
  // of the copied test program's exit handlers.
  if (child == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(child, &status, 0) != child) throw std::runtime_error("waitpid failed");
  return exit_code_of(status);
}

}  // namespace corvane::test
