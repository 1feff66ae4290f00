// The classic command-line flag parser: -name or --name, the value after "="
// or as the next argument, parsing stops at the first non-flag or after "--".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/result.h"

namespace corvane::tunnel {

inline constexpr std::string_view kHelpRequested = "flag: help requested";

class FlagSet {
 public:
  // `output` receives the parser's error messages and the usage text.
  FlagSet(std::string name, std::function<void(std::string_view)> output);

  void add_uint(std::string name, std::uint64_t* target, std::string help);
  void add_string(std::string name, std::string* target, std::string help);

  // On a flag error the message and the usage text have already gone to the
  // output; the returned error is the message ("flag: help requested" for -h
  // and -help).
  Status parse(const std::vector<std::string>& args);

  // "Usage of <name>:" and one entry per flag, sorted by name.
  std::string usage() const;
  const std::vector<std::string>& remaining() const { return remaining_; }

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string type_name;
    std::function<Status(std::string_view)> set;
  };
  const Flag* find(std::string_view name) const;
  Status fail(std::string message);

  std::string name_;
  std::function<void(std::string_view)> output_;
  std::vector<Flag> flags_;
  std::vector<std::string> remaining_;
};

// An unsigned integer in the usual syntax: decimal, 0x/0o/0b prefixes, a
// leading 0 for octal, underscores between digits. Errors: "parse error",
// "value out of range".
Result<std::uint64_t> parse_uint(std::string_view text);

}  // namespace corvane::tunnel
