// The toplevel window of each manifest window and the app's handle on it.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "../glib_handles.h"
#include "corvane/shellkit/desktop_services.h"
#include "gtk_backend.h"
#include "gtk_web_view.h"

namespace corvane::shellkit::gtk {
namespace {

// Runs `action` on the window's widgets on the loop, if the window still exists then.
template <typename F>
Status on_native(const std::weak_ptr<GtkBackend>& weak, const std::string& label, F&& action) {
  auto backend = weak.lock();
  if (!backend) return Error{"the application has ended"};
  if (!backend->window(label)) return Error{"window not found: " + label};
  post_to_main([weak, label, action = std::forward<F>(action)]() mutable {
    if (auto b = weak.lock()) {
      if (auto* native = b->native(label)) action(*native);
    }
  });
  return {};
}

void set_size_hints(GtkWindow* window, const WindowConfig& config) {
  GdkGeometry hints{};
  int mask = 0;
  if (config.min_width || config.min_height) {
    hints.min_width = config.min_width.value_or(0);
    hints.min_height = config.min_height.value_or(0);
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    hints.max_width = config.max_width.value_or(G_MAXINT16);
    hints.max_height = config.max_height.value_or(G_MAXINT16);
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask != 0)
    gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
}

void set_icon(GtkWindow* window, const WindowIcon& icon) {
  if (icon.width <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width * icon.height * 4)) {
    return;
  }
  GBytesPtr bytes(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                         icon.width, icon.height, icon.width * 4));
  gtk_window_set_icon(window, pixbuf.get());
}

// The toplevel's own background, under the web view until the page's first frame
// and under the menu bar: without it the theme's (light, for most) shows first. On a
// dark background the menu bar's labels turn light to stay readable. The rules
// name this window alone, so dialogs and popups keep the system's theme.
void paint_window_background(GtkWidget* window, const GdkRGBA& colour) {
  static int windows = 0;
  std::string name = "corvane-window-" + std::to_string(++windows);
  gtk_widget_set_name(window, name.c_str());
  GCharPtr background(gdk_rgba_to_string(&colour));
  bool dark = 0.299 * colour.red + 0.587 * colour.green + 0.114 * colour.blue < 0.5;
  std::string css = "#" + name + " { background-color: " + background.get() + "; }\n";
  if (dark) css += "#" + name + " menubar > menuitem { color: rgba(255, 255, 255, 0.9); }\n";
  GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
  // The screen keeps the provider for the life of the process.
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window),
                                            GTK_STYLE_PROVIDER(provider.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void on_destroy(GtkWidget* widget, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  const char* label =
      static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "corvane-label"));
  if (label == nullptr) return;
  // The view goes only after this signal, and its page would run on while the
  // listeners work (a stop of the runtime takes seconds): it ends first.
  if (auto* native = backend->native(label)) webkit_web_view_terminate_web_process(native->webview);
  backend->window_destroyed(label);
}

