#pragma once
// The lookup of the `main` window; callers skip their window operation when it
// does not exist (not yet created, or destroyed).
#include <memory>

#include "corvane/shellkit/app.h"

namespace corvane::app {

std::shared_ptr<shellkit::Window> main_window(const shellkit::App& app);

}  // namespace corvane::app
