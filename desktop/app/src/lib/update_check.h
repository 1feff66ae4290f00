#pragma once
// The application update flow: ask the feed, download, verify and install a
// newer build, then restart (interactive) or leave it for the next start
// (silent). Every outcome is a diagnostic line and, when interactive, a
// dialog titled "Check for Updates".
#include <atomic>
#include <mutex>
#include <stop_token>

#include "corvane/shellkit/app.h"

namespace corvane::app {

// Shared record of the update flow, in the app's state registry.
struct UpdateFlow {
  // Held for a whole flow. A silent check waits for a running one, then makes
  // its own; an interactive one says that a check is running and ends.
  std::mutex running;
  // Silent checks waiting for the running one to end.
  std::atomic<int> waiting{0};
};

// Starts `check_for_updates` as a task of the RuntimeSupervisor and returns
// at once (the menu listener and setup never wait for it).
void start_update_check(const shellkit::App& app, bool interactive);

// Runs the whole flow on the calling thread (a worker, never the event loop:
// it waits for dialogs). A `stop` (the application ending) or a dialog that
// goes away unanswered with its window ends the flow quietly: a transfer in
// progress is aborted, nothing is installed after the stop (the executable
// stays as it was, nothing beside it), and there is no restart.
void check_for_updates(const shellkit::App& app, bool interactive, std::stop_token stop);

}  // namespace corvane::app
