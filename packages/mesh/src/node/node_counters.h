// What a node counts, bumped from any of its threads.
#pragma once

#include <atomic>
#include <cstdint>

namespace mesh {

struct NodeCounters {
  std::atomic<std::uint64_t> received{0}, undecryptable{0}, replayed{0}, rejected{0}, opened{0},
      refused{0}, reset{0}, reconnects{0}, lanes_up{0}, endpoint_offers{0};
};

}  // namespace mesh
