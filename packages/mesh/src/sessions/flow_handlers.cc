/*
 * Builds the stream tables' environments and runs each accepted stream's handler on its own
 * jthread. The lambdas in the environment capture this, so this object must outlive every table
 * built from it. Each handler thread sets a shared flag when it ends, which lets reap() join only
 * finished threads, while join_all() waits for the rest.
 */
#include "sessions/flow_handlers.h"

#include <system_error>

#include "support/failure.h"

namespace mesh {

FlowHandlers::FlowHandlers(bool accept, std::uint16_t first_port, std::uint16_t last_port,
                           FlowSelector selector, bool connect_loopback, NodeCounters& counters)
    : accept_(accept),
      first_port_(first_port),
      last_port_(last_port),
      selector_(std::move(selector)),
      connect_loopback_(connect_loopback),
      counters_(counters) {}

StreamTable::Env FlowHandlers::table_env() {
  StreamTable::Env env;
  // Without accept, env.accept stays empty.
  if (accept_) env.accept = [this](std::uint16_t port) { return select(port); };
  if (accept_ && connect_loopback_)
    env.serves_loopback = [this](std::uint16_t port) {
      return port >= first_port_ && port <= last_port_;
    };
  env.spawn = [this](FlowHandler h, corvane::UniqueFd fd) { spawn(std::move(h), std::move(fd)); };
  env.counters = &counters_;
  return env;
}

StreamTable::Env FlowHandlers::relayed_table_env() {
  StreamTable::Env env = table_env();
  env.window = kRelayedStreamWindow;
  env.extra_window = kRelayedExtraWindow;
  return env;
}

FlowHandler FlowHandlers::select(std::uint16_t port) {
  // Ports outside the range, or no selector, give an empty handler without taking the lock.
  if (port < first_port_ || port > last_port_ || !selector_) return {};
  std::lock_guard lock(selector_mutex_);
  return selector_(port);
}

void FlowHandlers::spawn(FlowHandler handler, corvane::UniqueFd fd) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The lock covers the thread's start, so reap() and join_all() always see it in the list.
  std::lock_guard lock(handlers_mutex_);
  // Out of threads: this one stream is dropped (its socket closes), the node goes on.
  try {
    handlers_.emplace_back(
        std::jthread([handler = std::move(handler), fd = std::move(fd), done]() mutable {
          // A handler that throws ends its own stream, not the process.
          try {
            handler(std::move(fd));
          } catch (...) {
            report_failure("a stream handler", failure_text(std::current_exception()));
          }
          *done = true;
        }),
        done);
  } catch (const std::system_error&) {
    counters_.refused++;
  }
}

void FlowHandlers::reap() {
  std::lock_guard lock(handlers_mutex_);
  // Erasing destroys the jthread, which joins; its flag is set, so the join does not wait on a
  // running handler.
  handlers_.remove_if([](auto& h) { return h.second->load(); });
}

void FlowHandlers::join_all() {
  std::list<std::pair<std::jthread, std::shared_ptr<std::atomic<bool>>>> handlers;
  {
    std::lock_guard lock(handlers_mutex_);
    // The list is swapped out under the lock so that joining runs without it, and spawn() can
    // still add threads meanwhile.
    handlers.swap(handlers_);
  }
  // Each jthread's destructor requests a stop and joins.
  handlers.clear();
}

}  // namespace mesh
