#pragma once
// What a subreaper killed outright leaves behind. Its program dies with it (a
// death signal), but the program's children in sessions of their own become
// orphans that nobody ends. Each of them carries the subreaper's pid in its
// environment (kSubreaperPidVariable), so they can still be found.
#include <chrono>
#include <cstddef>

#include "corvane/shellkit/process.h"

namespace corvane::shellkit {

// For a guarded child that has ended by a signal, so its subreaper did not end
// the tree: SIGKILLs every process of this user whose environment carries the
// child's mark, until none is left or `limit` has passed. Returns how many
// processes were signalled; nothing happens for any other child.
std::size_t sweep_orphans(const ChildProcess& child,
                          std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace corvane::shellkit
