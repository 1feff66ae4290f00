#pragma once
// Stopping a runtime child and everything it started, and how it ended.
#include <string>

#include "corvane/shellkit/process.h"

namespace corvane::app {

// SIGTERM, up to 20 checks 100 ms apart for the child to end, then SIGKILL.
// A child leading its own process group gets both signals as a group, and
// whatever is left in the group once it has ended is killed. A subreaper child
// is given the time it needs to end the runtime's tree; when it was killed
// outright, what is left of the tree is swept (shellkit::sweep_orphans).
void stop_runtime_child(shellkit::ChildProcess& child);

// Without waiting: true once the child has ended (a failed check counts as ended).
bool has_ended(shellkit::ChildProcess& child);

// How it ended: "exit status 3", "signal 9 (Killed)"; a subreaper's status is
// the program's.
std::string describe_exit(int wait_status, bool guarded);

}  // namespace corvane::app
