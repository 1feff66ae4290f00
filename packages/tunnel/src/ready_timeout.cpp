/*
 * Turns the text of CORVANE_TUNNEL_READY_TIMEOUT_MS into dial mode's wait. White space around the
 * value is trimmed, and the rest must be a plain signed decimal. Anything unset, blank,
 * unparsable, zero or negative falls back to kDefaultReadyTimeout, and very large values are
 * clamped.
 */
#include "ready_timeout.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "text.h"

namespace corvane::tunnel {
namespace {

// A signed base-10 integer with nothing else around it.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63
               : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The check comes before the multiply: value * 10 + digit stays within limit exactly when
    // value <= (limit - digit) / 10, so an overflowing number fails instead of wrapping. The
    // negative limit is 2^63, so the minimum int64 still parses.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (negative)
    return value == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                             : -static_cast<std::int64_t>(value);
  return static_cast<std::int64_t>(value);
}

// Above this a count of nanoseconds no longer fits 64 bits; such values are clamped.
constexpr std::int64_t kMaxTimeoutMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;

}  // namespace

std::chrono::milliseconds ready_timeout_from(std::optional<std::string_view> value) {
  if (!value) return kDefaultReadyTimeout;
  const std::string_view trimmed = trim_space(*value);
  if (trimmed.empty()) return kDefaultReadyTimeout;
  const auto ms = parse_decimal(trimmed);
  // "0", "-5" and "abc" all give 8000 ms, while " 250 " gives 250 ms.
  if (!ms || *ms <= 0) return kDefaultReadyTimeout;
  return std::chrono::milliseconds(*ms > kMaxTimeoutMs ? kMaxTimeoutMs : *ms);
}

std::chrono::milliseconds ready_timeout() {
  const char* value = std::getenv("CORVANE_TUNNEL_READY_TIMEOUT_MS");
  if (value == nullptr) return ready_timeout_from(std::nullopt);
  return ready_timeout_from(std::string_view(value));
}

}  // namespace corvane::tunnel
