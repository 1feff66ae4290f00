/*
 * Ticket lock: take numbers requests in order, a Turn waits until serving_ reaches its ticket, and
 * done either advances serving_ or marks an out-of-turn ticket to be skipped.
 */
#include "switch_queue.h"

namespace corvane::app {

SwitchQueue::Ticket SwitchQueue::take() {
  std::lock_guard lock(mutex_);
  return next_++;
}

SwitchQueue::Turn::Turn(SwitchQueue& queue, Ticket ticket, std::stop_token stop)
    : queue_(queue), ticket_(ticket) {
  std::unique_lock lock(queue_.mutex_);
  held_ = queue_.turn_.wait(lock, stop, [&] { return queue_.serving_ == ticket_; });
}

SwitchQueue::Turn::~Turn() {
  queue_.done(ticket_);
}

void SwitchQueue::done(Ticket ticket) {
  {
    std::lock_guard lock(mutex_);
    if (serving_ != ticket) {
      abandoned_.insert(ticket);  // skipped when its turn comes
      return;
    }
    // This also skips tickets abandoned earlier: with 3 and 4 abandoned, finishing 2 serves 5
    // next.
    ++serving_;
    while (abandoned_.erase(serving_) != 0) ++serving_;
  }
  turn_.notify_all();
}

}  // namespace corvane::app
