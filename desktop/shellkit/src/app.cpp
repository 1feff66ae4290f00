/*
 * Builds and runs an application around one shared AppCore. AppBuilder fills the core with
 * plugins, hooks and folders, and build() adds the manifest and backend and returns an App; every
 * App copy shares that core. run() gives the backend hooks that turn window, menu and invoke
 * events back into calls on an App, and lets the backend call the setup hook once its loop has
 * started. invoke() decides which page calls reach plugin commands or the app's own handler.
 */
#include "corvane/shellkit/app.h"

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "corvane/base/diagnostics.h"
#include "corvane/shellkit/page_commands.h"

namespace corvane::shellkit {

// State shared by the builder, every App copy and, only weakly, the backend's hooks.
struct AppCore {
  AppManifest manifest;
  std::shared_ptr<Backend> backend;
  StateRegistry registry;
  std::vector<std::unique_ptr<Plugin>> plugins;
  SetupHook setup;
  MenuListener menu_listener;
  WindowListener window_listener;
  InvokeHandler invoke_handler;
  std::optional<UserFolders> folders;  // set by the latest at build
  DiagnosticSink diagnostics;
};

StateRegistry& App::registry() const {
  return core_->registry;
}
const AppManifest& App::manifest() const {
  return core_->manifest;
}
// Relies on build() having filled `folders`, from user_folders() or from the process.
PathResolver App::path() const {
  return PathResolver(core_->manifest.config.identifier, *core_->folders);
}
Backend& App::backend() const {
  return *core_->backend;
}
const std::vector<std::unique_ptr<Plugin>>& App::plugins() const {
  return core_->plugins;
}

std::shared_ptr<Window> App::window(std::string_view label) const {
  return core_->backend->window(label);
}

Status App::set_menu(const Menu& menu) const {
  return core_->backend->set_menu(menu);
}

Status App::notify(const Notification& notification) const {
  return core_->backend->notify(notification);
}

void App::show_file_dialog(FileDialogRequest request, FileDialogCallback answer) const {
  core_->backend->show_file_dialog(std::move(request), std::move(answer));
}

void App::show_message_dialog(MessageDialogRequest request, MessageDialogCallback answer) const {
  core_->backend->show_message_dialog(std::move(request), std::move(answer));
}

namespace {

// The answer slot of one dialog. A backend drops the callback without calling
// it when the dialog is destroyed with its window; the last copy of the
// callback going away settles the slot unanswered.
struct DialogAnswer {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::optional<bool> answer;
  // Needed beside `answer`, which is empty both before any answer and for a dropped dialog.
  bool settled = false;

