#include "installers/installer_context.h"

#include <condition_variable>
#include <vector>

#include "diagnostics.h"

namespace corvane::app::installers {
namespace {

std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

std::string folder_key(const std::filesystem::path& dir) {
  std::filesystem::path key;
  for (const auto& part : components(dir.lexically_normal())) key /= part;
  return key.native();
}

// The answer slot of one dialog. The backend drops the callback without
// calling it when the dialog is destroyed with its window (the application is
// going away); the last copy of the callback going away settles it unanswered.
struct DialogAnswer {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::optional<bool> answer;
  bool settled = false;

  void settle(std::optional<bool> ok) {
    {
      std::lock_guard lock(mutex);
      if (settled) return;
      if (ok) answer = ok;
      settled = true;
    }
    changed.notify_all();
  }
};

class AnswerHandle {
 public:
  explicit AnswerHandle(std::shared_ptr<DialogAnswer> slot) : slot_(std::move(slot)) {}
  ~AnswerHandle() { slot_->settle(std::nullopt); }
  AnswerHandle(const AnswerHandle&) = delete;
  AnswerHandle& operator=(const AnswerHandle&) = delete;
  void answer(bool ok) const { slot_->settle(ok); }

 private:
  std::shared_ptr<DialogAnswer> slot_;
};

}  // namespace

std::optional<bool> wait_for_message_dialog(const shellkit::App& app,
                                            shellkit::MessageDialogRequest request,
                                            std::stop_token stop) {
  auto slot = std::make_shared<DialogAnswer>();
  {
    auto handle = std::make_shared<const AnswerHandle>(slot);
    app.show_message_dialog(std::move(request), [handle](bool ok) { handle->answer(ok); });
  }
  std::unique_lock lock(slot->mutex);
  slot->changed.wait(lock, stop, [&] { return slot->settled; });
  return slot->answer;
}

InstallerUi app_installer_ui(const shellkit::App& app) {
  InstallerUi ui;
  ui.notify = [app](const shellkit::Notification& n) { (void)app.notify(n); };
  ui.show_message = [app](const shellkit::MessageDialogRequest& request, std::stop_token stop) {
    return wait_for_message_dialog(app, request, stop);
  };
  ui.log = [](std::string_view text) { log_line(text); };
  return ui;
}

std::shared_ptr<std::mutex> InstallerLocks::skills_folder(const std::filesystem::path& dir) {
  std::lock_guard lock(folders_mutex_);
  auto& slot = folders_[folder_key(dir)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

}  // namespace corvane::app::installers
