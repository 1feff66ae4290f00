// The threads that set up dial mode's forwarded connections. Each is joined
// once it has finished (when a later one starts) or at the stop, so none
// outlives the mode.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane::tunnel {

class ConnectionThreads {
 public:
  ConnectionThreads() = default;
  ~ConnectionThreads() { join_all(); }
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // False when no thread could be made: out of threads, the task is not run.
  bool start(std::function<void()> task);
  // Waits for every task; callers make them end first.
  void join_all();

 private:
  struct Running {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::list<Running> running_;
};

}  // namespace corvane::tunnel
