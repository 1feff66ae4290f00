#pragma once
// The shared records in the app's state registry. Each has its own lock, held
// only for a read, a swap or one load-change-save; no code holds two at once.
#include <filesystem>
#include <mutex>
#include <optional>

#include "corvane/shellkit/process.h"

namespace corvane::app {

// The one runtime child the shell supervises, or nothing.
struct RuntimeProc {
  std::mutex mutex;
  std::optional<shellkit::ChildProcess> sidecar_child;
};

// The current blueprint folder (empty until start-up has chosen one).
struct WatchedBlueprint {
  std::mutex mutex;
  std::filesystem::path blueprint_dir;
};

// Serialises every load-change-save of the settings file (see change_settings).
struct SettingsLock {
  std::mutex mutex;
};

}  // namespace corvane::app
