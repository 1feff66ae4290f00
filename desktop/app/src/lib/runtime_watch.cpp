#include "runtime_watch.h"

#include <chrono>
#include <mutex>

#include "corvane/shellkit/thread_group.h"
#include "diagnostics.h"
#include "runtime_address.h"
#include "runtime_output.h"
#include "runtime_stop.h"
#include "runtime_supervisor.h"
#include "waiting_page.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 200ms;
// The window leaves a page of an ended runtime within about this much.
constexpr auto kWatchPause = 250ms;
// While its page is shown, how often the listening socket is checked to be
// still the runtime's (every eighth pass: about 2 s).
constexpr int kOwnerCheckPasses = 8;

bool still_ours(RuntimeProc& runtime, pid_t pid) {
  std::lock_guard lock(runtime.mutex);
  return runtime.sidecar_child && runtime.sidecar_child->pid() == pid;
}

void watch_runtime(const shellkit::App& app, pid_t pid, const std::filesystem::path& blueprint,
                   bool answered, std::stop_token stop) {
  auto runtime = supervisor(app).runtime();
  for (int pass = 1; shellkit::sleep_unless_stopped(kWatchPause, stop); ++pass) {
    if (auto ended = take_ended_runtime(app, pid)) {
      show_waiting_page(app, WaitingState::ended, blueprint,
                        {ended->status, {}, std::move(ended->output)});
      return;
    }
    if (!still_ours(*runtime, pid)) return;  // a stop took it; whoever did has the window
    // Shown: the page talks to whoever listens, so that must stay ours.
    // Not yet shown: an answer gets the window only from our socket.
    if (answered ? pass % kOwnerCheckPasses != 0 : !runtime_answers(kConnectTimeout)) continue;
    switch (runtime_listener_owner(pid)) {
      case shellkit::ListenerOwner::tree:
        if (!answered) {
          log_line(std::string(kRuntimeAddress) + " answered after the wait");
          show_runtime_page(app);
          answered = true;
        }
        break;
      case shellkit::ListenerOwner::other: {
        log_line(kHeldByOther);
        auto output = take_and_stop_runtime(app, pid);
        show_waiting_page(app, WaitingState::address_taken, blueprint, {{}, {}, std::move(output)});
        return;
      }
      case shellkit::ListenerOwner::nobody:
        break;
    }
  }
}

}  // namespace

void start_runtime_watch(const shellkit::App& app, pid_t pid,
                         const std::filesystem::path& blueprint, bool answered) {
  if (auto started = supervisor(app).start_task([app, pid, blueprint, answered](std::stop_token s) {
        watch_runtime(app, pid, blueprint, answered, s);
      });
      !started) {
    log_line("runtime watch failed: " + started.error());
  }
}

std::optional<EndedRuntime> take_ended_runtime(const shellkit::App& app, pid_t pid) {
  auto runtime = supervisor(app).runtime();
  std::optional<shellkit::ChildProcess> child;
  std::string status;
  {
    std::lock_guard lock(runtime->mutex);
    auto& slot = runtime->sidecar_child;
    if (!slot || slot->pid() != pid) return std::nullopt;
    auto state = slot->try_wait();
    if (state && !state->has_value()) return std::nullopt;
    status = state ? describe_exit(**state, slot->guarded()) : state.error();
    child.swap(slot);
  }
  stop_runtime_child(*child);  // it has ended: this only ends what it left behind
  EndedRuntime ended{status, final_output(*child)};
  log_line("runtime exited: " + status);
  return ended;
}

std::vector<std::string> take_and_stop_runtime(const shellkit::App& app, pid_t pid) {
  auto runtime = supervisor(app).runtime();
  std::optional<shellkit::ChildProcess> child;
  {
    std::lock_guard lock(runtime->mutex);
    auto& slot = runtime->sidecar_child;
    if (slot && slot->pid() == pid) child.swap(slot);
  }
  if (!child) return {};
  stop_runtime_child(*child);
  return final_output(*child);
}

}  // namespace corvane::app
