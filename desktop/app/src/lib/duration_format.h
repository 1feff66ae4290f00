#pragma once
#include <chrono>
#include <string>

namespace corvane::app {

// The largest of s, ms, µs, ns that keeps the number at least 1, with exactly
// the decimals needed: 1.5s, 412.093ms, 7µs, 0ns.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace corvane::app
