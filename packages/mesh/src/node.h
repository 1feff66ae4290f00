// The engine behind Server and Client: one io_context thread that owns the
// relay link, the peer sessions and their streams. The public calls block
// their caller (up to a deadline) and run their work on that thread.
#pragma once

#include <cstdint>
#include <memory>

#include "mesh/keys.h"
#include "mesh/mesh.h"
#include "mesh/relay_map.h"
#include "mesh/result.h"
#include "mesh/server.h"
#include "mesh/stats.h"
#include "mesh/unique_fd.h"

namespace mesh {

inline constexpr std::uint64_t kStreamWindow = 1024 * 1024;
inline constexpr std::size_t kMaxStreamsPerSession = 4096;
inline constexpr std::size_t kMaxSessions = 4096;

class Node {
 public:
  struct Options {
    NodePrivateKey key;
    bool accept_sessions = false;  // a serving node answers handshakes and opens
    std::uint16_t first_port = 0;
    std::uint16_t last_port = 0;
    FlowSelector selector{};
    bool keep_connected = false;  // reconnect to the region by itself when the link drops
  };

  explicit Node(Options options);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Links to the first relay node of the region that answers.
  Status connect(const RelayRegion& region, Deadline deadline);
  bool link_up();
  Status handshake(const NodePublicKey& peer, Deadline deadline);
  bool has_session(const NodePublicKey& peer);
  Result<UniqueFd> open_stream(const NodePublicKey& peer, std::uint16_t port, Deadline deadline);
  Result<double> ping(const NodePublicKey& peer, Deadline deadline);  // seconds
  Stats stats() const;
  NodePublicKey public_key() const;
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mesh
