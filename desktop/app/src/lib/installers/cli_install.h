#pragma once
// The interactive install of the corvane command-line tool (menu Install CLI…
// and the start-up prompt): a notification, the installer run, the result in a
// message dialog and then in a notification with the same title and text.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "corvane/shellkit/dialogs.h"
#include "installers/installer_context.h"

namespace corvane::app::installers {

struct InstallReport {
  std::string title;
  std::string message;
  shellkit::MessageDialogRequest::Kind kind = shellkit::MessageDialogRequest::Kind::info;
};

// The message of a successful install over what was found out afterwards.
std::string cli_success_message(const std::optional<std::string>& path,
                                const std::optional<std::string>& version, bool corvane_on_path,
                                bool cv_on_path);

// The report for an installer that could not start, or that ended.
InstallReport cli_start_failure(std::string_view error);
InstallReport cli_exit_failure(std::optional<int> exit_code, std::string_view combined);

// `PATH --version` (null input, 10 s limit): its trimmed output when it exits 0.
std::optional<std::string> probe_version(const std::string& program, const InstallEnvironment& env,
                                         std::stop_token stop = {});

// What a run does when another CLI install (or the start-up update) holds the
// tool: wait for it, or say so in a dialog and end (the menu).
enum class WhenBusy { wait, report };

// Blocks until the installer, the probes and the result dialog are done; never
// call it on the event-loop thread. A stop ends the installer's process group,
// logs "install_cli: stopped" and skips the dialog and the notification. False
// when a stop, or a dialog going away with its window, cut it short.
bool run_cli_install(const InstallerContext& context, std::stop_token stop = {},
                     WhenBusy busy = WhenBusy::wait);

}  // namespace corvane::app::installers
