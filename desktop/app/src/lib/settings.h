#pragma once
// The settings file: four small preferences in settings.json in the data folder.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/shellkit/app.h"

namespace corvane::app {

struct Settings {
  std::optional<std::string> last_blueprint;
  std::optional<std::string> projects_base;
  bool cli_install_prompted = false;
  bool skills_install_prompted = false;
  bool operator==(const Settings&) const = default;
};

// Nothing when the text is not a valid settings document.
std::optional<Settings> parse_settings(std::string_view text);
std::string serialize_settings(const Settings& settings);

std::filesystem::path settings_path(const shellkit::App& app);
// Never fails: a missing, unreadable or invalid file, one larger than 1 MiB or
// one that is not a regular file (a FIFO, a device), gives the defaults at
// once; the last two with a log line (once per path in a run). A large file
// is never read whole.
Settings load_settings(const std::filesystem::path& path);
// Failures are ignored. Writes a temporary file beside the target and renames it
// over the target, so a crash mid-write never leaves a truncated file.
void save_settings(const std::filesystem::path& path, const Settings& settings);

// One load-change-save of the settings file, serialised with every other one
// (the SettingsLock record), so overlapping changes keep each other's field.
void change_settings(const shellkit::App& app, const std::function<void(Settings&)>& change);

// The folder the project dialogs start in, created when missing.
std::filesystem::path projects_base_dir(const shellkit::App& app);

// The data folder: the per-user data folder joined with the identifier, else
// "corvane" in the temporary folder.
std::filesystem::path data_dir(const shellkit::App& app);

}  // namespace corvane::app
