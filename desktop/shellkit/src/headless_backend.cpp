/*
 * Stands in for a real windowing backend. It records every window action, menu, notification,
 * dialog and opened URL under one mutex, so callers can inspect them afterwards. The thread that
 * calls run becomes the loop thread: post runs work inline there and queues it from any other
 * thread. Every change signals changed_cv_, and wait_until uses that to poll a condition against
 * the recorded state. Dialog answers come from scripted queues and are delivered on separate
 * threads. Destroying the last window ends the loop.
 */
#include "corvane/shellkit/headless_backend.h"

#include <algorithm>
#include <iterator>

namespace corvane::shellkit {

// Holds only a weak reference to the backend, so a window outliving the backend reports an error
// instead of touching freed state.
class HeadlessBackend::HeadlessWindow : public Window {
 public:
  HeadlessWindow(std::weak_ptr<HeadlessBackend> backend, std::string label)
      : backend_(std::move(backend)), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }

  Status navigate(std::string_view url) override {
    return record([&](HeadlessWindowRecord& r) { r.navigations.emplace_back(url); });
  }
  // Records the navigation first. Only while leaves are held does it then count itself as waiting
  // and block until hold_leaves(false) or until its own window is destroyed.
  Status leave_for(std::string_view url, std::chrono::milliseconds) override {
    TRY(navigate(url));
    auto backend = backend_.lock();
    if (!backend) return Error{"the application has ended"};
    std::unique_lock lock(backend->mutex_);
    if (!backend->leaves_held_) return {};
    ++backend->leaves_waiting_;
    // Wakes wait_until callers so they can see leaves_waiting rise while this call stays blocked.
    backend->changed_cv_.notify_all();
    // A window that goes takes its page with it.
    backend->leaves_cv_.wait(
        lock, [&] { return !backend->leaves_held_ || backend->records_[label_].destroyed; });
    --backend->leaves_waiting_;
    return {};
  }
  Status eval(std::string_view script) override {
    return record([&](HeadlessWindowRecord& r) { r.scripts.emplace_back(script); });
  }
  Status reload() override {
    return record([](HeadlessWindowRecord& r) { ++r.reloads; });
  }
  Status request_user_attention(std::optional<AttentionKind> kind) override {
    return record([&](HeadlessWindowRecord& r) { r.attention.push_back(kind); });
  }
  Status set_badge_count(std::optional<std::int64_t> count) override {
    return record([&](HeadlessWindowRecord& r) { r.badges.push_back(count); });
  }
  // Returns success at once; the removal happens later as a posted task, and that task does
  // nothing if the label is already gone.
  Status close() override {
    auto backend = backend_.lock();
    if (!backend) return Error{"the application has ended"};
    backend->destroy_window(label_);
    return {};
  }

 private:
  // Applies the change to this window's record under the lock and rejects it once the record is
  // marked destroyed. The notification is sent only after the lock is released.
  template <typename F>
  Status record(F&& change) {
    auto backend = backend_.lock();
    if (!backend) return Error{"the application has ended"};
    {
      std::lock_guard lock(backend->mutex_);
      auto it = backend->records_.find(label_);
      if (it == backend->records_.end() || it->second.destroyed) return Error{"window destroyed"};
      change(it->second);
    }
    backend->changed();
    return {};
  }

  std::weak_ptr<HeadlessBackend> backend_;
  std::string label_;
};

// Notifies after unlocking so blocked leave_for calls re-check the flag; releasing the hold frees
// every waiter at once.
void HeadlessBackend::hold_leaves(bool held) {
  {
    std::lock_guard lock(mutex_);
    leaves_held_ = held;
  }
  leaves_cv_.notify_all();
}

int HeadlessBackend::leaves_waiting() const {
  std::lock_guard lock(mutex_);
  return leaves_waiting_;
}

void HeadlessBackend::changed() {
  changed_cv_.notify_all();
}

