#pragma once
// The process entry and the setup hook.
#include <filesystem>
#include <memory>
#include <optional>

#include "corvane/shellkit/app.h"
#include "environment.h"
#include "runtime_start.h"

namespace corvane::app {

// Builds the application on `backend` and runs it; once the event loop has
// ended, shuts the RuntimeSupervisor down and returns the exit code.
// `updater_settings`, when given, replaces the manifest's (test builds only;
// the shipped program never passes it).
int run_app(std::shared_ptr<shellkit::Backend> backend, shellkit::LocalOriginResolver assets,
            Environment env,
            std::optional<shellkit::UpdaterSettings> updater_settings = std::nullopt);

// The builder with every plugin, record, hook and listener of the app.
shellkit::AppBuilder make_app_builder(Environment env);

shellkit::Status setup_app(shellkit::App& app);

// The window after a start of the runtime on `blueprint`: the runtime's page
// when it answers, else the waiting page's state for the failure.
void show_start_outcome(const shellkit::App& app, const std::filesystem::path& blueprint,
                        const StartOutcome& outcome);

// Stops the runtime once the main window is gone.
void handle_window_event(const shellkit::App& app, shellkit::Window& window,
                         shellkit::WindowEvent event);

// CORVANE_BLUEPRINT, else an existing last_blueprint, else <data>/blueprint.
std::filesystem::path choose_blueprint(const shellkit::App& app);

}  // namespace corvane::app
