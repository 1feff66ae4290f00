// Byte buffers kept for reuse when they are filled on one thread and used
// up on another: a fresh large buffer each time has the allocator map and
// fault in its pages again. Any thread may take and give.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "wire/wire.h"

namespace mesh {

class BufferPool {
 public:
  // Keeps at most `keep` buffers, each of `min_capacity` to `max_capacity` bytes.
  BufferPool(std::size_t keep, std::size_t min_capacity, std::size_t max_capacity)
      : keep_(keep), min_(min_capacity), max_(max_capacity) {}

  // An empty buffer, with room when one was given back.
  wire::Bytes take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return {};
    wire::Bytes b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(wire::Bytes b) {
    if (b.capacity() < min_ || b.capacity() > max_) return;
    b.clear();
    std::lock_guard lock(mu_);
    if (free_.size() < keep_) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::size_t keep_, min_, max_;
  std::vector<wire::Bytes> free_;
};

}  // namespace mesh
