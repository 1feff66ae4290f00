#include "stop_signal.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvane::tunnel {

struct StopSignal::State {
  sigset_t signals{};
  std::mutex mutex;
  std::condition_variable woken;
  bool serving = false;
  bool stopped = false;
};

StopSignal::StopSignal() : state_(std::make_shared<State>()) {
  sigemptyset(&state_->signals);
  sigaddset(&state_->signals, SIGINT);
  sigaddset(&state_->signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &state_->signals, nullptr);
  // Detached: it may sit in sigwait until the process exits. The state is
  // shared so that it outlives this object.
  std::thread([state = state_] {
    int signal_number = 0;
    while (sigwait(&state->signals, &signal_number) != 0) {
    }
    std::lock_guard lock(state->mutex);
    if (!state->serving) ::_exit(0);
    state->stopped = true;
    state->woken.notify_all();
  }).detach();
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
