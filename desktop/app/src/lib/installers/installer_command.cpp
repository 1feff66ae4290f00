#include "installers/installer_command.h"

#include "installers/installer_scripts.h"

namespace corvane::app::installers {

BoundedRunRequest script_request(std::string_view script, std::string_view name,
                                 const DownloadLimits& limits) {
  BoundedRunRequest request;
  request.program = "sh";
  request.args = {"-c",
                  std::string(script),
                  std::string(name),
                  std::to_string(limits.connect_seconds),
                  std::to_string(limits.stall_seconds),
                  std::to_string(limits.total_seconds)};
  return request;
}

InstallerCommand installer_command(const InstallEnvironment& env,
                                   std::optional<std::filesystem::path> install_dir) {
  InstallerCommand command{
      script_request(cli_install_script(), "corvane-install", env.limits),
      env.with("CORVANE_SKIP_AI_TOOLS", "1").with("CORVANE_SKIP_CV_ALIAS", "1")};
  if (install_dir) command.env = command.env.with("CORVANE_INSTALL_DIR", install_dir->string());
  return command;
}

}  // namespace corvane::app::installers
