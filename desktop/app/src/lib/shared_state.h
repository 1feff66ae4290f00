#pragma once
// The shared records in the app's state registry.
#include <filesystem>
#include <memory>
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

// The kill-on-close realisation: the spawner thread every runtime child is
// forked from, with a death signal. Set at most once, by setup; never cleared.
void set_sidecar_job(std::shared_ptr<shellkit::ProcessSpawner> spawner);
std::shared_ptr<shellkit::ProcessSpawner> sidecar_job();

}  // namespace corvane::app
