#pragma once
// Switching the runtime to another blueprint folder, and creating a new one.
// Switches run one at a time, in the order they were requested, so the folder
// recorded last is always the folder of the runtime that serves the page.
#include <filesystem>

#include "corvane/shellkit/app.h"

namespace corvane::app {

// Waits for earlier switches, then switches. Runs on the caller's thread.
void switch_blueprint(const shellkit::App& app, const std::filesystem::path& path);
// Runs the runtime's `init` on `dir`, then switches to it, as one switch.
void create_project(const shellkit::App& app, const std::filesystem::path& dir);

// Take their place in the queue on the calling thread, then run detached.
void start_switch_blueprint_thread(const shellkit::App& app, std::filesystem::path path);
void start_create_project_thread(const shellkit::App& app, std::filesystem::path dir);

}  // namespace corvane::app
