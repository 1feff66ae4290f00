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

// Semantic-version precedence: negative when `a` is older than `b`, zero when
// they rank the same (build metadata never counts), positive when newer.
// Numeric pre-release identifiers compare as numbers, so alpha.3 < alpha.28.
int compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace corvane::shellkit
