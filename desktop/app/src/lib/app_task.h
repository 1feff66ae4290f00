#pragma once
// Starting a background task of the application: a task of the
// RuntimeSupervisor, so it is stopped and joined when the application ends. A
// refusal (shutdown has begun, no thread) is logged as "{what} failed: {error}".
#include <functional>
#include <stop_token>
#include <string_view>

#include "corvane/shellkit/app.h"

namespace corvane::app {

void start_app_task(const shellkit::App& app, std::string_view what,
                    std::function<void(std::stop_token)> body);

}  // namespace corvane::app
