#include "runtime_stop.h"

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "corvane/shellkit/orphan_sweep.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;

constexpr int kStopChecks = 20;
constexpr auto kStopPause = 100ms;
// A subreaper uses the same 2 s grace and then kills the tree; it is killed
// itself only when it has not ended well after that.
constexpr auto kSubreaperLimit = 8s;

void signal_child(shellkit::ChildProcess& child, bool kill) {
  if (child.group_leader() && !child.guarded()) {
    (void)(kill ? child.kill_group() : child.terminate_group());
  } else {
    (void)(kill ? child.kill() : child.terminate());
  }
}

std::string signal_text(int number) {
  const char* name = ::strsignal(number);
  return "signal " + std::to_string(number) +
         (name != nullptr ? " (" + std::string(name) + ")" : "");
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

bool has_ended(shellkit::ChildProcess& child) {
  auto state = child.try_wait();
  return !state || state->has_value();
}

void stop_runtime_child(shellkit::ChildProcess& child) {
  // The stop itself always runs to its end: a stop cut short would leave the tree behind.
  if (!has_ended(child)) {
    signal_child(child, false);
    bool ended = false;
    for (int check = 0; check < kStopChecks && !ended; ++check) {
      std::this_thread::sleep_for(kStopPause);
      ended = has_ended(child);
    }
    if (!ended && child.guarded()) {
      auto limit = std::chrono::steady_clock::now() + kSubreaperLimit;
      while (!ended && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(kStopPause);
        ended = has_ended(child);
      }
    }
    if (!ended) {
      signal_child(child, true);
      (void)child.wait();
    }
  }
  // Whatever the runtime left in its group goes with it; a subreaper killed
  // outright left its tree to us.
  if (child.group_leader() && !child.guarded()) (void)child.kill_group();
  (void)shellkit::sweep_orphans(child);
}

}  // namespace corvane::app
