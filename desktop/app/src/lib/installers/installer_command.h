#pragma once
// The installer process: `sh -c` with the verified fetch-and-run script, the
// desktop's environment plus CORVANE_SKIP_AI_TOOLS=1 and CORVANE_SKIP_CV_ALIAS=1
// (and CORVANE_INSTALL_DIR when one is given), null input, captured output,
// the scripts' time limit.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "installers/install_environment.h"
#include "installers/installer_process.h"

namespace corvane::app::installers {

struct InstallerCommand {
  InstallerRun run;
  InstallEnvironment env;
};

InstallerCommand installer_command(const InstallEnvironment& env,
                                   std::optional<std::filesystem::path> install_dir = std::nullopt);

// `sh -c SCRIPT NAME` with the download limits as positional parameters and
// the scripts' time limit.
InstallerRun script_run(std::string_view script, std::string_view name,
                        const DownloadLimits& limits);

// The line a script run adds to its standard error when it was ended at its
// time limit, so that the summary names it: "{name}: error: …".
std::string timed_out_line(std::string_view name, const DownloadLimits& limits);

}  // namespace corvane::app::installers
