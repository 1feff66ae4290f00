// Relay regions and their relay nodes, and the published relay map that names
// them. The map is a JSON document at the address in CORVANE_MESH_RELAY_MAP
// (a file path or an http(s) address); see the package README for its form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/result.h"

namespace mesh {

inline constexpr const char* kRelayMapEnv = "CORVANE_MESH_RELAY_MAP";

// The fields are those of the connection token's node record.
struct RelayNode {
  std::string name;
  std::int64_t region_id = 0;
  std::string host_name;
  std::string cert_name;  // TLS name to verify; host_name when empty
  std::string ipv4;
  std::string ipv6;
  std::int64_t stun_port = 0;
  std::int64_t relay_port = 0;      // 443 when 0
  bool insecure_for_tests = false;  // TLS without certificate verification
  bool stun_only = false;           // serves STUN only, never relays (not in tokens)
};

struct RelayRegion {
  std::int64_t id = 0;
  std::string code;
  std::string name;
  std::vector<RelayNode> nodes{};
};

struct RelayMap {
  std::vector<RelayRegion> regions{};
  const RelayRegion* find(std::int64_t id) const;
};

// Parses the JSON form. Failure texts mention the region or the relay map.
corvane::Result<RelayMap> parse_relay_map(std::string_view json);

// Reads the map from a file path or an http(s) address. Failure texts contain
// "fetching" (could not read it) or "region" / "relay map" (unusable content).
corvane::Result<RelayMap> fetch_relay_map(const std::string& address);

// fetch_relay_map() on the address in CORVANE_MESH_RELAY_MAP.
corvane::Result<RelayMap> fetch_relay_map_from_env();

}  // namespace mesh
