/*
 * Owns the spawner thread, the background tasks and the runtime slot. start_spawner must have
 * succeeded before spawn can fork anything. shutdown, also run by the destructor, stops the tasks,
 * then the runtime child, then the spawner, in that order.
 */
#include "runtime_supervisor.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "corvane/base/errno_text.h"
#include "diagnostics.h"
#include "runtime_stop.h"
#include "text.h"

namespace corvane::app {

RuntimeSupervisor::RuntimeSupervisor(Environment env) : env_(std::move(env)) {}

RuntimeSupervisor::~RuntimeSupervisor() {
  shutdown();
}

void RuntimeSupervisor::start_spawner() {
  std::lock_guard lock(spawner_mutex_);
  if (spawner_) return;  // setup runs once; there is never a second spawner
  std::optional<std::filesystem::path> subreaper;
  if (env_.subreaper) {
    // A subreaper without execute permission is logged with errno, and the spawner starts without
    // one.
    if (::access(env_.subreaper->c_str(), X_OK) == 0) {
      subreaper = env_.subreaper;
    } else {
      log_line("subreaper failed: " + path_text(*env_.subreaper) + ": " + errno_text(errno));
    }
  }
  auto spawner = shellkit::ProcessSpawner::start(subreaper);
  if (!spawner) {
    log_line("spawner thread failed: " + spawner.message());
    return;
  }
  // Stored only on success; otherwise spawner() stays null and every spawn fails with kNoSpawner.
  spawner_ = *spawner;
}

std::shared_ptr<shellkit::ProcessSpawner> RuntimeSupervisor::spawner() const {
  std::lock_guard lock(spawner_mutex_);
  return spawner_;
}

corvane::Result<shellkit::ChildProcess> RuntimeSupervisor::spawn(
    shellkit::SpawnRequest request) const {
  // The shared_ptr copy keeps the spawner alive through this spawn even if shutdown releases it
  // meanwhile, and the mutex is not held while forking.
  auto forker = spawner();
  if (!forker) return corvane::Error{std::string(kNoSpawner)};
  return forker->spawn(std::move(request));
}

corvane::Status RuntimeSupervisor::start_task(std::function<void(std::stop_token)> body) {
  return tasks_.start(std::move(body));
}

std::optional<shellkit::ChildProcess> RuntimeSupervisor::take_runtime() {
  std::optional<shellkit::ChildProcess> child;
  std::lock_guard lock(runtime_->mutex);
  // The swap leaves the slot empty, so any pid comparison against it fails from then on.
  child.swap(runtime_->sidecar_child);
  return child;
}

void RuntimeSupervisor::shutdown() {
  // call_once makes the destructor's call do nothing after an explicit shutdown.
  std::call_once(shutdown_once_, [this] {
    // Tasks first, so no switch can start a runtime after the one below is stopped.
    tasks_.stop_and_join();
    if (auto child = take_runtime()) {
      stop_runtime_child(*child);
      log_line("runtime sidecar terminated");
    }
    std::shared_ptr<shellkit::ProcessSpawner> spawner;
    {
      std::lock_guard lock(spawner_mutex_);
      // Swapped out under the lock and released outside it, so spawner() callers never wait on the
      // thread join.
      spawner.swap(spawner_);
    }
    spawner.reset();  // joins the spawner thread
  });
}

RuntimeSupervisor& supervisor(const shellkit::App& app) {
  return app.state<RuntimeSupervisor>();
}

}  // namespace corvane::app
