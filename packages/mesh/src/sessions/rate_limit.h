// Admits at most a number of events per sender and in all in each window of
// time. Used where a packet costs work before it can be refused (a
// handshake's key exchanges, an answer sent back), so that no sender buys
// more of it than its share and all of them together no more than the node
// spares. The table holds only senders admitted in the current window, so
// it stays as small as the total.
#pragma once

#include <cstddef>
#include <unordered_map>

#include "mesh/keys.h"
#include "mesh/mesh.h"

namespace mesh {

class RateLimit {
 public:
  RateLimit(std::size_t per_sender, std::size_t total, Clock::duration window)
      : per_sender_(per_sender), total_(total), window_(window) {}

  bool admit(const NodePublicKey& sender, Clock::time_point now) {
    if (now >= window_end_) {
      counts_.clear();
      admitted_ = 0;
      window_end_ = now + window_;
    }
    if (admitted_ >= total_) return false;
    std::size_t& n = counts_[sender];
    if (n >= per_sender_) return false;
    ++n;
    ++admitted_;
    return true;
  }
  // Whether the budget in all is used up for the window `now` is in.
  bool spent(Clock::time_point now) const { return now < window_end_ && admitted_ >= total_; }
  Clock::time_point window_end() const { return window_end_; }

 private:
  std::size_t per_sender_;
  std::size_t total_;
  Clock::duration window_;
  Clock::time_point window_end_{};
  std::size_t admitted_ = 0;
  std::unordered_map<NodePublicKey, std::size_t, NodePublicKeyHash> counts_;
};

}  // namespace mesh
