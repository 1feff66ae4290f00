#include "supervision.h"

#include <chrono>
#include <thread>

#include "diagnostics.h"
#include "duration_format.h"
#include "runtime_address.h"
#include "shared_state.h"
#include "sidecar.h"
#include "text.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 200ms;
constexpr auto kPollPause = 150ms;
constexpr auto kReadyLimit = 15s;
constexpr auto kPortFreeLimit = 10s;
constexpr int kStopChecks = 20;
constexpr auto kStopPause = 100ms;

}  // namespace

std::vector<std::pair<std::string, std::string>> runtime_environment(
    const std::filesystem::path& ui_dist) {
  std::vector<std::pair<std::string, std::string>> env;
  if (!ui_dist.empty()) env.emplace_back("CORVANE_UI_DIST", ui_dist.string());
  if (env_text("CORVANE_PROVIDER")) return env;  // the child inherits the user's choice
  if (auto claude = find_cli("claude", "CORVANE_CLAUDE_BIN")) {
    env.emplace_back("CORVANE_PROVIDER", "claude-cli");
    env.emplace_back("CORVANE_BACKEND", "cloud");
    env.emplace_back("CORVANE_CLAUDE_BIN", claude->string());
  } else if (auto codex = find_cli("codex", "CORVANE_CODEX_BIN")) {
    env.emplace_back("CORVANE_PROVIDER", "codex-cli");
    env.emplace_back("CORVANE_BACKEND", "cloud");
    env.emplace_back("CORVANE_CODEX_BIN", codex->string());
  }
  return env;
}

void spawn_runtime(const shellkit::App& app, const std::filesystem::path& blueprint,
                   const std::filesystem::path& target, const std::filesystem::path& ui_dist) {
  RuntimeCommand command = sidecar_command(app);
  shellkit::SpawnRequest request;
  request.program = command.program;
  request.args = command.args;
  for (const char* arg : {"run", "--blueprint"}) request.args.emplace_back(arg);
  request.args.push_back(path_text(blueprint));
  request.args.emplace_back("--target");
  request.args.push_back(path_text(target));
  request.args.emplace_back("--allow-dirty");
  request.args.emplace_back("--apply");
  request.working_dir = command.working_dir;
  request.extra_env = runtime_environment(ui_dist);
  request.stdin_mode = shellkit::SpawnRequest::Input::null;

  auto job = sidecar_job();
  request.die_with_parent = job != nullptr;
  auto child = job ? job->spawn(request) : shellkit::spawn_process(request);
  if (!child) {
    log_line("failed to spawn runtime sidecar: " + child.error());
  } else {
    auto& proc = app.state<RuntimeProc>();
    std::lock_guard lock(proc.mutex);
    proc.sidecar_child = std::move(*child);
  }
  wait_for_runtime_ready();
}

void wait_for_runtime_ready() {
  auto start = std::chrono::steady_clock::now();
  while (true) {
    if (runtime_answers(kConnectTimeout)) {
      log_line(std::string(kRuntimeAddress) + " ready in " +
               format_elapsed(std::chrono::steady_clock::now() - start));
      return;
    }
    if (std::chrono::steady_clock::now() - start > kReadyLimit) {
      log_line("timed out waiting for " + std::string(kRuntimeAddress));
      return;
    }
    std::this_thread::sleep_for(kPollPause);
  }
}

void wait_for_port_free() {
  auto start = std::chrono::steady_clock::now();
  while (true) {
    if (!runtime_answers(kConnectTimeout)) return;
    if (std::chrono::steady_clock::now() - start > kPortFreeLimit) {
      log_line("timed out waiting for " + std::string(kRuntimeAddress) + " to free");
      return;
    }
    std::this_thread::sleep_for(kPollPause);
  }
}

void stop_runtime_child(shellkit::ChildProcess& child) {
  for (int check = 0; check < kStopChecks; ++check) {
    auto state = child.try_wait();
    if (!state) break;               // a failed check ends the checking
    if (state->has_value()) return;  // ended by itself
    if (check + 1 < kStopChecks) std::this_thread::sleep_for(kStopPause);
  }
  (void)child.kill();
  (void)child.wait();
}

void handle_window_event(const shellkit::App& app, shellkit::Window&, shellkit::WindowEvent event) {
  if (event != shellkit::WindowEvent::destroyed) return;
  std::optional<shellkit::ChildProcess> child;
  {
    auto& proc = app.state<RuntimeProc>();
    std::lock_guard lock(proc.mutex);
    child.swap(proc.sidecar_child);
  }
  if (!child) return;
  stop_runtime_child(*child);
  log_line("runtime sidecar terminated");
}

}  // namespace corvane::app
