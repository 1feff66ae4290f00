// Stream credit between two ends that grant different windows: each end
// starts from the common window, and one that grants more says so as the
// stream starts, so either end may be an older one.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <vector>

#include "sessions/stream_table.h"

namespace mesh {
namespace {

// One stream table, with the test in the role of the peer: it sees every
// message the table sends and hands it messages of its own.
struct Harness {
  explicit Harness(std::uint64_t window, std::uint64_t extra_window = UINT64_MAX) {
    StreamTable::Env env;
    env.send = [this](const SessionMessage& m) {
      if (m.type == MessageType::kData) data_sent += m.data.size();
      sent.push_back(m);
      sent.back().data = {};
    };
    env.accept = [](std::uint16_t) -> FlowHandler { return [](corvane::UniqueFd) {}; };
    env.spawn = [this](FlowHandler, corvane::UniqueFd fd) { handed_out.push_back(std::move(fd)); };
    env.counters = &counters;
    env.window = window;
    env.extra_window = extra_window;
    table = std::make_shared<StreamTable>(io, std::move(env));
  }
  ~Harness() { table->close_all("done"); }

  // Opens a stream the peer accepts; the local end of it.
  corvane::UniqueFd open_accepted() {
    corvane::UniqueFd local;
    table->open(80, Clock::now() + std::chrono::seconds(5),
                [&](corvane::Result<corvane::UniqueFd> r) { local = std::move(*r); });
    table->handle({.type = MessageType::kOpenOk, .stream = sent.at(0).stream});
    io.poll();
    return local;
  }

  // Feeds the local end until the table takes no more.
  void fill(int fd) {
    std::vector<std::uint8_t> chunk(64 * 1024, 7);
    for (int idle = 0; idle < 3;) {
      io.poll();
      io.restart();
      if (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0)
        idle = 0;
      else
        ++idle;
    }
  }

  // What the table granted beyond the common window to one stream.
  std::uint64_t granted_to(std::uint32_t stream) const {
    std::uint64_t n = 0;
    for (const auto& m : sent)
      if (m.type == MessageType::kWindow && m.stream == stream) n += m.value;
    return n;
  }

  std::vector<SessionMessage> of_type(MessageType t) const {
    std::vector<SessionMessage> out;
    for (const auto& m : sent)
      if (m.type == t) out.push_back(m);
    return out;
  }

  asio::io_context io;
  NodeCounters counters;
  std::shared_ptr<StreamTable> table;
  std::vector<SessionMessage> sent;
  std::vector<corvane::UniqueFd> handed_out;
  std::uint64_t data_sent = 0;
};

TEST(StreamCredit, APeerThatGrantsOnlyTheCommonWindowIsNeverSentMore) {
  Harness h(4 * kStreamWindow);
  corvane::UniqueFd local = h.open_accepted();
  ASSERT_TRUE(local.valid());
  h.fill(local.get());
  EXPECT_EQ(h.data_sent, kStreamWindow);
  // What the peer grants later is used, exactly.
  h.table->handle(
      {.type = MessageType::kWindow, .stream = h.sent.at(0).stream, .value = 3 * kStreamWindow});
  h.fill(local.get());
  EXPECT_EQ(h.data_sent, 4 * kStreamWindow);
}

TEST(StreamCredit, AWiderWindowIsGrantedAsTheStreamStartsOnBothEnds) {
  struct Case {
    std::uint64_t window;
    std::vector<std::uint64_t> grants;
  };
  for (const Case& c : {Case{kStreamWindow, {}}, Case{4 * kStreamWindow, {3 * kStreamWindow}}}) {
    SCOPED_TRACE(c.window);
    // The opening end grants once the peer has accepted.
    Harness opener(c.window);
    corvane::UniqueFd local = opener.open_accepted();
    std::vector<std::uint64_t> granted;
    for (const auto& m : opener.of_type(MessageType::kWindow)) granted.push_back(m.value);
    EXPECT_EQ(granted, c.grants);

    // The accepting end grants right after its open-ok, before any data.
    Harness acceptor(c.window);
    acceptor.table->handle({.type = MessageType::kOpen, .stream = 2, .port = 80});
    acceptor.io.poll();
    ASSERT_FALSE(acceptor.sent.empty());
    EXPECT_EQ(acceptor.sent[0].type, MessageType::kOpenOk);
    granted.clear();
    for (const auto& m : acceptor.of_type(MessageType::kWindow)) granted.push_back(m.value);
    EXPECT_EQ(granted, c.grants);
    // The peer may then send the whole window at once, unread.
    std::vector<std::uint8_t> bytes(kMaxStreamData, 1);
    std::uint64_t offset = 0;
    while (offset + bytes.size() <= c.window) {
      acceptor.table->handle(
          {.type = MessageType::kData, .stream = 2, .value = offset, .data = bytes});
      offset += bytes.size();
    }
    EXPECT_EQ(acceptor.counters.reset, 0u);
    EXPECT_EQ(acceptor.of_type(MessageType::kReset).size(), 0u);
  }
}

// A table with a bound on the credit beyond the common window: streams get
// the wider window while the bound allows, the rest the common one, and what
// an ended stream had goes to the next.
TEST(StreamCredit, TheExtraCreditOfATableIsBoundedAndComesBackWhenAStreamEnds) {
  Harness h(4 * kStreamWindow, 5 * kStreamWindow);
  auto open = [&](std::uint32_t id) {
    h.table->handle({.type = MessageType::kOpen, .stream = id, .port = 80});
    h.io.poll();
    h.io.restart();
    return h.granted_to(id);
  };
  EXPECT_EQ(open(2), 3 * kStreamWindow);
  EXPECT_EQ(open(4), 2 * kStreamWindow);  // what was left
  EXPECT_EQ(open(6), 0u);

  // The stream that got nothing more is held to the common window.
  std::vector<std::uint8_t> bytes(kMaxStreamData, 1);
  std::uint64_t offset = 0;
  for (; offset + bytes.size() <= kStreamWindow; offset += bytes.size())
    h.table->handle({.type = MessageType::kData, .stream = 6, .value = offset, .data = bytes});
  EXPECT_EQ(h.counters.reset, 0u);
  // Its credit comes back a quarter of its own window at a time, as what
  // came in is read at the other end.
  ASSERT_EQ(h.handed_out.size(), 3u);
  std::vector<std::uint8_t> sink(kStreamWindow);
  for (std::uint64_t read = 0; read < offset;) {
    h.io.poll();
    h.io.restart();
    ssize_t n = ::recv(h.handed_out[2].get(), sink.data(), sink.size(), MSG_DONTWAIT);
    if (n > 0) read += static_cast<std::uint64_t>(n);
  }
  h.io.poll();
  h.io.restart();
  EXPECT_GT(h.granted_to(6), offset - kStreamWindow / 4);
  h.table->handle({.type = MessageType::kReset, .stream = 6});
  h.io.poll();
  h.io.restart();

  // An ended stream's extra credit goes to the next one.
  h.table->handle({.type = MessageType::kReset, .stream = 2});
  h.io.poll();
  h.io.restart();
  EXPECT_EQ(open(8), 3 * kStreamWindow);
  EXPECT_EQ(open(10), 0u);
}

}  // namespace
}  // namespace mesh
