#pragma once
// Runs a helper program to its end with null input, captured output and an
// optional time limit. The child leads a process group of its own, so a time
// limit or a stop ends the helpers it started too.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "corvane/shellkit/status.h"
#include "installers/install_environment.h"

namespace corvane::app::installers {

struct BoundedRunRequest {
  std::string program;  // a path, or a name looked up on the environment's PATH
  std::vector<std::string> args;
  std::optional<std::chrono::milliseconds> time_limit;
};

struct BoundedRun {
  std::optional<int> exit_code;  // nothing when it died by a signal or was stopped
  std::optional<int> signal;     // the signal that ended it, unless it was stopped
  bool timed_out = false;
  bool stopped = false;
  std::string out;
  std::string err;
};

// The first executable regular file named `name` on `path_list` (colon-separated).
std::optional<std::string> find_on_path(const std::string& name, const std::string& path_list);

// How the run ended, in the system's words: "exit code: 3" (eight hexadecimal
// digits after "0x" when the code's highest bit is set), "signal: 9", or
// "exit code: unknown".
std::string exit_status_text(const BoundedRun& run);

// An error means the program could not be started; the text is the system's.
shellkit::Result<BoundedRun> run_bounded(const BoundedRunRequest& request,
                                         const InstallEnvironment& env, std::stop_token stop = {});

}  // namespace corvane::app::installers
