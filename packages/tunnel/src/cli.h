// The mode dispatch of corvane-tunnel.
#pragma once

#include <string>
#include <vector>

namespace corvane::tunnel {

inline constexpr const char* kProgramName = "corvane-tunnel";
inline constexpr const char* kProgramVersion = "0.1.0";

// "corvane-tunnel 0.1.0 (<mesh name> <revision>)" and a line feed.
std::string version_line();

// `args` are the arguments after the program name; the result is the exit code.
int run_tunnel(const std::vector<std::string>& args);

}  // namespace corvane::tunnel
