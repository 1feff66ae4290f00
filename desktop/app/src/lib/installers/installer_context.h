#pragma once
// What an installer run needs from the application: the environment value,
// the UI services (notifications, a message dialog that waits until it is
// dismissed, diagnostic lines) and the locks that serialise runs.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "corvane/shellkit/app.h"
#include "corvane/shellkit/dialogs.h"
#include "corvane/shellkit/notification.h"
#include "installers/install_environment.h"

namespace corvane::app::installers {

struct InstallerUi {
  std::function<void(const shellkit::Notification&)> notify;  // a failure is ignored
  // Shows the dialog and waits for the user: true for the ok button, false for
  // the other one or a dialog dismissed otherwise; nothing when `stop` ended
  // the wait or the dialog went away unanswered with its window.
  std::function<std::optional<bool>(const shellkit::MessageDialogRequest&, std::stop_token)>
      show_message;
  std::function<void(std::string_view)> log;  // one "[corvane-desktop] " line
};

// The application's notifications, its message dialogs
// (`App::message_dialog_blocking`) and log_line.
InstallerUi app_installer_ui(const shellkit::App& app);

// One CLI install (or start-up update) at a time; one skills run at a time.
// A run that finds its lock taken waits for the other to finish, or, from the
// menu, says so.
class InstallerLocks {
 public:
  std::mutex& cli() { return cli_; }
  std::mutex& skills() { return skills_; }

 private:
  std::mutex cli_;
  std::mutex skills_;
};

struct InstallerContext {
  InstallEnvironment env;
  InstallerUi ui;
  std::shared_ptr<InstallerLocks> locks = std::make_shared<InstallerLocks>();
};

// Paths equal component by component (a trailing separator does not count).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace corvane::app::installers
