#include "installers/install_environment.h"

#include "text.h"

extern char** environ;

namespace corvane::app::installers {

std::optional<std::string> InstallEnvironment::raw(std::string_view name) const {
  for (const auto& [key, value] : variables) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<std::string> InstallEnvironment::text(std::string_view name) const {
  auto value = raw(name);
  if (!value || value->empty() || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

InstallEnvironment InstallEnvironment::with(std::string name, std::string value) const {
  InstallEnvironment copy = *this;
  for (auto& [key, old] : copy.variables) {
    if (key == name) {
      old = std::move(value);
      return copy;
    }
  }
  copy.variables.emplace_back(std::move(name), std::move(value));
  return copy;
}

InstallEnvironment process_install_environment(std::optional<std::filesystem::path> home) {
  InstallEnvironment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    if (!env.raw(name)) env.variables.emplace_back(std::move(name), entry.substr(eq + 1));
  }
  env.home = user_home_dir(std::move(home));
  return env;
}

std::filesystem::path user_home_dir(std::optional<std::filesystem::path> resolved) {
  if (resolved && !resolved->empty()) return *resolved;
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  return (ec ? std::filesystem::path("/tmp") : temp) / "corvane-home";
}

}  // namespace corvane::app::installers
