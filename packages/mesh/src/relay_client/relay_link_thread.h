// A relay link that runs on another io_context's thread than the node, so
// that TLS and the relay socket do not share one core with the node's
// streams. Every member is called on the node's thread (`home`), and the
// handlers run there: they are posted to it, bounded (see start). The
// owner keeps `io` running and stops its thread before `home` is destroyed.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "relay_client/relay_link.h"
#include "support/asio_config.h"

namespace mesh {

class RelayLinkThread {
 public:
  // Connects and logs in on io's thread; resumes on home's.
  static asio::awaitable<corvane::Result<std::shared_ptr<RelayLinkThread>>> connect(
      asio::io_context& home, asio::io_context& io, RelayNode node, NodePrivateKey key);

  RelayLinkThread(asio::io_context& home, asio::io_context& io) : home_(home), io_(io) {}
  ~RelayLinkThread();  // closes the link
  RelayLinkThread(const RelayLinkThread&) = delete;
  RelayLinkThread& operator=(const RelayLinkThread&) = delete;

  // The buffers of frames written go back to spent_frames (any thread's).
  // What was read and not yet handled is dropped once halted is set.
  void start(RelayLink::Handlers handlers, std::shared_ptr<BufferPool> spent_frames,
             std::shared_ptr<const std::atomic<bool>> halted);
  void send(const NodePublicKey& dst, wire::ByteSpan packet);
  // See RelayLink::send_frame; backlog hears of the frame here.
  void send_frame(const NodePublicKey& dst, wire::Bytes frame,
                  std::shared_ptr<SendBacklog> backlog = nullptr, bool urgent = false);
  void send_raw(wire::Bytes bytes);
  void close(const std::string& reason);
  bool closed() const { return *closed_; }

 private:
  asio::io_context& home_;
  asio::io_context& io_;
  std::shared_ptr<RelayLink> link_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace mesh
