/*
 * Runs the interactive CLI install and turns its outcome into a titled report shown in a dialog
 * and then a notification. run_cli_install takes the CLI lock, runs the installer command, and
 * then builds a start-failure, exit-failure or success report. For the success message it reads
 * the install path from the watched output line, probes that binary's version, and asks the login
 * shell for corvane and cv. The lock is released before the result is shown.
 */
#include "installers/cli_install.h"

#include "installers/command_on_path.h"
#include "installers/installer_command.h"
#include "installers/installer_output.h"
#include "installers/installer_process.h"
#include "text.h"

namespace corvane::app::installers {
namespace {

using Kind = shellkit::MessageDialogRequest::Kind;

constexpr std::string_view restart_hint =
    "\n\nRestart your terminal, then run `corvane --version` to verify.";

// The text inside double quotes for the shell: ", $, ` and \ escaped.
std::string shell_double_quoted(std::string_view text) {
  // For example, a"b$ becomes a\"b\$, safe inside the export line below.
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '$' || c == '`' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// Without a path the restart hint ends the message. With a path but no version, the hint follows
// "Installed at:". With both, the version follows the path and the hint is left out.
std::string cli_success_message(const std::optional<std::string>& path,
                                const std::optional<std::string>& version, bool corvane_on_path,
                                bool cv_on_path) {
  std::string message = "The corvane CLI installed successfully.";
  if (!path) {
    message += restart_hint;
  } else if (!version) {
    message += "\n\nInstalled at: " + *path + std::string(restart_hint);
  } else {
    message += "\n\nInstalled at: " + *path + "\n" + *version;
  }
  // The PATH advice needs a known path whose folder is non-empty valid UTF-8. For
  // /opt/x/bin/corvane it reads export PATH="/opt/x/bin:$PATH".
  if (!corvane_on_path && path) {
    auto dir = std::filesystem::path(*path).parent_path();
    if (!dir.empty() && is_valid_utf8(dir.native())) {
      message += "\n\n\xE2\x9A\xA0\xEF\xB8\x8F " + dir.native() +
                 " is not on your PATH yet. Add this to your shell profile (e.g. ~/.zshrc or "
                 "~/.bashrc), then restart your terminal:\n\n    export PATH=\"" +
                 shell_double_quoted(dir.native()) + ":$PATH\"";
    }
  }
  if (!cv_on_path) {
    message += "\n\nTo add the `cv`/`cv:` shell alias, run: corvane ask --shell-init zsh (or bash)";
  }
  return message;
}

InstallReport cli_start_failure(std::string_view error) {
  return {"corvane CLI install failed",
          "Couldn't run the installer \xE2\x80\x94 is `sh` on PATH?\n\n" + std::string(error),
          Kind::error};
}

InstallReport cli_exit_failure(std::optional<int> exit_code, std::string_view combined) {
  // No exit code, as after a signal or a time limit, reads "Exit code: unknown".
  std::string code = exit_code ? std::to_string(*exit_code) : "unknown";
  return {"corvane CLI install failed",
          "Exit code: " + code + "\n\n" + summarize_installer_output(combined), Kind::error};
}

std::optional<std::string> probe_version(const std::string& program, const InstallEnvironment& env,
                                         std::stop_token stop) {
  auto run = run_installer({program, {"--version"}, probe_time_limit, ""}, env, stop);
  // An empty exit_code also differs from 0, so a signal, a time limit or a stop all give nothing.
  if (!run || run->exit_code != 0) return std::nullopt;
  auto version = std::string(trim_space(lossy_utf8(run->out)));
  if (version.empty()) return std::nullopt;
  return version;
}

bool run_cli_install(const InstallerContext& context, std::stop_token stop, WhenBusy busy) {
  const auto& ui = context.ui;
  // The lock starts unlocked so that report mode can try it without waiting.
  std::unique_lock serial(context.locks->cli(), std::defer_lock);
  if (busy == WhenBusy::wait) {
    serial.lock();
  } else if (!serial.try_lock()) {
    ui.log("install_cli: another install is running");
    // In report mode the result only says whether the dialog was answered, not whether an install
    // ran.
    return ui
        .show_message({"corvane CLI install already running",
                       "The corvane CLI is being installed or updated right now. Its "
                       "result is shown when it finishes.",
                       Kind::info, "", ""},
                      stop)
        .has_value();
  }
  ui.notify({"Installing corvane CLI\xE2\x80\xA6",
             "Downloading and verifying \xE2\x80\x94 this takes a few seconds."});
  auto command = installer_command(context.env);
  auto run = run_installer(command.run, command.env, stop);
  // A stop skips every report. The unique_lock releases the CLI lock on this return.
  if (run && run->stopped) {
    ui.log("install_cli: stopped");
    return false;
  }
  InstallReport report;
  if (!run) {
    report = cli_start_failure(run.message());
  } else if (run->exit_code != 0) {
    // On a time limit the script's timed-out line joins standard error, so the summary can lead
    // with it.
    report = cli_exit_failure(
        run->exit_code, run_output(*run, timed_out_line("corvane-install", context.env.limits)));
  } else {
    auto path = installed_path_in_run(*run);
    std::optional<std::string> version;
    // The version is probed only on a found path; the PATH checks run in every success case.
    if (path) version = probe_version(*path, context.env, stop);
    report = {"corvane CLI installed",
              cli_success_message(path, version, command_on_path("corvane", context.env, stop),
                                  command_on_path("cv", context.env, stop)),
              Kind::info};
  }
  // Released before the dialog, so a waiting install is not held up while the user reads.
  serial.unlock();
  if (stop.stop_requested()) {
    ui.log("install_cli: stopped");
    return false;
  }
  ui.log("install_cli: " + report.title);
  // Either button continues to the notification; only a dialog that went away unanswered ends with
  // false.
  if (!ui.show_message({report.title, report.message, report.kind, "", ""}, stop)) return false;
  ui.notify({report.title, report.message});
  return true;
}

}  // namespace corvane::app::installers
