#pragma once
// What a platform backend provides to the shell kit: the event loop, windows,
// menus, dialogs, notifications. The GTK backend is the real one; the headless
// backend records everything for tests.
#include <functional>
#include <memory>
#include <string_view>

#include "corvane/base/result.h"
#include "corvane/shellkit/dialogs.h"
#include "corvane/shellkit/invoke.h"
#include "corvane/shellkit/manifest.h"
#include "corvane/shellkit/menu.h"
#include "corvane/shellkit/notification.h"
#include "corvane/shellkit/window.h"

namespace corvane::shellkit {

// Callbacks from the backend into the application, all on the event-loop thread
// except `resolve_local`, which the backend may call wherever it serves requests.
struct BackendHooks {
  std::function<void(Window&, WindowEvent)> on_window_event;
  std::function<void(const MenuEvent&)> on_menu_event;
  std::function<InvokeAnswer(const InvokeRequest&)> on_invoke;
  LocalOriginResolver resolve_local;
  // One diagnostic line of the shell kit's own (without prefix or line feed),
  // written the application's way; from any thread.
  std::function<void(std::string_view)> diagnostic;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Creates the manifest's windows, calls `started` on the loop thread and runs
  // the loop until quit. Returns the error of `started`, or of the loop itself.
  virtual Status run(const AppManifest& manifest, BackendHooks hooks,
                     std::function<Status()> started) = 0;
  virtual void quit() = 0;
  // Runs `task` on the event-loop thread (at once when called there).
  virtual void post(std::function<void()> task) = 0;
  virtual bool on_loop_thread() const = 0;

  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual Status set_menu(const Menu& menu) = 0;
  virtual Status notify(const Notification& notification) = 0;  // any thread
  // On the loop thread: the title a window shows, and opening an address with
  // the user's default handler (browser, mail program).
  virtual Result<std::string> window_title(std::string_view label) = 0;
  virtual Status open_url(std::string_view url) = 0;
  virtual void show_file_dialog(FileDialogRequest request, FileDialogCallback answer) = 0;
  virtual void show_message_dialog(MessageDialogRequest request, MessageDialogCallback answer) = 0;
};

}  // namespace corvane::shellkit
