// A node's TLS link to one relay node: login with the node key, then packets
// addressed by public key, keep-alives and peer-gone notices. Lives on one
// io_context thread; every member is called on that thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "corvane/base/result.h"
#include "crypto/tls_stream.h"
#include "mesh/keys.h"
#include "mesh/relay_map.h"
#include "support/asio_config.h"
#include "wire/frame_write_queue.h"
#include "wire/relay_frame.h"

namespace mesh {

// A login (resolving, TCP, TLS, the key proof) not done by then is given up,
// so a relay that accepts and then stalls holds no node up.
inline constexpr std::chrono::milliseconds kRelayLoginTimeout = std::chrono::seconds(5);

class RelayLink : public std::enable_shared_from_this<RelayLink> {
 public:
  struct Handlers {
    std::function<void(const NodePublicKey& src, wire::ByteSpan packet)> on_packet;
    std::function<void(const NodePublicKey& peer)> on_peer_gone;
    std::function<void(const std::string& reason)> on_closed;
    // After the frames of one read have been handled, before the next read.
    std::function<void()> on_read_done = nullptr;
    // Asked before each read: while true the link reads nothing (the relay
    // is held back by TCP) until resume_reads().
    std::function<bool()> hold_reads = nullptr;
  };

  // Connects, completes TLS and the login as the node's link of that lane
  // (see kMaxRelayLanes), all within login_timeout. Errors name the relay
  // address.
  static asio::awaitable<corvane::Result<std::shared_ptr<RelayLink>>> connect(
      asio::any_io_executor ex, RelayNode node, NodePrivateKey key,
      std::chrono::milliseconds keepalive = std::chrono::seconds(20), std::uint8_t lane = 0,
      std::chrono::milliseconds login_timeout = kRelayLoginTimeout);

  ~RelayLink();
  void start(Handlers handlers);
  void send(const NodePublicKey& dst, wire::ByteSpan packet);
  // A kSend frame made by the caller, queued with dst's other frames; an
  // urgent one goes ahead of them (see FrameWriteQueue), and at a relay that
  // takes it, ahead of what waits there too (sent as kSendUrgent). send's
  // packets (handshakes and the like) are urgent.
  void send_frame(const NodePublicKey& dst, wire::Bytes frame,
                  std::shared_ptr<SendBacklog> backlog = nullptr, bool urgent = false);
  // Ends a hold_reads pause.
  void resume_reads() { read_wake_.cancel(); }
  void send_raw(wire::Bytes bytes);  // any bytes, for tests of the relay's parser
  // Before start: the buffers of frames written go back to pool.
  void give_frames_back_to(std::shared_ptr<BufferPool> pool) { spent_frames_ = std::move(pool); }
  void close(const std::string& reason);
  bool closed() const { return closed_; }
  std::size_t queued_bytes() const { return queue_.queued_bytes(); }
  // Whether the relay said it takes kSendUrgent (once it has answered).
  bool relay_takes_urgent() const { return relay_takes_urgent_; }

  struct Private;
  RelayLink(std::unique_ptr<asio::ssl::context> ctx, std::unique_ptr<TlsStream> stream,
            std::chrono::milliseconds keepalive);

 private:
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> keepalive_loop();

  std::unique_ptr<asio::ssl::context> ctx_;
  std::unique_ptr<TlsStream> stream_;
  std::chrono::milliseconds keepalive_;
  FrameWriteQueue queue_;
  asio::steady_timer tick_;
  asio::steady_timer read_wake_;
  FrameDecoder decoder_;
  bool wrote_since_tick_ = false;
  bool read_since_tick_ = true;
  bool reads_held_ = false;  // hold_reads keeps the link from reading
  int idle_ticks_ = 0;
  bool closed_ = false;
  NodePublicKey relay_key_;  // from its hello: the key its own answers come from
  bool relay_takes_urgent_ = false;
  Handlers handlers_;
  std::shared_ptr<BufferPool> spent_frames_;
};

// "host:port" of the address a link to this node uses.
std::string relay_node_address(const RelayNode& node);

}  // namespace mesh
