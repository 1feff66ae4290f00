// The relay server: accepts TLS connections from nodes, has each prove its
// key, and forwards frames addressed by public key. Connections are spread
// over a few threads, each connection served by one of them. Run by the
// corvane-relay program and started in-process by tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "corvane/base/result.h"

namespace mesh {

struct RelayServerConfig {
  std::string listen_address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: the system picks one
  // PEM files. When both are empty a self-signed certificate is made at start
  // (nodes must then be marked insecure-for-tests).
  std::string cert_file;
  std::string key_file;
  // What one sender may have waiting for one destination: beyond it the
  // sender is not read (TCP holds it back) until the destination has taken
  // it down to half. It covers what a stream's credit lets an honest sender
  // have on its way, so a flood holds back only the flooder.
  std::size_t max_sender_bytes = 16u << 20;
  // What all senders together may have waiting: beyond it those holding
  // the most are not read until theirs drain, and at twice it none is.
  std::size_t max_relay_bytes = 64u << 20;
  // A write stuck this long: disconnect. A destination that keeps a sender
  // from being read this long: the sender is read again, and its frames for
  // that destination are dropped while over max_sender_bytes.
  std::chrono::milliseconds stall_timeout{15000};
  std::chrono::milliseconds keepalive_interval{20000};
  std::chrono::milliseconds login_timeout{5000};  // TLS + key proof
  // Logins in progress in all; beyond it the oldest is closed to make room.
  std::size_t max_pending_logins = 256;
  std::size_t max_clients = 100000;
  // Per source (an IPv4 address, an IPv6 /64), so that one source cannot
  // lock others out; more from it are closed at once.
  std::size_t max_pending_logins_per_source = 16;
  std::size_t max_connections_per_source = 1024;
  // Threads that serve the connections; 0: as many as the machine has, at most 4.
  std::size_t threads = 0;
};

struct RelayServerStats {
  std::uint64_t clients = 0;
  std::uint64_t pending_logins = 0;
  std::uint64_t frames_forwarded = 0;
  std::uint64_t logins_rejected = 0;
  std::uint64_t disconnected_slow = 0;
  std::uint64_t malformed_frames = 0;
  std::uint64_t senders_held = 0;  // times a sender was not read until its frames drained
  // Frames of a sender over its bound for a destination that had held it
  // back longer than the stall timeout.
  std::uint64_t frames_dropped = 0;
  std::uint64_t queued_bytes = 0;        // read and not yet written out, all senders together
  std::uint64_t refused_by_source = 0;   // connections over a source's limits
  std::uint64_t logins_crowded_out = 0;  // closed to make room for newer logins
};

class RelayServer {
 public:
  explicit RelayServer(RelayServerConfig config);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  corvane::Status start();  // binds and serves on threads of its own
  std::uint16_t port() const;
  RelayServerStats stats() const;
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mesh