// Replaces any earlier hooks and adds a record and a window per configured window; a repeated
// label overwrites the earlier entry.
void HeadlessBackend::create_windows(const AppManifest& manifest, BackendHooks hooks) {
  std::lock_guard lock(mutex_);
  hooks_ = std::move(hooks);
  for (const auto& config : manifest.config.windows) {
    HeadlessWindowRecord record;
    record.config = config;
    records_[config.label] = record;
    windows_[config.label] = std::make_shared<HeadlessWindow>(weak_from_this(), config.label);
  }
}

// The loop thread is set before started() runs, so anything started() posts runs inline. If
// started() fails, the windows exist but running_ is never set and no task loop runs.
Status HeadlessBackend::run(const AppManifest& manifest, BackendHooks hooks,
                            std::function<Status()> started) {
  {
    std::lock_guard lock(mutex_);
    loop_thread_ = std::this_thread::get_id();
  }
  create_windows(manifest, std::move(hooks));
  TRY(started());
  {
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  changed();
  run_tasks();
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  changed();
  return {};
}

// Tasks run without the lock so they can call back into the backend. After quit, queued tasks are
// still drained, and the loop returns only once the queue is empty.
void HeadlessBackend::run_tasks() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      tasks_cv_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    changed();
  }
}

void HeadlessBackend::quit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  tasks_cv_.notify_all();
}

// On the loop thread the task runs before post returns, nested inside whatever task called it,
// rather than after it.
void HeadlessBackend::post(std::function<void()> task) {
  if (on_loop_thread()) {
    task();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  tasks_cv_.notify_all();
}

bool HeadlessBackend::on_loop_thread() const {
  std::lock_guard lock(mutex_);
  return loop_thread_ == std::this_thread::get_id();
}

// A destroyed window has already been erased from windows_, so it yields nullptr just like an
// unknown label.
std::shared_ptr<Window> HeadlessBackend::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(std::string(label));
  if (it == windows_.end()) return nullptr;
  return it->second;
}

Status HeadlessBackend::set_menu(const Menu& menu) {
  {
    std::lock_guard lock(mutex_);
    menu_ = menu;
  }
  changed();
  return {};
}

// While failing is switched on, nothing is recorded and no change is signalled.
Status HeadlessBackend::notify(const Notification& notification) {
  {
    std::lock_guard lock(mutex_);
    if (fail_notifications_) return Error{"no notification service"};
    notifications_.push_back(notification);
  }
  changed();
  return {};
}

// Reports the configured title; nothing here changes it after creation.
Result<std::string> HeadlessBackend::window_title(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(std::string(label));
  if (it == records_.end() || it->second.destroyed) return Error{"no such window"};
  return it->second.config.title;
}

Status HeadlessBackend::open_url(std::string_view url) {
  {
    std::lock_guard lock(mutex_);
    opened_urls_.emplace_back(url);
  }
  changed();
  return {};
}

std::vector<std::string> HeadlessBackend::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

// Each dialog takes the oldest scripted answer, or no path when none is scripted. The callback
// always runs on its own thread, never inside this call. answer_returned then counts it.
void HeadlessBackend::show_file_dialog(FileDialogRequest request, FileDialogCallback answer) {
  std::optional<std::filesystem::path> choice;
  {
    std::lock_guard lock(mutex_);
    file_dialogs_.push_back(request);
    if (!file_answers_.empty()) {
      choice = file_answers_.front();
      file_answers_.pop_front();
    }
  }
  changed();
  (void)answers_.start([this, answer = std::move(answer), choice](std::stop_token) {
    answer(choice);
    answer_returned();
  });
}

// The answer defaults to true. A scripted "unanswered" entry instead parks the callback as an open
// dialog, to be dropped uncalled when its window is destroyed.
void HeadlessBackend::show_message_dialog(MessageDialogRequest request,
                                          MessageDialogCallback answer) {
  std::optional<bool> ok = true;
  {
    std::lock_guard lock(mutex_);
    message_dialogs_.push_back(request);
    if (!message_answers_.empty()) {
      ok = message_answers_.front();
      message_answers_.pop_front();
    }
    if (!ok) {
      // Over the first window, like the real backend's parent.
      open_dialogs_.push_back({windows_.empty() ? "" : windows_.begin()->first, std::move(answer)});
    }
  }
  changed();
  if (ok) {
    (void)answers_.start([this, answer = std::move(answer), ok](std::stop_token) {
      answer(*ok);
      answer_returned();
    });
  }
}

