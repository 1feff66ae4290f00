// The result of a path probe towards the serving node.
#pragma once

#include <cstdint>
#include <string>

namespace mesh {

struct PathInfo {
  std::string endpoint;        // "address:port" of a direct path; empty when relayed
  std::int64_t region_id = 0;  // relay region carrying the traffic, 0 when none
  std::string region_code;
  double latency_seconds = 0;  // round trip over the path in use
};

}  // namespace mesh
