#pragma once
// Starting, waiting for and stopping the runtime child.
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "corvane/shellkit/app.h"
#include "corvane/shellkit/process.h"
#include "environment.h"
#include "sidecar.h"

namespace corvane::app {

// The variables added to the runtime's environment: the interface folder, and
// the provider found on the machine unless CORVANE_PROVIDER is already set.
std::vector<std::pair<std::string, std::string>> runtime_environment(
    const Environment& env, const std::filesystem::path& ui_dist);

// The `run` command line on `command`. Folders go to the runtime as the exact
// bytes of their paths.
shellkit::SpawnRequest run_request(const RuntimeCommand& command, const Environment& env,
                                   const std::filesystem::path& blueprint,
                                   const std::filesystem::path& target,
                                   const std::filesystem::path& ui_dist);

// How a start of the runtime ended.
enum class RuntimeStart {
  ready,        // it answers on the runtime address
  timed_out,    // it runs but did not answer within 15 s
  ended,        // it ended (or was stopped) before it answered
  not_started,  // it could not be started
  cancelled,    // the application is closing
};

// Starts the runtime, stores it in RuntimeProc and returns after the readiness
// wait. Every failure is logged.
RuntimeStart spawn_runtime(const shellkit::App& app, const std::filesystem::path& blueprint,
                           const std::filesystem::path& target,
                           const std::filesystem::path& ui_dist, std::stop_token stop = {});

// Waits until the runtime address answers; an answer counts only while
// `alive` holds, and the wait ends once it no longer does.
RuntimeStart wait_for_runtime_ready(const std::function<bool()>& alive,
                                    std::stop_token stop = {});
// True once nothing answers on the runtime address; false after about 10 s.
bool wait_for_port_free(std::stop_token stop = {});

// SIGTERM, up to 20 checks 100 ms apart for the child to end, then SIGKILL.
// A subreaper child is given the time it needs to end the runtime's tree.
void stop_runtime_child(shellkit::ChildProcess& child);

void handle_window_event(const shellkit::App& app, shellkit::Window& window,
                         shellkit::WindowEvent event);

}  // namespace corvane::app
