#include "rate_limit.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace mesh {
namespace {

using testing::key_of;

TEST(RateLimitTest, SharesPerSenderAndInAllWithinAWindow) {
  RateLimit limit(2, 5, std::chrono::seconds(1));
  const auto t0 = Clock::now();
  // One sender gets its share and no more.
  EXPECT_TRUE(limit.admit(key_of(1), t0));
  EXPECT_TRUE(limit.admit(key_of(1), t0));
  EXPECT_FALSE(limit.admit(key_of(1), t0));
  // Others still get theirs, until the total is spent.
  EXPECT_TRUE(limit.admit(key_of(2), t0));
  EXPECT_TRUE(limit.admit(key_of(2), t0));
  EXPECT_TRUE(limit.admit(key_of(3), t0));
  EXPECT_FALSE(limit.admit(key_of(3), t0));
  EXPECT_FALSE(limit.admit(key_of(4), t0));
  // The next window starts over.
  const auto t1 = t0 + std::chrono::seconds(1);
  EXPECT_TRUE(limit.admit(key_of(1), t1));
  EXPECT_TRUE(limit.admit(key_of(4), t1));
}

}  // namespace
}  // namespace mesh
