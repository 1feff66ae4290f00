#pragma once
// The shared records in the app's state registry. Each has its own lock, held
// only for a read, a swap or one load-change-save; no code holds two at once.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

#include "corvane/shellkit/process.h"

namespace corvane::app {

// The one runtime child the shell supervises, or nothing.
struct RuntimeProc {
  std::mutex mutex;
  std::optional<shellkit::ChildProcess> sidecar_child;
  // Watches of a runtime (runtime_watch.h) still running: none left means
  // nothing will give the window to whatever listens on the address.
  std::atomic<int> watches_running{0};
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
