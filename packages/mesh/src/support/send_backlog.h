// Bytes on their way somewhere, counted where they are added and where they
// are taken away, which may be different threads. A node counts one
// destination's frames until its relay link writes them: past kHigh the
// destination's streams stop reading until the link has written it down
// below kLow, so one slow destination holds a bounded amount and nothing is
// dropped. The relay counts what a sender has read and not yet written out,
// per destination and in all, and stops reading the sender while it holds
// too much.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace mesh {

class SendBacklog {
 public:
  static constexpr std::size_t kHigh = 4u << 20;
  static constexpr std::size_t kLow = 2u << 20;

  // on_drained is called on the thread that takes bytes away, after a hold
  // ended; it must only post. What is counted here is also counted in
  // `within` when given.
  explicit SendBacklog(std::function<void()> on_drained, std::size_t high = kHigh,
                       std::size_t low = kLow, std::shared_ptr<SendBacklog> within = nullptr)
      : on_drained_(std::move(on_drained)), high_(high), low_(low), within_(std::move(within)) {}

  void added(std::size_t n) {
    bytes_ += n;
    if (within_) within_->added(n);
  }
  void taken(std::size_t n) {
    const std::size_t left = bytes_.fetch_sub(n) - n;
    if (left < resume_below_.load() && held_.exchange(false) && on_drained_) on_drained_();
    if (within_) within_->taken(n);
  }
  // Whether to stop: at the high mark or above. When it says so, on_drained
  // follows once the backlog is below the low mark.
  bool hold() { return hold(high_, low_); }
  // The same with marks of the caller's.
  bool hold(std::size_t high, std::size_t low) {
    if (bytes_.load() < high) return false;
    resume_below_.store(low);
    held_.store(true);
    if (bytes_.load() >= high) return true;
    // Written down meanwhile: go on (a drained call that crossed this is harmless).
    held_.exchange(false);
    return false;
  }
  // Whether a hold is still on (no drained call since).
  bool held() const { return held_.load(); }
  std::size_t bytes() const { return bytes_.load(); }

 private:
  std::atomic<std::size_t> bytes_{0};
  std::atomic<bool> held_{false};
  std::function<void()> on_drained_;
  std::size_t high_, low_;
  std::atomic<std::size_t> resume_below_{0};
  std::shared_ptr<SendBacklog> within_;
};

}  // namespace mesh
