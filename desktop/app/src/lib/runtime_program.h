#pragma once
// Locating programs: the runtime the desktop starts, and the command-line
// tools found on PATH.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane/shellkit/app.h"
#include "environment.h"

namespace corvane::app {

struct RuntimeCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  // The lines written while choosing it (the bundled runtime, or why the
  // fallback was taken), for the window when it cannot be started.
  std::vector<std::string> choice;
};

// "node /root/packages/runtime/dist/bin.js (in /root/packages/runtime)".
std::string command_text(const RuntimeCommand& command);

// The runtime shipped beside the executable when it is a regular file larger
// than 1,024 bytes, else the workspace fallback (node, or pnpm when unbuilt).
RuntimeCommand sidecar_command(const shellkit::App& app);
// The same choice from given inputs, for tests and for the app.
RuntimeCommand sidecar_command_for(const std::optional<std::filesystem::path>& bundled,
                                   const std::optional<std::filesystem::path>& executable,
                                   const Environment& env);

// The override variable's value when set, else the first executable file named
// `name` on the environment's PATH.
std::optional<std::filesystem::path> find_cli(const std::string& name, const char* env_name,
                                              const Environment& env);

}  // namespace corvane::app
