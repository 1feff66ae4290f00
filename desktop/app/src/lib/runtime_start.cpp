/*
 * Starts the runtime sidecar and decides what its start came to. spawn_runtime refuses when
 * something already answers on the runtime address. Otherwise it forks the chosen command through
 * the supervisor and stores the child in RuntimeProc under its mutex. It then polls with
 * wait_for_runtime_ready, and the result decides whether the child is taken out and stopped or
 * left running for a watch. The pid is the child's identity throughout: a slot that is empty or
 * holds another pid means a stop took it. Both waits poll every 150 ms and end early once the stop
 * token is set.
 */
#include "runtime_start.h"

#include <chrono>
#include <mutex>

#include "corvane/shellkit/thread_group.h"
#include "diagnostics.h"
#include "duration_format.h"
#include "runtime_address.h"
#include "runtime_launch.h"
#include "runtime_output.h"
#include "runtime_stop.h"
#include "runtime_supervisor.h"
#include "runtime_watch.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

// Each probe of the address may take up to this long, on top of the pause between probes.
constexpr auto kConnectTimeout = 200ms;
constexpr auto kPollPause = 150ms;
// Checked only after a probe that gave no verdict, so the wait can pass 15 s by about one pause
// plus one probe.
constexpr auto kReadyLimit = 15s;
constexpr auto kPortFreeLimit = 10s;

// Empty once the slot no longer holds this pid, so another runtime's messages are never reported
// as this one's.
std::vector<std::string> current_output(RuntimeProc& runtime, pid_t pid) {
  std::lock_guard lock(runtime.mutex);
  auto& slot = runtime.sidecar_child;
  if (!slot || slot->pid() != pid) return {};
  return last_output(*slot);
}

}  // namespace

StartOutcome spawn_runtime(const shellkit::App& app, const std::filesystem::path& blueprint,
                           const std::filesystem::path& target,
                           const std::filesystem::path& ui_dist, std::stop_token stop) {
  auto& owner = supervisor(app);
  // An answer now is another program's: never take it for our runtime.
  if (runtime_answers(kConnectTimeout)) {
    log_line(std::string(kRuntimeAddress) +
             " is already in use by another program; the runtime was not started");
    // The holder is looked up only to name the other program in the reason.
    auto holder = shellkit::ListenerWatch(kRuntimePort).check(-1).holder;
    return {RuntimeStart::address_taken, {holder_text(holder), {}, {}, true}};
  }
  auto command = sidecar_command(app);
  // Fails with kNoSpawner when the supervisor's spawner thread is not running; nothing is forked
  // on this thread.
  auto child = owner.spawn(run_request(command, owner.env(), blueprint, target, ui_dist));
  if (!child) {
    log_line("failed to spawn runtime sidecar: " + child.message());
    // The reason carries the error, the command line tried and the lines written while the command
    // was chosen.
    return {RuntimeStart::not_started,
            {child.message(), command_text(command), bounded_output(command.choice), true}};
  }
  // Read before the child moves into the slot; from here on it is the only way to tell this
  // runtime from a later one.
  pid_t pid = child->pid();
  auto runtime = owner.runtime();
  {
    // Stored under the mutex so that a stop on another thread can take it out while the wait runs.
    std::lock_guard lock(runtime->mutex);
    runtime->sidecar_child = std::move(*child);
  }
  // Alive: still ours (not taken out by a stop) and still running.
  auto alive = [runtime, pid] {
    std::lock_guard lock(runtime->mutex);
    auto& slot = runtime->sidecar_child;
    return slot && slot->pid() == pid && !has_ended(*slot);
  };
  StartOutcome outcome{wait_for_runtime_ready(
                           alive, [pid] { return runtime_listener_owner(pid); }, stop),
                       {}};
  switch (outcome.kind) {
    case RuntimeStart::ended:
      // Nothing when a stop took it out: that end is ours, not the runtime's.
      if (auto ended = take_ended_runtime(app, pid)) {
        // Ends what the runtime left behind and collects its last messages for the reason.
        auto output = settle_ended_runtime(*ended);
        outcome.reason = {ended->status, {}, std::move(output)};
      } else {
        outcome.reason.detail = "stopped";
      }
      break;
    case RuntimeStart::address_taken:
      // Ours would only wait for a port it cannot have.
      if (auto ended = take_ended_runtime(app, pid)) {
        outcome.reason.output = settle_ended_runtime(*ended);
      } else if (auto child = take_runtime_if(app, pid)) {
        stop_runtime_child(*child);
        outcome.reason.output = final_output(*child);
      }
      break;
    case RuntimeStart::timed_out:
      // It keeps the slot and keeps running; the pid goes back so the caller can watch it, and the
      // output is only a snapshot.
      outcome.reason.output = current_output(*runtime, pid);
      outcome.pid = pid;
      break;
    case RuntimeStart::ready:
      outcome.pid = pid;
      break;
    case RuntimeStart::not_started:
    case RuntimeStart::cancelled:
      break;
  }
  return outcome;
}

RuntimeStart wait_for_runtime_ready(const std::function<bool()>& alive,
                                    const std::function<shellkit::ListenerOwner()>& owner,
                                    std::stop_token stop) {
  auto start = std::chrono::steady_clock::now();
  while (true) {
    // Probed before `alive` is asked, so an answer seen just before the child ended is judged
    // together with that end.
    bool answered = runtime_answers(kConnectTimeout);
    if (!alive()) {
      log_line("runtime ended before " + std::string(kRuntimeAddress) + " answered");
      // What answers is not ours, and ours most likely ended for want of the address.
      return answered ? RuntimeStart::address_taken : RuntimeStart::ended;
    }
    if (answered) {
      switch (owner()) {
        case shellkit::ListenerOwner::tree:
          log_line(std::string(kRuntimeAddress) + " ready in " +
                   format_elapsed(std::chrono::steady_clock::now() - start));
          return RuntimeStart::ready;
        case shellkit::ListenerOwner::other:
          log_line(kHeldByOther);
          return RuntimeStart::address_taken;
        case shellkit::ListenerOwner::nobody:
          break;  // it stopped listening since: ask again
      }
    }
    if (std::chrono::steady_clock::now() - start > kReadyLimit) {
      log_line("timed out waiting for " + std::string(kRuntimeAddress));
      return RuntimeStart::timed_out;
    }
    // False when the stop token is set, i.e. the application is closing.
    if (!shellkit::sleep_unless_stopped(kPollPause, stop)) return RuntimeStart::cancelled;
  }
}

// No ownership check here: any answer, ours or another program's, counts as the address still
// taken.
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
