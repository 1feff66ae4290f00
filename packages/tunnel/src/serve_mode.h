// Serve mode: publishes local port P on the mesh network under a persistent
// node key, writes the connection token and reports it, then serves until
// SIGINT or SIGTERM.
#pragma once

#include <string>
#include <vector>

#include "mesh/relay_map.h"
#include "token.h"

namespace corvane::tunnel {

int run_serve(const std::vector<std::string>& args);

// The home region as the token writer takes it.
HomeRelayRegion home_region_for_token(const mesh::RelayRegion& region);

}  // namespace corvane::tunnel
