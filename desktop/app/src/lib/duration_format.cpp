/*
 * Formats a duration in the largest unit that keeps the whole part at least 1, trimming trailing
 * zeros from the fraction.
 */
#include "duration_format.h"

#include <cstdint>

namespace corvane::app {
namespace {

std::string decimal(std::uint64_t whole, std::uint64_t fraction, std::uint64_t fraction_digits,
                    const char* unit) {
  std::string text = std::to_string(whole);
  if (fraction != 0) {
    std::string digits = std::to_string(fraction);
    // Pads the fraction to full width first. For 1,500,000,000ns: whole 1, fraction 500000000
    // (nine digits), trimmed to "5", giving "1.5s".
    digits.insert(0, fraction_digits - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + unit;
}

}  // namespace

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  // A negative duration is clamped to 0 and formats as "0ns".
  auto ns = static_cast<std::uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count());
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 3, "\xC2\xB5s");
  return std::to_string(ns) + "ns";
}

}  // namespace corvane::app
