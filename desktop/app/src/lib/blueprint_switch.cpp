#include "blueprint_switch.h"

#include "diagnostics.h"
#include "main_window.h"
#include "runtime_address.h"
#include "runtime_supervisor.h"
#include "settings.h"
#include "sidecar.h"
#include "supervision.h"
#include "text.h"

namespace corvane::app {
namespace {

void switch_failed(const std::filesystem::path& path, const std::string& reason) {
  log_line("switch to " + path_text(path) + " failed: " + reason);
}

bool switch_now(const shellkit::App& app, const std::filesystem::path& path,
                std::stop_token stop) {
  auto& owner = supervisor(app);
  auto target = resolve_target(owner.env(), path);
  auto ui_dist = resolve_ui_dist(app);
  create_folder(path);
  log_line("switching blueprint -> " + path_text(path));
  {
    // Held while the old runtime stops, so nothing else sees it half-stopped.
    auto runtime = owner.runtime();
    std::lock_guard lock(runtime->mutex);
    if (runtime->sidecar_child) {
      stop_runtime_child(*runtime->sidecar_child);
      runtime->sidecar_child.reset();
    }
  }
  if (!wait_for_port_free(stop)) {
    switch_failed(path, std::string(kRuntimeAddress) + " is still in use");
    return false;
  }
  switch (spawn_runtime(app, path, target, ui_dist, stop)) {
    case RuntimeStart::ready:
    case RuntimeStart::timed_out:  // it runs on the new folder, only slowly
      break;
    case RuntimeStart::ended:
    case RuntimeStart::not_started:
      switch_failed(path, "the runtime did not start");
      return false;
    case RuntimeStart::cancelled:
      return false;
  }
  change_settings(app, [&](Settings& s) { s.last_blueprint = path_text(path); });
  {
    auto watched = owner.watched();
    std::lock_guard lock(watched->mutex);
    watched->blueprint_dir = path;
  }
  if (auto window = main_window(app)) (void)window->eval("window.location.reload()");
  return true;
}

void init_project(const shellkit::App& app, const std::filesystem::path& dir) {
  create_folder(dir);
  RuntimeCommand command = sidecar_command(app);
  shellkit::SpawnRequest request;
  request.program = command.program;
  request.args = command.args;
  request.args.insert(request.args.end(), {"init", dir.native(), "--force"});
  request.working_dir = command.working_dir;
  request.env = supervisor(app).env().variables();
  // The bundled runtime gets a closed pipe; the fallbacks share the desktop's input.
  bool bundled = command.program != "node" && command.program != "pnpm";
  request.stdin_mode =
      bundled ? shellkit::SpawnRequest::Input::pipe_closed : shellkit::SpawnRequest::Input::inherit;
  auto child = shellkit::spawn_process(request);
  if (!child) {
    log_line("init failed for " + path_text(dir) + ": " + child.error());
    return;
  }
  (void)child->wait();
}

bool switch_in_turn(const shellkit::App& app, SwitchQueue::Ticket ticket,
                    const std::filesystem::path& path, bool init, std::stop_token stop) {
  SwitchQueue::Turn turn(supervisor(app).switches(), ticket, stop);
  if (!turn.held()) return false;
  if (init) init_project(app, path);
  return switch_now(app, path, stop);
}

void start_in_turn(const shellkit::App& app, std::filesystem::path path, bool init) {
  auto& owner = supervisor(app);
  auto ticket = owner.switches().take();
  auto started = owner.start_task(
      [app, path, init, ticket](std::stop_token stop) { switch_in_turn(app, ticket, path, init, stop); });
  if (!started) {
    owner.switches().abandon(ticket);  // later switches must not wait for it
    switch_failed(path, started.error());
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
