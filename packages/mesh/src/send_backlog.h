// Bytes of one destination's frames on their way to the relay: added on the
// node's thread as its streams send, taken away on the link's thread as they
// are written. Past kHigh the destination's streams stop reading until the
// link has written it down below kLow, so one slow destination holds a
// bounded amount here and nothing is dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

namespace mesh {

class SendBacklog {
 public:
  static constexpr std::size_t kHigh = 4u << 20;
  static constexpr std::size_t kLow = 2u << 20;

  // on_drained is called on the link's thread after a hold ended; it must
  // only post.
  explicit SendBacklog(std::function<void()> on_drained) : on_drained_(std::move(on_drained)) {}

  void added(std::size_t n) { bytes_ += n; }
  void taken(std::size_t n) {
    const std::size_t left = bytes_.fetch_sub(n) - n;
    if (left < kLow && held_.exchange(false)) on_drained_();
  }
  // Node's thread: whether to stop reading. When it says so, on_drained
  // follows once the backlog is below kLow.
  bool hold() {
    if (bytes_.load() < kHigh) return false;
    held_.store(true);
    if (bytes_.load() >= kHigh) return true;
    // Written down meanwhile: go on (a drained call that crossed this is harmless).
    held_.exchange(false);
    return false;
  }
  std::size_t bytes() const { return bytes_.load(); }

 private:
  std::atomic<std::size_t> bytes_{0};
  std::atomic<bool> held_{false};
  std::function<void()> on_drained_;
};

}  // namespace mesh
