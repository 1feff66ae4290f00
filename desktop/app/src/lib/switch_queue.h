#pragma once
// First come, first served: each blueprint switch takes a ticket when it is
// requested and runs when its number comes up, so switches never overlap and
// the folder recorded last is the folder of the runtime serving the page.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <stop_token>

namespace corvane::app {

class SwitchQueue {
 public:
  using Ticket = std::uint64_t;
  Ticket take();
  // For a ticket whose switch will never run.
  void abandon(Ticket ticket) { done(ticket); }

  // Holds the turn of one ticket for its lifetime; waiting ends early on a stop.
  class Turn {
   public:
    Turn(SwitchQueue& queue, Ticket ticket, std::stop_token stop = {});
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    // False when the wait was cut short by a stop: the switch must not run.
    bool held() const { return held_; }

   private:
    SwitchQueue& queue_;
    Ticket ticket_;
    bool held_ = false;
  };

 private:
  void done(Ticket ticket);

  std::mutex mutex_;
  std::condition_variable_any turn_;
  Ticket next_ = 0;
  Ticket serving_ = 0;
  std::set<Ticket> abandoned_;  // given up before their turn came
};

}  // namespace corvane::app
