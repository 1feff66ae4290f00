#pragma once
// The application menu and the actions of its own items.
#include <filesystem>
#include <optional>

#include "corvane/shellkit/app.h"
#include "corvane/shellkit/menu.h"

namespace corvane::app {

shellkit::Menu app_menu_tree();
corvane::Status build_app_menu(const shellkit::App& app);

// The menu-event listener: never blocks; every action runs elsewhere.
void handle_menu_event(const shellkit::App& app, const shellkit::MenuEvent& event);

// Dialog callbacks (on a worker thread of the dialog facility).
void on_new_project_picked(const shellkit::App& app,
                           const std::optional<std::filesystem::path>& choice);
void on_open_blueprint_picked(const shellkit::App& app,
                              const std::optional<std::filesystem::path>& choice);

}  // namespace corvane::app
