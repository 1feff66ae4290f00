/*
 * Checks parse_semver's fields and rejections and compare_precedence's ordering: numeric and
 * alphanumeric pre-release identifiers, release above pre-release, and build metadata ignored.
 */
#include "corvane/shellkit/semver.h"

#include <gtest/gtest.h>

using namespace corvane::shellkit;

TEST(SemVer, ParsesPreRelease) {
  auto v = parse_semver("0.1.0-alpha.28");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 1u);
  EXPECT_EQ(v->patch, 0u);
  EXPECT_EQ(v->pre_release, "alpha.28");
  EXPECT_EQ(v->to_string(), "0.1.0-alpha.28");
}

TEST(SemVer, RejectsMalformed) {
  // Rejected in turn: empty, missing minor or patch, a leading zero, an empty pre-release, an
  // empty identifier, a non-numeric patch and an empty build.
  for (const char* bad : {"", "1", "1.2", "01.2.3", "1.2.3-", "1.2.3-a..b", "1.2.x", "1.2.3+"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
  EXPECT_TRUE(parse_semver("10.20.30+build.1"));
}

TEST(SemVer, PrecedenceAgainstTheShippedVersion) {
  struct Case {
    const char* candidate;
    bool newer;
  };
  // Against alpha.28: numeric identifiers compare as numbers, so alpha.100 is newer and alpha.9
  // older; alpha.28.1 is newer because it is longer with the same prefix; 0.1.0-1 is older because
  // a numeric identifier ranks below an alphanumeric one.
  const Case cases[] = {
      {"0.1.0-alpha.29", true},          {"0.1.0", true},          {"0.1.0-beta", true},
      {"0.1.1-alpha.1", true},           {"1.0.0", true},          {"0.1.0-alpha.100", true},
      {"0.1.0-alpha.28.1", true},        {"0.1.0-alpha.3", false}, {"0.1.0-alpha.28", false},
      {"0.1.0-alpha.28+build.7", false}, {"0.0.9", false},         {"0.1.0-alpha", false},
      {"0.1.0-alpha.9", false},          {"0.1.0-1", false},
  };
  auto current = parse_semver("0.1.0-alpha.28");
  ASSERT_TRUE(current);
  for (const auto& c : cases) {
    auto candidate = parse_semver(c.candidate);
    ASSERT_TRUE(candidate) << c.candidate;
    EXPECT_EQ(compare_precedence(*candidate, *current) > 0, c.newer) << c.candidate;
  }
}

TEST(SemVer, PrecedenceIsAntisymmetricAndIgnoresBuild) {
  // Strictly ascending. The 23-digit identifier is too large for a 64-bit integer, yet it must
  // still sort after 10 and before alpha.
  const char* ordered[] = {"1.0.0-1",
                           "1.0.0-2",
                           "1.0.0-10",
                           "1.0.0-99999999999999999999999",
                           "1.0.0-alpha",
                           "1.0.0-alpha.1",
                           "1.0.0-alpha.beta",
                           "1.0.0-beta.2",
                           "1.0.0-beta.11",
                           "1.0.0-rc.1",
                           "1.0.0",
                           "1.0.1",
                           "1.1.0",
                           "2.0.0"};
  for (std::size_t i = 0; i < std::size(ordered); ++i) {
    for (std::size_t j = 0; j < std::size(ordered); ++j) {
      int c = compare_precedence(*parse_semver(ordered[i]), *parse_semver(ordered[j]));
      // Every pair is checked both ways: the sign must follow index order, and zero comes only
      // from a version compared with itself.
      EXPECT_EQ(c < 0, i < j) << ordered[i] << " vs " << ordered[j];
      EXPECT_EQ(c == 0, i == j) << ordered[i] << " vs " << ordered[j];
    }
  }
  // Only the build differs, so precedence is equal.
  EXPECT_EQ(compare_precedence(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), 0);
}
