#pragma once
// The runtime's fixed address, and the connection probe the waits use.
#include <chrono>
#include <string_view>

namespace corvane::app {

inline constexpr std::string_view kRuntimeHost = "127.0.0.1";
inline constexpr int kRuntimePort = 7474;
inline constexpr std::string_view kRuntimeAddress = "127.0.0.1:7474";
inline constexpr std::string_view kRuntimeUrl = "http://127.0.0.1:7474/";

// True when a TCP connection to the runtime address opens within `timeout`.
bool runtime_answers(std::chrono::milliseconds timeout);

}  // namespace corvane::app
