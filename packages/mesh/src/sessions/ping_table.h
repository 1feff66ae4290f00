// Pings in flight on one path (the relayed session or a direct lane), each
// answered by a pong with its id or failed at its deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "corvane/base/result.h"
#include "sessions/deadline_table.h"

namespace mesh {

struct PendingPing {
  Clock::time_point sent;
  std::function<void(corvane::Result<double>)> done;  // the round trip in seconds
};

// What a ping over a session found.
struct PingResult {
  double seconds = 0;
  std::string direct_endpoint;  // empty when the ping went through the relay
};

class PingTable {
 public:
  // The id the ping goes out with.
  std::uint64_t start(Deadline deadline, std::function<void(corvane::Result<double>)> done) {
    return pings_.add(deadline, PendingPing{Clock::now(), std::move(done)});
  }
  void answered(std::uint64_t id) {
    if (auto p = pings_.take(id))
      p->done(std::chrono::duration<double>(Clock::now() - p->sent).count());
  }
  void expire(Clock::time_point now) {
    pings_.expire(now, [](PendingPing& p) {
      p.done(corvane::Error::timed_out("timed out waiting for the ping answer"));
    });
  }
  void fail_all(const std::string& why) {
    pings_.drain([&](PendingPing& p) { p.done(corvane::Error{why}); });
  }
  bool empty() const { return pings_.empty(); }

 private:
  DeadlineTable<std::uint64_t, PendingPing> pings_;
};

}  // namespace mesh
