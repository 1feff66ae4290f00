#pragma once
// The menu's Install CLI… and Install/Update Skills…: each runs as a task the
// application owns, never on the event loop; a stop ends the running script.
#include <memory>

#include "corvane/shellkit/app.h"
#include "installers/installer_context.h"

namespace corvane::app::installers {

// Shared record of the installers' locks, in the app's state registry; the
// first user registers it.
struct AppInstallerLocks {
  std::shared_ptr<InstallerLocks> locks = std::make_shared<InstallerLocks>();
};

// The application's environment, UI services and locks: the same locks for
// every caller, so runs from the menu and from start-up wait for each other.
InstallerContext app_installer_context(const shellkit::App& app);

void start_cli_install_task(const shellkit::App& app);
// skill_targets, then an interactive run over them.
void start_skills_install_task(const shellkit::App& app);

}  // namespace corvane::app::installers
