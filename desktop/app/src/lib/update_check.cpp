#include "update_check.h"

#include "app_task.h"
#include "corvane/shellkit/updater.h"
#include "diagnostics.h"
#include "update_restart.h"

namespace corvane::app {
namespace {

constexpr const char* kDialogTitle = "Check for Updates";

// Every dialog of the flow is its last step, so an unanswered one (a stop, or
// the window closed over it) needs nothing more than the end of the wait.
void show_dialog(const shellkit::App& app, shellkit::MessageDialogRequest::Kind kind,
                 std::string message, std::stop_token stop) {
  shellkit::MessageDialogRequest request;
  request.title = kDialogTitle;
  request.message = std::move(message);
  request.kind = kind;
  (void)app.message_dialog_blocking(std::move(request), std::move(stop));
}

void info(const shellkit::App& app, std::string message, std::stop_token stop) {
  show_dialog(app, shellkit::MessageDialogRequest::Kind::info, std::move(message), std::move(stop));
}
void error(const shellkit::App& app, std::string message, std::stop_token stop) {
  show_dialog(app, shellkit::MessageDialogRequest::Kind::error, std::move(message),
              std::move(stop));
}

}  // namespace

void start_update_check(const shellkit::App& app, bool interactive) {
  start_app_task(app, "update check", [app, interactive](std::stop_token stop) {
    check_for_updates(app, interactive, stop);
  });
}

void check_for_updates(const shellkit::App& app, bool interactive, std::stop_token stop) {
  auto& flow = app.state<UpdateFlow>();
  std::unique_lock serial(flow.running, std::defer_lock);
  if (!interactive) {
    ++flow.waiting;
    serial.lock();
    --flow.waiting;
  } else if (!serial.try_lock()) {
    info(app, "A check for updates is already running.", stop);
    return;
  }
  if (stop.stop_requested()) return;  // waited for a flow that the stop ended

  auto* plugin = app.plugin<shellkit::UpdaterPlugin>();
  auto updater = plugin != nullptr ? plugin->build_updater(app.manifest().package.version)
                                   : corvane::Result<shellkit::Updater>(
                                         corvane::Error{"the updater plugin is not registered"});
  if (!updater) {
    log_line("updater not configured: " + updater.message());
    if (interactive) info(app, "Update checking is not configured for this build yet.", stop);
    return;
  }

  if (interactive)
    (void)app.notify({"Checking for updates\xE2\x80\xA6", "This takes a few seconds."});

  // A transfer that the stop aborted is no failure to report: the
  // application is ending.
  auto update = updater->check(stop);
  if (!update && stop.stop_requested()) return;
  if (!update) {
    log_line("update check failed: " + update.message());
    if (interactive) error(app, "Couldn't check for updates.\n\n" + update.message(), stop);
    return;
  }
  if (!update->has_value()) {
    if (interactive) info(app, "You're on the latest version.", stop);
    return;
  }

  if (stop.stop_requested()) return;  // the application is ending: nothing new beside it
  const auto& found = **update;
  if (auto installed = updater->download_and_install(found, stop); !installed) {
    if (stop.stop_requested()) return;
    log_line("update install failed: " + installed.message());
    if (interactive) error(app, "Update download/install failed.\n\n" + installed.message(), stop);
    return;
  }

  std::string version = found.version.to_string();
  log_line("updated to " + version);
  // Closed while downloading: the new build starts next time, not in place of
  // the application that is ending.
  bool restart = interactive && !stop.stop_requested();
  (void)app.notify({"Corvane updated to " + version,
                    restart ? "Restarting now\xE2\x80\xA6" : "Restart to finish updating."});
  if (restart) restart_after_update(app, updater->install_path());
}

}  // namespace corvane::app
