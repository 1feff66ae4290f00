#pragma once
// The start-up checks: keep the corvane command-line tool and the agents'
// skills current without asking, and ask once per settings file whether to
// install what is missing. Two phases, strictly one after the other: the tool
// (silent standalone update, or the install prompt), then the skills (silent
// refresh of installed packs, then the prompt for present agents without one).
// Each prompt's flag is saved before its dialog is shown, so quitting with a
// prompt open never brings it back.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "corvane/shellkit/app.h"
#include "environment.h"
#include "installers/skill_targets.h"

namespace corvane::app {

// Starts `startup_checks` as a task of the application; setup calls it once.
void start_startup_checks(const shellkit::App& app);

// Both phases on the calling thread, a worker: it waits for installers and
// dialogs. A stop ends the running script and skips what is left.
void startup_checks(const shellkit::App& app, std::stop_token stop = {});

// The corvane tool: an absolute CORVANE_CLI_BIN, else the first hit on PATH.
// A relative CORVANE_CLI_BIN is ignored with a log line: the install folder
// must not depend on the working folder.
std::optional<std::filesystem::path> locate_corvane_cli(const Environment& env);

// The skills prompt's message over the targets it offers, in order.
std::string skills_prompt_message(const std::vector<installers::SkillTarget>& missing);

}  // namespace corvane::app
