// How busy the calling thread has been: the share of the time since the
// last sample that it was running, in user space or in the kernel.
#pragma once

#include <time.h>

#include <cstdint>

namespace mesh {

class ThreadLoad {
 public:
  // From the same thread each time; 0 the first time.
  double sample() {
    std::int64_t cpu = now(CLOCK_THREAD_CPUTIME_ID), wall = now(CLOCK_MONOTONIC);
    double busy = 0;
    if (wall_ > 0 && wall > wall_) busy = double(cpu - cpu_) / double(wall - wall_);
    cpu_ = cpu;
    wall_ = wall;
    return busy;
  }

 private:
  static std::int64_t now(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }

  std::int64_t cpu_ = 0;
  std::int64_t wall_ = 0;
};

}  // namespace mesh
