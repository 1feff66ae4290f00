// What becomes of an exception (an allocation or a descriptor that failed)
// in a coroutine that runs on its own or in a thread's loop: it is reported
// on standard error and ends only that coroutine or handler, never the
// thread or, through std::terminate, the process. Owners whose state must
// not be left half-done pass a completion handler of their own instead.
#pragma once

#include <exception>
#include <string>

#include "corvane/base/diagnostics.h"
#include "support/asio_config.h"

namespace mesh {

inline std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

inline void report_failure(const char* what, const std::string& text) {
  corvane::diagnostic_line("mesh: " + std::string(what) + " failed: " + text);
}

inline void report_failure(const char* what, const std::exception& e) {
  report_failure(what, std::string(e.what()));
}

// A co_spawn completion handler that reports an exception.
inline auto report_failure_of(const char* what) {
  return [what](std::exception_ptr e) {
    if (e) report_failure(what, failure_text(e));
  };
}

// Runs io until it is stopped: a handler that throws is reported and the
// loop goes on with the next one.
inline void run_until_stopped(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      report_failure("a handler", failure_text(std::current_exception()));
    }
  }
}

}  // namespace mesh
