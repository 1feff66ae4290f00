// A dialling node: a fresh key for every run, reaches one serving node
// through the relay regions its connection token names.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "corvane/base/result.h"
#include "corvane/base/unique_fd.h"
#include "mesh/keys.h"
#include "mesh/mesh.h"
#include "mesh/path_info.h"
#include "mesh/relay_map.h"
#include "mesh/stats.h"

namespace mesh {

// What the connection token carries (with the token's defaults applied).
struct ClientConfig {
  NodePublicKey server_key{};
  std::vector<RelayRegion> regions{};
  // Used only when regions is empty: a region of the published relay map
  // (CORVANE_MESH_RELAY_MAP), or -1 for the one with the lowest latency.
  std::int64_t region_id = 0;
  std::optional<RelayMap> relay_map{};  // instead of fetching it, for tests
  // The serving node's access secret, sent inside the encrypted handshake.
  std::optional<AccessSecret> access_secret{};
};

// Thread-safe: dials and probes may run from several threads at once; the
// first of them brings the client up.
class Client {
 public:
  explicit Client(ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Registration: connects to the relay and completes the handshake with the
  // serving node. Returns by the deadline at the latest. Failures to obtain
  // or use the relay map or region mention "fetching" or "region"; other
  // failures (timeout, serving node absent) do not.
  corvane::Status ping(Deadline deadline);

  // Opens a stream to a port of the serving node; registers first when
  // needed. The deadline bounds the set-up only. The result is a connected
  // socket: read and write it, shut its write side down to half-close.
  corvane::Result<corvane::UniqueFd> dial(std::uint16_t port, Deadline deadline);

  // Like dial, but the stream carries a connected TCP socket itself, with no
  // local socket pair or copy thread in between: the node reads and writes a
  // duplicate of it until both directions end (half-close passes through; a
  // failed stream resets it). Close your own descriptor whatever the result.
  corvane::Status forward(std::uint16_t port, const corvane::UniqueFd& socket, Deadline deadline);

  // Round trip to the serving node over the path in use.
  corvane::Result<PathInfo> probe_path(Deadline deadline);

  // Ends every stream, and every call in progress or made later fails at
  // once; safe beside calls on other threads.
  void close();

  NodePublicKey public_key() const;
  Stats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mesh
