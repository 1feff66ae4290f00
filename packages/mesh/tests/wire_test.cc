// Relay frames and session messages: splitting, validation, round trips.
#include <gtest/gtest.h>

#include "sessions/session_message.h"
#include "wire/relay_frame.h"

namespace mesh {
namespace {

// Builds a frame from one type byte, a big-endian 32-bit declared length and `actual` filler bytes
// of 0xab, so the declared and real lengths can differ.
wire::Bytes frame(std::uint8_t type, std::uint32_t len, std::size_t actual) {
  wire::Bytes f{type};
  wire::put_be32(f, len);
  f.resize(f.size() + actual, 0xab);
  return f;
}

TEST(FrameDecoder, YieldsFramesWhateverTheChunking) {
  wire::Bytes stream;
  wire::Bytes key(32, 7), packet(1000, 9);
  append_frame(stream, FrameType::kSend, key, packet);
  append_frame(stream, FrameType::kKeepAlive);
  append_frame(stream, FrameType::kRecv, key, wire::Bytes(5, 1));
  // Each chunk size splits the stream at different points, and next() is drained after every
  // append until it reports no frame.
  for (std::size_t chunk : {1u, 2u, 5u, 37u, 4096u}) {
    FrameDecoder d;
    std::vector<std::pair<FrameType, std::size_t>> seen;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      d.append({stream.data() + at, std::min(chunk, stream.size() - at)});
      for (;;) {
        auto f = d.next();
        ASSERT_TRUE(f.is_ok()) << f.message();
        if (!*f) break;
        seen.emplace_back((*f)->type, (*f)->payload.size());
      }
    }
    ASSERT_EQ(seen.size(), 3u) << chunk;
    // The send payload is the 32-byte key plus the 1000-byte packet, which is 1032. The recv
    // payload is 32 + 5 = 37.
    EXPECT_EQ(seen[0], (std::pair{FrameType::kSend, std::size_t{1032}}));
    EXPECT_EQ(seen[1], (std::pair{FrameType::kKeepAlive, std::size_t{0}}));
    EXPECT_EQ(seen[2], (std::pair{FrameType::kRecv, std::size_t{37}}));
    // A buffered count of zero shows that the decoder kept no leftover bytes after the last frame.
    EXPECT_EQ(d.buffered(), 0u);
  }
}

TEST(FrameDecoder, RejectsMalformedFrames) {
  struct Case {
    const char* what;
    wire::Bytes bytes;
  };
  // The hello has a length of 68, which passes the length check, and its filler bytes are all
  // 0xab.
  wire::Bytes bad_magic = frame(1, 68, 68);
  std::vector<Case> cases = {
      {"type 0", frame(0, 0, 0)},
      {"unknown type", frame(10, 0, 0)},
      {"oversized length", frame(4, kMaxFramePayload + 1, 0)},
      {"huge length", frame(4, 0xffffffff, 0)},
      {"hello without the magic", bad_magic},
      {"hello too short", frame(1, 10, 10)},
      {"auth too long", frame(2, 65, 65)},
      {"keepalive with payload", frame(6, 1, 1)},
      {"send with only a key", frame(4, 32, 32)},
      {"urgent send with only a key", frame(9, 32, 32)},
      {"peer gone too short", frame(7, 32, 32)},
      {"error text too long", frame(8, kMaxErrorText + 1, kMaxErrorText + 1)},
  };
  // Each case gets a fresh decoder. next() must return an error, not just an empty result.
  for (auto& c : cases) {
    FrameDecoder d;
    d.append(c.bytes);
    EXPECT_FALSE(d.next().is_ok()) << c.what;
  }
}

TEST(FrameDecoder, WaitsForAnIncompleteFrame) {
  FrameDecoder d;
  // The header declares 100 payload bytes, but only 99 follow.
  auto f = frame(4, 100, 99);
  d.append(f);
  auto r = d.next();
  ASSERT_TRUE(r.is_ok());
  // An incomplete frame is a success with no value, which means the decoder is waiting for more
  // bytes, not failing.
  EXPECT_FALSE(r->has_value());
}

TEST(SessionMessage, RoundTripsEveryType) {
  // The data payload is exactly kMaxStreamData bytes, so the largest allowed data message must
  // round trip.
  wire::Bytes payload(kMaxStreamData, 5);
  std::vector<SessionMessage> cases = {
      {.type = MessageType::kOpen, .stream = 1, .port = 7474},
      {.type = MessageType::kOpenOk, .stream = 3},
      {.type = MessageType::kRefused, .stream = 5},
      {.type = MessageType::kData, .stream = 7, .value = 1ull << 40, .data = payload},
      {.type = MessageType::kFin, .stream = 9, .value = 12345},
      {.type = MessageType::kReset, .stream = 11},
      {.type = MessageType::kWindow, .stream = 13, .value = 65536},
      {.type = MessageType::kPing, .value = 42},
      {.type = MessageType::kPong, .value = 43},
      {.type = MessageType::kRelayLanes, .value = 0x1e},
  };
  for (const auto& m : cases) {
    wire::Bytes enc;
    encode_session_message(m, enc);
    auto back = parse_session_message(enc);
    ASSERT_TRUE(back.is_ok()) << int(m.type) << back.message();
    EXPECT_EQ(back->type, m.type);
    EXPECT_EQ(back->stream, m.stream);
    EXPECT_EQ(back->port, m.port);
    EXPECT_EQ(back->value, m.value);
    // Only the data length is compared, not its contents.
    EXPECT_EQ(back->data.size(), m.data.size());
  }
}

TEST(SessionMessage, RejectsMalformedMessages) {
  std::vector<std::pair<const char*, wire::Bytes>> cases = {
      {"empty", {}},
      {"unknown type", {0x42, 0, 0, 0, 1}},
      {"open too short", {1, 0, 0, 0, 1, 0}},
      {"open too long", {1, 0, 0, 0, 1, 0, 1, 9}},
      {"data without bytes", {4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"stream zero", {2, 0, 0, 0, 0}},
      {"empty window", {7, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"ping too short", {8, 1, 2, 3}},
  };
  // This uses the same 13-byte data header as "data without bytes", followed by kMaxStreamData + 1
  // zero bytes, one byte past what the round-trip test accepts.
  wire::Bytes too_much{4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  too_much.resize(too_much.size() + kMaxStreamData + 1);
  cases.emplace_back("data over the limit", too_much);
  for (auto& [what, bytes] : cases) EXPECT_FALSE(parse_session_message(bytes).is_ok()) << what;
}

}  // namespace
}  // namespace mesh
