#include "runtime_start.h"

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>

#include "corvane/shellkit/thread_group.h"
#include "diagnostics.h"
#include "duration_format.h"
#include "main_window.h"
#include "runtime_address.h"
#include "runtime_launch.h"
#include "runtime_stop.h"
#include "runtime_supervisor.h"
#include "text.h"
#include "waiting_page.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 200ms;
constexpr auto kPollPause = 150ms;
constexpr auto kReadyLimit = 15s;
constexpr auto kPortFreeLimit = 10s;
constexpr auto kWatchPause = 250ms;

std::string signal_text(int number) {
  const char* name = ::strsignal(number);
  return "signal " + std::to_string(number) + (name != nullptr ? " (" + std::string(name) + ")" : "");
}

// The wait status of the runtime `pid` when it has ended; nothing while it runs
// or once the slot holds another child (a stop took it).
std::optional<std::string> ended_status(RuntimeProc& runtime, pid_t pid) {
  std::lock_guard lock(runtime.mutex);
  auto& slot = runtime.sidecar_child;
  if (!slot || slot->pid() != pid) return std::nullopt;
  auto state = slot->try_wait();
  if (!state) return state.error();
  if (!state->has_value()) return std::nullopt;
  return describe_exit(**state, slot->guarded());
}

bool still_ours(RuntimeProc& runtime, pid_t pid) {
  std::lock_guard lock(runtime.mutex);
  return runtime.sidecar_child && runtime.sidecar_child->pid() == pid;
}

// Until the runtime `pid` ends or is stopped: logs its own end, and shows its
// page once it answers when `show_when_answering`.
void watch_runtime(const shellkit::App& app, pid_t pid, bool show_when_answering,
                   std::stop_token stop) {
  auto runtime = supervisor(app).runtime();
  while (shellkit::sleep_unless_stopped(kWatchPause, stop)) {
    if (auto status = ended_status(*runtime, pid)) {
      log_line("runtime exited: " + *status);
      std::lock_guard lock(runtime->mutex);
      auto& slot = runtime->sidecar_child;
      if (slot && slot->pid() == pid) stop_runtime_child(*slot);  // ended: only its leftovers
      return;
    }
    if (!still_ours(*runtime, pid)) return;
    if (show_when_answering && runtime_answers(kConnectTimeout) && still_ours(*runtime, pid)) {
      log_line(std::string(kRuntimeAddress) + " answered after the wait");
      show_runtime_page(app);
      show_when_answering = false;
    }
  }
}

}  // namespace

std::string describe_exit(int wait_status, bool guarded) {
  if (WIFSIGNALED(wait_status)) {
    return signal_text(WTERMSIG(wait_status)) + (guarded ? " of the subreaper" : "");
  }
  if (!WIFEXITED(wait_status)) return "wait status " + std::to_string(wait_status);
  int code = WEXITSTATUS(wait_status);
  // The subreaper mirrors a program ended by a signal as 128 + the signal.
  if (guarded && code > 128 && code < 128 + NSIG) return signal_text(code - 128);
  return "exit status " + std::to_string(code);
}

StartOutcome spawn_runtime(const shellkit::App& app, const std::filesystem::path& blueprint,
                           const std::filesystem::path& target,
                           const std::filesystem::path& ui_dist, std::stop_token stop) {
  auto& owner = supervisor(app);
  // An answer now is another program's: never take it for our runtime.
  if (runtime_answers(kConnectTimeout)) {
    log_line(std::string(kRuntimeAddress) +
             " is already in use by another program; the runtime was not started");
    return {RuntimeStart::address_taken, {}};
  }
  auto request = run_request(sidecar_command(app), owner.env(), blueprint, target,
                             ui_dist);
  auto spawner = owner.spawner();
  auto child = spawner ? spawner->spawn(std::move(request)) : shellkit::spawn_process(request);
  if (!child) {
    log_line("failed to spawn runtime sidecar: " + child.error());
    return {RuntimeStart::not_started, child.error()};
  }
  pid_t pid = child->pid();
  auto runtime = owner.runtime();
  {
    std::lock_guard lock(runtime->mutex);
    runtime->sidecar_child = std::move(*child);
  }
  // Alive: still ours (not taken out by a stop) and still running.
  auto alive = [runtime, pid] {
    std::lock_guard lock(runtime->mutex);
    auto& slot = runtime->sidecar_child;
    return slot && slot->pid() == pid && !has_ended(*slot);
  };
  StartOutcome outcome{wait_for_runtime_ready(alive, stop), {}};
  if (outcome.kind == RuntimeStart::ended) {
    // Nothing when a stop took it out: that end is ours, not the runtime's.
    if (auto status = ended_status(*runtime, pid)) {
      outcome.detail = *status;
      log_line("runtime exited: " + outcome.detail);
    } else {
      outcome.detail = "stopped";
    }
  }
  if (outcome.kind == RuntimeStart::ready || outcome.kind == RuntimeStart::timed_out) {
    bool late = outcome.kind == RuntimeStart::timed_out;
    if (auto watching = owner.start_task(
            [app, pid, late](std::stop_token s) { watch_runtime(app, pid, late, s); });
        !watching) {
      log_line("runtime watch failed: " + watching.error());
    }
  }
  return outcome;
}

RuntimeStart wait_for_runtime_ready(const std::function<bool()>& alive, std::stop_token stop) {
  auto start = std::chrono::steady_clock::now();
  while (true) {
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
    if (std::chrono::steady_clock::now() - start > kReadyLimit) {
      log_line("timed out waiting for " + std::string(kRuntimeAddress));
      return RuntimeStart::timed_out;
    }
    if (!shellkit::sleep_unless_stopped(kPollPause, stop)) return RuntimeStart::cancelled;
  }
}

PortWait wait_for_port_free(std::stop_token stop) {
  auto start = std::chrono::steady_clock::now();
  while (true) {
    if (!runtime_answers(kConnectTimeout)) return PortWait::free;
    if (std::chrono::steady_clock::now() - start > kPortFreeLimit) {
      log_line("timed out waiting for " + std::string(kRuntimeAddress) + " to free");
      return PortWait::taken;
    }
    if (!shellkit::sleep_unless_stopped(kPollPause, stop)) return PortWait::cancelled;
  }
}

}  // namespace corvane::app
