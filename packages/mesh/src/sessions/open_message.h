// Transport packets of a session: a received one decrypted and parsed, on
// any path, and a message sealed into a relay frame.
#pragma once

#include <optional>

#include "crypto/transport_cipher.h"
#include "mesh/keys.h"
#include "node/node_counters.h"
#include "sessions/session_message.h"
#include "support/buffer_pool.h"

namespace mesh {

// The message inside packet (its data points into plain), or none when the
// packet is replayed, undecryptable or malformed: each counted as such.
std::optional<SessionMessage> open_message(TransportCipher& cipher, wire::ByteSpan packet,
                                           wire::Bytes& plain, NodeCounters& counters);
// The same, decrypted in place: its data points into packet.
std::optional<SessionMessage> open_message_in_place(TransportCipher& cipher,
                                                    std::span<std::uint8_t> packet,
                                                    NodeCounters& counters);

// Whether m may go ahead of the stream data queued before it on its way:
// everything but a stream's data and its end, which keep their order.
inline bool goes_first(const SessionMessage& m) {
  return m.type != MessageType::kData && m.type != MessageType::kFin;
}

// A kSend frame to dst with m written and sealed in place in it: in `pool`'s
// buffers when its data is big.
wire::Bytes sealed_relay_frame(TransportCipher& cipher, const NodePublicKey& dst,
                               const SessionMessage& m, BufferPool& pool);

}  // namespace mesh
