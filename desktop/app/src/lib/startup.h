#pragma once
// The process entry and the setup hook.
#include <filesystem>
#include <memory>
#include <optional>

#include "corvane/shellkit/app.h"
#include "environment.h"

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

corvane::Status setup_app(shellkit::App& app);

// Stops the runtime once the main window is gone.
void handle_window_event(const shellkit::App& app, shellkit::Window& window,
                         shellkit::WindowEvent event);

// CORVANE_BLUEPRINT, else an existing last_blueprint, else <data>/blueprint.
// Reads the settings file: call it on a task, never on the loop.
std::filesystem::path choose_blueprint(const shellkit::App& app);

}  // namespace corvane::app
