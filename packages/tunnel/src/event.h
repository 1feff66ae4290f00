// The event records written to standard output, one JSON object per line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace corvane::tunnel {

struct ReadyEvent {
  std::string listen_addr;
};

struct ErrorEvent {
  std::string stage;
  std::string message;
};

struct ServingEvent {
  std::string token;
  bool key_created = false;
};

struct PathEvent {
  bool direct = false;
  std::optional<std::string> endpoint;
  std::optional<std::int64_t> derp_region;
  std::optional<std::string> derp_code;
  double latency_ms = 0;
};

using Event = std::variant<ReadyEvent, ErrorEvent, ServingEvent, PathEvent>;

// The compact JSON object without its line feed; nothing when the record
// cannot be encoded (a latency that is not finite).
std::optional<std::string> encode_event(const Event& event);

// Appends `text` as a JSON string (quotes included).
void append_json_string(std::string& out, std::string_view text);

// The shortest text that reads back as the same double: plain notation from
// 1e-6 up to below 1e21, exponent notation outside; nothing when not finite.
std::optional<std::string> format_json_number(double value);

}  // namespace corvane::tunnel
