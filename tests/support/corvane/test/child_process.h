// The one way tests start a child process: a program with its standard
// streams as pipes (or files), killed when the test ends early.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

// Variables added to (or, with an empty optional, removed from) the test's
// own environment.
using ChildEnv = std::map<std::string, std::optional<std::string>>;

// Where standard output and error go instead of a pipe.
struct ChildOutput {
  std::optional<std::filesystem::path> stdout_file = std::nullopt;
  std::optional<std::filesystem::path> stderr_file = std::nullopt;
};

class ChildProcess {
 public:
  // A `program` without a slash is looked for on PATH.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const ChildEnv& env = {}, const ChildOutput& output = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output (without its line feed), or nothing when
  // the output ends or the timeout passes first.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void write_stdin(const std::string& text);
  void close_stdin();
  void signal(int sig);
  pid_t pid() const { return pid_; }

  // The exit code (128 + signal for a signal), or nothing on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The exit code if the child has ended, without waiting.
  std::optional<int> exited() { return wait(std::chrono::milliseconds(0)); }
  // The raw wait status (for WIFSIGNALED and the like); call after it ended.
  int wait_status() const { return wait_status_; }

  // Whether standard error holds `text` (so far, or within the timeout).
  bool wait_for_stderr(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Everything left on standard output and all of standard error; call after wait().
  std::string rest_of_stdout();
  std::string all_stderr();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buf_;
  std::string err_buf_;
  bool out_eof_ = false;
  std::optional<int> exit_code_;
  int wait_status_ = 0;
  void pump(int timeout_ms);
};

// Runs a program to its end with nothing on standard input.
struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const ChildEnv& env = {});

// Runs `body` in a forked copy of the test (for a namespace or mount of its
// own) and returns the exit code it returns (128 + signal for a signal).
// The body may only do what is safe after a fork of a threaded process.
int run_forked(const std::function<int()>& body);

}  // namespace corvane::test
