#include "sessions/peer_session.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace mesh {
namespace {

using testing::key_of;

TEST(PeerSessionTableTest, FullTableEvictsTheLeastRecentlyUsedIdleSession) {
  PeerSessionTable table(3);
  std::vector<NodePublicKey> evicted;
  auto evict = [&](PeerSession& s) { evicted.push_back(s.peer); };
  for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_NE(table.get_or_create(key_of(i), evict), nullptr);
  // 1 is in use (a caller waits for it), 2 was used last: 3 is the one to go.
  table.find(key_of(1))->waiters.add(Clock::now(), [](corvane::Result<bool>) {});
  table.touch(*table.find(key_of(2)));
  ASSERT_NE(table.get_or_create(key_of(4), evict), nullptr);
  EXPECT_EQ(evicted, std::vector<NodePublicKey>{key_of(3)});
  EXPECT_EQ(table.find(key_of(3)), nullptr);
  EXPECT_EQ(table.size(), 3u);
  // An existing session is found, never evicted for itself.
  EXPECT_EQ(table.get_or_create(key_of(2), evict), table.find(key_of(2)));
  EXPECT_EQ(evicted.size(), 1u);
  // Nothing idle: no room.
  table.find(key_of(2))->waiters.add(Clock::now(), [](corvane::Result<bool>) {});
  table.find(key_of(4))->waiters.add(Clock::now(), [](corvane::Result<bool>) {});
  EXPECT_EQ(table.get_or_create(key_of(5), evict), nullptr);
  EXPECT_EQ(table.size(), 3u);
  // Removing one makes room again.
  table.erase(key_of(4));
  EXPECT_NE(table.get_or_create(key_of(5), evict), nullptr);
  EXPECT_EQ(table.select([](PeerSession&) { return true; }),
            (std::vector<NodePublicKey>{key_of(1), key_of(2), key_of(5)}));
}

}  // namespace
}  // namespace mesh
