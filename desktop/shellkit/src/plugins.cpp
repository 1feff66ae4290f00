/*
 * Locates helper programs and the updater's install target relative to the running executable, and
 * builds and restarts through the updater.
 */
#include "corvane/shellkit/plugins.h"

#include "corvane/shellkit/paths.h"
#include "corvane/shellkit/updater.h"

namespace corvane::shellkit {

Result<std::filesystem::path> ShellPlugin::sidecar_path(std::string_view program) const {
  auto exe = current_executable();
  if (!exe || !exe->has_parent_path()) return Error{"cannot determine the executable's folder"};
  // With the executable at /opt/a/app and program helper, the result is /opt/a/helper.
  return exe->parent_path() / std::string(program);
}

Result<std::filesystem::path> UpdaterPlugin::install_target() const {
  // A configured install path takes precedence; otherwise the running executable itself is
  // replaced.
  if (!install_path_.empty()) return install_path_;
  auto exe = current_executable();
  if (!exe) return Error{"cannot determine the executable's path"};
  return *exe;
}

Result<Updater> UpdaterPlugin::build_updater(const SemVer& current_version) const {
  // If no target can be found, its error is returned instead of building the updater.
  auto target = TRY(install_target());
  return Updater::build(settings_, current_version, std::move(target));
}

Status UpdaterPlugin::restart(const std::filesystem::path& installed) const {
  // An injected restart function replaces exec_executable.
  return restart_ ? restart_(installed) : exec_executable(installed);
}

}  // namespace corvane::shellkit
