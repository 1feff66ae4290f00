// SIGINT and SIGTERM for serve mode, taken by a thread of its own from the
// very start: until serving begins a signal ends the process at once (exit
// code 0, nothing written), so a start-up that hangs on the network never
// holds it up; once serving, the signal wakes wait().
#pragma once

#include <memory>
#include <thread>

namespace corvane::tunnel {

class StopSignal {
 public:
  // Call before any other thread starts, so that every thread inherits the
  // blocked signals and only the watcher takes them.
  StopSignal();
  ~StopSignal();  // ends the watcher thread
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // From now on a signal wakes wait() instead of ending the process.
  void serving();
  // Blocks until the first SIGINT or SIGTERM (after serving()).
  void wait();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::jthread watcher_;
};

}  // namespace corvane::tunnel
