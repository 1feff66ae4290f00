// Choosing a relay region by measured TCP connect latency.
#pragma once

#include <chrono>

#include "corvane/base/result.h"
#include "mesh/relay_map.h"

namespace mesh {

// Time to a TCP connection with the node's relay port, in seconds.
corvane::Result<double> measure_connect_latency(const RelayNode& node,
                                                std::chrono::milliseconds timeout);

// The region whose fastest relay node connects first; fails with a text
// naming the regions when none answers.
corvane::Result<RelayRegion> pick_home_region(
    const RelayMap& map, std::chrono::milliseconds timeout = std::chrono::seconds(3));

}  // namespace mesh
