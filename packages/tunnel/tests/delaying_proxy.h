// A TCP proxy on loopback that holds every chunk for a fixed time in each
// direction, like a link with a long round trip (bandwidth is not limited).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace corvane::tunnel::testing {

class DelayingProxy {
 public:
  DelayingProxy(std::uint16_t target_port, std::chrono::milliseconds delay);
  ~DelayingProxy();
  DelayingProxy(const DelayingProxy&) = delete;
  DelayingProxy& operator=(const DelayingProxy&) = delete;

  std::uint16_t port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::tunnel::testing