// Counts callbacks that have finished, so a caller can wait until a delivered answer has fully
// returned.
void HeadlessBackend::answer_returned() {
  {
    std::lock_guard lock(mutex_);
    ++answers_returned_;
  }
  changed();
}

int HeadlessBackend::answers_returned() const {
  std::lock_guard lock(mutex_);
  return answers_returned_;
}

// The scripted queues are consumed oldest first, one entry per dialog of the matching kind.
void HeadlessBackend::script_file_answer(std::optional<std::filesystem::path> answer) {
  std::lock_guard lock(mutex_);
  file_answers_.push_back(std::move(answer));
}

void HeadlessBackend::script_message_answer(bool ok) {
  std::lock_guard lock(mutex_);
  message_answers_.push_back(ok);
}

void HeadlessBackend::script_message_unanswered() {
  std::lock_guard lock(mutex_);
  message_answers_.push_back(std::nullopt);
}

void HeadlessBackend::fail_notifications(bool fail) {
  std::lock_guard lock(mutex_);
  fail_notifications_ = fail;
}

// The task holds a shared reference, so the backend stays alive until the task runs. Destroying an
// unknown or already destroyed label does nothing.
void HeadlessBackend::destroy_window(const std::string& label) {
  auto self = shared_from_this();
  post([self, label] {
    std::shared_ptr<HeadlessWindow> window;
    std::function<void(Window&, WindowEvent)> listener;
    bool last = false;
    std::vector<OpenDialog> gone;  // dropped unanswered, outside the lock
    {
      std::lock_guard lock(self->mutex_);
      auto it = self->windows_.find(label);
      if (it == self->windows_.end()) return;
      window = it->second;
      self->windows_.erase(it);
      // The record is kept and only flagged, so window_record still returns it and later window
      // calls fail with "window destroyed".
      self->records_[label].destroyed = true;
      listener = self->hooks_.on_window_event;
      last = self->windows_.empty();
      auto& open = self->open_dialogs_;
      auto kept = std::stable_partition(open.begin(), open.end(),
                                        [&](const OpenDialog& d) { return d.window != label; });
      std::move(kept, open.end(), std::back_inserter(gone));
      open.erase(kept, open.end());
    }
    // Destroying the dropped callbacks here, unlocked, lets their destructors re-enter the
    // backend.
    gone.clear();
    // Releases any leave_for blocked on this window, even while leaves stay held.
    self->leaves_cv_.notify_all();
    if (listener) listener(*window, WindowEvent::destroyed);
    // Like the real backend: the loop ends with the last window.
    if (last) self->quit();
  });
}

// Delivers the id to the menu hook on the loop thread; with no hook set it does nothing.
void HeadlessBackend::activate_menu(const std::string& id) {
  auto self = shared_from_this();
  post([self, id] {
    std::function<void(const MenuEvent&)> listener;
    {
      std::lock_guard lock(self->mutex_);
      listener = self->hooks_.on_menu_event;
    }
    if (listener) listener(MenuEvent{id});
  });
}

// Returns a copy, including records of destroyed windows; only labels never created give nullopt.
std::optional<HeadlessWindowRecord> HeadlessBackend::window_record(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(label);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::vector<Notification> HeadlessBackend::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::optional<Menu> HeadlessBackend::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

std::vector<FileDialogRequest> HeadlessBackend::file_dialogs() const {
  std::lock_guard lock(mutex_);
  return file_dialogs_;
}

std::vector<MessageDialogRequest> HeadlessBackend::message_dialogs() const {
  std::lock_guard lock(mutex_);
  return message_dialogs_;
}

bool HeadlessBackend::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

// done is called without the lock, so it may use the locking getters. The deadline is checked only
// between 50 ms waits. With a zero timeout, it does one check, one wait and one more check before
// returning false.
bool HeadlessBackend::wait_until(const std::function<bool(const HeadlessBackend&)>& done,
                                 std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(*this)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::unique_lock lock(mutex_);
    // The short slice also covers changes made between the check and the wait.
    changed_cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace corvane::shellkit
