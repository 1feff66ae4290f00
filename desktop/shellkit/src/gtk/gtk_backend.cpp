#include "gtk_backend.h"

#include <cstdlib>
#include <memory>

#include "../glib_handles.h"
#include "corvane/shellkit/desktop_services.h"
#include "corvane/shellkit/gtk_backend.h"
#include "gtk_web_view.h"

namespace corvane::shellkit {
namespace gtk {
namespace {

using Task = std::function<void()>;

gboolean run_task(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) {
  std::unique_ptr<Task>(static_cast<Task*>(data));
}

// Setup does not wait longer than this for the first frame: a window that opens hidden behind
// others may draw late.
constexpr guint kFirstFrameWaitMs = 1000;

using SharedTask = std::shared_ptr<Task>;

// Posts the task unless the other way to it already has.
void post_once(const SharedTask& task) {
  if (!task || !*task) return;
  post_to_main(std::move(*task));
  *task = nullptr;
}

gboolean on_first_draw(GtkWidget* widget, cairo_t*, gpointer data) {
  // The frame is being drawn: the task runs from the loop once it is done.
  post_once(*static_cast<SharedTask*>(data));
  g_signal_handlers_disconnect_by_data(widget, data);
  return FALSE;
}

// Runs `task` from the loop once `window` has drawn its first frame, or soon when no window is
// shown. A window that goes before it ever draws takes the task with it.
void after_first_frame(GtkWidget* window, Task task) {
  if (window == nullptr) {
    post_to_main(std::move(task));
    return;
  }
  auto shared = std::make_shared<Task>(std::move(task));
  g_signal_connect_data(
      window, "draw", G_CALLBACK(&on_first_draw), new SharedTask(shared),
      [](gpointer data, GClosure*) { delete static_cast<SharedTask*>(data); }, G_CONNECT_AFTER);
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kFirstFrameWaitMs,
      [](gpointer data) -> gboolean {
        post_once(static_cast<std::weak_ptr<Task>*>(data)->lock());
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<Task>(shared),
      [](gpointer data) { delete static_cast<std::weak_ptr<Task>*>(data); });
}

}  // namespace

void post_to_main(std::function<void()> task) {
  auto boxed = std::make_unique<Task>(std::move(task));
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task, boxed.release(), free_task);
}

Status GtkBackend::run(const AppManifest& manifest, BackendHooks hooks,
                       std::function<Status()> started) {
  // Blank windows on some GPUs otherwise; the user's own choice wins.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  if (!gtk_init_check(nullptr, nullptr)) return Error{"failed to initialise GTK (no display?)"};
  loop_thread_ = std::this_thread::get_id();
  hooks_ = std::move(hooks);
  manifest_ = &manifest;
  app_name_ = manifest.config.product_name.empty() ? "Corvane" : manifest.config.product_name;
  identifier_ = manifest.config.identifier;
  g_set_prgname(identifier_.c_str());
  g_set_application_name(app_name_.c_str());

  context_ = webkit_web_context_get_default();
  register_local_scheme(context_, *this);
  for (const auto& config : manifest.config.windows) create_window(config);

  // Setup waits for the first frame of the first shown window: the window is on screen
  // before setup forks the spawner and builds the menus.
  GtkWidget* shown = nullptr;
  for (auto& [label, native] : natives_) {
    if (gtk_widget_get_visible(native.window)) {
      shown = native.window;
      break;
    }
  }
  auto self = shared_from_this();
  after_first_frame(shown, [self, started = std::move(started)] {
    Status status = started();
    if (!status) {
      self->loop_error_ = status;
      gtk_main_quit();
    }
  });
  gtk_main();
  answers_.stop_and_join();
  return loop_error_;
}

void GtkBackend::quit() {
  post_to_main([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

std::shared_ptr<Window> GtkBackend::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(std::string(label));
  return it == handles_.end() ? nullptr : it->second;
}

Status GtkBackend::notify(const Notification& notification) {
  std::weak_ptr<GtkBackend> weak = weak_from_this();
  return show_system_notification(app_name_, identifier_, notification, [weak] {
    post_to_main([weak] {
      if (auto self = weak.lock()) self->present_any();
    });
  });
}

void GtkBackend::answer(std::function<void()> deliver) {
  if (auto started = answers_.start([deliver = std::move(deliver)](std::stop_token) { deliver(); });
      !started) {
    if (hooks_.diagnostic) hooks_.diagnostic("dialog answer failed: " + started.message());
  }
}

Result<std::string> GtkBackend::window_title(std::string_view label) {
  NativeWindow* w = native(std::string(label));
  if (w == nullptr) return Error{"no such window"};
  const char* title = gtk_window_get_title(GTK_WINDOW(w->window));
  return std::string(title != nullptr ? title : "");
}

Status GtkBackend::open_url(std::string_view url) {
  GError* raw = nullptr;
  std::string text(url);
  bool shown = gtk_show_uri_on_window(any_parent(), text.c_str(), GDK_CURRENT_TIME, &raw);
  GErrorPtr error(raw);
  if (!shown) {
    return Error{std::string("gtk_show_uri_on_window failed: ") +
                 (error ? error->message : "unknown error")};
  }
  return {};
}

NativeWindow* GtkBackend::native(const std::string& label) {
  auto it = natives_.find(label);
  return it == natives_.end() ? nullptr : &it->second;
}

GtkWindow* GtkBackend::any_parent() {
  for (auto& [label, native] : natives_) return GTK_WINDOW(native.window);
  return nullptr;
}

void GtkBackend::present_any() {
  if (GtkWindow* window = any_parent()) gtk_window_present(window);
}

}  // namespace gtk

std::shared_ptr<Backend> make_gtk_backend() {
  return std::make_shared<gtk::GtkBackend>();
}

}  // namespace corvane::shellkit
