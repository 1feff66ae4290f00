// A TCP proxy on loopback that holds every chunk for a fixed time in each
// direction, like a link with a long round trip, and can limit its bandwidth
// in each direction (it then buffers little, so that the sender feels it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace corvane::tunnel::testing {

class DelayingProxy {
 public:
  // bytes_per_second 0: no limit.
  DelayingProxy(std::uint16_t target_port, std::chrono::milliseconds delay,
                std::size_t bytes_per_second = 0);
  ~DelayingProxy();
  DelayingProxy(const DelayingProxy&) = delete;
  DelayingProxy& operator=(const DelayingProxy&) = delete;

  std::uint16_t port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::tunnel::testing
