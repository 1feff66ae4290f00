// `readyTimeout`: how long dial mode waits for the serving node, read from
// CORVANE_TUNNEL_READY_TIMEOUT_MS at every use.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace corvane::tunnel {

inline constexpr std::chrono::milliseconds kDefaultReadyTimeout{8000};

// The timeout for a value of the variable (nullopt when unset).
std::chrono::milliseconds ready_timeout_from(std::optional<std::string_view> value);

std::chrono::milliseconds ready_timeout();

}  // namespace corvane::tunnel
