#include "blueprint_switch.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "diagnostics.h"
#include "settings.h"
#include "shared_state.h"
#include "sidecar.h"
#include "startup.h"
#include "supervision.h"
#include "text.h"

namespace corvane::app {
namespace {

// A first-come, first-served lock: each switch takes a ticket when it is
// requested and runs when its number comes up.
class SwitchQueue {
 public:
  std::uint64_t take() {
    std::lock_guard lock(mutex_);
    return next_++;
  }
  void wait_turn(std::uint64_t ticket) {
    std::unique_lock lock(mutex_);
    turn_.wait(lock, [&] { return serving_ == ticket; });
  }
  void done() {
    {
      std::lock_guard lock(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

SwitchQueue& switch_queue() {
  static SwitchQueue queue;
  return queue;
}

class Turn {
 public:
  explicit Turn(std::uint64_t ticket) { switch_queue().wait_turn(ticket); }
  ~Turn() { switch_queue().done(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
};

void switch_now(const shellkit::App& app, const std::filesystem::path& path) {
  auto target = resolve_target(path);
  auto ui_dist = resolve_ui_dist(app);
  create_folder(path);
  log_line("switching blueprint -> " + path_text(path));
  {
    auto& proc = app.state<RuntimeProc>();
    std::lock_guard lock(proc.mutex);
    if (proc.sidecar_child) {
      stop_runtime_child(*proc.sidecar_child);
      proc.sidecar_child.reset();
    }
  }
  wait_for_port_free();
  spawn_runtime(app, path, target, ui_dist);
  {
    std::lock_guard lock(settings_lock());
    auto file = settings_path(app);
    Settings settings = load_settings(file);
    settings.last_blueprint = path_text(path);
    save_settings(file, settings);
  }
  {
    auto& watched = app.state<WatchedBlueprint>();
    std::lock_guard lock(watched.mutex);
    watched.blueprint_dir = path;
  }
  if (auto window = main_window(app)) (void)window->eval("window.location.reload()");
}

void init_project(const shellkit::App& app, const std::filesystem::path& dir) {
  create_folder(dir);
  RuntimeCommand command = sidecar_command(app);
  shellkit::SpawnRequest request;
  request.program = command.program;
  request.args = command.args;
  request.args.emplace_back("init");
  request.args.push_back(path_text(dir));
  request.args.emplace_back("--force");
  request.working_dir = command.working_dir;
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

}  // namespace

void switch_blueprint(const shellkit::App& app, const std::filesystem::path& path) {
  Turn turn(switch_queue().take());
  switch_now(app, path);
}

void create_project(const shellkit::App& app, const std::filesystem::path& dir) {
  Turn turn(switch_queue().take());
  init_project(app, dir);
  switch_now(app, dir);
}

void start_switch_blueprint_thread(const shellkit::App& app, std::filesystem::path path) {
  auto ticket = switch_queue().take();
  std::thread([app, path = std::move(path), ticket] {
    Turn turn(ticket);
    switch_now(app, path);
  }).detach();
}

void start_create_project_thread(const shellkit::App& app, std::filesystem::path dir) {
  auto ticket = switch_queue().take();
  std::thread([app, dir = std::move(dir), ticket] {
    Turn turn(ticket);
    init_project(app, dir);
    switch_now(app, dir);
  }).detach();
}

}  // namespace corvane::app
