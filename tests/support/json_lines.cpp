/*
 * Parses one line without throwing, with the false argument, and reads a single top-level member
 * from it.
 */
#include "corvane/test/json_lines.h"

namespace corvane::test {

nlohmann::json parse_json_line(const std::string& line) {
  return nlohmann::json::parse(line, nullptr, false);
}

std::string json_field(const std::string& line, const std::string& key) {
  const nlohmann::json value = parse_json_line(line);
  if (!value.is_object() || !value.contains(key)) return "<missing>";
  const nlohmann::json& member = value[key];
  // Strings lose their quotes; everything else is dumped as compact JSON.
  return member.is_string() ? member.get<std::string>() : member.dump();
}

}  // namespace corvane::test
