#pragma once
// The window after a start of the runtime.
#include <filesystem>

#include "corvane/shellkit/app.h"
#include "runtime_start.h"

namespace corvane::app {

// The runtime's page when it answers, else the waiting page's state for the
// failure, with its reason. A runtime that runs is watched from then on
// (runtime_watch.h), so its end takes the window off its page.
void show_start_outcome(const shellkit::App& app, const std::filesystem::path& blueprint,
                        const StartOutcome& outcome);

}  // namespace corvane::app
