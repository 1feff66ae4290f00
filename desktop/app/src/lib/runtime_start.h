#pragma once
// Starting the runtime and waiting until it answers on the runtime address.
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "corvane/shellkit/app.h"

namespace corvane::app {

// How a start of the runtime ended.
enum class RuntimeStart {
  ready,          // it answers on the runtime address
  timed_out,      // it runs but did not answer within 15 s
  ended,          // it ended (or was stopped) before it answered
  not_started,    // it could not be started
  address_taken,  // another program answers on the runtime address; not started
  cancelled,      // the application is closing
};

struct StartOutcome {
  RuntimeStart kind = RuntimeStart::cancelled;
  // For `ended`, how it ended ("exit status 1"); for `not_started`, the error.
  std::string detail;
};

// Starts the runtime when nothing else answers on the runtime address, stores
// it in RuntimeProc and returns after the readiness wait. Every failure is
// logged. A runtime that runs is watched from then on: its own end is logged,
// and one that answered only after the wait gave up gets the window.
StartOutcome spawn_runtime(const shellkit::App& app, const std::filesystem::path& blueprint,
                           const std::filesystem::path& target,
                           const std::filesystem::path& ui_dist, std::stop_token stop = {});

// Waits until the runtime address answers; an answer counts only while
// `alive` holds, and the wait ends once it no longer does.
RuntimeStart wait_for_runtime_ready(const std::function<bool()>& alive,
                                    std::stop_token stop = {});

enum class PortWait { free, taken, cancelled };
// Free once nothing answers on the runtime address; taken after about 10 s.
PortWait wait_for_port_free(std::stop_token stop = {});

// "exit status 3", "signal 9 (Killed)"; a subreaper's status is the program's.
std::string describe_exit(int wait_status, bool guarded);

}  // namespace corvane::app
