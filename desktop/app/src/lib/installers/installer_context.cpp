/*
 * Wires the application's notifications, blocking message dialogs and logging into the callbacks
 * installers use, and compares folders.
 */
#include "installers/installer_context.h"

#include <vector>

#include "diagnostics.h"

namespace corvane::app::installers {
namespace {

// Iterating "/a/b/" yields "/", "a", "b" and an empty last part. Dropping empty parts makes it
// equal to "/a/b".
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

}  // namespace

InstallerUi app_installer_ui(const shellkit::App& app) {
  InstallerUi ui;
  // The notification result is discarded, so a failed notification never stops an install.
  ui.notify = [app](const shellkit::Notification& n) { (void)app.notify(n); };
  ui.show_message = [app](const shellkit::MessageDialogRequest& request, std::stop_token stop) {
    return app.message_dialog_blocking(request, stop);
  };
  // Installer messages carry the scripts' output, which may span several lines.
  ui.log = [](std::string_view text) { log_output_line(text); };
  return ui;
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

}  // namespace corvane::app::installers
