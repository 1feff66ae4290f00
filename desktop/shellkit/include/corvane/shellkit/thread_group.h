#pragma once
// Threads with an owner. Every background thread of the application belongs to
// a ThreadGroup. `stop_and_join` asks every thread to stop (through its stop
// token) and waits for all of them, so the owner decides when its threads end.
// Threads that have finished are released as new ones start. Nothing is
// detached, but for one case: a group destroyed on one of its own threads
// (its last owner let go there) lets go of that thread's handle, since a
// thread cannot join itself.
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "corvane/base/result.h"

namespace corvane::shellkit {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Refused once the group has been stopped, or when no thread can be created.
  Status start(std::function<void(std::stop_token)> body);
  // Asks every thread to stop, waits for each, and refuses new ones from then on.
  // Called from one of the group's own threads, it waits for all the others;
  // the caller's own thread is joined by the next call from outside the group.
  void stop_and_join();
  bool stopping() const;

 private:
  struct Member;
  void release_finished();

  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Member>> members_;
  bool stopping_ = false;
};

// Sleeps for `pause`, waking early when `stop` is requested; false then.
bool sleep_unless_stopped(std::chrono::milliseconds pause, std::stop_token stop);

enum class Wake { ready, timed_out, stopped };
// Waits until `fd` is readable, `pause` has passed or `stop` is requested,
// whichever comes first; with no descriptor (-1) it sleeps as above.
Wake wait_readable_unless_stopped(int fd, std::chrono::milliseconds pause, std::stop_token stop);

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it.
Status run_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace corvane::shellkit
