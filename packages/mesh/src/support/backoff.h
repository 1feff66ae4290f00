// The pause before the next try of something that keeps failing, such as a
// relay login: doubling from a first pause up to a cap, each one a random
// share (half to all) of that, so that the nodes that lost one relay at the
// same moment do not all come back at the same moment too.
#pragma once

#include <algorithm>
#include <chrono>
#include <random>

namespace mesh {

class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap)
      : first_(first), cap_(cap), step_(first) {}

  std::chrono::milliseconds next() {
    auto step = step_;
    step_ = std::min(step_ * 2, cap_);
    std::uniform_int_distribution<std::chrono::milliseconds::rep> share(step.count() / 2,
                                                                        step.count());
    return std::chrono::milliseconds(share(rng_));
  }
  // After a success: the next failure starts from the first pause again.
  void reset() { step_ = first_; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds cap_;
  std::chrono::milliseconds step_;
  std::minstd_rand rng_{std::random_device{}()};
};

}  // namespace mesh
