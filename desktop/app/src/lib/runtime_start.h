#pragma once
// Starting the runtime and waiting until it answers on the runtime address.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "corvane/shellkit/app.h"
#include "corvane/shellkit/listener_owner.h"
#include "waiting_page.h"

namespace corvane::app {

// How a start of the runtime ended.
enum class RuntimeStart {
  ready,          // it answers on the runtime address
  timed_out,      // it runs but did not answer within 15 s
  ended,          // it ended (or was stopped) before it answered
  not_started,    // it could not be started
  address_taken,  // another program answers on the runtime address
  cancelled,      // the application is closing
};

struct StartOutcome {
  RuntimeStart kind = RuntimeStart::cancelled;
  // For `ended`, how it ended ("exit status 1"); for `not_started`, the error
  // and the program tried; for every failure, the runtime's last messages.
  WaitingReason reason;
  // The runtime that runs (`ready`, `timed_out`), to be watched from then on.
  pid_t pid = -1;
};

// Starts the runtime when nothing else answers on the runtime address, stores
// it in RuntimeProc and returns after the readiness wait. An answer counts
// only from a socket of the runtime's own process tree; another program's
// gets `address_taken`, and the runtime is stopped. Every failure is logged.
StartOutcome spawn_runtime(const shellkit::App& app, const std::filesystem::path& blueprint,
                           const std::filesystem::path& target,
                           const std::filesystem::path& ui_dist, std::stop_token stop = {});

// Waits until the runtime address answers. An answer counts only while
// `alive` holds, and only when `owner` says the listening socket is the
// tree's. Once `alive` no longer holds the wait ends: `address_taken` when
// something answers all the same, else `ended`; another program's socket
// answering ends it as `address_taken` too.
RuntimeStart wait_for_runtime_ready(const std::function<bool()>& alive,
                                    const std::function<shellkit::ListenerOwner()>& owner,
                                    std::stop_token stop = {});

enum class PortWait { free, taken, cancelled };
// Free once nothing answers on the runtime address; taken after about 10 s.
PortWait wait_for_port_free(std::stop_token stop = {});

}  // namespace corvane::app
