// An io_context with a thread of its own that runs it until it is stopped.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "support/asio_config.h"
#include "support/failure.h"

namespace mesh {

// An io_context that can drop what it still holds before it is destroyed.
struct DroppableIoContext : asio::io_context {
  // With its thread stopped: destroys every handler and operation still
  // queued or pending. A coroutine spawned here that resumes on another
  // io_context holds work of that one, so it must go while that one is
  // still there.
  void drop_pending() { shutdown(); }
};

struct Worker {
  DroppableIoContext io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::jthread thread{[this] { run_until_stopped(io); }};

  // Stops the loop once what was posted before has run, and waits for it.
  void stop() {
    asio::post(io, [this] { io.stop(); });
    if (thread.joinable()) thread.join();
  }
};

// Workers made as they are needed, up to a number, then taken in turn.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t size) : size_(size) {}
  Worker& next() {
    if (workers_.size() < size_) workers_.push_back(std::make_unique<Worker>());
    return *workers_[next_++ % workers_.size()];
  }
  void stop() {
    for (auto& w : workers_) w->stop();
  }
  // With every thread stopped (see DroppableIoContext).
  void drop_pending() {
    for (auto& w : workers_) w->io.drop_pending();
  }

 private:
  std::size_t size_;
  std::size_t next_ = 0;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace mesh
