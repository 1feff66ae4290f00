#pragma once
// Our runtime after its start, until it ends or a stop takes it out of
// RuntimeProc: its own end is logged and puts the window on the waiting
// page's "ended" state at once, so no page of the runtime address outlives
// it; a runtime that answers only after the wait gave up gets the window then.
// While its page is shown, another program's socket on the address (ours
// stopped listening, another took it) ends it too: the held state.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane/shellkit/app.h"

namespace corvane::app {

// Starts the watch of the runtime `pid` as a task; `answered` is false after a
// wait that gave up.
void start_runtime_watch(const shellkit::App& app, pid_t pid,
                         const std::filesystem::path& blueprint, bool answered);

struct EndedRuntime {
  std::string status;               // describe_exit's words, or the failed check's error
  std::vector<std::string> output;  // its last messages
};

// When RuntimeProc still holds the runtime `pid` and it has ended: takes it
// out, ends what it left behind, collects its last messages and writes
// "runtime exited: {status}". Nothing while it runs or once a stop took it.
std::optional<EndedRuntime> take_ended_runtime(const shellkit::App& app, pid_t pid);

// Takes the runtime `pid` out of RuntimeProc, when it is still there, and
// stops it with no lock held; returns its last messages.
std::vector<std::string> take_and_stop_runtime(const shellkit::App& app, pid_t pid);

}  // namespace corvane::app
