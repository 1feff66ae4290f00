// Frames waiting to be written to one relay connection, on either end of
// it, and the wake-up of the coroutine that writes them. Lives on the
// connection's thread.
#pragma once

#include <cstddef>
#include <deque>

#include "asio_config.h"
#include "wire.h"

namespace mesh {

// What one write takes at most (several frames are written together).
inline constexpr std::size_t kFrameWriteBatch = 256 * 1024;
// What one read of a relay connection takes at most.
inline constexpr std::size_t kRelayReadChunk = 128 * 1024;

class FrameWriteQueue {
 public:
  explicit FrameWriteQueue(const asio::any_io_executor& ex)
      : wake_(ex, asio::steady_timer::time_point::max()) {}

  void push(wire::Bytes frame) {
    queued_ += frame.size();
    frames_.push_back(std::move(frame));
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
  // queued until written(n).
  std::size_t take(wire::Bytes& batch, std::size_t limit = kFrameWriteBatch) {
    std::size_t moved = 0;
    while (!frames_.empty() && batch.size() < limit) {
      moved += frames_.front().size();
      if (batch.empty() && frames_.size() == 1)
        batch.swap(frames_.front());
      else
        wire::put_bytes(batch, frames_.front());
      frames_.pop_front();
    }
    return moved;
  }
  void written(std::size_t n) { queued_ -= std::min(queued_, n); }

  // Drops every frame (the connection is closing) and wakes the writer.
  void clear() {
    frames_.clear();
    queued_ = 0;
    wake_.cancel();
  }

  bool empty() const { return frames_.empty(); }
  // Waiting and being written.
  std::size_t queued_bytes() const { return queued_; }

 private:
  asio::steady_timer wake_;
  std::deque<wire::Bytes> frames_;
  std::size_t queued_ = 0;
};

}  // namespace mesh
