/*
 * Wires the menu's install actions to application tasks. app_installer_context gathers the
 * supervisor's environment, the spawner, the UI services and the shared locks. Each start function
 * captures a copy of that context in a task body, which runs the install with the task's stop
 * token and reports, rather than waits, when another run holds the lock.
 */
#include "installers/installer_tasks.h"

#include "app_task.h"
#include "installers/cli_install.h"
#include "installers/skills_install.h"
#include "runtime_supervisor.h"

namespace corvane::app::installers {

InstallerContext app_installer_context(const shellkit::App& app) {
  // The registry keeps the first record, so every caller gets the same locks.
  app.registry().manage(std::make_shared<AppInstallerLocks>());
  InstallerContext context;
  context.env = install_environment(supervisor(app).env(), app.path().home_dir());
  context.env.spawner = supervisor(app).spawner();
  context.ui = app_installer_ui(app);
  context.locks = app.state<AppInstallerLocks>().locks;
  return context;
}

void start_cli_install_task(const shellkit::App& app) {
  start_app_task(app, "install_cli", [context = app_installer_context(app)](std::stop_token stop) {
    run_cli_install(context, stop, WhenBusy::report);
  });
}

void start_skills_install_task(const shellkit::App& app) {
  start_app_task(
      app, "install_skills", [context = app_installer_context(app)](std::stop_token stop) {
        // Passing true makes the run interactive, which is also what forces a reinstall of each
        // target.
        run_skills_install(context, skill_targets(context.env), true, stop, WhenBusy::report);
      });
}

}  // namespace corvane::app::installers
