#pragma once
// A backend without a display, for tests: it records windows, navigations,
// scripts, notifications, attention and badge calls and the menu, and answers
// dialogs from a script the test provides.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/shellkit/backend.h"
#include "corvane/shellkit/thread_group.h"

namespace corvane::shellkit {

struct HeadlessWindowRecord {
  WindowConfig config;
  std::vector<std::string> navigations;
  std::vector<std::string> scripts;
  int reloads = 0;
  std::vector<std::optional<AttentionKind>> attention;
  std::vector<std::optional<std::int64_t>> badges;
  bool destroyed = false;
};

class HeadlessBackend : public Backend, public std::enable_shared_from_this<HeadlessBackend> {
 public:
  Status run(const AppManifest& manifest, BackendHooks hooks,
             std::function<Status()> started) override;
  void quit() override;
  void post(std::function<void()> task) override;
  bool on_loop_thread() const override;
  std::shared_ptr<Window> window(std::string_view label) override;
  Status set_menu(const Menu& menu) override;
  Status notify(const Notification& notification) override;
  Result<std::string> window_title(std::string_view label) override;
  Status open_url(std::string_view url) override;
  void show_file_dialog(FileDialogRequest request, FileDialogCallback answer) override;
  void show_message_dialog(MessageDialogRequest request, MessageDialogCallback answer) override;

  // Test side. Answers are used in order. Without one, a file dialog is
  // cancelled and a message dialog is answered with its ok button (true).
  void script_file_answer(std::optional<std::filesystem::path> answer);
  void script_message_answer(bool ok);
  // The next message dialog stays open, unanswered, until the window it was
  // shown over is destroyed; then it goes away without an answer (its
  // callback is dropped), as a dialog destroyed with its parent does.
  void script_message_unanswered();
  void fail_notifications(bool fail);
  // While held, Window::leave_for records its navigation and then waits until
  // released, as a page that takes its time to go does.
  void hold_leaves(bool held);
  int leaves_waiting() const;
  // Creates the manifest's windows without running a loop (for direct calls).
  void create_windows(const AppManifest& manifest, BackendHooks hooks);
  void destroy_window(const std::string& label);  // emits the destroyed event on the loop
  void activate_menu(const std::string& id);      // as if the user chose the item

  std::optional<HeadlessWindowRecord> window_record(const std::string& label) const;
  std::vector<Notification> notifications() const;
  std::vector<std::string> opened_urls() const;
  std::optional<Menu> menu() const;
  std::vector<FileDialogRequest> file_dialogs() const;
  std::vector<MessageDialogRequest> message_dialogs() const;
  // Dialog answers whose callback has returned (a callback that starts a task
  // has started it by then).
  int answers_returned() const;
  bool running() const;
  // Waits until `done` holds over the records (checked on every change).
  bool wait_until(const std::function<bool(const HeadlessBackend&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  class HeadlessWindow;
  friend class HeadlessWindow;
  void changed();
  void run_tasks();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_cv_;
  std::deque<std::function<void()>> tasks_;
  std::condition_variable tasks_cv_;
  bool quit_ = false;
  bool running_ = false;
  std::thread::id loop_thread_;
  BackendHooks hooks_;
  std::map<std::string, HeadlessWindowRecord> records_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>> windows_;
  std::optional<Menu> menu_;
  std::vector<Notification> notifications_;
  std::vector<std::string> opened_urls_;
  bool fail_notifications_ = false;
  bool leaves_held_ = false;
  int leaves_waiting_ = 0;
  std::condition_variable leaves_cv_;
  std::vector<FileDialogRequest> file_dialogs_;
  std::vector<MessageDialogRequest> message_dialogs_;
  std::deque<std::optional<std::filesystem::path>> file_answers_;
  std::deque<std::optional<bool>> message_answers_;  // nothing: left open
  struct OpenDialog {
    std::string window;
    MessageDialogCallback answer;
  };
  std::vector<OpenDialog> open_dialogs_;
  int answers_returned_ = 0;
  void answer_returned();
  ThreadGroup answers_;  // dialog answers; joined when the backend ends
};

}  // namespace corvane::shellkit
