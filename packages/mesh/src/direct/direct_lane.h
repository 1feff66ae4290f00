// One TCP connection of a direct path, with a Noise session and a stream
// table of its own. A direct path is a few lanes so that its streams are
// sealed, opened and moved on several threads: each lane lives on one worker
// io_context, and a stream stays on the lane it was opened on.
//
// The node's thread makes a lane after the handshake and talks to it only
// through the calls below, which post to the lane's thread. A busy lane's
// writes run on a writer thread of its own (see LaneWriter).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "crypto/transport_cipher.h"
#include "direct/lane_writer.h"
#include "direct/thread_load.h"
#include "sessions/ping_table.h"
#include "sessions/stream_table.h"
#include "support/asio_config.h"
#include "wire/relay_frame.h"

namespace mesh {

inline constexpr auto kDirectKeepalive = std::chrono::milliseconds(1000);
inline constexpr auto kDirectDeadAfter = std::chrono::milliseconds(3500);
// Silent this long (a keep-alive was due), a lane takes no new streams or
// probes until it is heard from again or declared dead.
inline constexpr auto kDirectSuspectAfter = std::chrono::milliseconds(2000);
inline constexpr std::size_t kMaxDirectPacket = 4 + kMaxPacketSize;
// Credit per stream on a lane: a fast path needs more bytes in flight than
// the relay's queues should hold.
inline constexpr std::uint64_t kDirectStreamWindow = 4 * kStreamWindow;

// Length-prefixed packet framing of a direct connection.
wire::Bytes framed(std::uint8_t type, wire::ByteSpan body);
// For a packet written in place: a zero length now, the real one at the end.
std::size_t begin_direct_packet(wire::Bytes& out);
void finish_direct_packet(wire::Bytes& out, std::size_t at);

class DirectLane : public std::enable_shared_from_this<DirectLane> {
 public:
  struct Env {
    StreamTable::Env streams;  // send is filled in by the lane
    // Called on the lane's thread once the lane has closed.
    std::function<void(std::shared_ptr<DirectLane>)> on_closed;
  };
  using PingDone = std::function<void(corvane::Result<double>)>;

  // sock belongs to io; a busy lane's writes run on write_io. first is written
  // before anything else (the handshake reply on the answering side).
  DirectLane(asio::io_context& io, asio::io_context& write_io, tcp::socket sock,
             const noise::TransportKeys& keys, std::string endpoint, Env env,
             wire::Bytes first = {});
  ~DirectLane();
  DirectLane(const DirectLane&) = delete;
  DirectLane& operator=(const DirectLane&) = delete;

  // Before the lane is handed out: a lane that fails to start (out of
  // descriptors, say) is closed, and is never to be used.
  corvane::Status start();
  void open(std::uint16_t port, Deadline deadline, StreamTable::OpenDone done,
            corvane::UniqueFd socket = {});
  void ping(Deadline deadline, PingDone done);
  void close();

  // From any thread: open, and heard from lately.
  bool usable() const {
    return !closed_flag_ && Clock::now() - Clock::time_point(Clock::duration(heard_at_.load())) <
                                kDirectSuspectAfter;
  }
  const std::string& endpoint() const { return endpoint_; }
  asio::io_context& io() { return io_; }

 private:
  asio::awaitable<void> read_loop();
  asio::awaitable<void> keepalive_loop();
  // Opens the packet in place, in the read buffer.
  void on_packet(std::span<std::uint8_t> packet);
  void send(const SessionMessage& m);
  void shut(const std::string& why);

  asio::io_context& io_;
  asio::io_context& write_io_;
  tcp::socket sock_;
  std::shared_ptr<LaneWriter> writer_;  // made by start()
  TransportCipher cipher_;
  std::string endpoint_;
  Env env_;
  std::shared_ptr<StreamTable> table_;
  asio::steady_timer keepalive_;
  wire::Bytes first_;
  PingTable pings_;
  ThreadLoad load_;  // of the lane's thread, for the writer's balance
  Clock::time_point last_recv_ = Clock::now();
  Clock::time_point last_sent_ = Clock::now();
  bool closed_ = false;
  std::atomic<bool> closed_flag_{false};  // closed_, readable from the node's thread
  std::atomic<Clock::rep> heard_at_{Clock::now().time_since_epoch().count()};  // last_recv_
};

}  // namespace mesh
