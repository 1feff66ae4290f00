#include "wire/frame_write_queue.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <algorithm>
#include <string>

namespace mesh {
namespace {

using testing::key_of;

wire::Bytes frame(char tag, std::size_t size) {
  return wire::Bytes(size, static_cast<std::uint8_t>(tag));
}

// One frame per take: the order in which the writer would send them.
std::string order(FrameWriteQueue& q) {
  std::string out;
  wire::Bytes batch;
  while (!q.empty()) {
    batch.clear();
    q.take(batch, 1);
    out += static_cast<char>(batch.at(0));
  }
  return out;
}

// A batch that has room keeps its buffer and copies even a big frame, whose
// buffer then goes to the pool for reuse; the bytes written are the same.
TEST(FrameWriteQueue, ABatchWithRoomKeepsItsBufferAndGivesFramesBack) {
  asio::io_context io;
  FrameWriteQueue q(io.get_executor());
  BufferPool spent(4, kFlowTurn, 1u << 20);
  wire::Bytes batch;
  batch.reserve(kFrameWriteBatch);
  const auto* kept = batch.data();
  q.push(key_of(1), frame('a', 60000));
  q.push(key_of(1), frame('b', 100));
  EXPECT_EQ(q.take(batch, kFrameWriteBatch, &spent), 60100u);
  EXPECT_EQ(batch.data(), kept);
  ASSERT_EQ(batch.size(), 60100u);
  EXPECT_EQ(batch.front(), 'a');
  EXPECT_EQ(batch.back(), 'b');
  auto reused = spent.take();
  EXPECT_TRUE(reused.empty());
  EXPECT_GE(reused.capacity(), 60000u);
  EXPECT_EQ(spent.take().capacity(), 0u);  // the small frame's buffer was not kept
}

TEST(FrameWriteQueue, ControlFirstThenFlowsTakeTurnsInOrder) {
  asio::io_context io;
  FrameWriteQueue q(io.get_executor());
  for (char c : std::string("abcd")) q.push(key_of(1), frame(c, 100));
  q.push(key_of(2), frame('x', 100));
  q.push(key_of(2), frame('y', 100));
  q.push(frame('K', 5));
  q.push(key_of(3), frame('z', 100));
  EXPECT_EQ(order(q), "Kaxzbycd");
}

TEST(FrameWriteQueue, AFlowWithMuchQueuedDelaysAnotherByOneTurn) {
  asio::io_context io;
  FrameWriteQueue q(io.get_executor());
  for (int i = 0; i < 400; ++i) q.push(key_of(1), frame('a', 100));
  q.push(key_of(2), frame('b', 100));
  wire::Bytes batch;
  std::size_t moved = q.take(batch, 1 << 20);
  EXPECT_EQ(moved, 401u * 100);
  EXPECT_EQ(q.queued_bytes(), 401u * 100);  // until written
  auto at = std::find(batch.begin(), batch.end(), std::uint8_t('b')) - batch.begin();
  EXPECT_LE(static_cast<std::size_t>(at), kFlowTurn + 100);
  q.written(moved);
  EXPECT_EQ(q.queued_bytes(), 0u);
}

// A flow's urgent frames (a node's stream opens, credit, resets) go ahead
// of every flow's turns, behind the link's own frames, and keep their order
// among themselves.
TEST(FrameWriteQueue, UrgentFramesGoAheadOfTheTurns) {
  asio::io_context io;
  FrameWriteQueue q(io.get_executor());
  for (char c : std::string("abc")) q.push(key_of(1), frame(c, 60000));
  q.push(key_of(2), frame('x', 60000));
  q.push(key_of(2), frame('U', 100), nullptr, true);
  q.push(key_of(1), frame('V', 100), nullptr, true);
  q.push(key_of(1), frame('W', 100), nullptr, true);
  q.push(frame('K', 5));
  EXPECT_EQ(order(q), "KUVWaxbc");
}

// At the relay the senders mark their own frames: an urgent one goes first
// within its sender's turn, and the senders still take turns.
TEST(FrameWriteQueue, UrgentFramesWithinTheirFlowGoFirstInItsTurn) {
  asio::io_context io;
  FrameWriteQueue q(io.get_executor(), UrgentFrames::kAheadWithinTheirFlow);
  for (char c : std::string("abc")) q.push(key_of(1), frame(c, 60000));
  for (char c : std::string("xy")) q.push(key_of(2), frame(c, 60000));
  q.push(key_of(1), frame('U', 100), nullptr, true);
  for (char c : std::string("FGH")) q.push(key_of(3), frame(c, 60000), nullptr, true);
  q.push(frame('K', 5));
  EXPECT_EQ(order(q), "KUxFayGbHc");
}

// The receiver takes a session's packets within a window of counters, so an
// urgent frame passes only so many of its own flow's earlier frames, ahead
// of every flow or within its own.
TEST(FrameWriteQueue, AnUrgentFramePassesABoundedNumberOfItsFlowsFrames) {
  for (auto mode : {UrgentFrames::kAheadOfEveryFlow, UrgentFrames::kAheadWithinTheirFlow}) {
    asio::io_context io;
    FrameWriteQueue q(io.get_executor(), mode);
    constexpr std::size_t kEarlier = kMaxUrgentPass + 88;
    for (std::size_t i = 0; i < kEarlier; ++i) q.push(key_of(1), frame('a', 100));
    q.push(key_of(1), frame('U', 100), nullptr, true);
    for (int i = 0; i < 3; ++i) q.push(key_of(1), frame('b', 100));
    const std::string sent = order(q);
    EXPECT_EQ(sent.find('U'), kEarlier - kMaxUrgentPass);
    EXPECT_EQ(sent.size(), kEarlier + 4);
    EXPECT_EQ(sent.substr(kEarlier + 1), "bbb");
  }
}

TEST(SendBacklog, HoldsAboveTheHighMarkUntilWrittenBelowTheLowOne) {
  int drained = 0;
  SendBacklog b([&] { ++drained; });
  b.added(SendBacklog::kHigh - 1);
  EXPECT_FALSE(b.hold());
  b.added(1);
  EXPECT_TRUE(b.hold());
  b.taken(SendBacklog::kHigh - SendBacklog::kLow);  // exactly at the low mark
  EXPECT_EQ(drained, 0);
  b.taken(1);
  EXPECT_EQ(drained, 1);
  b.taken(SendBacklog::kLow - 1);
  EXPECT_EQ(drained, 1);  // once per hold
  EXPECT_FALSE(b.hold());
}

// The relay's count for one sender and destination is also counted in the
// sender's, which holds with marks given at the time.
TEST(SendBacklog, CountsWithinAnotherAndHoldsAtMarksOfTheCallers) {
  int drained = 0;
  auto all = std::make_shared<SendBacklog>([&] { ++drained; }, 0, 0);
  SendBacklog one(nullptr, 1000, 500, all);
  one.added(1000);
  EXPECT_TRUE(one.hold());
  EXPECT_EQ(all->bytes(), 1000u);
  EXPECT_TRUE(all->hold(800, 800));
  EXPECT_FALSE(all->hold(1001, 1001));  // the earlier hold stays on
  EXPECT_TRUE(all->held());
  one.taken(201);
  EXPECT_EQ(drained, 1);
  EXPECT_TRUE(one.held());
  EXPECT_FALSE(all->held());
}

TEST(SendBacklog, FramesDroppedWithTheQueueAreTakenOff) {
  asio::io_context io;
  int drained = 0;
  auto b = std::make_shared<SendBacklog>([&] { ++drained; });
  FrameWriteQueue q(io.get_executor());
  for (int i = 0; i < 80; ++i) {
    b->added(64 * 1024);
    q.push(key_of(1), frame('a', 64 * 1024), b);
  }
  EXPECT_TRUE(b->hold());
  q.clear();
  EXPECT_EQ(b->bytes(), 0u);
  EXPECT_EQ(drained, 1);
}

}  // namespace
}  // namespace mesh
