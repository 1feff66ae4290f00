// A TCP proxy on loopback in front of a relay, for relay faults: it passes
// connections on, cuts them all at once, stalls (takes new connections and
// never answers them, as a relay that hangs does), or freezes (passes
// nothing more on the connections it passed, and leaves them open, as a
// relay that stopped does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace mesh::testing {

class StallingProxy {
 public:
  explicit StallingProxy(std::uint16_t target_port);
  ~StallingProxy();
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;

  std::uint16_t port() const;
  // New connections are held, unanswered, for as long as the proxy lives;
  // the ones passed on so far are cut.
  void stall();
  // New connections are passed on again (the held ones stay unanswered).
  void resume();
  // The connections passed on so far carry nothing more either way, and
  // stay open; new ones are held as by stall.
  void freeze();
  // How many connections it has held unanswered.
  std::size_t held();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mesh::testing
