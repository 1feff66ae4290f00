// Reading the JSON lines programs write (events, records).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace corvane::test {

// The line as a JSON value; a discarded value when it is not JSON.
nlohmann::json parse_json_line(const std::string& line);

// One top-level member of a JSON object line: a string's text, any other
// value as JSON ("true", "3", "0.5"), "<missing>" when absent or not JSON.
std::string json_field(const std::string& line, const std::string& key);

}  // namespace corvane::test
