// Counters of a node, for tests and diagnostics.
#pragma once

#include <cstdint>

namespace mesh {

struct Stats {
  std::uint64_t packets_received = 0;
  std::uint64_t dropped_undecryptable = 0;  // failed authentication or malformed
  std::uint64_t dropped_replayed = 0;
  std::uint64_t handshakes_rejected = 0;
  std::uint64_t streams_opened = 0;
  std::uint64_t streams_refused = 0;
  std::uint64_t streams_reset = 0;
  std::uint64_t relay_reconnects = 0;
  std::uint64_t relay_lanes_up = 0;   // this node's relay lanes logged in now
  std::uint64_t endpoint_offers = 0;  // lists of direct endpoints a serving node sent us
};

}  // namespace mesh
