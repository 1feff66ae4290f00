// The writing half of a direct lane: what the lane appends arrives whole and
// in order while the writing moves between the lane's thread and the writer
// thread, the writer thread lets go of the connection when it stops writing
// for the lane, and a failed write is reported once.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "direct/lane_writer.h"
#include "support/worker.h"
#include "test_support.h"

namespace mesh {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kChunk = 60 * 1024;

using testing::eventually;
// Waits for what takes a handler or a write on a thread of the test's.
constexpr auto kBound = 20s;
constexpr auto kPoll = 2ms;

// Runs f on io's thread and waits for it.
void on(asio::io_context& io, std::function<void()> f) {
  std::atomic<bool> ran{false};
  asio::post(io, [&] {
    f();
    ran = true;
  });
  ASSERT_TRUE(eventually([&] { return ran.load(); }, kBound, kPoll));
}

// How many open descriptors of this process refer to the same socket as fd.
int descriptors_of(int fd) {
  struct stat want {};
  if (::fstat(fd, &want) != 0) return -1;
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0 && st.st_ino == want.st_ino && st.st_dev == want.st_dev)
      ++n;
  }
  return n;
}

struct Connection {
  Worker lane, writer;
  tcp::socket client{lane.io}, server{lane.io};
  std::atomic<int> failures{0};
  std::shared_ptr<LaneWriter> lw;

  Connection() {
    tcp::acceptor acceptor(lane.io, {asio::ip::address_v4::loopback(), 0});
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
    lw = std::make_shared<LaneWriter>(writer.io, lane.io, tcp::v4(),
                                      corvane::UniqueFd(::dup(client.native_handle())),
                                      [this] { ++failures; });
  }
  ~Connection() {
    lw->close();
    lane.stop();
    writer.stop();
    lane.io.drop_pending();
    writer.io.drop_pending();
  }
  // Once what either thread had queued has run, and what that queued in
  // turn (a close posts to both sides; the writes it ends complete after it).
  void settle() {
    for (int round = 0; round < 2; ++round) {
      on(lane.io, [] {});
      on(writer.io, [] {});
    }
  }
  void append(const Bytes& b) {
    lw->append([&](wire::Bytes& out) { wire::put_bytes(out, b); });
  }
  // Bytes the kernel holds for the far end, which has no room for them.
  std::size_t unsent() {
    int n = 0;
    if (::ioctl(client.native_handle(), SIOCOUTQ, &n) != 0) return 0;
    return static_cast<std::size_t>(n);
  }
  // Reads exactly n bytes from the far end, on the calling thread.
  Bytes read(std::size_t n) {
    Bytes got(n);
    std::size_t at = 0;
    while (at < n) {
      ssize_t r = ::read(server.native_handle(), got.data() + at, n - at);
      if (r <= 0) break;
      at += static_cast<std::size_t>(r);
    }
    got.resize(at);
    return got;
  }
};

TEST(LaneWriter, BytesArriveWholeAndInOrderWhileTheWritingMovesBetweenThreads) {
  Connection c;
  constexpr std::size_t kChunks = 600;
  Bytes expected;
  std::vector<Bytes> chunks;
  for (std::size_t i = 0; i < kChunks; ++i) {
    chunks.push_back(testing::pattern(kChunk, static_cast<std::uint32_t>(i)));
    expected.insert(expected.end(), chunks.back().begin(), chunks.back().end());
  }
  Bytes got;
  // The far end starts once the connection is full, so that writes wait for
  // room while more is appended.
  std::thread reader([&] {
    EXPECT_TRUE(eventually([&] { return c.unsent() >= kChunk; }, kBound, kPoll));
    got = c.read(expected.size());
  });
  // Each chunk in a handler of its own, posted by the one before, so that
  // batches are taken and written between them; every 16 chunks the writing
  // moves to the other thread.
  std::atomic<bool> appended{false};
  std::function<void(std::size_t)> step = [&](std::size_t i) {
    if (i == kChunks) return appended.store(true);
    c.append(chunks[i]);
    if (i % 16 == 15) c.lw->balance((i / 16) % 2 == 0 ? 1.0 : 0.0);
    asio::post(c.lane.io, [&step, i] { step(i + 1); });
  };
  asio::post(c.lane.io, [&] { step(0); });
  reader.join();
  ASSERT_TRUE(eventually([&] { return appended.load(); }, kBound, kPoll));
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the bytes arrived out of order or changed";
  EXPECT_EQ(c.failures.load(), 0);
}

TEST(LaneWriter, HandsTheWritingOverWhenItsThreadIsBusyAndTakesItBackWithTimeToSpare) {
  struct Step {
    double busy;
    bool writer_writes;
  };
  // Between the two marks nothing moves, so a lane near one does not go back and forth.
  const Step steps[] = {{0.5, false}, {0.89, false}, {0.9, true},  {0.7, true},
                        {0.6, true},  {0.59, false}, {0.95, true}, {0.1, false}};
  Connection c;
  for (const auto& s : steps) {
    on(c.lane.io, [&] { c.lw->balance(s.busy); });
    EXPECT_EQ(c.lw->writer_thread_writes(), s.writer_writes) << "busy " << s.busy;
  }
}

TEST(LaneWriter, TheWriterThreadHoldsTheConnectionOnlyWhileItWritesForTheLane) {
  Connection c;
  const int own = descriptors_of(c.client.native_handle());  // the test's and the lane side's
  Bytes chunk = testing::pattern(kChunk, 7);

  on(c.lane.io, [&] {
    c.lw->balance(1.0);
    c.append(chunk);
  });
  EXPECT_EQ(c.read(chunk.size()), chunk);
  EXPECT_TRUE(eventually([&] { return descriptors_of(c.client.native_handle()) == own + 1; },
                         kBound, kPoll));

  on(c.lane.io, [&] {
    c.lw->balance(0.0);
    c.append(chunk);
  });
  EXPECT_EQ(c.read(chunk.size()), chunk);
  EXPECT_TRUE(
      eventually([&] { return descriptors_of(c.client.native_handle()) == own; }, kBound, kPoll))
      << "the writer thread still holds the connection: it wakes whenever there is something to "
         "read";
}

TEST(LaneWriter, AFailedWriteIsReportedOnceOnEitherSide) {
  for (double busy : {0.0, 1.0}) {
    Connection c;
    on(c.lane.io, [&] { c.lw->balance(busy); });
    c.server.close();
    Bytes chunk = testing::pattern(kChunk, 1);
    // The first writes may still be taken by the kernel; the peer's reset fails a later one.
    ASSERT_TRUE(eventually(
        [&] {
          on(c.lane.io, [&] { c.append(chunk); });
          return c.failures.load() > 0;
        },
        kBound, kPoll))
        << "busy " << busy;
    for (int i = 0; i < 20; ++i) on(c.lane.io, [&] { c.append(chunk); });
    c.settle();
    EXPECT_EQ(c.failures.load(), 1) << "busy " << busy;
  }
}

}  // namespace
}  // namespace mesh
