#pragma once
// Our runtime after its start, until it ends or a stop takes it out of
// RuntimeProc: its own end puts the window on the waiting page's "ended"
// state as soon as it is reaped (the watch wakes on the child's end), so no
// page of the runtime address outlives it; a runtime that answers only after
// the wait gave up gets the window then. While its page is shown, another
// program's socket on the address (ours stopped listening, another took it)
// ends it too: the held state. Either way the window leaves the page before
// anything else is done.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane/shellkit/app.h"
#include "corvane/shellkit/process.h"

namespace corvane::app {

// Starts the watch of the runtime `pid` as a task; `answered` is false after a
// wait that gave up.
void start_runtime_watch(const shellkit::App& app, pid_t pid,
                         const std::filesystem::path& blueprint, bool answered);

// A runtime that has ended, taken out of RuntimeProc.
struct EndedRuntime {
  shellkit::ChildProcess child;
  std::string status;  // describe_exit's words, or the failed check's error
};

// When RuntimeProc still holds the runtime `pid` and it has ended: takes it
// out, nothing more. Nothing while it runs or once a stop took it.
std::optional<EndedRuntime> take_ended_runtime(const shellkit::App& app, pid_t pid);

// Ends what an ended runtime left behind, writes "runtime exited: {status}"
// and returns its last messages.
std::vector<std::string> settle_ended_runtime(EndedRuntime& ended);

// Takes the runtime `pid` out of RuntimeProc when it is still there.
std::optional<shellkit::ChildProcess> take_runtime_if(const shellkit::App& app, pid_t pid);

}  // namespace corvane::app
