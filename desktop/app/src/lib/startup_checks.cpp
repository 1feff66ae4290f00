/*
 * Runs the two start-up phases on a worker: the corvane tool, then the agents' skills, each
 * loading the settings once to read its prompt flag and setting it through change_settings. A
 * found tool is updated silently under the shared CLI lock, with its version answer probed before
 * and after; installed skill packs are refreshed, then present agent families without one are
 * asked about. The stop token reaches every installer run and dialog.
 */
#include "startup_checks.h"

#include <mutex>

#include "app_task.h"
#include "diagnostics.h"
#include "installers/auto_update.h"
#include "installers/cli_install.h"
#include "installers/installer_command.h"
#include "installers/installer_output.h"
#include "installers/installer_process.h"
#include "installers/installer_tasks.h"
#include "installers/skills_install.h"
#include "runtime_program.h"
#include "runtime_supervisor.h"
#include "settings.h"

namespace corvane::app {
namespace {

using installers::InstallerContext;
using installers::SkillTarget;
using Kind = shellkit::MessageDialogRequest::Kind;

bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The silent update of a found tool into its own folder. Only a changed
// `--version` answer is worth a notification; the log line comes every time.
void update_standalone_cli(const InstallerContext& context, const std::filesystem::path& cli,
                           std::stop_token stop) {
  const auto& ui = context.ui;
  // The installer targets the tool's own folder; a bare name without a parent passes no folder.
  auto command = installers::installer_command(
      context.env, cli.has_parent_path() ? std::optional(cli.parent_path()) : std::nullopt);
  std::optional<std::string> before;
  std::optional<std::string> after;
  corvane::Result<shellkit::BoundedRun> run = corvane::Error{""};
  {
    // Never beside an install from the menu, which would change the version too.
    std::lock_guard serial(context.locks->cli());
    before = installers::probe_version(cli.string(), context.env, stop);
    run = installers::run_installer(command.run, command.env, stop);
    // The version is probed again only after a clean exit, so a failed run leaves `after` empty.
    if (run && run->exit_code == 0)
      after = installers::probe_version(cli.string(), context.env, stop);
  }
  // A stop is tested first, so a run cut short is logged as stopped, not as failed.
  if ((run && run->stopped) || stop.stop_requested()) {
    ui.log("standalone CLI auto-update stopped");
    return;
  }
  if (!run) {
    ui.log("standalone CLI auto-update failed: " + run.message());
    return;
  }
  if (run->exit_code != 0) {
    auto output = installers::run_output(
        *run, installers::timed_out_line("corvane-install", context.env.limits));
    ui.log("standalone CLI auto-update failed (status=" + shellkit::exit_status_text(*run) +
           "): " + installers::summarize_installer_output(output));
    return;
  }
  auto combined = installers::run_output(*run);
  ui.log("standalone CLI updated: " + std::string(installers::trim_space(combined)));
  // Two empty probes count as equal, so they give no notification.
  if (after != before) {
    ui.notify(
        {"corvane CLI updated", "The latest CLI will be used the next time you run `corvane`."});
  }
}

// False when the application is going away: a stop, or the prompt or the
// install's result dialog destroyed unanswered with the window.
bool check_cli(const shellkit::App& app, const InstallerContext& context, std::stop_token stop) {
  Settings settings = load_settings(settings_path(app));
  auto cli = locate_corvane_cli(context.env.vars);
  // A found tool returns before the flag is read, so the one prompt is kept for a later run
  // without the tool.
  if (cli) {
    if (!installers::auto_update_disabled(context.env.vars))
      update_standalone_cli(context, *cli, stop);
    return true;
  }
  if (settings.cli_install_prompted) return true;
  // change_settings reloads the file under SettingsLock, so setting only this field keeps changes
  // made meanwhile to the others.
  change_settings(app, [](Settings& s) { s.cli_install_prompted = true; });
  auto answer = context.ui.show_message(
      {"Install the corvane CLI?",
       "The corvane command-line tool is not installed. Install it now?\n\nYou can always "
       "install it later from Corvane \xE2\x86\x92 Install CLI\xE2\x80\xA6",
       Kind::info, "Install", "Not now"},
      stop);
  // No answer means a stop or a dialog gone unanswered; false makes startup_checks skip the
  // skills.
  if (!answer) return false;
  // 'Not now' returns true so the skills phase still runs; 'Install' returns the install's own
  // result.
  return !*answer || installers::run_cli_install(context, stop);
}

struct AgentPresence {
  bool claude = false;
  bool codex_gemini = false;
};

// A family is present when find_cli finds its tool or its dot-folder exists in home; for Codex /
// Gemini a bare .agents folder is enough.
AgentPresence detect_agents(const Environment& env, const std::filesystem::path& home) {
  AgentPresence found;
  found.claude = find_cli("claude", "CORVANE_CLAUDE_BIN", env) || is_folder(home / ".claude");
  found.codex_gemini = find_cli("codex", "CORVANE_CODEX_BIN", env) ||
                       find_cli("gemini", "CORVANE_GEMINI_BIN", env) ||
                       is_folder(home / ".codex") || is_folder(home / ".gemini") ||
                       is_folder(home / ".agents");
  return found;
}

// Decides by the target's label text; any other label is offered when at least one family is
// present.
bool family_present(const SkillTarget& target, const AgentPresence& agents) {
  if (target.agent_label == "Claude Code") return agents.claude;
  if (target.agent_label == "Codex / Gemini") return agents.codex_gemini;
  return agents.claude || agents.codex_gemini;  // the one folder both families share
}

void check_skills(const shellkit::App& app, const InstallerContext& context, std::stop_token stop) {
  Settings settings = load_settings(settings_path(app));
  auto targets = installers::skill_targets(context.env);
  auto agents = detect_agents(context.env.vars, context.env.home);
  std::vector<SkillTarget> present;
  for (const auto& target : targets) {
    if (family_present(target, agents)) present.push_back(target);
  }
  bool disabled = installers::auto_update_disabled(context.env.vars);

  std::vector<SkillTarget> refresh;
  std::vector<SkillTarget> missing;
  for (const auto& target : targets) {
    // A target with corvane/SKILL.md as a regular file counts as installed: it is refreshed unless
    // auto-update is off, and never offered.
    if (is_file(target.skills_dir / "corvane" / "SKILL.md")) {
      if (!disabled) refresh.push_back(target);
      continue;
    }
    // A missing target is offered when its skills folder is the same folder as any present
    // target's, so a shared folder follows either family.
    bool offered = false;
    for (const auto& p : present)
      offered = offered || installers::same_folder(target.skills_dir, p.skills_dir);
    if (offered && !settings.skills_install_prompted) missing.push_back(target);
  }

  // The refresh runs before any prompt, even with an empty list; its third argument is false here
  // and true for the prompted install.
  installers::run_skills_install(context, refresh, false, stop);
  if (missing.empty() || stop.stop_requested()) return;
  change_settings(app, [](Settings& s) { s.skills_install_prompted = true; });
  auto answer = context.ui.show_message(
      {"Install Corvane skills?", skills_prompt_message(missing), Kind::info, "Install", "Not now"},
      stop);
  // Comparing with true makes 'Not now' and an unanswered dialog both skip the install.
  if (answer == true) installers::run_skills_install(context, missing, true, stop);
}

}  // namespace

std::optional<std::filesystem::path> locate_corvane_cli(const Environment& env) {
  if (auto value = env.text("CORVANE_CLI_BIN")) {
    if (std::filesystem::path(*value).is_absolute()) return std::filesystem::path(*value);
    log_line("ignoring CORVANE_CLI_BIN=" + *value + ": not an absolute path");
  }
  // find_cli gets the environment without CORVANE_CLI_BIN, so a value just ignored cannot come
  // back through it.
  return find_cli("corvane", "CORVANE_CLI_BIN", env.with("CORVANE_CLI_BIN", std::nullopt));
}

// Example: labels Claude Code and Codex / Gemini give the lines '- Claude Code' and '- Codex /
// Gemini', one per line, between the heading and the question.
std::string skills_prompt_message(const std::vector<SkillTarget>& missing) {
  std::string list;
  for (const auto& target : missing) {
    if (!list.empty()) list += '\n';
    list += "- " + target.agent_label;
  }
  return "Corvane's role skills are not installed for:\n\n" + list +
         "\n\nInstall them now? Only Corvane-owned skill directories will be added or "
         "updated.\n\nYou can always do this later from Corvane \xE2\x86\x92 Install/Update "
         "Skills\xE2\x80\xA6";
}

void start_startup_checks(const shellkit::App& app) {
  start_app_task(app, "start-up checks",
                 [app](std::stop_token stop) { startup_checks(app, stop); });
}

void startup_checks(const shellkit::App& app, std::stop_token stop) {
  auto context = installers::app_installer_context(app);
  // The skills prompt never comes on top of the CLI prompt or its install.
  if (!check_cli(app, context, stop) || stop.stop_requested()) return;
  check_skills(app, context, stop);
  // From here on nothing is installed or asked without the menu.
  if (!stop.stop_requested()) log_line("start-up checks done");
}

}  // namespace corvane::app
