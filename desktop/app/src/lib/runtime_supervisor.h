#pragma once
// The one owner of the runtime and of the application's background work: the
// runtime child (RuntimeProc), the current blueprint (WatchedBlueprint), the
// spawner thread every runtime child is forked from, the queue that runs
// blueprint switches one at a time, and every background task. It lives in the
// app's state registry; `run_app` shuts it down once the event loop has ended.
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "corvane/shellkit/app.h"
#include "corvane/shellkit/process.h"
#include "corvane/shellkit/thread_group.h"
#include "environment.h"
#include "shared_state.h"
#include "switch_queue.h"

namespace corvane::app {

// The error of a start when the spawner thread is not running.
inline constexpr std::string_view kNoSpawner = "the spawner thread is not running";

class RuntimeSupervisor {
 public:
  explicit RuntimeSupervisor(Environment env);
  ~RuntimeSupervisor();
  RuntimeSupervisor(const RuntimeSupervisor&) = delete;
  RuntimeSupervisor& operator=(const RuntimeSupervisor&) = delete;

  const Environment& env() const { return env_; }
  const std::shared_ptr<RuntimeProc>& runtime() const { return runtime_; }
  const std::shared_ptr<WatchedBlueprint>& watched() const { return watched_; }
  SwitchQueue& switches() { return switches_; }

  // The kill-on-close realisation, set up once by setup: the spawner thread
  // that forks every runtime child (the death signal follows that thread) and
  // the subreaper that ends the runtime's whole process tree. A failure is
  // logged; runtimes then start without them.
  void start_spawner();
  std::shared_ptr<shellkit::ProcessSpawner> spawner() const;
  // The one way a runtime or `init` child is started: forked by the spawner
  // thread. Fails when there is none; nothing forks on the caller's thread.
  corvane::Result<shellkit::ChildProcess> spawn(shellkit::SpawnRequest request) const;

  // Runs `body` on a thread the supervisor owns. The stop token is set when the
  // application shuts down; a body that waits must wake on it. Refused once
  // shutdown has begun.
  corvane::Status start_task(std::function<void(std::stop_token)> body);

  // Takes the runtime child out of RuntimeProc (the slot becomes empty).
  std::optional<shellkit::ChildProcess> take_runtime();

  // In this order: every task is asked to stop and joined, the runtime child
  // is stopped ("runtime sidecar terminated"), the spawner thread ends. Runs
  // once; later calls do nothing. Never call it from a task: post to the loop.
  void shutdown();

 private:
  Environment env_;
  std::shared_ptr<RuntimeProc> runtime_ = std::make_shared<RuntimeProc>();
  std::shared_ptr<WatchedBlueprint> watched_ = std::make_shared<WatchedBlueprint>();
  SwitchQueue switches_;
  shellkit::ThreadGroup tasks_;
  mutable std::mutex spawner_mutex_;
  std::shared_ptr<shellkit::ProcessSpawner> spawner_;
  std::once_flag shutdown_once_;
};

RuntimeSupervisor& supervisor(const shellkit::App& app);

}  // namespace corvane::app
