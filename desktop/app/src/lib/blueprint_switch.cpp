#include "blueprint_switch.h"

#include <chrono>

#include "corvane/shellkit/thread_group.h"
#include "diagnostics.h"
#include "runtime_address.h"
#include "runtime_launch.h"
#include "runtime_start.h"
#include "runtime_stop.h"
#include "runtime_supervisor.h"
#include "settings.h"
#include "start_outcome.h"
#include "text.h"
#include "waiting_page.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

// `init` on a stop: a short grace, since nothing of it is worth waiting for.
constexpr auto kInitGrace = 500ms;
constexpr auto kInitPollPause = 50ms;

void switch_failed(const std::filesystem::path& path, const std::string& reason) {
  log_line("switch to " + path_text(path) + " failed: " + reason);
}

// The folder becomes the current one whatever became of its runtime.
void record_blueprint(const shellkit::App& app, const std::filesystem::path& path) {
  change_settings(app, [&](Settings& s) { s.last_blueprint = lossy_utf8(path.native()); });
  auto watched = supervisor(app).watched();
  std::lock_guard lock(watched->mutex);
  watched->blueprint_dir = path;
}

bool switch_now(const shellkit::App& app, const std::filesystem::path& path, std::stop_token stop) {
  // Off the old runtime's page before anything else: that page must not go
  // on asking whatever takes the address next.
  show_waiting_page(app, WaitingState::starting, path);
  auto& owner = supervisor(app);
  auto target = resolve_target(owner.env(), path);
  auto ui_dist = resolve_ui_dist(app, owner.env());
  create_folder(path);
  log_line("switching blueprint -> " + path_text(path));
  // Taken out first: nothing waits on RuntimeProc's lock while it stops.
  if (auto old = owner.take_runtime()) stop_runtime_child(*old);
  switch (wait_for_port_free(stop)) {
    case PortWait::free:
      break;
    case PortWait::taken:
      switch_failed(path, std::string(kRuntimeAddress) + " is still in use");
      record_blueprint(app, path);
      show_waiting_page(app, WaitingState::address_taken, path, {{}, {}, {}, true});
      return false;
    case PortWait::cancelled:
      return false;
  }
  auto outcome = spawn_runtime(app, path, target, ui_dist, stop);
  if (outcome.kind == RuntimeStart::cancelled) return false;
  if (outcome.kind == RuntimeStart::ended || outcome.kind == RuntimeStart::not_started ||
      outcome.kind == RuntimeStart::address_taken) {
    switch_failed(path, "the runtime did not start");
  }
  record_blueprint(app, path);
  show_start_outcome(app, path, outcome);
  return outcome.kind == RuntimeStart::ready;
}

// Runs `init` to its end, through the spawner like every runtime child; a stop
// ends it and its group.
void init_project(const shellkit::App& app, const std::filesystem::path& dir,
                  std::stop_token stop) {
  create_folder(dir);
  auto& owner = supervisor(app);
  auto request = init_request(sidecar_command(app), owner.env(), dir);
  request.grace = kInitGrace;
  auto child = owner.spawn(std::move(request));
  if (!child) {
    log_line("init failed for " + path_text(dir) + ": " + child.message());
    return;
  }
  while (!has_ended(*child)) {
    if (!shellkit::sleep_unless_stopped(kInitPollPause, stop)) {
      stop_runtime_child(*child);
      return;
    }
  }
  // Whatever init left in its group goes with it.
  stop_runtime_child(*child);
}

bool switch_in_turn(const shellkit::App& app, SwitchQueue::Ticket ticket,
                    const std::filesystem::path& path, bool init, std::stop_token stop) {
  SwitchQueue::Turn turn(supervisor(app).switches(), ticket, stop);
  if (!turn.held()) return false;
  if (init) {
    init_project(app, path, stop);
    if (stop.stop_requested()) return false;
  }
  return switch_now(app, path, stop);
}

void start_in_turn(const shellkit::App& app, std::filesystem::path path, bool init) {
  auto& owner = supervisor(app);
  auto ticket = owner.switches().take();
  auto started = owner.start_task([app, path, init, ticket](std::stop_token stop) {
    switch_in_turn(app, ticket, path, init, stop);
  });
  if (!started) {
    owner.switches().abandon(ticket);  // later switches must not wait for it
    switch_failed(path, started.message());
  }
}

}  // namespace

bool switch_blueprint(const shellkit::App& app, const std::filesystem::path& path,
                      std::stop_token stop) {
  return switch_in_turn(app, supervisor(app).switches().take(), path, false, stop);
}

bool create_project(const shellkit::App& app, const std::filesystem::path& dir,
                    std::stop_token stop) {
  return switch_in_turn(app, supervisor(app).switches().take(), dir, true, stop);
}

void start_switch_blueprint_thread(const shellkit::App& app, std::filesystem::path path) {
  start_in_turn(app, std::move(path), false);
}

void start_create_project_thread(const shellkit::App& app, std::filesystem::path dir) {
  start_in_turn(app, std::move(dir), true);
}

}  // namespace corvane::app
