/*
 * Builds the application menu and turns clicks on its own items into background work.
 * handle_menu_event matches the ids given in app_menu_tree. The two project items start a
 * supervisor task that sets the dialog's starting folder and opens the dialog. That task hands the
 * choice to a picked callback, which filters it through local_choice before starting the create or
 * switch thread. The install and update items go straight to their own task starters.
 */
#include "app_menu.h"

#include "blueprint_switch.h"
#include "diagnostics.h"
#include "installers/installer_tasks.h"
#include "runtime_supervisor.h"
#include "settings.h"
#include "update_check.h"

namespace corvane::app {
namespace {

using shellkit::MenuItem;
using shellkit::PredefinedItem;

// A usable choice: a dialog that was not cancelled and named a local path.
std::optional<std::filesystem::path> local_choice(
    const std::optional<std::filesystem::path>& choice) {
  // A cancelled dialog (nullopt), an empty path and a relative path all give nullopt, so the
  // starters only ever receive an absolute path.
  if (!choice || choice->empty() || !choice->is_absolute()) return std::nullopt;
  return choice;
}

}  // namespace

shellkit::Menu app_menu_tree() {
  shellkit::Menu menu;
  // The ids given to own() are the strings handle_menu_event compares; changing one side only
  // leaves that item doing nothing.
  menu.submenus.push_back(MenuItem::submenu(
      "Corvane", {MenuItem::of(PredefinedItem::about), MenuItem::separator(),
                  MenuItem::own("install_cli", "Install CLI\xE2\x80\xA6"),
                  MenuItem::own("install_skills", "Install/Update Skills\xE2\x80\xA6"),
                  MenuItem::own("check_updates", "Check for Updates\xE2\x80\xA6"),
                  MenuItem::separator(), MenuItem::of(PredefinedItem::quit)}));
  menu.submenus.push_back(MenuItem::submenu(
      "File", {MenuItem::own("new_project", "New Project\xE2\x80\xA6", "CmdOrCtrl+N"),
               MenuItem::own("open_blueprint", "Open Project\xE2\x80\xA6", "CmdOrCtrl+O"),
               MenuItem::separator(), MenuItem::of(PredefinedItem::close_window)}));
  menu.submenus.push_back(MenuItem::submenu(
      "Edit",
      {MenuItem::of(PredefinedItem::undo), MenuItem::of(PredefinedItem::redo),
       MenuItem::separator(), MenuItem::of(PredefinedItem::cut), MenuItem::of(PredefinedItem::copy),
       MenuItem::of(PredefinedItem::paste), MenuItem::of(PredefinedItem::select_all)}));
  return menu;
}

corvane::Status build_app_menu(const shellkit::App& app) {
  return app.set_menu(app_menu_tree());
}

void on_new_project_picked(const shellkit::App& app,
                           const std::optional<std::filesystem::path>& choice) {
  if (auto path = local_choice(choice)) start_create_project_thread(app, *path);
}

void on_open_blueprint_picked(const shellkit::App& app,
                              const std::optional<std::filesystem::path>& choice) {
  if (auto path = local_choice(choice)) start_switch_blueprint_thread(app, *path);
}

namespace {

// The settings file behind the starting folder is read on a task, never on the loop.
void start_project_dialog(const shellkit::App& app, shellkit::FileDialogRequest request,
                          void (*on_picked)(const shellkit::App&,
                                            const std::optional<std::filesystem::path>&)) {
  // The lambda is mutable so it can set starting_folder on its own copy of request. If the
  // supervisor refuses the task, no dialog is shown and the refusal is only logged.
  auto started = supervisor(app).start_task([app, request, on_picked](std::stop_token) mutable {
    request.starting_folder = projects_base_dir(app);
    app.show_file_dialog(request, [app, on_picked](std::optional<std::filesystem::path> choice) {
      on_picked(app, choice);
    });
  });
  if (!started) log_line("project dialog failed: " + started.message());
}

}  // namespace

// Each branch only starts work elsewhere, which keeps the listener from blocking.
void handle_menu_event(const shellkit::App& app, const shellkit::MenuEvent& event) {
  if (event.id == "new_project") {
    shellkit::FileDialogRequest request;
    request.kind = shellkit::FileDialogRequest::Kind::save_file;
    request.proposed_name = "My Corvane Project";
    start_project_dialog(app, std::move(request), &on_new_project_picked);
  } else if (event.id == "open_blueprint") {
    shellkit::FileDialogRequest request;
    request.kind = shellkit::FileDialogRequest::Kind::pick_folder;
    start_project_dialog(app, std::move(request), &on_open_blueprint_picked);
  } else if (event.id == "install_cli") {
    installers::start_cli_install_task(app);
  } else if (event.id == "install_skills") {
    installers::start_skills_install_task(app);
  } else if (event.id == "check_updates") {
    start_update_check(app, true);
  }
  // Other ids (the predefined items among them) are not ours.
}

}  // namespace corvane::app
