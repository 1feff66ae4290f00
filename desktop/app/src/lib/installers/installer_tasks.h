#pragma once
// The menu's Install CLI… and Install/Update Skills…: each runs as a task the
// application owns, never on the event loop. The record's threads are asked to
// stop and joined when it ends, and a stop ends the running script.
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "corvane/shellkit/app.h"
#include "installers/installer_context.h"

namespace corvane::app::installers {

// Shared record of the installers, in the app's state registry.
struct InstallerTasks {
  std::shared_ptr<InstallerLocks> locks = std::make_shared<InstallerLocks>();
  std::mutex tasks_mutex;
  std::vector<std::jthread> tasks;

  InstallerTasks() = default;
  InstallerTasks(const InstallerTasks&) = delete;
  InstallerTasks& operator=(const InstallerTasks&) = delete;
  // A task that drops the last application handle ends the record on its own
  // thread, which cannot join itself.
  ~InstallerTasks() {
    for (auto& task : tasks) {
      if (task.joinable() && task.get_id() == std::this_thread::get_id()) task.detach();
    }
  }
};

// The application's environment, UI services and locks: the same locks for
// every caller, so runs from the menu and from start-up wait for each other.
InstallerContext app_installer_context(const shellkit::App& app);

void start_cli_install_task(const shellkit::App& app);
// skill_targets, then an interactive run over them.
void start_skills_install_task(const shellkit::App& app);

}  // namespace corvane::app::installers
