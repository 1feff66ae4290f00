#pragma once
// Runs a helper program to its end with null input, captured output, an
// optional time limit and a stop. The child leads a process group of its own
// and dies with the desktop: it is forked by the spawner thread (under its
// subreaper, which ends the whole tree). A time limit or a stop ends the whole
// group: SIGTERM, then SIGKILL after the grace.
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

#include "corvane/base/result.h"
#include "corvane/shellkit/process.h"

namespace corvane::shellkit {

struct BoundedRunRequest {
  // Program, arguments and environment; input, group and output are set here.
  SpawnRequest spawn;
  std::optional<std::chrono::milliseconds> time_limit;
  std::chrono::milliseconds grace{2000};
  // Per stream: only the last `output_cap` bytes are kept.
  std::size_t output_cap = std::size_t{4} << 20;
  // The first line of each stream that holds this text is kept whole, wherever
  // it comes (the cut of the tail does not lose it). Empty: none.
  std::string watch;
};

struct BoundedRun {
  std::optional<int> exit_code;  // nothing when it died by a signal, timed out or was stopped
  std::optional<int> signal;     // the signal that ended it, unless it timed out or was stopped
  bool timed_out = false;
  bool stopped = false;
  std::string out;                         // the tail of standard output
  std::string err;                         // the tail of standard error
  std::optional<std::string> out_watched;  // first line holding `watch`, without its line end
  std::optional<std::string> err_watched;
};

// An error means the program could not be started; the text is the system's.
Result<BoundedRun> run_bounded(BoundedRunRequest request, ProcessSpawner& spawner,
                               std::stop_token stop = {});

// How the run ended, in the system's words: "exit code: 3" (eight hexadecimal
// digits after "0x" when the code's highest bit is set), "signal: 9", or
// "exit code: unknown".
std::string exit_status_text(const BoundedRun& run);

}  // namespace corvane::shellkit
