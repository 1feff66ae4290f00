#include "stop_signal.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace corvane::tunnel {

struct StopSignal::State {
  sigset_t signals{};
  std::mutex mutex;
  std::condition_variable woken;
  bool serving = false;
  bool stopped = false;
  bool finished = false;  // the owner is going: the watcher ends
};

StopSignal::StopSignal() : state_(std::make_shared<State>()) {
  sigemptyset(&state_->signals);
  sigaddset(&state_->signals, SIGINT);
  sigaddset(&state_->signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &state_->signals, nullptr);
  watcher_ = std::jthread([state = state_] {
    int signal_number = 0;
    while (sigwait(&state->signals, &signal_number) != 0) {
    }
    std::lock_guard lock(state->mutex);
    if (state->finished) return;
    // Start-up may hang on the network: a signal then ends it at once.
    if (!state->serving) ::_exit(0);
    state->stopped = true;
    state->woken.notify_all();
  });
}

StopSignal::~StopSignal() {
  bool waiting = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
    waiting = !state_->stopped;
  }
  // A signal of the set, to the watcher alone, wakes its sigwait.
  if (waiting) pthread_kill(watcher_.native_handle(), SIGTERM);
  watcher_.join();
}

void StopSignal::serving() {
  std::lock_guard lock(state_->mutex);
  state_->serving = true;
}

void StopSignal::wait() {
  std::unique_lock lock(state_->mutex);
  state_->woken.wait(lock, [&] { return state_->stopped; });
}

}  // namespace corvane::tunnel
