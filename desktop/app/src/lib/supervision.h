#pragma once
// Starting, waiting for and stopping the runtime child.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "corvane/shellkit/app.h"
#include "corvane/shellkit/process.h"

namespace corvane::app {

// The variables added to the runtime's environment: the interface folder, and
// the provider found on the machine unless CORVANE_PROVIDER is already set.
std::vector<std::pair<std::string, std::string>> runtime_environment(
    const std::filesystem::path& ui_dist);

// Starts the runtime, stores it in RuntimeProc and returns after the readiness
// wait. Every failure is logged.
void spawn_runtime(const shellkit::App& app, const std::filesystem::path& blueprint,
                   const std::filesystem::path& target, const std::filesystem::path& ui_dist);

void wait_for_runtime_ready();
void wait_for_port_free();

// Gives the child up to 20 checks 100 ms apart to end by itself, then kills it.
void stop_runtime_child(shellkit::ChildProcess& child);

void handle_window_event(const shellkit::App& app, shellkit::Window& window,
                         shellkit::WindowEvent event);

}  // namespace corvane::app
