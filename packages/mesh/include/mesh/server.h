// A serving node: holds a persistent key, registers with its home relay region
// and accepts streams to its served TCP ports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/base/result.h"
#include "corvane/base/unique_fd.h"
#include "mesh/flow_handler.h"
#include "mesh/keys.h"
#include "mesh/relay_map.h"
#include "mesh/stats.h"

namespace mesh {

struct ServerConfig {
  NodePrivateKey private_key{};
  std::uint16_t first_port = 0;  // served ports: first_port..last_port
  std::uint16_t last_port = 0;
  FlowSelector flow_selector{};
  // Instead of flow_selector: each stream to a served port is carried on a
  // TCP connection the node itself makes to that port on 127.0.0.1, with no
  // local socket pair or copy thread in between. A connection that fails
  // ends the stream as a handler that closes its socket at once would.
  bool connect_loopback = false;
  // When unset, the map is fetched from CORVANE_MESH_RELAY_MAP at start().
  std::optional<RelayMap> relay_map{};
  // Direct paths: the node also listens on this TCP port and offers its
  // interface addresses to diallers, which then try to reach it directly.
  // Unset: CORVANE_MESH_DIRECT_PORT when that holds a port number, else any
  // free port (0).
  std::optional<std::uint16_t> direct_port{};
  // Addresses to offer instead of the interface addresses (when empty:
  // CORVANE_MESH_DIRECT_ADDRESSES, comma-separated, if set).
  std::vector<std::string> direct_addresses{};
  // When set, only diallers whose handshake carries this secret are answered.
  std::optional<AccessSecret> access_secret{};
  // After start(): called on the node's thread once when the relay login is
  // lost (text: why) and once when the node is logged in again (text: the
  // relay's address). Meanwhile it tries again and again, each try cut off
  // after a few seconds.
  std::function<void(bool up, const std::string& text)> on_relay_login{};
};

class Server {
 public:
  explicit Server(ServerConfig config);
  ~Server();  // close()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Picks the home region (lowest connect latency), connects to its relay and
  // registers. On success the node is reachable; it reconnects by itself
  // when the relay connection drops.
  corvane::Status start();

  NodePublicKey public_key() const;
  // The home region chosen by start(), as the relay map gives it.
  RelayRegion home_region() const;

  Stats stats() const;

  // Ends every stream and the relay connection; safe to call twice.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mesh
