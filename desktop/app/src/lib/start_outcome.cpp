/*
 * Turns a runtime start's result into the window's page: the runtime's page when ready, the
 * waiting page's matching state for a failure, nothing for a cancel; any start with a process id
 * is then watched.
 */
#include "start_outcome.h"

#include <optional>

#include "runtime_watch.h"
#include "waiting_page.h"

namespace corvane::app {
namespace {

// Ready and cancelled map to nothing, so a cancelled start leaves whatever page is already
// showing.
std::optional<WaitingState> failure_state(RuntimeStart kind) {
  switch (kind) {
    case RuntimeStart::timed_out:
      return WaitingState::timed_out;
    case RuntimeStart::ended:
      return WaitingState::ended;
    case RuntimeStart::not_started:
      return WaitingState::not_started;
    case RuntimeStart::address_taken:
      return WaitingState::address_taken;
    case RuntimeStart::ready:
    case RuntimeStart::cancelled:
      break;
  }
  return std::nullopt;
}

}  // namespace

void show_start_outcome(const shellkit::App& app, const std::filesystem::path& blueprint,
                        const StartOutcome& outcome) {
  if (outcome.kind == RuntimeStart::ready) {
    show_runtime_page(app);
  } else if (auto state = failure_state(outcome.kind)) {
    show_waiting_page(app, *state, blueprint, outcome.reason);
  }
  // Shown first, so that an end seen by the watch comes after the page.
  if (outcome.pid > 0) {
    start_runtime_watch(app, outcome.pid, blueprint, outcome.kind == RuntimeStart::ready);
  }
}

}  // namespace corvane::app
