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
  for (const char* bad : {"", "1", "1.2", "01.2.3", "1.2.3-", "1.2.3-a..b", "1.2.x", "1.2.3+"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
  EXPECT_TRUE(parse_semver("10.20.30+build.1"));
}
