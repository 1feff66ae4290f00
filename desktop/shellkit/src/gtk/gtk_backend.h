#pragma once
// The GTK backend's shared declarations. Its parts live in one file each:
// the loop and the window registry (gtk_backend.cpp), the toplevel window
// (gtk_window.cpp), the web view and the page-to-host bridge (gtk_web_view.cpp),
// menus (gtk_menus.cpp) and dialogs (gtk_dialogs.cpp). Everything here runs on
// the loop thread unless it says otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "corvane/shellkit/backend.h"
#include "corvane/shellkit/thread_group.h"
#include "gtk_web_view.h"

namespace corvane::shellkit::gtk {

// Runs `task` on the loop thread; any thread may call it.
void post_to_main(std::function<void()> task);

class GtkBackend;

// The app's handle on one window; its operations hop to the loop.
class GtkWindowHandle : public Window {
 public:
  GtkWindowHandle(std::weak_ptr<GtkBackend> backend, std::string label)
      : backend_(std::move(backend)), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  Status navigate(std::string_view url) override;
  Status leave_for(std::string_view local_url, std::chrono::milliseconds limit) override;
  Status eval(std::string_view script) override;
  Status reload() override;
  Status request_user_attention(std::optional<AttentionKind> kind) override;
  Status set_badge_count(std::optional<std::int64_t> count) override;
  Status close() override;

 private:
  std::weak_ptr<GtkBackend> backend_;
  std::string label_;
};

// The widgets of one window. GTK owns them: the toplevel is destroyed by the
// user or by close(), and takes its children with it.
struct NativeWindow {
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  WebKitWebView* webview = nullptr;
  GtkAccelGroup* accel = nullptr;  // held by the window
  std::shared_ptr<GtkWindowHandle> handle;
};

class GtkBackend : public Backend,
                   public WebViewHost,
                   public std::enable_shared_from_this<GtkBackend> {
 public:
  // Backend (gtk_backend.cpp, menus and dialogs in their own files).
  Status run(const AppManifest& manifest, BackendHooks hooks,
             std::function<Status()> started) override;
  void quit() override;
  void post(std::function<void()> task) override { post_to_main(std::move(task)); }
  bool on_loop_thread() const override { return std::this_thread::get_id() == loop_thread_; }
  std::shared_ptr<Window> window(std::string_view label) override;
  Status set_menu(const Menu& menu) override;
  Status notify(const Notification& notification) override;
  Result<std::string> window_title(std::string_view label) override;
  Status open_url(std::string_view url) override;
  void show_file_dialog(FileDialogRequest request, FileDialogCallback answer) override;
  void show_message_dialog(MessageDialogRequest request, MessageDialogCallback answer) override;

  // Shared by the parts.
  const BackendHooks& hooks() const override { return hooks_; }
  bool has_window(const std::string& label) override { return native(label) != nullptr; }
  const AppManifest& manifest() const { return *manifest_; }
  const std::string& app_name() const { return app_name_; }
  const std::string& identifier() const { return identifier_; }  // any thread
  NativeWindow* native(const std::string& label);
  GtkWindow* any_parent();
  void present_any();
  // Runs a dialog's answer on a worker thread the backend owns; any thread.
  void answer(std::function<void()> deliver);

  // gtk_window.cpp
  void create_window(const WindowConfig& config);
  void window_destroyed(const std::string& label);
  void close_all_windows();
  // gtk_menus.cpp
  void install_menu(NativeWindow& native);
  void activate_predefined(const std::string& label, PredefinedItem item);
  // gtk_dialogs.cpp
  void show_about(NativeWindow& native);

 private:
  GtkWidget* build_menu_item(NativeWindow& native, const MenuItem& item);

  BackendHooks hooks_;
  const AppManifest* manifest_ = nullptr;
  std::string app_name_ = "Corvane";
  std::string identifier_;
  std::thread::id loop_thread_;
  WebKitWebContext* context_ = nullptr;  // the default context; not ours to free
  std::optional<Menu> menu_;
  std::map<std::string, NativeWindow> natives_;  // loop thread only
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<GtkWindowHandle>> handles_;
  Status loop_error_;
  ThreadGroup answers_;  // joined when the loop has ended
};

}  // namespace corvane::shellkit::gtk
