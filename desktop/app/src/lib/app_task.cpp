/*
 * Starts the body as a supervisor task and, if the start is refused, logs the refusal with the
 * caller's label.
 */
#include "app_task.h"

#include <string>

#include "diagnostics.h"
#include "runtime_supervisor.h"

namespace corvane::app {

void start_app_task(const shellkit::App& app, std::string_view what,
                    std::function<void(std::stop_token)> body) {
  auto started = supervisor(app).start_task(std::move(body));
  if (!started) log_line(std::string(what) + " failed: " + started.message());
}

}  // namespace corvane::app
