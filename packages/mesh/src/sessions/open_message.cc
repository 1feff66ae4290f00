/*
 * Decrypts a received transport packet, into a caller's buffer or in place, and parses it into a
 * session message, counting each failure. It also writes a message into a kSend relay frame and
 * seals it there.
 */
#include "sessions/open_message.h"

#include "wire/frame_write_queue.h"
#include "wire/relay_frame.h"

namespace mesh {

namespace {
// Shared tail of both open paths: a replay counts as replayed, and any other cipher failure or a
// parse failure counts as undecryptable.
std::optional<SessionMessage> parsed(OpenResult opened, wire::ByteSpan plain,
                                     NodeCounters& counters) {
  switch (opened) {
    case OpenResult::kOk:
      break;
    case OpenResult::kReplayed:
      ++counters.replayed;
      return std::nullopt;
    default:
      ++counters.undecryptable;
      return std::nullopt;
  }
  auto m = parse_session_message(plain);
  if (!m) {
    ++counters.undecryptable;
    return std::nullopt;
  }
  return *m;
}
}  // namespace

std::optional<SessionMessage> open_message(TransportCipher& cipher, wire::ByteSpan packet,
                                           wire::Bytes& plain, NodeCounters& counters) {
  OpenResult opened = cipher.open(packet, plain);
  return parsed(opened, plain, counters);
}

std::optional<SessionMessage> open_message_in_place(TransportCipher& cipher,
                                                    std::span<std::uint8_t> packet,
                                                    NodeCounters& counters) {
  wire::ByteSpan plain;
  OpenResult opened = cipher.open_in_place(packet, plain);
  return parsed(opened, plain, counters);
}

wire::Bytes sealed_relay_frame(TransportCipher& cipher, const NodePublicKey& dst,
                               const SessionMessage& m, BufferPool& pool) {
  wire::Bytes f;
  // Big data takes a pooled buffer reserved for a full frame. Small data reserves just enough for
  // the frame so that the writes below do not reallocate.
  if (m.data.size() >= kFlowTurn) {
    f = pool.take();
    f.reserve(kFrameHeaderSize + kMaxFramePayload);
  } else {
    f.reserve(kFrameHeaderSize + 32 + kTransportOverhead + kMaxMessageHeader + m.data.size());
  }
  // The destination key is put before begin_seal, so it stays outside the sealed bytes. The
  // offsets from begin_frame and begin_seal must be passed back to the finish calls in reverse
  // order.
  std::size_t at = begin_frame(f, FrameType::kSend);
  wire::put_bytes(f, dst.bytes);
  std::size_t sealed = cipher.begin_seal(f);
  encode_session_message(m, f);
  cipher.finish_seal(f, sealed);
  finish_frame(f, at);
  return f;
}

}  // namespace mesh
