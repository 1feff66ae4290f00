// What a serving node does with an inbound stream: the handler types of
// `ServerConfig`, apart so that the node's parts need not include the server.
#pragma once

#include <cstdint>
#include <functional>

#include "corvane/base/unique_fd.h"

namespace mesh {

// Runs on a thread of its own with one accepted stream: a connected socket
// whose other end is the dialler's stream. Shut its write side down to
// half-close; close it when done.
using FlowHandler = std::function<void(corvane::UniqueFd stream)>;

// Called for each inbound stream with its destination port. An empty handler
// refuses the stream (the dialler's dial fails).
using FlowSelector = std::function<FlowHandler(std::uint16_t port)>;

}  // namespace mesh
