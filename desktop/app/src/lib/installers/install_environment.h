#pragma once
// What the installers take of the desktop's environment value: the variables
// every installer child gets, the user's home folder and the download limits
// the scripts apply.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/shellkit/process.h"
#include "environment.h"

namespace corvane::app::installers {

struct DownloadLimits {
  int connect_seconds = 20;
  int stall_seconds = 30;  // no byte for this long ends a download
  int total_seconds = 600;
  // A whole script run (install script or skills script, one target): past it
  // the script's process group is ended and the run fails.
  int script_seconds = 1800;
};

struct InstallEnvironment {
  // The full environment of installer children.
  Environment vars;
  // The user's home folder (the path resolver's, else "corvane-home" in the
  // temporary folder, never created).
  std::filesystem::path home;
  DownloadLimits limits;
  // Forks installer children so they die with the desktop; without it an
  // installer child is not started.
  std::shared_ptr<shellkit::ProcessSpawner> spawner;

  // The value when the variable is set at all, even empty.
  std::optional<std::string> raw(std::string_view name) const;
  // The value when it is set to non-empty, valid Unicode text.
  std::optional<std::string> text(std::string_view name) const;
  // A copy with one variable set (replacing an earlier value).
  InstallEnvironment with(std::string name, std::string value) const;
};

// The home folder the path resolver gave, else "corvane-home" in the temporary
// folder (not created).
std::filesystem::path user_home_dir(std::optional<std::filesystem::path> resolved);

// The desktop's environment value with the home folder the path resolver gave.
InstallEnvironment install_environment(const Environment& env,
                                       std::optional<std::filesystem::path> home);

}  // namespace corvane::app::installers
