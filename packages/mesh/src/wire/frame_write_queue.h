// Frames waiting to be written to one relay connection, on either end of
// it, and the wake-up of the coroutine that writes them. Frames belong to a
// flow (a node queues by destination, the relay by source): flows take
// turns, so one flow with much to send delays another by one turn at most;
// within a flow frames keep their order. The link's own frames (keep-alives,
// login answers) go first, then a flow's urgent frames (a node's stream
// opens, resets, credit and the like), each of which may pass a few of its
// flow's other frames, then the turns. A node's urgent frames go ahead of
// every flow's turns; at the relay, where a flow is a sender that marks its
// own frames, they go ahead only within their flow's turn, so a sender that
// marks everything urgent gets its turn and no more. Lives on the
// connection's thread.
#pragma once

#include <netinet/tcp.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>

#include "mesh/keys.h"
#include "support/asio_config.h"
#include "support/buffer_pool.h"
#include "support/send_backlog.h"
#include "wire/relay_frame.h"
#include "wire/wire.h"

namespace mesh {

// What one write takes at most (several frames are written together).
inline constexpr std::size_t kFrameWriteBatch = 256 * 1024;
// What one read of a relay connection takes at most.
inline constexpr std::size_t kRelayReadChunk = 128 * 1024;
// A flow's turn: at least one frame, more while under this.
inline constexpr std::size_t kFlowTurn = 16 * 1024;
// How many of its flow's earlier frames an urgent frame may pass. Frames of
// a session carry counters that the receiver takes within a window of the
// newest it has seen (ReplayWindow::kSize); passing fewer than a quarter of
// that at each queue on the way keeps every frame inside it.
inline constexpr std::uint64_t kMaxUrgentPass = 512;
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

enum class UrgentFrames { kAheadOfEveryFlow, kAheadWithinTheirFlow };

class FrameWriteQueue {
 public:
  explicit FrameWriteQueue(const asio::any_io_executor& ex,
                           UrgentFrames urgent = UrgentFrames::kAheadOfEveryFlow)
      : wake_(ex, asio::steady_timer::time_point::max()),
        within_flow_(urgent == UrgentFrames::kAheadWithinTheirFlow) {}

  void push(wire::Bytes frame) {
    queued_ += frame.size();
    control_.push_back(std::move(frame));
    wake_.cancel();
  }
  // backlog, when given, has been told of the frame and hears when it is
  // taken. An urgent frame goes ahead of the flow's others (see kMaxUrgentPass).
  void push(const NodePublicKey& flow, wire::Bytes frame,
            std::shared_ptr<SendBacklog> backlog = nullptr, bool urgent = false) {
    queued_ += frame.size();
    Flow& f = flows_[flow];
    if (within_flow_ && f.frames.empty() && f.urgent.empty()) turns_.push_back(flow);
    if (urgent) {
      if (f.urgent.empty() && !within_flow_) urgent_turns_.push_back(flow);
      f.urgent.push_back({{std::move(frame), std::move(backlog)}, f.pushed});
    } else {
      if (f.frames.empty() && !within_flow_) turns_.push_back(flow);
      f.frames.push_back({std::move(frame), std::move(backlog)});
      ++f.pushed;
    }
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
    auto take_one = [&](Queued& q) {
      if (q.backlog) q.backlog->taken(q.frame.size());
      append(q.frame);
    };
    while (!control_.empty() && batch.size() < limit) {
      append(control_.front());
      control_.pop_front();
    }
    for (std::size_t n = urgent_turns_.size(); n > 0 && batch.size() < limit; --n) {
      NodePublicKey key = urgent_turns_.front();
      urgent_turns_.pop_front();
      auto it = flows_.find(key);
      Flow& f = it->second;
      while (!f.urgent.empty() && batch.size() < limit &&
             f.urgent.front().after <= f.taken + kMaxUrgentPass) {
        take_one(f.urgent.front().q);
        f.urgent.pop_front();
      }
      // One that would pass too many waits for the turns to take them.
      if (!f.urgent.empty())
        urgent_turns_.push_back(key);
      else if (f.frames.empty())
        flows_.erase(it);
    }
    while (!turns_.empty() && batch.size() < limit) {
      NodePublicKey key = turns_.front();
      turns_.pop_front();
      auto it = flows_.find(key);
      Flow& f = it->second;
      std::size_t turn = 0;
      auto more = [&] { return !f.frames.empty() || (within_flow_ && !f.urgent.empty()); };
      do {
        Queued q;
        // Within the turn an urgent frame goes first, unless it would pass
        // too many; with no frames left it passes none.
        if (within_flow_ && !f.urgent.empty() &&
            f.urgent.front().after <= f.taken + kMaxUrgentPass) {
          q = std::move(f.urgent.front().q);
          f.urgent.pop_front();
        } else {
          q = std::move(f.frames.front());
          f.frames.pop_front();
          ++f.taken;
        }
        turn += q.frame.size();
        take_one(q);
      } while (more() && turn < kFlowTurn && batch.size() < limit);
      if (more())
        turns_.push_back(key);
      else if (f.urgent.empty())
        flows_.erase(it);
    }
    return moved;
  }
  void written(std::size_t n) { queued_ -= std::min(queued_, n); }

  // Drops every frame (the connection is closing) and wakes the writer.
  void clear() {
    for (auto& [key, f] : flows_) {
      for (auto& q : f.frames)
        if (q.backlog) q.backlog->taken(q.frame.size());
      for (auto& u : f.urgent)
        if (u.q.backlog) u.q.backlog->taken(u.q.frame.size());
    }
    flows_.clear();
    turns_.clear();
    urgent_turns_.clear();
    control_.clear();
    queued_ = 0;
    wake_.cancel();
  }

  bool empty() const { return control_.empty() && turns_.empty() && urgent_turns_.empty(); }
  // Waiting and being written.
  std::size_t queued_bytes() const { return queued_; }

 private:
  struct Queued {
    wire::Bytes frame;
    std::shared_ptr<SendBacklog> backlog;
  };
  struct Urgent {
    Queued q;
    std::uint64_t after;  // how many of the flow's other frames were pushed before it
  };
  struct Flow {
    std::deque<Queued> frames;
    std::deque<Urgent> urgent;
    std::uint64_t pushed = 0, taken = 0;  // of `frames`, since the flow has had any
  };
  asio::steady_timer wake_;
  bool within_flow_;  // UrgentFrames::kAheadWithinTheirFlow
  std::deque<wire::Bytes> control_;
  std::unordered_map<NodePublicKey, Flow, NodePublicKeyHash> flows_;
  std::deque<NodePublicKey> turns_;         // flows with frames, next first
  std::deque<NodePublicKey> urgent_turns_;  // flows with urgent frames, next first
  std::size_t queued_ = 0;
};

}  // namespace mesh
