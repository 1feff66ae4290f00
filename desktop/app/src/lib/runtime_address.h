#pragma once
// The runtime's fixed address, the connection probe the waits use, and whose
// socket answers there.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/shellkit/listener_owner.h"

namespace corvane::app {

inline constexpr std::string_view kRuntimeHost = "127.0.0.1";
inline constexpr int kRuntimePort = 7474;
inline constexpr std::string_view kRuntimeAddress = "127.0.0.1:7474";
inline constexpr std::string_view kRuntimeUrl = "http://127.0.0.1:7474/";
// The diagnostic when the socket answering there is not our runtime's.
inline constexpr std::string_view kHeldByOther = "127.0.0.1:7474 is held by another program";

// True when a TCP connection to the runtime address opens within `timeout`.
bool runtime_answers(std::chrono::milliseconds timeout);

// Who holds the socket listening on the runtime address: the process tree of
// our runtime child `root` (the subreaper, or the runtime leading its group),
// another program, or nobody.
shellkit::ListenerOwner runtime_listener_owner(pid_t root);

// "pid 1234 (python3)", as far as /proc told; empty when nothing is known.
std::string holder_text(const std::optional<shellkit::ListenerHolder>& holder);

}  // namespace corvane::app
