// Frames waiting to be written to one relay connection, on either end of
// it, and the wake-up of the coroutine that writes them. Frames belong to a
// flow (a node queues by destination, the relay by source): flows take
// turns, so one flow with much to send delays another by one turn at most;
// within a flow frames keep their order. Control frames (keep-alives, login
// answers) go first. Lives on the connection's thread.
#pragma once

#include <netinet/tcp.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>

#include "asio_config.h"
#include "buffer_pool.h"
#include "mesh/keys.h"
#include "relay_frame.h"
#include "send_backlog.h"
#include "wire.h"

namespace mesh {

// What one write takes at most (several frames are written together).
inline constexpr std::size_t kFrameWriteBatch = 256 * 1024;
// What one read of a relay connection takes at most.
inline constexpr std::size_t kRelayReadChunk = 128 * 1024;
// A flow's turn: at least one frame, more while under this.
inline constexpr std::size_t kFlowTurn = 16 * 1024;
// Buffers of big frames, kept for the next ones once written.
struct FramePool : BufferPool {
  FramePool() : BufferPool(64, kFlowTurn, kFrameHeaderSize + kMaxFramePayload) {}
};

// Lets little unsent data wait in the socket's kernel buffer, where it is
// first come, first served: the rest waits in the queue, where flows take
// turns.
inline void keep_unsent_small(asio::basic_socket<tcp>& sock) {
  asio::error_code ec;
  sock.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>(64 * 1024),
                  ec);
}

class FrameWriteQueue {
 public:
  explicit FrameWriteQueue(const asio::any_io_executor& ex)
      : wake_(ex, asio::steady_timer::time_point::max()) {}

  void push(wire::Bytes frame) {
    queued_ += frame.size();
    control_.push_back(std::move(frame));
    wake_.cancel();
  }
  // backlog, when given, has been told of the frame and hears when it is taken.
  void push(const NodePublicKey& flow, wire::Bytes frame,
            std::shared_ptr<SendBacklog> backlog = nullptr) {
    queued_ += frame.size();
    Flow& f = flows_[flow];
    if (f.frames.empty()) turns_.push_back(flow);
    f.bytes += frame.size();
    f.frames.push_back({std::move(frame), std::move(backlog)});
    wake_.cancel();
  }
  // For what the writer keeps elsewhere (notices it writes ahead of the frames).
  void wake() { wake_.cancel(); }
  // Resumes once something may be there to write, or the queue was cleared.
  asio::awaitable<void> wait() {
    asio::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Moves whole frames onto the end of batch while it holds less than
  // `limit` bytes; returns how many bytes it moved. They still count as
  // queued until written(n). The frames' buffers go to `spent` when given.
  std::size_t take(wire::Bytes& batch, std::size_t limit = kFrameWriteBatch,
                   BufferPool* spent = nullptr) {
    std::size_t moved = 0;
    auto append = [&](wire::Bytes& frame) {
      moved += frame.size();
      // A big frame becomes the batch (no copy) unless the batch already has
      // room: giving that buffer up would cost an allocation that grows
      // again, page by page, on every write.
      if (batch.empty() && frame.size() >= kFlowTurn && batch.capacity() < limit) {
        batch.swap(frame);
      } else {
        wire::put_bytes(batch, frame);
        if (spent) spent->give(std::move(frame));
      }
    };
    while (!control_.empty() && batch.size() < limit) {
      append(control_.front());
      control_.pop_front();
    }
    while (!turns_.empty() && batch.size() < limit) {
      NodePublicKey key = turns_.front();
      turns_.pop_front();
      auto it = flows_.find(key);
      Flow& f = it->second;
      std::size_t turn = 0;
      do {
        Queued q = std::move(f.frames.front());
        f.frames.pop_front();
        f.bytes -= q.frame.size();
        turn += q.frame.size();
        if (q.backlog) q.backlog->taken(q.frame.size());
        append(q.frame);
      } while (!f.frames.empty() && turn < kFlowTurn && batch.size() < limit);
      if (f.frames.empty())
        flows_.erase(it);
      else
        turns_.push_back(key);
    }
    return moved;
  }
  void written(std::size_t n) { queued_ -= std::min(queued_, n); }

  // Drops every frame (the connection is closing) and wakes the writer.
  void clear() {
    for (auto& [key, f] : flows_)
      for (auto& q : f.frames)
        if (q.backlog) q.backlog->taken(q.frame.size());
    flows_.clear();
    turns_.clear();
    control_.clear();
    queued_ = 0;
    wake_.cancel();
  }

  bool empty() const { return control_.empty() && turns_.empty(); }
  // What one flow has waiting (not yet taken for a write).
  std::size_t flow_bytes(const NodePublicKey& flow) const {
    auto it = flows_.find(flow);
    return it == flows_.end() ? 0 : it->second.bytes;
  }
  // Flows with frames waiting.
  std::size_t flow_count() const { return flows_.size(); }
  // The flow with the most bytes waiting; none when no flow has any.
  const NodePublicKey* largest_flow() const {
    const NodePublicKey* best = nullptr;
    std::size_t most = 0;
    for (const auto& [key, f] : flows_)
      if (f.bytes > most) {
        most = f.bytes;
        best = &key;
      }
    return best;
  }
  // Drops a flow's newest frames until at least `bytes` are gone or none is
  // left. Returns the bytes and frames dropped; the buffers go to `spent`.
  std::pair<std::size_t, std::size_t> drop_newest(const NodePublicKey& flow, std::size_t bytes,
                                                  BufferPool* spent = nullptr) {
    auto it = flows_.find(flow);
    if (it == flows_.end()) return {0, 0};
    Flow& f = it->second;
    std::size_t gone = 0, frames = 0;
    while (!f.frames.empty() && gone < bytes) {
      Queued& q = f.frames.back();
      gone += q.frame.size();
      ++frames;
      if (q.backlog) q.backlog->taken(q.frame.size());
      if (spent) spent->give(std::move(q.frame));
      f.frames.pop_back();
    }
    f.bytes -= gone;
    queued_ -= gone;
    if (f.frames.empty()) {
      turns_.erase(std::find(turns_.begin(), turns_.end(), flow));
      flows_.erase(it);
    }
    return {gone, frames};
  }
  // Waiting and being written.
  std::size_t queued_bytes() const { return queued_; }

 private:
  struct Queued {
    wire::Bytes frame;
    std::shared_ptr<SendBacklog> backlog;
  };
  struct Flow {
    std::deque<Queued> frames;
    std::size_t bytes = 0;
  };
  asio::steady_timer wake_;
  std::deque<wire::Bytes> control_;
  std::unordered_map<NodePublicKey, Flow, NodePublicKeyHash> flows_;
  std::deque<NodePublicKey> turns_;  // flows with frames, next first
  std::size_t queued_ = 0;
};

}  // namespace mesh
