#include "runtime_watch.h"

#include <fcntl.h>

#include <chrono>
#include <mutex>

#include "corvane/base/unique_fd.h"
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
using Clock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = 200ms;
// Before its page is shown: how often the address is tried; and, where the
// system gives no descriptor for the child's end, how often it is looked at.
constexpr auto kWatchPause = 250ms;
// While its page is shown, how often the listening socket is checked to be
// still the runtime's.
constexpr auto kOwnerCheckPause = 2s;

bool still_ours(RuntimeProc& runtime, pid_t pid) {
  std::lock_guard lock(runtime.mutex);
  return runtime.sidecar_child && runtime.sidecar_child->pid() == pid;
}

// A copy of the runtime's end descriptor, so the watch can wait on it with
// no lock held.
corvane::UniqueFd exit_descriptor(RuntimeProc& runtime, pid_t pid) {
  std::lock_guard lock(runtime.mutex);
  auto& slot = runtime.sidecar_child;
  if (!slot || slot->pid() != pid || slot->exit_descriptor() < 0) return {};
  return corvane::UniqueFd(::fcntl(slot->exit_descriptor(), F_DUPFD_CLOEXEC, 0));
}

// Its end: the ended state at once, then what it left behind goes and its
// last messages join the page.
void show_end(const shellkit::App& app, EndedRuntime ended,
              const std::filesystem::path& blueprint) {
  show_waiting_page(app, WaitingState::ended, blueprint, {ended.status, {}, {}});
  auto output = settle_ended_runtime(ended);
  if (!output.empty())
    show_waiting_page(app, WaitingState::ended, blueprint, {ended.status, {}, std::move(output)});
}

// Another program holds the address under its page: off the page first, then
// ours is stopped, then its last messages join the page.
void show_held(const shellkit::App& app, pid_t pid, const std::filesystem::path& blueprint,
               const std::optional<shellkit::ListenerHolder>& holder) {
  auto child = take_runtime_if(app, pid);
  if (!child) return;  // a stop took it; whoever did has the window
  std::string held_by = holder_text(holder);
  show_waiting_page(app, WaitingState::address_taken, blueprint, {held_by, {}, {}});
  log_line(kHeldByOther);
  stop_runtime_child(*child);
  auto output = final_output(*child);
  if (!output.empty())
    show_waiting_page(app, WaitingState::address_taken, blueprint,
                      {held_by, {}, std::move(output)});
}

void watch_runtime(const shellkit::App& app, pid_t pid, const std::filesystem::path& blueprint,
                   bool answered, std::stop_token stop) {
  auto runtime = supervisor(app).runtime();
  ++runtime->watches_running;
  struct Ended {
    RuntimeProc& runtime;
    ~Ended() { --runtime.watches_running; }
  } ended_watch{*runtime};
  auto exited = exit_descriptor(*runtime, pid);
  shellkit::ListenerWatch listener(kRuntimePort);
  auto next_owner_check = Clock::now() + kOwnerCheckPause;
  while (true) {
    auto pause = kWatchPause;
    if (answered) {
      pause = std::max(
          0ms, std::chrono::ceil<std::chrono::milliseconds>(next_owner_check - Clock::now()));
      if (!exited.valid()) pause = std::min(pause, kWatchPause);
    }
    auto wake = shellkit::wait_readable_unless_stopped(exited.get(), pause, stop);
    if (wake == shellkit::Wake::stopped) return;
    if (auto ended = take_ended_runtime(app, pid)) {
      show_end(app, std::move(*ended), blueprint);
      return;
    }
    if (!still_ours(*runtime, pid)) return;  // a stop took it; whoever did has the window
    if (wake == shellkit::Wake::ready) exited.reset();  // readable yet running: poll from now on
    // Shown: the page talks to whoever listens, so that must stay ours.
    // Not yet shown: an answer gets the window only from our socket.
    if (answered) {
      if (Clock::now() < next_owner_check) continue;
      next_owner_check = Clock::now() + kOwnerCheckPause;
    } else if (!runtime_answers(kConnectTimeout)) {
      continue;
    }
    auto owner = listener.check(pid);
    switch (owner.owner) {
      case shellkit::ListenerOwner::tree:
        if (!answered) {
          log_line(std::string(kRuntimeAddress) + " answered after the wait");
          show_runtime_page(app);
          answered = true;
          next_owner_check = Clock::now() + kOwnerCheckPause;
        }
        break;
      case shellkit::ListenerOwner::other:
        show_held(app, pid, blueprint, owner.holder);
        return;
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
    log_line("runtime watch failed: " + started.message());
  }
}

std::optional<EndedRuntime> take_ended_runtime(const shellkit::App& app, pid_t pid) {
  auto runtime = supervisor(app).runtime();
  std::lock_guard lock(runtime->mutex);
  auto& slot = runtime->sidecar_child;
  if (!slot || slot->pid() != pid) return std::nullopt;
  auto state = slot->try_wait();
  if (state && !state->has_value()) return std::nullopt;
  std::string status = state ? describe_exit(**state, slot->guarded()) : state.message();
  EndedRuntime ended{std::move(*slot), std::move(status)};
  slot.reset();
  return ended;
}

std::vector<std::string> settle_ended_runtime(EndedRuntime& ended) {
  stop_runtime_child(ended.child);  // it has ended: this only ends what it left behind
  log_line("runtime exited: " + ended.status);
  return final_output(ended.child);
}

std::optional<shellkit::ChildProcess> take_runtime_if(const shellkit::App& app, pid_t pid) {
  auto runtime = supervisor(app).runtime();
  std::optional<shellkit::ChildProcess> child;
  std::lock_guard lock(runtime->mutex);
  auto& slot = runtime->sidecar_child;
  if (slot && slot->pid() == pid) child.swap(slot);
  return child;
}

}  // namespace corvane::app
