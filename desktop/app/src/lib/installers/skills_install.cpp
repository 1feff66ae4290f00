/*
 * Runs the skills script once per target under the skills lock, reading each target's version
 * marker before and after the run. The outcomes become either an interactive report dialog plus
 * notification, or a silent notice naming targets whose version changed. install_target builds the
 * per-target environment and interprets the run; the two report functions only format text.
 */
#include "installers/skills_install.h"

#include "installers/installer_command.h"
#include "installers/installer_output.h"
#include "installers/installer_process.h"
#include "installers/installer_scripts.h"
#include "installers/skills_version.h"
#include "text.h"

namespace corvane::app::installers {
namespace {

using Kind = shellkit::MessageDialogRequest::Kind;

// An empty list gives an empty string; for example {a, b} with " and " gives "a and b".
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// A set version means success; stopped means the caller's stop ended the run, and error then stays
// empty.
struct TargetOutcome {
  std::optional<std::string> version;  // set on success
  std::string error;
  bool stopped = false;
};

TargetOutcome install_target(const InstallerContext& context, const SkillTarget& target, bool force,
                             std::stop_token stop) {
  // The script reads its target folder and force flag from these variables.
  auto env = context.env.with("CORVANE_SKILLS_TARGET", target.skills_dir.string())
                 .with("CORVANE_SKILLS_FORCE", force ? "1" : "0");
  auto run = run_installer(
      script_run(skills_install_script(), "corvane-skills", context.env.limits), env, stop);
  if (!run) return {std::nullopt, "couldn't run the skills installer: " + run.message()};
  if (run->stopped) return {std::nullopt, "", true};
  // A non-zero exit becomes the summarized output; when the time limit ended the run, the
  // timed-out line follows standard error.
  if (run->exit_code != 0) {
    return {std::nullopt, summarize_installer_output(run_output(
                              *run, timed_out_line("corvane-skills", context.env.limits)))};
  }
  // Exit code 0 alone is not success: the marker must be readable afterwards, and its version is
  // what gets reported.
  auto after = read_skills_version(target.skills_dir);
  if (!after) return {std::nullopt, "install completed without a Corvane version marker"};
  return {after, ""};
}

}  // namespace

InstallReport skills_report(const std::vector<std::string>& updated,
                            const std::vector<std::string>& failed) {
  std::string message;
  if (!updated.empty()) message += "Installed/updated:\n\n" + joined(updated, "\n");
  if (!failed.empty()) message += "\n\nFailed:\n\n" + joined(failed, "\n\n");
  // Any failure makes the whole report an error, even when other targets updated.
  if (!failed.empty()) return {"Some Corvane skills could not be updated", message, Kind::error};
  return {"Corvane skills are current", message, Kind::info};
}

std::optional<shellkit::Notification> skills_silent_notice(const std::vector<std::string>& labels) {
  if (labels.empty()) return std::nullopt;
  return shellkit::Notification{"Corvane skills updated",
                                "Updated for " + joined(labels, " and ") + "."};
}

void run_skills_install(const InstallerContext& context, const std::vector<SkillTarget>& targets,
                        bool interactive, std::stop_token stop, WhenBusy busy) {
  if (targets.empty()) return;
  const auto& ui = context.ui;
  // Deferred, so the busy policy decides between blocking and a single try.
  std::unique_lock serial(context.locks->skills(), std::defer_lock);
  if (busy == WhenBusy::wait) {
    serial.lock();
  } else if (!serial.try_lock()) {
    ui.log("install_skills: another skills run is going");
    (void)ui.show_message({"Corvane skills install already running",
                           "Corvane skills are being installed or refreshed right now. Try "
                           "again when that has finished.",
                           Kind::info, "", ""},
                          stop);
    return;
  }
  if (interactive) {
    ui.notify({"Installing Corvane skills\xE2\x80\xA6",
               "Downloading and verifying the latest Corvane-owned skill pack."});
  }
  std::vector<std::string> updated;
  std::vector<std::string> changed;
  std::vector<std::string> failed;
  for (const auto& target : targets) {
    // A stop between targets returns with no dialog or notification; the unique_lock's destructor
    // releases the lock.
    if (stop.stop_requested()) return;
    auto before = read_skills_version(target.skills_dir);
    auto outcome = install_target(context, target, interactive, stop);
    std::string dir = path_text(target.skills_dir);
    if (outcome.stopped) {
      ui.log("Corvane skills refresh stopped for " + target.agent_label);
      return;
    }
    if (outcome.version) {
      ui.log("Corvane skills refreshed for " + target.agent_label + " at " + dir + " (" +
             *outcome.version + ")");
      updated.push_back(target.agent_label + ": " + dir + " (" + *outcome.version + ")");
      // Compares the optionals, so a target that had no marker before counts as changed once it
      // has one.
      if (before != outcome.version) changed.push_back(target.agent_label);
    } else {
      ui.log("Corvane skills refresh failed for " + target.agent_label + ": " + outcome.error);
      failed.push_back(target.agent_label + ": " + outcome.error);
    }
  }
  // Released before the dialog, so another run need not wait for the user to dismiss it.
  serial.unlock();
  if (stop.stop_requested()) return;
  if (interactive) {
    auto report = skills_report(updated, failed);
    // A false result from show_message skips the notification.
    if (!ui.show_message({report.title, report.message, report.kind, "", ""}, stop)) return;
    ui.notify({report.title, report.message});
  } else if (auto notice = skills_silent_notice(changed)) {
    ui.notify(*notice);
  }
}

}  // namespace corvane::app::installers
