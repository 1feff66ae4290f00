#pragma once
// The runtime's command lines (`run` and `init`), its environment, and the
// folders handed to it.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/shellkit/app.h"
#include "corvane/shellkit/process.h"
#include "environment.h"
#include "runtime_program.h"

namespace corvane::app {

// The variables added to the runtime's environment: the interface folder, and
// the provider found on the machine unless CORVANE_PROVIDER is already set.
std::vector<std::pair<std::string, std::string>> runtime_environment(
    const Environment& env, const std::filesystem::path& ui_dist);

// The `run` command line on `command`. Folders go to the runtime as the exact
// bytes of their paths. The runtime leads a process group of its own, so a
// stop reaches everything it starts there; its output is relayed
// (runtime_output.h).
shellkit::SpawnRequest run_request(const RuntimeCommand& command, const Environment& env,
                                   const std::filesystem::path& blueprint,
                                   const std::filesystem::path& target,
                                   const std::filesystem::path& ui_dist);

// `init DIR --force` on `command`, in a process group of its own.
shellkit::SpawnRequest init_request(const RuntimeCommand& command, const Environment& env,
                                    const std::filesystem::path& dir);

// CORVANE_TARGET (created) when set, else the blueprint folder.
std::filesystem::path resolve_target(const Environment& env,
                                     const std::filesystem::path& blueprint);
// CORVANE_UI_DIST, else the resource folder's ui-dist when it exists, else nothing.
std::filesystem::path resolve_ui_dist(const shellkit::App& app, const Environment& env);
std::filesystem::path resolve_ui_dist_in(const Environment& env,
                                         const std::optional<std::filesystem::path>& resource_dir);

}  // namespace corvane::app