// Set once, from the loop; waited for on another thread.
class Signal {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace

Status GtkWindowHandle::navigate(std::string_view url) {
  return on_native(backend_, label_,
                   [url = std::string(url)](NativeWindow& w) { load_from_host(w.webview, url); });
}

Status GtkWindowHandle::leave_for(std::string_view local_url, std::chrono::milliseconds limit) {
  auto backend = backend_.lock();
  if (!backend) return Error{"the application has ended"};
  if (backend->on_loop_thread()) return navigate(local_url);
  auto left = std::make_shared<Signal>();
  TRY(on_native(backend_, label_, [url = std::string(local_url), left](NativeWindow& w) {
    load_from_host(w.webview, url);
    when_no_remote_page(w.webview, [left] { left->set(); });
  }));
  if (left->wait_for(limit)) return {};
  // A page that does not go runs no more: its web process ends, and the local
  // page loads in a new one.
  (void)on_native(backend_, label_, [url = std::string(local_url)](NativeWindow& w) {
    webkit_web_view_terminate_web_process(w.webview);
    load_from_host(w.webview, url);
  });
  return Error{"the page did not go within " + std::to_string(limit.count()) +
               " ms; its web process was ended"};
}

Status GtkWindowHandle::eval(std::string_view script) {
  return on_native(backend_, label_, [script = std::string(script)](NativeWindow& w) {
    webkit_web_view_evaluate_javascript(w.webview, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

Status GtkWindowHandle::reload() {
  return on_native(backend_, label_, [](NativeWindow& w) { webkit_web_view_reload(w.webview); });
}

Status GtkWindowHandle::request_user_attention(std::optional<AttentionKind> kind) {
  return on_native(backend_, label_, [on = kind.has_value()](NativeWindow& w) {
    gtk_window_set_urgency_hint(GTK_WINDOW(w.window), on ? TRUE : FALSE);
  });
}

Status GtkWindowHandle::set_badge_count(std::optional<std::int64_t> count) {
  auto backend = backend_.lock();
  if (!backend) return Error{"the application has ended"};
  return emit_launcher_badge(backend->identifier(), count);
}

Status GtkWindowHandle::close() {
  return on_native(backend_, label_, [](NativeWindow& w) { gtk_widget_destroy(w.window); });
}

void GtkBackend::create_window(const WindowConfig& config) {
  NativeWindow native;
  native.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(native.window);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  gtk_window_set_resizable(window, config.resizable ? TRUE : FALSE);
  gtk_window_set_deletable(window, config.closable ? TRUE : FALSE);
  gtk_window_set_decorated(window, config.decorations ? TRUE : FALSE);
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  set_size_hints(window, config);
  set_icon(window, manifest_->default_window_icon);
  GObjectPtr<GtkAccelGroup> accel(gtk_accel_group_new());
  gtk_window_add_accel_group(window, accel.get());  // the window keeps its own reference
  native.accel = accel.get();

  native.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(native.window), native.box);
  native.webview = create_web_view(context_, *this, config.label, config.url);
  if (GdkRGBA colour;
      config.background_color && gdk_rgba_parse(&colour, config.background_color->c_str())) {
    // Both before the first frame, so the window never flashes light.
    paint_window_background(native.window, colour);
    webkit_web_view_set_background_color(native.webview, &colour);
  }
  gtk_box_pack_end(GTK_BOX(native.box), GTK_WIDGET(native.webview), TRUE, TRUE, 0);

  g_object_set_data_full(G_OBJECT(native.window), "corvane-label", g_strdup(config.label.c_str()),
                         g_free);
  g_signal_connect(native.window, "destroy", G_CALLBACK(&on_destroy), this);
  // The urgency hint has done its work once the user comes to the window.
  g_signal_connect(native.window, "focus-in-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
                     return FALSE;
                   }),
                   nullptr);

  native.handle = std::make_shared<GtkWindowHandle>(weak_from_this(), config.label);
  {
    std::lock_guard lock(mutex_);
    handles_[config.label] = native.handle;
  }
  auto& stored = natives_[config.label] = native;
  if (menu_) install_menu(stored);
  if (config.visible) gtk_widget_show_all(stored.window);
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);
  if (config.focus) gtk_widget_grab_focus(GTK_WIDGET(stored.webview));
}

void GtkBackend::window_destroyed(const std::string& label) {
  auto it = natives_.find(label);
  if (it == natives_.end()) return;
  auto handle = it->second.handle;
  natives_.erase(it);
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    handles_.erase(label);
    last = handles_.empty();
  }
  if (hooks_.on_window_event) hooks_.on_window_event(*handle, WindowEvent::destroyed);
  if (last && gtk_main_level() > 0) gtk_main_quit();
}

void GtkBackend::close_all_windows() {
  // Each window is destroyed, so its listeners run; the last one ends the loop.
  std::vector<GtkWidget*> windows;
  for (auto& [label, native] : natives_) windows.push_back(native.window);
  for (auto* w : windows) gtk_widget_destroy(w);
  if (gtk_main_level() > 0 && natives_.empty()) gtk_main_quit();
}

}  // namespace corvane::shellkit::gtk
