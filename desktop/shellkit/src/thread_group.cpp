/*
 * Runs groups of threads that share a stop, waits that end early on a stop request, and functions
 * on a thread with a chosen stack size. ThreadGroup keeps its threads in a list under a mutex.
 * start drops finished members before adding one. stop_and_join marks the group as stopping so
 * start refuses new threads, asks every member to stop, and joins all but the calling thread.
 * sleep_unless_stopped and wait_readable_unless_stopped let a body wait on a timer or a descriptor
 * but return as soon as its stop token fires.
 */
#include "corvane/shellkit/thread_group.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "corvane/base/errno_text.h"
#include "corvane/base/unique_fd.h"

namespace corvane::shellkit {

struct ThreadGroup::Member {
  std::jthread thread;
  // Set by the thread after its body returns; release_finished joins only members with this flag.
  std::atomic<bool> finished{false};
};

ThreadGroup::~ThreadGroup() {
  stop_and_join();
  // Only a member that destroyed its own group is left: it is already past its
  // body, so letting it finish on its own is all that can be done.
  for (auto& m : members_) {
    if (m->thread.joinable()) m->thread.detach();
  }
}

Status ThreadGroup::start(std::function<void(std::stop_token)> body) {
  std::lock_guard lock(mutex_);
  if (stopping_) return Error{"the application is closing"};
  // Joining here happens under the lock; a finished member is past its body, so the join does not
  // wait on it.
  release_finished();
  auto member = std::make_shared<Member>();
  try {
    // The member is only reached through the list, which outlives the thread.
    member->thread =
        std::jthread([body = std::move(body), raw = member.get()](std::stop_token stop) {
          body(stop);
          // Written last, after the body returns, so a set flag means only thread exit remains.
          raw->finished = true;
        });
  } catch (const std::system_error& e) {
    return Error{std::string("thread creation failed: ") + e.what()};
  }
  members_.push_back(std::move(member));
  return {};
}

void ThreadGroup::release_finished() {
  for (auto it = members_.begin(); it != members_.end();) {
    if ((*it)->finished) {
      (*it)->thread.join();
      it = members_.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadGroup::stop_and_join() {
  std::list<std::shared_ptr<Member>> members;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Swapping lets the joins run without the lock, while start already sees stopping_.
    members.swap(members_);
  }
  for (auto& m : members) m->thread.request_stop();
  auto self = std::this_thread::get_id();
  for (auto& m : members) {
    if (m->thread.get_id() == self) {
      // A thread cannot wait for itself; it is joined by a later call.
      std::lock_guard lock(mutex_);
      members_.push_back(m);
      continue;
    }
    if (m->thread.joinable()) m->thread.join();
  }
}

bool ThreadGroup::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool sleep_unless_stopped(std::chrono::milliseconds pause, std::stop_token stop) {
  // Without a stop source the call is a plain sleep and always returns true.
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(pause);
    return true;
  }
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // Nothing notifies `woken`: only the stop or the time ends the wait.
  woken.wait_for(lock, stop, pause, [] { return false; });
  // True when the time ran out, false when stopped.
  return !stop.stop_requested();
}

Wake wait_readable_unless_stopped(int fd, std::chrono::milliseconds pause, std::stop_token stop) {
  // A negative fd is just a sleep.
  if (fd < 0) return sleep_unless_stopped(pause, stop) ? Wake::timed_out : Wake::stopped;
  UniqueFd stopped(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // If no eventfd can be made, the descriptor is ignored and this falls back to sleeping.
  if (!stopped.valid()) return sleep_unless_stopped(pause, stop) ? Wake::timed_out : Wake::stopped;
  // Writing to the eventfd wakes poll; if stop was already requested, the callback runs at once in
  // this constructor.
  std::stop_callback on_stop(stop, [&] {
    std::uint64_t one = 1;
    (void)!::write(stopped.get(), &one, sizeof one);
  });
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopped.get(), POLLIN, 0}};
  auto deadline = std::chrono::steady_clock::now() + pause;
  while (true) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int ready = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (stop.stop_requested()) return Wake::stopped;
    if (ready > 0 && fds[0].revents != 0) return Wake::ready;
    // A poll error other than EINTR is reported as ready, leaving the caller's read to see the
    // error; readiness of only the eventfd without a stop loops again.
    if (ready <= 0) return ready == 0 ? Wake::timed_out : Wake::ready;
  }
}

namespace {

struct StackJob {
  // Points at the caller's function; run_with_stack joins before returning, so the function
  // outlives the thread.
  const std::function<void()>* body;
};

void* run_stack_job(void* data) {
  (*static_cast<StackJob*>(data)->body)();
  return nullptr;
}

class ThreadAttributes {
 public:
  ThreadAttributes() { ok_ = ::pthread_attr_init(&attr_) == 0; }
  ~ThreadAttributes() {
    if (ok_) ::pthread_attr_destroy(&attr_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  bool ok() const { return ok_; }
  pthread_attr_t* get() { return &attr_; }

 private:
  pthread_attr_t attr_{};
  bool ok_ = false;
};

}  // namespace

// Runs body on a new thread with the given stack size and blocks until it returns; a size below
// the platform minimum makes pthread_attr_setstacksize fail with EINVAL.
Status run_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  ThreadAttributes attr;
  if (!attr.ok()) return Error{"pthread_attr_init failed"};
  if (int err = ::pthread_attr_setstacksize(attr.get(), stack_bytes); err != 0) {
    return Error{std::string("pthread_attr_setstacksize failed: ") + errno_text(err)};
  }
  StackJob job{&body};
  pthread_t thread;
  if (int err = ::pthread_create(&thread, attr.get(), &run_stack_job, &job); err != 0) {
    return Error{std::string("pthread_create failed: ") + errno_text(err)};
  }
  ::pthread_join(thread, nullptr);
  return {};
}

}  // namespace corvane::shellkit
