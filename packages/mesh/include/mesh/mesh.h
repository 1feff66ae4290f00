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

}  // namespace mesh
