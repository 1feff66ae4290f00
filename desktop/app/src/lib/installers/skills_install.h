#pragma once
// Installing the skill pack into each target with the skills script. Interactive
// runs (the menu, the start-up prompt) force a reinstall and report every target
// in one dialog and a notification; silent runs (the start-up refresh) let a
// current pack stand and only notify when a target's version changed.
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "corvane/shellkit/notification.h"
#include "installers/cli_install.h"
#include "installers/installer_context.h"
#include "installers/skill_targets.h"

namespace corvane::app::installers {

// The interactive result: "Installed/updated:" entries, then "Failed:" entries.
InstallReport skills_report(const std::vector<std::string>& updated,
                            const std::vector<std::string>& failed);
// The silent run's notice, when any target's version changed.
std::optional<shellkit::Notification> skills_silent_notice(const std::vector<std::string>& labels);

// Runs the script once per target, in order, blocking the calling thread (never
// the event loop) until all runs and, when interactive, the dialog are done.
// An empty list does nothing. One run at a time: with `busy` = report (the
// menu) a run that finds another going says so in a dialog and ends. A stop
// ends the running script's process group, logs the stop and skips the
// remaining targets and every dialog and notification.
void run_skills_install(const InstallerContext& context, const std::vector<SkillTarget>& targets,
                        bool interactive, std::stop_token stop = {},
                        WhenBusy busy = WhenBusy::wait);

}  // namespace corvane::app::installers
