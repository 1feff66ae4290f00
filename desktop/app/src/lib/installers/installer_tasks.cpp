#include "installers/installer_tasks.h"

#include "installers/cli_install.h"
#include "installers/skills_install.h"

namespace corvane::app::installers {
namespace {

InstallerTasks& installer_tasks(const shellkit::App& app) {
  // The first caller registers the record; the registry keeps that one.
  app.registry().manage(std::make_shared<InstallerTasks>());
  return app.state<InstallerTasks>();
}

void start_task(const shellkit::App& app, std::function<void(std::stop_token)> body) {
  auto& record = installer_tasks(app);
  std::lock_guard lock(record.tasks_mutex);
  record.tasks.emplace_back(std::move(body));
}

}  // namespace

InstallerContext app_installer_context(const shellkit::App& app) {
  InstallerContext context;
  context.env = process_install_environment(app.path().home_dir());
  context.ui = app_installer_ui(app);
  context.locks = installer_tasks(app).locks;
  return context;
}

void start_cli_install_task(const shellkit::App& app) {
  start_task(app, [context = app_installer_context(app)](std::stop_token stop) {
    run_cli_install(context, stop);
  });
}

void start_skills_install_task(const shellkit::App& app) {
  start_task(app, [context = app_installer_context(app)](std::stop_token stop) {
    run_skills_install(context, skill_targets(context.env), true, stop);
  });
}

}  // namespace corvane::app::installers
