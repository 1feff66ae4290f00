#pragma once
// Switching the runtime to another blueprint folder, and creating a new one.
// Switches run one at a time, in the order they were requested (SwitchQueue).
// A switch records its folder (`last_blueprint` and WatchedBlueprint) whether
// or not the new runtime started, so the next start tries that folder again;
// the window shows the waiting page from before the old runtime stops until
// the new one answers, and its failure state when it does not.
#include <filesystem>
#include <stop_token>

#include "corvane/shellkit/app.h"

namespace corvane::app {

// Waits for earlier switches, then switches. Runs on the caller's thread.
// True when the runtime on the new folder answers.
bool switch_blueprint(const shellkit::App& app, const std::filesystem::path& path,
                      std::stop_token stop = {});
// Runs the runtime's `init` on `dir`, then switches to it, as one switch.
bool create_project(const shellkit::App& app, const std::filesystem::path& dir,
                    std::stop_token stop = {});

// Take their place in the queue on the calling thread, then run as a task of
// the RuntimeSupervisor.
void start_switch_blueprint_thread(const shellkit::App& app, std::filesystem::path path);
void start_create_project_thread(const shellkit::App& app, std::filesystem::path dir);

}  // namespace corvane::app
