/*
 * Keeps one jthread per forwarding task, each with a shared done flag that the thread sets when
 * its task returns. start prunes finished entries, whose jthread destructors join them, and
 * join_all drains the rest.
 */
#include "connection_threads.h"

#include <system_error>

namespace corvane::tunnel {

bool ConnectionThreads::start(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  running_.remove_if([](const Running& r) { return r.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    running_.push_back({std::jthread([task = std::move(task), done] {
                          task();
                          *done = true;
                        }),
                        done});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ConnectionThreads::join_all() {
  std::list<Running> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(running_);
  }
  // The joins happen here, outside the lock, so a concurrent start is not held up by them.
  all.clear();
}

}  // namespace corvane::tunnel
