/*
 * Starts the runtime child and waits for it: spawn_runtime spawns the command from run_request,
 * stores the child in the shared RuntimeProc and polls the runtime's address until it answers, the
 * child ends, the limit passes or a stop comes. stop_runtime_child ends a child with a terminate,
 * a grace period and then a kill.
 */
#include "supervision.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "corvane/shellkit/thread_group.h"
#include "diagnostics.h"
#include "duration_format.h"
#include "runtime_address.h"
#include "runtime_supervisor.h"
#include "text.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

// Each poll tries to connect for at most 200 ms and then pauses 150 ms, so one round takes up to
// about 350 ms.
constexpr auto kConnectTimeout = 200ms;
constexpr auto kPollPause = 150ms;
constexpr auto kReadyLimit = 15s;
constexpr auto kPortFreeLimit = 10s;
// 20 checks 100 ms apart give a child about 2 s to end after terminate before it is killed.
constexpr int kStopChecks = 20;
constexpr auto kStopPause = 100ms;
// A subreaper uses the same 2 s grace and then kills the tree; it is killed
// itself only when it has not ended well after that.
constexpr auto kSubreaperLimit = 8s;

bool has_ended(shellkit::ChildProcess& child) {
  auto state = child.try_wait();
  // An empty inner value means the child still runs; any exit status means it has ended.
  return !state || state->has_value();  // a failed check counts as ended
}

}  // namespace

std::vector<std::pair<std::string, std::string>> runtime_environment(
    const Environment& env, const std::filesystem::path& ui_dist) {
  std::vector<std::pair<std::string, std::string>> added;
  if (!ui_dist.empty()) added.emplace_back("CORVANE_UI_DIST", ui_dist.native());
  // With CORVANE_PROVIDER set only the UI folder is added; otherwise Claude is preferred over
  // Codex, and with neither found no provider is added.
  if (env.text("CORVANE_PROVIDER")) return added;  // the child inherits the user's choice
  if (auto claude = find_cli("claude", "CORVANE_CLAUDE_BIN", env)) {
    added.emplace_back("CORVANE_PROVIDER", "claude-cli");
    added.emplace_back("CORVANE_BACKEND", "cloud");
    added.emplace_back("CORVANE_CLAUDE_BIN", claude->native());
  } else if (auto codex = find_cli("codex", "CORVANE_CODEX_BIN", env)) {
    added.emplace_back("CORVANE_PROVIDER", "codex-cli");
    added.emplace_back("CORVANE_BACKEND", "cloud");
    added.emplace_back("CORVANE_CODEX_BIN", codex->native());
  }
  return added;
}

shellkit::SpawnRequest run_request(const RuntimeCommand& command, const Environment& env,
                                   const std::filesystem::path& blueprint,
                                   const std::filesystem::path& target,
                                   const std::filesystem::path& ui_dist) {
  shellkit::SpawnRequest request;
  request.program = command.program;
  request.args = command.args;
  request.args.insert(request.args.end(), {"run", "--blueprint", blueprint.native(), "--target",
                                           target.native(), "--allow-dirty", "--apply"});
  request.working_dir = command.working_dir;
  request.env = env.variables();
  request.extra_env = runtime_environment(env, ui_dist);
  request.stdin_mode = shellkit::SpawnRequest::Input::null;
  return request;
}

RuntimeStart spawn_runtime(const shellkit::App& app, const std::filesystem::path& blueprint,
                           const std::filesystem::path& target,
                           const std::filesystem::path& ui_dist, std::stop_token stop) {
  auto& owner = supervisor(app);
  auto request = run_request(sidecar_command(app), owner.env(), blueprint, target, ui_dist);
  auto spawner = owner.spawner();
  auto child = spawner ? spawner->spawn(std::move(request)) : shellkit::spawn_process(request);
  if (!child) {
    log_line("failed to spawn runtime sidecar: " + child.error());
    return RuntimeStart::not_started;
  }
  pid_t pid = child->pid();
  auto runtime = owner.runtime();
  {
    std::lock_guard lock(runtime->mutex);
    // The child is stored before the wait, so a window close or a stop during the wait can take it
    // out and end it.
    runtime->sidecar_child = std::move(*child);
  }
  // Alive: still ours (not taken out by a stop) and still running.
  auto alive = [runtime, pid] {
    std::lock_guard lock(runtime->mutex);
    auto& slot = runtime->sidecar_child;
    // Comparing the pid tells this child apart from a later one stored in the same slot.
    return slot && slot->pid() == pid && !has_ended(*slot);
  };
  return wait_for_runtime_ready(alive, stop);
}

RuntimeStart wait_for_runtime_ready(const std::function<bool()>& alive, std::stop_token stop) {
  auto start = std::chrono::steady_clock::now();
  while (true) {
    // The address is tried before alive(), so a runtime that answered and then ended is reported
    // as ended, not ready.
    bool answered = runtime_answers(kConnectTimeout);
    if (!alive()) {
      log_line("runtime ended before " + std::string(kRuntimeAddress) + " answered");
      return RuntimeStart::ended;
    }
    if (answered) {
      log_line(std::string(kRuntimeAddress) + " ready in " +
               format_elapsed(std::chrono::steady_clock::now() - start));
      return RuntimeStart::ready;
    }
    // The limit is checked only after a failed connect; with rounds of 150 to 350 ms, about 43 to
    // 100 rounds pass before timed_out.
    if (std::chrono::steady_clock::now() - start > kReadyLimit) {
      log_line("timed out waiting for " + std::string(kRuntimeAddress));
      return RuntimeStart::timed_out;
    }
    // A stop during the pause gives cancelled, for which the caller shows no outcome.
    if (!shellkit::sleep_unless_stopped(kPollPause, stop)) return RuntimeStart::cancelled;
  }
}

// True once a connect fails, meaning nothing answers on the address; false on the 10 s limit or a
// stop.
bool wait_for_port_free(std::stop_token stop) {
  auto start = std::chrono::steady_clock::now();
  while (true) {
    if (!runtime_answers(kConnectTimeout)) return true;
    if (std::chrono::steady_clock::now() - start > kPortFreeLimit) {
      log_line("timed out waiting for " + std::string(kRuntimeAddress) + " to free");
      return false;
    }
    if (!shellkit::sleep_unless_stopped(kPollPause, stop)) return false;
  }
}

void stop_runtime_child(shellkit::ChildProcess& child) {
  if (has_ended(child)) return;
  (void)child.terminate();
  for (int check = 0; check < kStopChecks; ++check) {
    std::this_thread::sleep_for(kStopPause);
    if (has_ended(child)) return;
  }
  // Only a guarded child is waited on further, up to kSubreaperLimit polled every 100 ms; any
  // other goes straight to the kill.
  if (child.guarded()) {
    auto limit = std::chrono::steady_clock::now() + kSubreaperLimit;
    while (std::chrono::steady_clock::now() < limit) {
      if (has_ended(child)) return;
      std::this_thread::sleep_for(kStopPause);
    }
  }
  (void)child.kill();
  (void)child.wait();
}

void handle_window_event(const shellkit::App& app, shellkit::Window&, shellkit::WindowEvent event) {
  if (event != shellkit::WindowEvent::destroyed) return;
  auto child = supervisor(app).take_runtime();
  if (!child) return;
  stop_runtime_child(*child);
  log_line("runtime sidecar terminated");
}

}  // namespace corvane::app
