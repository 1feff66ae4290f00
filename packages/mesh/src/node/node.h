// The engine behind Server and Client: one io_context thread that owns the
// relay link, the peer sessions and their streams, and the direct paths.
// The public calls block their caller (up to a deadline) and run their work
// on that thread.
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
#include "mesh/mesh.h"
#include "mesh/relay_map.h"
#include "mesh/stats.h"
#include "sessions/ping_table.h"

namespace mesh {

class Node {
 public:
  struct Options {
    NodePrivateKey key;
    bool accept_sessions = false;  // a serving node answers handshakes and opens
    std::uint16_t first_port = 0;
    std::uint16_t last_port = 0;
    FlowSelector selector{};
    bool connect_loopback = false;  // serving node: streams go to 127.0.0.1:port itself
    bool keep_connected = false;    // reconnect to the region by itself when the link drops
    std::optional<std::uint16_t> direct_port{};   // serving node: listen for direct paths
    std::vector<std::string> direct_addresses{};  // offered instead of interface addresses
    // Serving node: handshakes must carry it. Dialler: sent in every handshake.
    std::optional<AccessSecret> access_secret{};
    // With keep_connected: see ServerConfig::on_relay_login.
    std::function<void(bool up, const std::string& text)> on_relay_login{};
  };

  using PingResult = mesh::PingResult;

  explicit Node(Options options);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Links to the first relay node of the region that answers.
  corvane::Status connect(const RelayRegion& region, Deadline deadline);
  bool link_up();
  corvane::Status handshake(const NodePublicKey& peer, Deadline deadline);
  bool has_session(const NodePublicKey& peer);
  // With a socket given, the stream carries it (done gets an empty descriptor).
  corvane::Result<corvane::UniqueFd> open_stream(const NodePublicKey& peer, std::uint16_t port,
                                                 Deadline deadline, corvane::UniqueFd socket = {});
  // Round trip over the path in use (direct when one is up).
  corvane::Result<PingResult> ping(const NodePublicKey& peer, Deadline deadline);
  Stats stats() const;
  NodePublicKey public_key() const;
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mesh
