#pragma once
// The runtime's last messages for the window. Its standard output and error
// are relayed to the desktop's own (every byte, in order); the relay keeps
// their tail, and the failure states of the waiting page show its last lines.
#include <cstddef>
#include <string>
#include <vector>

#include "corvane/shellkit/process.h"

namespace corvane::app {

inline constexpr std::size_t kOutputLines = 40;
inline constexpr std::size_t kOutputBytes = 8 * 1024;

// Has the runtime's output relayed, its tail kept (run_request sets it).
void relay_runtime_output(shellkit::SpawnRequest& request);

// The child's last lines: at most kOutputLines lines and kOutputBytes bytes
// in all, control characters escaped, invalid UTF-8 replaced. Empty when its
// output is not relayed.
std::vector<std::string> last_output(const shellkit::ChildProcess& child);

// The same bounds on given lines, the last ones kept.
std::vector<std::string> bounded_output(const std::vector<std::string>& lines);

// For a child that has ended: waits a little for the rest of its output (its
// tree has let go of the pipes, or half a second has passed), then its last lines.
std::vector<std::string> final_output(const shellkit::ChildProcess& child);

}  // namespace corvane::app
