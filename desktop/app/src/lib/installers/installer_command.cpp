/*
 * Builds the `sh -c` run for the verified install script and the environment it gets.
 */
#include "installers/installer_command.h"

#include "installers/installer_output.h"
#include "installers/installer_scripts.h"

namespace corvane::app::installers {

InstallerRun script_run(std::string_view script, std::string_view name,
                        const DownloadLimits& limits) {
  InstallerRun run;
  run.program = "sh";
  // With sh -c, the word after the script becomes $0 and the limits become $1 to $3. With the
  // default limits, $1=20, $2=30 and $3=600.
  run.args = {"-c",
              std::string(script),
              std::string(name),
              std::to_string(limits.connect_seconds),
              std::to_string(limits.stall_seconds),
              std::to_string(limits.total_seconds)};
  // The run is ended after script_seconds, 1800 s by default.
  run.time_limit = std::chrono::seconds(limits.script_seconds);
  return run;
}

std::string timed_out_line(std::string_view name, const DownloadLimits& limits) {
  return std::string(name) + ": error: did not finish within " +
         std::to_string(limits.script_seconds) + " s and was ended\n";
}

InstallerCommand installer_command(const InstallEnvironment& env,
                                   std::optional<std::filesystem::path> install_dir) {
  InstallerCommand command{
      script_run(cli_install_script(), "corvane-install", env.limits),
      env.with("CORVANE_SKIP_AI_TOOLS", "1").with("CORVANE_SKIP_CV_ALIAS", "1")};
  // Watching the marker lets the run keep the output line that names where the CLI was installed.
  command.run.watch = std::string(installed_marker);
  if (install_dir) command.env = command.env.with("CORVANE_INSTALL_DIR", install_dir->string());
  return command;
}

}  // namespace corvane::app::installers
