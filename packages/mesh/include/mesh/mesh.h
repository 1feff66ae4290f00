// The mesh layer "skein": key-addressed, end-to-end encrypted streams between
// nodes that meet through relay servers.
#pragma once

#include <chrono>
#include <string_view>

namespace mesh {

// The layer's short name (the tunnel's version line and token prefix use it).
inline constexpr std::string_view kShortName = "skein";

// The source revision of the mesh layer (40 lower-case hex digits), filled in by the build.
std::string_view source_revision();

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The deadline `timeout` from now; a timeout too large for the clock gives
// the clock's last point in time instead of overflowing.
template <class Rep, class Period>
Deadline deadline_after(std::chrono::duration<Rep, Period> timeout) {
  const auto now = Clock::now();
  if (timeout <= timeout.zero()) return now;
  using Wide = std::chrono::duration<long double, std::nano>;
  if (std::chrono::duration_cast<Wide>(timeout) >= Wide(Deadline::max() - now))
    return Deadline::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace mesh
