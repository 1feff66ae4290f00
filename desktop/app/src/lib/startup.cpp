#include "startup.h"

#include <cstdlib>
#include <optional>

#include "app_manifest.h"
#include "app_menu.h"
#include "corvane/shellkit/plugins.h"
#include "corvane/shellkit/thread_group.h"
#include "corvane/shellkit/updater_install.h"
#include "diagnostics.h"
#include "halt_watcher.h"
#include "installers/auto_update.h"
#include "runtime_launch.h"
#include "runtime_start.h"
#include "runtime_stop.h"
#include "runtime_supervisor.h"
#include "settings.h"
#include "start_outcome.h"
#include "startup_checks.h"
#include "text.h"
#include "update_check.h"
#include "waiting_page.h"

namespace corvane::app {
namespace {

constexpr std::size_t kManifestStack = 8 * 1024 * 1024;

// The manifest is built on a thread of its own with an 8 MiB stack.
shellkit::AppManifest build_manifest_on_large_stack(shellkit::LocalOriginResolver assets) {
  std::optional<shellkit::AppManifest> manifest;
  auto built = shellkit::run_with_stack(kManifestStack,
                                        [&] { manifest = build_app_manifest(std::move(assets)); });
  if (!built) {
    log_line("unable to create thread with 8MiB stack");
    std::exit(1);
  }
  return std::move(*manifest);
}

// Setup after the readiness wait: publish the folder to the halt watcher,
// start the background work, show the runtime's page or why it is not there.
void finish_setup(const shellkit::App& app, const std::filesystem::path& blueprint,
                  const StartOutcome& outcome) {
  auto& owner = supervisor(app);
  {
    auto watched = owner.watched();
    std::lock_guard lock(watched->mutex);
    watched->blueprint_dir = blueprint;
  }

  // The watcher starts after WatchedBlueprint holds the folder, so its first
  // pass already sees it.
  if (auto started = owner.start_task([app](std::stop_token stop) { watch_halts(app, stop); });
      !started) {
    log_line("halt watcher failed: " + started.message());
  }
  start_startup_checks(app);
  if (!installers::auto_update_disabled(owner.env())) start_update_check(app, false);

  show_start_outcome(app, blueprint, outcome);
}

}  // namespace

void handle_window_event(const shellkit::App& app, shellkit::Window&, shellkit::WindowEvent event) {
  if (event != shellkit::WindowEvent::destroyed) return;
  auto child = supervisor(app).take_runtime();
  if (!child) return;
  stop_runtime_child(*child);
  log_line("runtime sidecar terminated");
}

std::filesystem::path choose_blueprint(const shellkit::App& app) {
  if (auto blueprint = supervisor(app).env().blueprint()) {
    create_folder(*blueprint);
    return *blueprint;
  }
  Settings settings = load_settings(settings_path(app));
  if (settings.last_blueprint) {
    std::error_code ec;
    if (std::filesystem::is_directory(*settings.last_blueprint, ec))
      return *settings.last_blueprint;
  }
  auto fallback = data_dir(app) / "blueprint";
  create_folder(fallback);
  return fallback;
}

corvane::Status setup_app(shellkit::App& app) {
  auto& owner = supervisor(app);
  // Kill-on-close: runtime children are forked by one long-lived thread with a
  // death signal, under a subreaper that ends their whole tree.
  owner.start_spawner();

  TRY(build_app_menu(app));

  // The choice of the folder (it reads the settings file) and the readiness
  // wait run on a task, so the loop keeps drawing the waiting page meanwhile.
  // The task holds the first switch turn: a folder opened during the wait is
  // switched to only after setup has published its own.
  auto ticket = owner.switches().take();
  auto started = owner.start_task([app, ticket](std::stop_token stop) {
    SwitchQueue::Turn turn(supervisor(app).switches(), ticket, stop);
    if (!turn.held()) return;
    // An install killed while it wrote left its file beside the executable.
    if (auto* updater = app.plugin<shellkit::UpdaterPlugin>()) {
      if (auto target = updater->install_target())
        (void)shellkit::remove_interrupted_installs(*target);
    }
    const auto& env = supervisor(app).env();
    auto blueprint = choose_blueprint(app);
    auto target = resolve_target(env, blueprint);
    auto ui_dist = resolve_ui_dist(app, env);
    show_waiting_page(app, WaitingState::starting, blueprint);
    log_line("starting runtime: blueprint=" + path_text(blueprint) +
             " target=" + path_text(target) + " ui_dist=" + path_text(ui_dist));
    auto outcome = spawn_runtime(app, blueprint, target, ui_dist, stop);
    if (outcome.kind == RuntimeStart::cancelled) return;
    finish_setup(app, blueprint, outcome);
  });
  if (!started) {
    owner.switches().abandon(ticket);
    return corvane::Error{"runtime start failed: " + started.message()};
  }
  return {};
}

shellkit::AppBuilder make_app_builder(Environment env) {
  // The per-user folders come from the same environment value as the rest.
  shellkit::UserFolders folders{env.raw("HOME"), env.raw("XDG_DATA_HOME"),
                                env.raw("XDG_CONFIG_HOME")};
  auto owner = std::make_shared<RuntimeSupervisor>(std::move(env));
  shellkit::AppBuilder builder;
  builder.user_folders(std::move(folders)).diagnostics(&log_line);
  builder.plugin(std::make_unique<shellkit::ShellPlugin>())
      .plugin(std::make_unique<shellkit::OpenerPlugin>())
      .plugin(std::make_unique<shellkit::DialogPlugin>())
      .plugin(std::make_unique<shellkit::NotificationPlugin>())
      .plugin(std::make_unique<shellkit::UpdaterPlugin>())
      .manage(owner->runtime())
      .manage(owner->watched())
      .manage(owner)
      .manage(std::make_shared<SettingsLock>())
      .manage(std::make_shared<UpdateFlow>())
      .setup(&setup_app)
      .on_menu_event(&handle_menu_event)
      .on_window_event(&handle_window_event)
      // The page has no host commands of the app's own.
      .invoke_handler([](const shellkit::App&, const shellkit::InvokeRequest&) { return false; });
  return builder;
}

int run_app(std::shared_ptr<shellkit::Backend> backend, shellkit::LocalOriginResolver assets,
            Environment env, std::optional<shellkit::UpdaterSettings> updater_settings) {
  auto builder = make_app_builder(std::move(env));
  auto manifest = build_manifest_on_large_stack(std::move(assets));
  if (updater_settings) manifest.config.updater = std::move(*updater_settings);
  shellkit::App app = builder.build(std::move(manifest), std::move(backend));
  corvane::Status status = app.run();
  // The loop has ended: every task is stopped and joined, the runtime stopped.
  supervisor(app).shutdown();
  if (!status) {
    log_line("error while running corvane application: " + status.message());
    return 1;
  }
  return 0;
}

}  // namespace corvane::app
