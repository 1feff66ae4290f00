#pragma once
// Restarting into a freshly installed executable.
#include <filesystem>

#include "corvane/shellkit/app.h"

namespace corvane::app {

// Stops the runtime as closing the window does (grace, then kill, port free)
// and replaces this process with `installed`. When that fails it writes
// "restart failed: {error}" and carries on with a new runtime.
void restart_after_update(const shellkit::App& app, const std::filesystem::path& installed);

}  // namespace corvane::app
