#pragma once
// One installer child (a script, the version probe, the PATH probe) on the
// shell kit's bounded run: the installers' environment, the application's
// spawner thread (so the child dies with the desktop; without it the run
// fails), null input, captured output, a time limit and the caller's stop.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "corvane/base/result.h"
#include "corvane/shellkit/bounded_run.h"
#include "installers/install_environment.h"

namespace corvane::app::installers {

struct InstallerRun {
  std::string program;  // a path, or a name looked up on the environment's PATH
  std::vector<std::string> args;
  std::optional<std::chrono::milliseconds> time_limit;
  std::string watch;  // see shellkit::BoundedRunRequest::watch
};

corvane::Result<shellkit::BoundedRun> run_installer(const InstallerRun& run,
                                                    const InstallEnvironment& env,
                                                    std::stop_token stop = {});

// The probes' limit (the version probe and the PATH probe).
inline constexpr std::chrono::seconds probe_time_limit{10};

}  // namespace corvane::app::installers
