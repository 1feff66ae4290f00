// A node's link to its relay region: to the first relay node of the region
// that answers, and, for a node that keeps connected, a new one whenever it
// drops. The relay connection runs on a thread of its own; everything here
// is called on the node's thread, and the handlers run there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "corvane/base/result.h"
#include "mesh/keys.h"
#include "mesh/relay_map.h"
#include "node/node_counters.h"
#include "relay_client/relay_link_thread.h"
#include "support/asio_config.h"
#include "support/worker.h"

namespace mesh {

class RegionLink {
 public:
  struct Handlers {
    std::function<void(const NodePublicKey& src, wire::ByteSpan packet)> on_packet;
    std::function<void(const NodePublicKey& peer)> on_peer_gone;
    // The link dropped or was replaced: nothing sent before arrives any more.
    std::function<void(const std::string& reason)> on_lost;
    std::function<void(const RelayNode& node)> on_connected;
    // For a node that keeps connected: once when its login is lost (why),
    // once when it is back (the relay's address).
    std::function<void(bool up, const std::string& text)> on_login_changed = nullptr;
  };

  // The relay link runs on thread, which the owner keeps until io is gone:
  // a handler io still holds may own a link whose socket is thread's.
  RegionLink(asio::io_context& io, Worker& thread, NodePrivateKey key, bool keep_connected,
             NodeCounters& counters, Handlers handlers);

  // Links to the first relay node of the region that answers; done(true)
  // at once when a link is up.
  asio::awaitable<void> connect(RelayRegion region,
                                std::function<void(corvane::Result<bool>)> done);
  // From any thread.
  bool up() const { return up_; }
  bool usable() const { return link_ && !link_->closed(); }
  void send(const NodePublicKey& dst, wire::ByteSpan packet);
  // A kSend frame to dst made by the caller; backlog counts it until written.
  void send_frame(const NodePublicKey& dst, wire::Bytes frame, std::shared_ptr<SendBacklog> backlog,
                  bool urgent = false);
  // Where big frames for send_frame are best made: their buffers come back there.
  BufferPool& frames() { return *frames_; }
  void close();
  // From any thread, before close: what the links read and the node's thread
  // has not handled yet is dropped, so a stop never waits behind it.
  void halt() { *halted_ = true; }
  // After the node's thread has stopped: ends the link's own thread.
  void stop_thread() { thread_.stop(); }

 private:
  void install(std::shared_ptr<RelayLinkThread> l);
  void lost(const std::string& reason);
  asio::awaitable<void> reconnect_loop();

  asio::io_context& io_;
  // Runs the relay link. A connect in progress there holds work of io_, so
  // the owner stops it before io_ goes, and destroys it after.
  Worker& thread_;
  NodePrivateKey key_;
  bool keep_connected_;
  NodeCounters& counters_;
  Handlers handlers_;
  std::shared_ptr<RelayLinkThread> link_;
  std::shared_ptr<FramePool> frames_ = std::make_shared<FramePool>();  // shared with each link
  std::uint64_t generation_ = 0;  // events of a link that was replaced are ignored
  RelayRegion region_;            // where keep_connected reconnects
  bool reconnecting_ = false;
  bool login_lost_ = false;  // told on_login_changed so, and not yet that it is back
  bool closing_ = false;
  std::atomic<bool> up_{false};
  std::shared_ptr<std::atomic<bool>> halted_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace mesh
