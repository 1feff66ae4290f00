// A received transport packet, decrypted and parsed, on any path.
#pragma once

#include <optional>

#include "node_counters.h"
#include "transport_cipher.h"
#include "session_message.h"

namespace mesh {

// The message inside packet (its data points into plain), or none when the
// packet is replayed, undecryptable or malformed: each counted as such.
std::optional<SessionMessage> open_message(TransportCipher& cipher, wire::ByteSpan packet,
                                           wire::Bytes& plain, NodeCounters& counters);
// The same, decrypted in place: its data points into packet.
std::optional<SessionMessage> open_message_in_place(TransportCipher& cipher,
                                                    std::span<std::uint8_t> packet,
                                                    NodeCounters& counters);

}  // namespace mesh
