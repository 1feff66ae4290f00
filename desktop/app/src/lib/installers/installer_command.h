#pragma once
// The installer process: `sh -c` with the verified fetch-and-run script, the
// desktop's environment plus CORVANE_SKIP_AI_TOOLS=1 and CORVANE_SKIP_CV_ALIAS=1
// (and CORVANE_INSTALL_DIR when one is given), null input, captured output.
#include <filesystem>
#include <optional>
#include <string_view>

#include "installers/bounded_run.h"
#include "installers/install_environment.h"

namespace corvane::app::installers {

struct InstallerCommand {
  BoundedRunRequest request;
  InstallEnvironment env;
};

InstallerCommand installer_command(const InstallEnvironment& env,
                                   std::optional<std::filesystem::path> install_dir = std::nullopt);

// `sh -c SCRIPT NAME` with the download limits as positional parameters.
BoundedRunRequest script_request(std::string_view script, std::string_view name,
                                 const DownloadLimits& limits);

}  // namespace corvane::app::installers
