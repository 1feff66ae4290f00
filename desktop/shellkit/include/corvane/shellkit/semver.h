#pragma once
// Semantic versions (major.minor.patch with optional pre-release and build parts).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::shellkit {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;

  std::string to_string() const;
  bool operator==(const SemVer&) const = default;
};

std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace corvane::shellkit