  void settle(std::optional<bool> ok) {
    {
      std::lock_guard lock(mutex);
      // Only the first settle counts, so the handle's destructor after a real answer leaves that
      // answer alone.
      if (settled) return;
      answer = ok;
      settled = true;
    }
    changed.notify_all();
  }
};

// Copies are deleted, so one handle stands for the callback and its destructor runs once, when the
// last copy of the callback lets go.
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

std::optional<bool> App::message_dialog_blocking(MessageDialogRequest request,
                                                 std::stop_token stop) const {
  // Waiting on the loop thread would stall the loop that has to show and answer the dialog, so the
  // call gives up with no answer.
  if (core_->backend->on_loop_thread()) return std::nullopt;
  auto slot = std::make_shared<DialogAnswer>();
  {
    // The handle must leave this block before the wait below. After that, the callback's copies
    // are its only owners, so a backend that drops the callback unanswered settles the slot
    // instead of leaving the wait hanging.
    auto handle = std::make_shared<const AnswerHandle>(slot);
    core_->backend->show_message_dialog(std::move(request),
                                        [handle](bool ok) { handle->answer(ok); });
  }
  std::unique_lock lock(slot->mutex);
  // Returns once the slot is settled or `stop` is requested; on a stop the slot is unsettled and
  // the empty answer is returned.
  slot->changed.wait(lock, stop, [&] { return slot->settled; });
  return slot->answer;
}

namespace {

// Patterns are exact texts, or a prefix followed by "*".
bool pattern_matches(std::string_view pattern, std::string_view text) {
  // With a trailing "*" the rest is a prefix: "main*" matches "main" and "main-2", and "*" alone
  // matches any text.
  if (pattern.ends_with('*')) return text.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == text;
}

bool opener_scope_allows(const Permissions& permissions, const std::string& payload) {
  // Parsed without exceptions: bad JSON gives a discarded value, which is not an object and so is
  // refused.
  auto body = nlohmann::json::parse(payload, nullptr, false);
  if (!body.is_object() || !body.contains("url") || !body["url"].is_string()) return false;
  const auto& url = body["url"].get_ref<const std::string&>();
  for (const auto& value : permissions.global_scope) {
    if (value.plugin == "opener" && pattern_matches(value.url_pattern, url)) return true;
  }
  return false;
}

}  // namespace

bool is_command_permitted(const Permissions& permissions, const InvokeRequest& request) {
  // Judged by the origin of the frame that sent the call, never by the page
  // the window shows now: only local pages have grants.
  if (request.origin != kLocalPageOrigin) return false;
  const Grant* grant = nullptr;
  // Takes the first grant in list order whose command matches and that names the sending window by
  // some pattern. A grant for the command with no matching window pattern is skipped.
  for (const auto& g : permissions.grants) {
    if (g.command != request.command) continue;
    for (const auto& pattern : g.windows) {
      if (pattern_matches(pattern, request.window)) grant = &g;
    }
    if (grant != nullptr) break;
  }
  if (grant == nullptr) return false;
  for (const auto& scoped : permissions.program_scoped_commands) {
    if (scoped == request.command && grant->scope.empty()) return false;  // runs no program
  }
  // Opening a url also needs the url itself to match an opener entry in the global scope.
  if (request.command == "plugin:opener|open_url")
    return opener_scope_allows(permissions, request.payload);
  return true;
}

// Plugin commands need a grant and are then served by serve_page_command. Other commands go to the
// app's invoke handler; a missing handler, or one that returns false, gives not_handled.
InvokeAnswer App::invoke(const InvokeRequest& request) const {
  // Only local pages reach the host at all, for plugin and app commands alike.
  if (request.origin != kLocalPageOrigin)
    return InvokeAnswer::failed(InvokeOutcome::refused, request.command + " not allowed");
  if (request.command.starts_with("plugin:")) {
    if (!is_command_permitted(core_->manifest.permissions, request))
      return InvokeAnswer::failed(InvokeOutcome::refused, request.command + " not allowed");
    if (auto answer = serve_page_command(*core_->backend, core_->manifest.config, request))
      return *answer;
    return InvokeAnswer::failed(InvokeOutcome::not_handled, request.command + " not handled");
  }
  if (core_->invoke_handler && core_->invoke_handler(*this, request)) return InvokeAnswer::ok();
  return InvokeAnswer::failed(InvokeOutcome::not_handled, request.command + " not handled");
}

void App::post(std::function<void()> task) const {
  core_->backend->post(std::move(task));
}
void App::quit() const {
  core_->backend->quit();
}

Status App::run() const {
  // The backend keeps the hooks, and the core keeps the backend: the hooks hold
  // the core weakly so the two do not keep each other alive.
  std::weak_ptr<AppCore> weak = core_;
  BackendHooks hooks;
  hooks.on_window_event = [weak](Window& window, WindowEvent event) {
    if (auto core = weak.lock(); core && core->window_listener)
      core->window_listener(App(core), window, event);
  };
  hooks.on_menu_event = [weak](const MenuEvent& event) {
    if (auto core = weak.lock(); core && core->menu_listener) core->menu_listener(App(core), event);
  };
  // Once the core is gone, a late call is refused instead of reaching a dead App.
  hooks.on_invoke = [weak](const InvokeRequest& request) {
    auto core = weak.lock();
    return core ? App(core).invoke(request)
                : InvokeAnswer::failed(InvokeOutcome::refused, "the application has ended");
  };
  hooks.resolve_local = core_->manifest.assets;
  hooks.diagnostic = core_->diagnostics;
  if (!hooks.diagnostic) hooks.diagnostic = diagnostic_line;
  // This copy keeps the core alive for the started callback; with no setup hook, that callback
  // returns a default Status.
  App self = *this;
  return core_->backend->run(core_->manifest, std::move(hooks), [self]() mutable {
    return self.core_->setup ? self.core_->setup(self) : Status{};
  });
}

AppBuilder::AppBuilder() : core_(std::make_shared<AppCore>()) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

StateRegistry& AppBuilder::registry() {
  return core_->registry;
}

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  core_->plugins.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  core_->setup = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::on_menu_event(MenuListener listener) {
  core_->menu_listener = std::move(listener);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowListener listener) {
  core_->window_listener = std::move(listener);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  core_->invoke_handler = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::user_folders(UserFolders folders) {
  core_->folders = std::move(folders);
  return *this;
}

AppBuilder& AppBuilder::diagnostics(DiagnosticSink sink) {
  core_->diagnostics = std::move(sink);
  return *this;
}

// Sets the user folders from the process when user_folders() was not called, and passes the
// manifest's updater config to each UpdaterPlugin. The returned App shares the builder's core, so
// later builder calls still change it.
App AppBuilder::build(AppManifest manifest, std::shared_ptr<Backend> backend) {
  core_->manifest = std::move(manifest);
  core_->backend = std::move(backend);
  if (!core_->folders) core_->folders = UserFolders::from_process();
  for (auto& p : core_->plugins) {
    if (auto* updater = dynamic_cast<UpdaterPlugin*>(p.get())) {
      updater->configure(core_->manifest.config.updater);
    }
  }
  return App(core_);
}

}  // namespace corvane::shellkit
