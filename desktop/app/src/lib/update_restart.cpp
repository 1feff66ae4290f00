#include "update_restart.h"

#include <mutex>
#include <optional>

#include "diagnostics.h"
#include "runtime_launch.h"
#include "runtime_start.h"
#include "runtime_stop.h"
#include "runtime_supervisor.h"
#include "shared_state.h"
#include "start_outcome.h"
#include "waiting_page.h"

namespace corvane::app {

void restart_after_update(const shellkit::App& app, const std::filesystem::path& installed) {
  std::filesystem::path blueprint;
  {
    auto& watched = app.state<WatchedBlueprint>();
    std::lock_guard lock(watched.mutex);
    blueprint = watched.blueprint_dir;
  }
  auto child = supervisor(app).take_runtime();
  if (child) {
    // Off the runtime's page before it stops, as a switch is.
    show_waiting_page(app, WaitingState::starting, blueprint);
    stop_runtime_child(*child);
    (void)wait_for_port_free();
  }

  auto* plugin = app.plugin<shellkit::UpdaterPlugin>();
  corvane::Status restarted =
      plugin != nullptr ? plugin->restart(installed)
                        : corvane::Status(corvane::Error{"the updater plugin is not registered"});
  if (restarted) return;  // a restart handler that returns (tests) has done its work
  log_line("restart failed: " + restarted.message());
  if (!child) return;  // no runtime ran before; none is started now

  auto outcome = spawn_runtime(app, blueprint, resolve_target(supervisor(app).env(), blueprint),
                               resolve_ui_dist(app, supervisor(app).env()));
  show_start_outcome(app, blueprint, outcome);
}

}  // namespace corvane::app
