/*
 * Resolves per-user folders from a snapshot of HOME, XDG_DATA_HOME and XDG_CONFIG_HOME, and finds
 * the running executable through /proc. PathResolver takes the XDG variables when they are set and
 * absolute, and otherwise uses the standard subfolders of home. App data goes under a folder named
 * by the identifier. The documents folder comes from the XDG_DOCUMENTS_DIR line of user-dirs.dirs,
 * with home/Documents as the fallback.
 */
#include "corvane/shellkit/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace corvane::shellkit {
namespace {

// An unset variable gives nullopt and a set but empty one gives ""; non_empty folds the two
// together.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> non_empty(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

// Read once, at the time of the call; later changes to the environment are not seen.
UserFolders UserFolders::from_process() {
  return {env_value("HOME"), env_value("XDG_DATA_HOME"), env_value("XDG_CONFIG_HOME")};
}

// XDG base folders must be absolute; relative values are ignored.
std::optional<std::filesystem::path> PathResolver::xdg_dir(const std::optional<std::string>& value,
                                                           const char* fallback) const {
  // For example, XDG_DATA_HOME=data is relative and ignored, so HOME/.local/share is used instead.
  if (auto set = non_empty(value); set && std::filesystem::path(*set).is_absolute()) {
    return std::filesystem::path(*set);
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}

// Linux-specific: this fails, for example, when /proc is not mounted.
std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

std::optional<std::filesystem::path> PathResolver::home_dir() const {
  // An empty HOME counts as no home, which makes every fallback path unavailable.
  if (auto home = non_empty(folders_.home)) return std::filesystem::path(*home);
  return std::nullopt;
}

std::optional<std::filesystem::path> PathResolver::app_data_dir() const {
  auto base = xdg_dir(folders_.xdg_data_home, ".local/share");
  if (!base) return std::nullopt;
  // With HOME=/home/u, no XDG_DATA_HOME and identifier x, the result is /home/u/.local/share/x.
  return *base / identifier_;
}

std::optional<std::filesystem::path> PathResolver::document_dir() const {
  auto config = xdg_dir(folders_.xdg_config_home, ".config");
  auto home = home_dir();
  // Home is required even when the file names an absolute folder, because the fallback and "$HOME"
  // expansion both need it.
  if (!config || !home) return std::nullopt;
  // A missing file leaves the stream failed, so the loop does not run and the default is returned.
  std::ifstream file(*config / "user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOCUMENTS_DIR=";
  while (std::getline(file, line)) {
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    // Strips one pair of surrounding quotes: "$HOME/Docs" in quotes becomes $HOME/Docs.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.starts_with("$HOME")) {
      // Only the literal "$HOME" prefix is replaced: $HOME/Docs with home /home/u gives
      // /home/u/Docs.
      value = home->string() + value.substr(5);
    } else if (!value.starts_with("/")) {
      // A relative value or one naming another variable is skipped, and a later matching line may
      // still apply.
      continue;
    }
    std::filesystem::path dir(value);
    // A documents folder equal to home is how the folder is turned off: the
    // XDG default below then holds, never home itself.
    if ((dir / "").lexically_normal() == (*home / "").lexically_normal()) break;
    return dir;
  }
  // Not configured: the XDG default, so projects never land in a temporary folder.
  return *home / "Documents";
}

std::optional<std::filesystem::path> PathResolver::resource_dir() const {
  auto exe = current_executable();
  if (!exe) return std::nullopt;
  // The resource folder is the folder that holds the executable.
  return exe->parent_path();
}

}  // namespace corvane::shellkit
