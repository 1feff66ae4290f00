// A program run by a test: its standard streams as pipes, killed when the
// test ends early.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::tunnel::testing {

class ChildProcess {
 public:
  // `env` entries are added to (or, with an empty optional, removed from) the
  // test's own environment.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env = {});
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
  void pump(int timeout_ms);
};

// Runs a program to its end with nothing on standard input.
struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env = {});

}  // namespace corvane::tunnel::testing
