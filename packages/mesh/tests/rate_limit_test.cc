#include "sessions/rate_limit.h"

#include "sessions/handshake_queue.h"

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

std::uint8_t popped(HandshakeQueue& q, Clock::time_point now) {
  auto h = q.pop(now);
  return h ? h->src.bytes[0] : 0;
}

// Flooding keys hold one place each and take turns; a key not seen lately
// goes before them; the budgets hold when the handshakes are taken.
TEST(HandshakeQueueTest, KeysTakeTurnsAndANewKeyGoesFirst) {
  HandshakeQueue q(2, 6, std::chrono::seconds(1), 3, 16);
  const auto t0 = Clock::now();
  const wire::Bytes packet(8, 1);
  for (int round = 0; round < 50; ++round)
    for (std::uint8_t k : {1, 2}) EXPECT_TRUE(q.push(key_of(k), packet));
  EXPECT_EQ(popped(q, t0), 1);
  EXPECT_EQ(popped(q, t0), 2);
  EXPECT_TRUE(q.empty());  // 100 pushed, one each waited
  q.push(key_of(1), packet);
  q.push(key_of(2), packet);
  q.push(key_of(3), packet);                          // new: before the two seen
  EXPECT_TRUE(q.push(key_of(1), wire::Bytes(8, 2)));  // its latest replaces it
  q.push(key_of(4), packet);  // new too: takes the place of key 2, the last seen in line
  EXPECT_FALSE(q.push(key_of(2), packet)) << "three keys wait at most";
  EXPECT_EQ(popped(q, t0), 3);
  EXPECT_EQ(popped(q, t0), 4);
  auto latest = q.pop(t0);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->src, key_of(1));
  EXPECT_EQ(latest->packet, wire::Bytes(8, 2));
  EXPECT_TRUE(q.empty());
  // Key 1 has had its two this window: its third is dropped at its turn.
  q.push(key_of(1), packet);
  EXPECT_EQ(popped(q, t0), 0);
  EXPECT_TRUE(q.empty());
  // Six taken in all: the next waits for the window's end.
  q.push(key_of(4), packet);
  EXPECT_EQ(popped(q, t0), 4);
  q.push(key_of(5), packet);
  EXPECT_EQ(popped(q, t0), 0);
  EXPECT_FALSE(q.empty());
  EXPECT_EQ(popped(q, q.refill()), 5);
}

}  // namespace
}  // namespace mesh
