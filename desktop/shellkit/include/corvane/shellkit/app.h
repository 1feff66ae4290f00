#pragma once
// The application handle and its builder. An App is a cheap, copyable handle
// that any thread may hold; every copy reaches the same application.
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/result.h"
#include "corvane/shellkit/backend.h"
#include "corvane/shellkit/manifest.h"
#include "corvane/shellkit/paths.h"
#include "corvane/shellkit/plugins.h"
#include "corvane/shellkit/state_registry.h"

namespace corvane::shellkit {

class App;

using SetupHook = std::function<Status(App&)>;
using MenuListener = std::function<void(const App&, const MenuEvent&)>;
using WindowListener = std::function<void(const App&, Window&, WindowEvent)>;
// Returns true when the command was handled.
using InvokeHandler = std::function<bool(const App&, const InvokeRequest&)>;
// Writes one diagnostic line (given without prefix or line feed); any thread.
using DiagnosticSink = std::function<void(std::string_view)>;

struct AppCore;

class App {
 public:
  template <typename T>
  T& state() const {
    return registry().get<T>();
  }
  StateRegistry& registry() const;
  const AppManifest& manifest() const;
  PathResolver path() const;
  Backend& backend() const;

  std::shared_ptr<Window> window(std::string_view label) const;
  Status set_menu(const Menu& menu) const;
  Status notify(const Notification& notification) const;
  void show_file_dialog(FileDialogRequest request, FileDialogCallback answer) const;
  void show_message_dialog(MessageDialogRequest request, MessageDialogCallback answer) const;
  // Shows a message dialog and waits for its answer: true for the ok button,
  // false for the other one or a dialog dismissed otherwise. Nothing when
  // `stop` ended the wait or the dialog went away unanswered (destroyed with
  // its window as the application ends), and at once, with no dialog shown,
  // on the event-loop thread, which must never wait.
  std::optional<bool> message_dialog_blocking(MessageDialogRequest request,
                                              std::stop_token stop) const;

  template <typename P>
  P* plugin() const {
    for (const auto& p : plugins()) {
      if (auto* typed = dynamic_cast<P*>(p.get())) return typed;
    }
    return nullptr;
  }
  const std::vector<std::unique_ptr<Plugin>>& plugins() const;

  // Page-to-host calls: only local pages get anything. Plugin commands pass
  // the permission check and are served by the shell kit
  // (`page_commands.h`); app commands go to the invoke handler. Everything
  // else is answered as failed.
  InvokeAnswer invoke(const InvokeRequest& request) const;

  void post(std::function<void()> task) const;
  void quit() const;
  // Creates the windows, calls the setup hook and runs the loop until it ends.
  Status run() const;

 private:
  friend class AppBuilder;
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  std::shared_ptr<AppCore> core_;
};

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;

  AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
  template <typename T>
  AppBuilder& manage(std::shared_ptr<T> record) {
    registry().manage<T>(std::move(record));
    return *this;
  }
  AppBuilder& setup(SetupHook hook);
  AppBuilder& on_menu_event(MenuListener listener);
  AppBuilder& on_window_event(WindowListener listener);
  AppBuilder& invoke_handler(InvokeHandler handler);
  // The variables behind `App::path()`; without this, the process environment
  // as `build` finds it.
  AppBuilder& user_folders(UserFolders folders);
  // Where the shell kit's own diagnostics go; without this, standard error as they are.
  AppBuilder& diagnostics(DiagnosticSink sink);

  // Takes the manifest; the plugins read their settings from it.
  App build(AppManifest manifest, std::shared_ptr<Backend> backend);

 private:
  StateRegistry& registry();
  std::shared_ptr<AppCore> core_;
};

// True when `command` may be called from a page of `window` at `origin`.
bool is_command_permitted(const Permissions& permissions, const InvokeRequest& request);

}  // namespace corvane::shellkit
