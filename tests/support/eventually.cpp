/*
 * Polls done() until it holds or the limit passes, then asks once more, so a state reached during
 * the last sleep still counts.
 */
#include "corvane/test/eventually.h"

#include <thread>

namespace corvane::test {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(poll);
  }
  return done();
}

}  // namespace corvane::test
