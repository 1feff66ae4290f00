/*
 * Wraps the desktop's environment value for installer runs and resolves the home folder they use.
 */
#include "installers/install_environment.h"

namespace corvane::app::installers {

std::optional<std::string> InstallEnvironment::raw(std::string_view name) const {
  return vars.raw(name);
}

std::optional<std::string> InstallEnvironment::text(std::string_view name) const {
  return vars.text(name);
}

// The copy keeps home, limits and the shared spawner; only vars gets the new variable.
InstallEnvironment InstallEnvironment::with(std::string name, std::string value) const {
  InstallEnvironment copy = *this;
  copy.vars = vars.with(std::move(name), std::move(value));
  return copy;
}

InstallEnvironment install_environment(const Environment& env,
                                       std::optional<std::filesystem::path> home) {
  InstallEnvironment out;
  out.vars = env;
  out.home = user_home_dir(std::move(home));
  return out;
}

// An empty resolved path counts as missing. If the temporary folder cannot be found, /tmp is used
// instead, giving "/tmp/corvane-home".
std::filesystem::path user_home_dir(std::optional<std::filesystem::path> resolved) {
  if (resolved && !resolved->empty()) return *resolved;
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  return (ec ? std::filesystem::path("/tmp") : temp) / "corvane-home";
}

}  // namespace corvane::app::installers
