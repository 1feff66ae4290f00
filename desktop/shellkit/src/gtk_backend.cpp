/*
 * Runs the shell's windows on GTK and WebKitGTK. run() initialises GTK, registers the local URI
 * scheme on the default web context, builds one native window per manifest entry, posts the
 * caller's start-up callback and then blocks in gtk_main until the last window is destroyed or a
 * quit is posted. Native state in natives_ is touched only on the loop thread; other threads reach
 * it through post_to_main, and GtkWindowHandle objects check handles_ under mutex_ before posting.
 * Pages reach the host through a bridge script in an isolated world whose messages go to
 * hooks_.on_invoke. Dialog answers run on worker threads in answers_, which run() joins once the
 * loop ends.
 */
#include "corvane/shellkit/gtk_backend.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "corvane/shellkit/desktop_services.h"
#include "corvane/shellkit/thread_group.h"

namespace corvane::shellkit {
namespace {

// Carries a std::function through a C callback's user data.
template <typename F>
struct Boxed {
  // The wrapped callable; the Boxed itself lives on the heap and travels as the gpointer user
  // data.
  F fn;
  // Used as the GDestroyNotify partner: adopting the pointer into a unique_ptr deletes the box,
  // and fn with it, when GLib lets go of the user data.
  static void destroy(gpointer data) { std::unique_ptr<Boxed>(static_cast<Boxed*>(data)); }
};

// The message handler registration and the bridge user script must name this same world, or the
// handler is never reachable from the script.
constexpr const char* kBridgeWorld = "corvane-bridge";
// Pages call the host with window.postMessage({corvaneInvoke: "<command>", payload}, "*").
constexpr const char* kBridgeScript = R"js((() => {
  const handler = window.webkit.messageHandlers.corvane;
  window.addEventListener("message", (event) => {
    if (event.source !== window) return;
    const data = event.data;
    if (data === null || typeof data !== "object" || typeof data.corvaneInvoke !== "string") return;
    handler.postMessage({
      cmd: data.corvaneInvoke,
      payload: data.payload === undefined ? {} : data.payload,
      origin: location.protocol + "//" + location.host,
    });
  });
})();)js";

// Runs the boxed task once; G_SOURCE_REMOVE drops the source, after which GLib calls
// Boxed::destroy on the box.
gboolean run_boxed_task(gpointer data) {
  static_cast<Boxed<std::function<void()>>*>(data)->fn();
  return G_SOURCE_REMOVE;
}

// The null context means the default main context; g_main_context_invoke_full runs the function at
// once when the calling thread owns that context, and otherwise queues it, so a call from the loop
// thread may run synchronously.
void post_to_main(std::function<void()> task) {
  auto box =
      std::make_unique<Boxed<std::function<void()>>>(Boxed<std::function<void()>>{std::move(task)});
  // Ownership of the box passes to GLib here; the destroy notify frees it after the task has run.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_boxed_task, box.release(),
                             &Boxed<std::function<void()>>::destroy);
}

// "CmdOrCtrl+Shift+N" -> "<Control><Shift>n"
std::string gtk_accelerator(const std::string& accelerator) {
  // Splits on '+': every part before the last is a modifier mapped to GTK's bracket form (unknown
  // ones are dropped), and the last part, lowercased, is the key. Example: "Alt+F4" gives "<Alt>"
  // then "f4", so "<Alt>f4"; an empty input gives an empty string.
  std::string out;
  std::size_t start = 0;
  // The loop always ends through the break on the last part; this bound only lets an empty string
  // reach that branch once.
  while (start <= accelerator.size()) {
    auto plus = accelerator.find('+', start);
    std::string part =
        accelerator.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    bool last = plus == std::string::npos;
    if (!last) {
      if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" ||
          part == "Control") {
        out += "<Control>";
      } else if (part == "Shift") {
        out += "<Shift>";
      } else if (part == "Alt") {
        out += "<Alt>";
      } else if (part == "Super" || part == "Meta") {
        out += "<Super>";
      }
    } else {
      for (auto& c : part) c = static_cast<char>(g_ascii_tolower(c));
      out += part;
      break;
    }
    // plus is the index of a found '+', so start stays at most size() and the next substr is
    // valid.
    start = plus + 1;
  }
  return out;
}

// A GTK mnemonic label (underscore marks the key) and a fixed GTK accelerator string, or null when
// the item has no shortcut.
struct PredefinedLook {
  const char* label;
  const char* accelerator;
};

// The about and quit labels here are replaced in build_menu_item by versions that include the app
// name; the trailing return covers values outside the listed cases.
PredefinedLook predefined_look(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::about:
      return {"_About", nullptr};
    case PredefinedItem::quit:
      return {"_Quit", "<Control>q"};
    case PredefinedItem::close_window:
      return {"_Close Window", "<Control>w"};
    case PredefinedItem::undo:
      return {"_Undo", "<Control>z"};
    case PredefinedItem::redo:
      return {"_Redo", "<Control><Shift>z"};
    case PredefinedItem::cut:
      return {"Cu_t", "<Control>x"};
    case PredefinedItem::copy:
      return {"_Copy", "<Control>c"};
    case PredefinedItem::paste:
      return {"_Paste", "<Control>v"};
    case PredefinedItem::select_all:
      return {"Select _All", "<Control>a"};
  }
  return {"", nullptr};
}

// Items the web view handles itself as editing commands; null for about, quit and close_window,
// which activate_predefined handles on its own.
const char* editing_command(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::undo:
      return WEBKIT_EDITING_COMMAND_UNDO;
    case PredefinedItem::redo:
      return WEBKIT_EDITING_COMMAND_REDO;
    case PredefinedItem::cut:
      return WEBKIT_EDITING_COMMAND_CUT;
    case PredefinedItem::copy:
      return WEBKIT_EDITING_COMMAND_COPY;
    case PredefinedItem::paste:
      return WEBKIT_EDITING_COMMAND_PASTE;
    case PredefinedItem::select_all:
      return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default:
      return nullptr;
  }
}

class GtkBackend;

// A dialog's callback with the backend whose worker threads answer it.
template <typename Callback>
struct PendingAnswer {
  // Keeps the backend, and with it the answers_ thread group, alive until the callback has been
  // handed to a worker.
  std::shared_ptr<GtkBackend> backend;
  Callback callback;
};

// The handle callers hold from any thread; it keeps only a weak pointer, so open handles do not
// keep the backend alive, and each method fails with an error once the backend is gone.
class GtkWindowHandle : public Window {
 public:
  GtkWindowHandle(std::weak_ptr<GtkBackend> backend, std::string label)
      : backend_(std::move(backend)), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  Status navigate(std::string_view url) override;
  Status eval(std::string_view script) override;
  Status reload() override;
  Status request_user_attention(std::optional<AttentionKind> kind) override;
  Status set_badge_count(std::optional<std::int64_t> count) override;
  Status close() override;

 private:
  std::weak_ptr<GtkBackend> backend_;
  std::string label_;
};

// The widgets of one window, kept in natives_ under the window label; box holds the menu bar
// packed at its start and the web view packed at its end.
struct NativeWindow {
  GtkWidget* window = nullptr;  // owned by GTK; destroyed by the user or by close()
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  WebKitWebView* webview = nullptr;
  // After create_window the window holds the only reference to this group, which every menu of the
  // window shares.
  GtkAccelGroup* accel = nullptr;
  // The same object that handles_ holds under this label.
  std::shared_ptr<GtkWindowHandle> handle;
};

class GtkBackend : public Backend, public std::enable_shared_from_this<GtkBackend> {
 public:
  Status run(const AppManifest& manifest, BackendHooks hooks,
             std::function<Status()> started) override;
  // Posted to the loop; the gtk_main_level check makes it a no-op when no loop is running.
  void quit() override {
    post_to_main([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }
  void post(std::function<void()> task) override { post_to_main(std::move(task)); }
  // loop_thread_ is only set in run(), so before that this compares against a default-constructed
  // id.
  bool on_loop_thread() const override { return std::this_thread::get_id() == loop_thread_; }
  // Callable from any thread, hence the lock; returns null for a label with no live window.
  std::shared_ptr<Window> window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(std::string(label));
    return it == handles_.end() ? nullptr : it->second;
  }
  Status set_menu(const Menu& menu) override;
  Status notify(const Notification& notification) override {
    std::weak_ptr<GtkBackend> weak = weak_from_this();
    // The click callback holds a weak pointer, so a click after the backend is gone does nothing.
    return show_system_notification(app_name_, identifier_, notification, [weak] {
      if (auto self = weak.lock()) self->present_any();
    });
  }
  void show_file_dialog(FileDialogRequest request, FileDialogCallback answer) override;
  void show_message_dialog(MessageDialogRequest request, MessageDialogCallback answer) override;

  // Runs a dialog's answer on a worker thread the backend owns.
  void answer(std::function<void()> deliver) {
    // If the worker cannot be started, the error is logged and the answer is dropped, so that
    // dialog's callback is never called.
    if (auto started = answers_.start([deliver = std::move(deliver)](std::stop_token) { deliver(); });
        !started) {
      std::fprintf(stderr, "[corvane-desktop] dialog answer failed: %s\n", started.error().c_str());
    }
  }

  // Loop thread only.
  void present_any();
  // Returns a pointer into the map; it stays valid while other labels are added but not once this
  // label is erased.
  NativeWindow* native(const std::string& label) {
    auto it = natives_.find(label);
    return it == natives_.end() ? nullptr : &it->second;
  }
  const std::string& identifier() const { return identifier_; }

 private:
  void create_window(const WindowConfig& config);
  void install_menu(NativeWindow& native);
  GtkWidget* build_menu_item(NativeWindow& native, const MenuItem& item);
  void activate_predefined(const std::string& label, PredefinedItem item);
  void window_destroyed(const std::string& label);
  GtkWindow* any_parent();

  static void on_destroy(GtkWidget* widget, gpointer data);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer);
  static void on_script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                                gpointer data);

  BackendHooks hooks_;
  // Points at run()'s argument and is used only while run() is on the stack.
  const AppManifest* manifest_ = nullptr;
  std::string app_name_ = "Corvane";
  std::string identifier_;
  std::thread::id loop_thread_;
  WebKitWebContext* context_ = nullptr;
  std::optional<Menu> menu_;
  std::map<std::string, NativeWindow> natives_;  // loop thread only
  // Guards handles_ only; natives_ relies on the loop-thread rule instead.
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<GtkWindowHandle>> handles_;
  // Set only when the start-up callback fails; otherwise run() returns the default Status.
  Status loop_error_;
  ThreadGroup answers_;  // joined when the loop has ended
};

// Checks twice: that the backend is alive and the label known at call time, then again inside the
// posted task. A window closed in between makes the action a no-op even though the call already
// returned success.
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

Status GtkWindowHandle::navigate(std::string_view url) {
  // The string_view is copied into the lambda because the task runs after this call returns.
  return on_native(backend_, label_, [url = std::string(url)](NativeWindow& w) {
    webkit_web_view_load_uri(w.webview, url.c_str());
  });
}

Status GtkWindowHandle::eval(std::string_view script) {
  return on_native(backend_, label_, [script = std::string(script)](NativeWindow& w) {
    // Fire and forget: no cancellable and no completion callback, so the script's result and any
    // error are discarded.
    webkit_web_view_evaluate_javascript(w.webview, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

Status GtkWindowHandle::reload() {
  return on_native(backend_, label_, [](NativeWindow& w) { webkit_web_view_reload(w.webview); });
}

Status GtkWindowHandle::request_user_attention(std::optional<AttentionKind> kind) {
  // Only whether a kind was given matters: any kind sets the urgency hint, nullopt clears it.
  return on_native(backend_, label_, [on = kind.has_value()](NativeWindow& w) {
    gtk_window_set_urgency_hint(GTK_WINDOW(w.window), on ? TRUE : FALSE);
  });
}

Status GtkWindowHandle::set_badge_count(std::optional<std::int64_t> count) {
  // No window lookup is done; the badge is emitted for the application identifier, not for this
  // window.
  auto backend = backend_.lock();
  if (!backend) return Error{"the application has ended"};
  return emit_launcher_badge(backend->identifier(), count);
}

Status GtkWindowHandle::close() {
  // Destroying the widget fires its destroy signal, which reaches window_destroyed through
  // on_destroy.
  return on_native(backend_, label_, [](NativeWindow& w) { gtk_widget_destroy(w.window); });
}

// The label comes from object data set in create_window; a widget without it is ignored.
void GtkBackend::on_destroy(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  const char* label =
      static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "corvane-label"));
  if (label != nullptr) self->window_destroyed(label);
}

// Copies the handle before erasing so the hook gets a live reference; natives_ is erased first so
// native(label) already returns null during the hook. Destroying the last registered window ends
// the loop.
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
  // The gtk_main_level check keeps gtk_main_quit from being called when no loop is running.
  if (last && gtk_main_level() > 0) gtk_main_quit();
}

// Hands the request path (empty when null) to hooks_.resolve_local; a string result fails the
// request with G_IO_ERROR_NOT_FOUND and that text, and a LocalResponse is served as a memory
// stream with its MIME type. Without a resolver every request fails with "asset not found: " plus
// the path.
void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::variant<LocalResponse, std::string> answer = std::string("asset not found: ");
  if (self->hooks_.resolve_local) {
    answer = self->hooks_.resolve_local(path != nullptr ? path : "");
  } else {
    answer = std::string("asset not found: ") + (path != nullptr ? path : "");
  }
  if (auto* failure = std::get_if<std::string>(&answer)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, failure->c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto& response = std::get<LocalResponse>(answer);
  // g_bytes_new copies the data, so the response may go out of scope once this function returns.
  GBytes* bytes = g_bytes_new(response.bytes.data(), response.bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(response.bytes.size()),
                                   response.mime_type.c_str());
  // The request keeps its own reference to the stream, so these references can be dropped right
  // after finish.
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Only new-window requests are handled; every other decision returns FALSE so WebKit applies its
// default. New windows are never opened in the app: http, https, mailto and tel targets go to the
// system handler and anything else, such as about:blank, is simply ignored.
gboolean GtkBackend::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri != nullptr ? uri : "";
  bool openable = target.starts_with("http://") || target.starts_with("https://") ||
                  target.starts_with("mailto:") || target.starts_with("tel:");
  if (openable) {
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    gtk_show_uri_on_window(GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr, uri,
                           GDK_CURRENT_TIME, nullptr);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The message must be a JSON object with string cmd and origin fields; anything else is dropped
// silently. The window label comes from the content manager's object data, and a call from a
// window no longer in natives_ is dropped as well.
void GtkBackend::on_script_message(WebKitUserContentManager* manager,
                                   WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // jsc_value_to_json returns a new string freed with g_free, or null when the value cannot be
  // serialised.
  std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_json(value, 0), &g_free);
  if (!text || !self->hooks_.on_invoke) return;
  // Exceptions are disabled, so bad JSON yields a discarded value that fails the is_object check.
  auto message = nlohmann::json::parse(text.get(), nullptr, false);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string() ||
      !message.contains("origin") || !message["origin"].is_string()) {
    return;
  }
  InvokeRequest request;
  request.command = message["cmd"].get<std::string>();
  // The payload is passed on as JSON text: {"a":1} becomes the string {"a":1}, a null payload
  // becomes "null", and an absent one "{}".
  request.payload = message.contains("payload") ? message["payload"].dump() : "{}";
  // The origin of the document that sent the call, as the bridge script saw
  // it when the call was made (the view may have moved on since).
  request.origin = message["origin"].get<std::string>();
  const char* label =
      static_cast<const char*>(g_object_get_data(G_OBJECT(manager), "corvane-label"));
  if (label == nullptr || self->native(label) == nullptr) return;
  request.window = label;
  self->hooks_.on_invoke(request);
}

Status GtkBackend::run(const AppManifest& manifest, BackendHooks hooks,
                       std::function<Status()> started) {
  // Blank windows on some GPUs otherwise; the user's own choice wins.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  // Fails before any state is set, for example when there is no display.
  if (!gtk_init_check(nullptr, nullptr)) return Error{"failed to initialise GTK (no display?)"};
  loop_thread_ = std::this_thread::get_id();
  hooks_ = std::move(hooks);
  manifest_ = &manifest;
  // An empty product name falls back to the default name that app_name_ starts with.
  app_name_ = manifest.config.product_name.empty() ? "Corvane" : manifest.config.product_name;
  identifier_ = manifest.config.identifier;
  g_set_prgname(identifier_.c_str());
  g_set_application_name(app_name_.c_str());

  context_ = webkit_web_context_get_default();
  // The handler gets this as user data with no destroy notify, so the backend must outlive the
  // default context's use of the scheme.
  webkit_web_context_register_uri_scheme(context_, std::string(kLocalScheme).c_str(),
                                         &on_scheme_request, this, nullptr);
  auto* security = webkit_web_context_get_security_manager(context_);
  // Marking the scheme secure and CORS-enabled lets pages served from it act as secure contexts
  // and make CORS requests.
  webkit_security_manager_register_uri_scheme_as_secure(security,
                                                        std::string(kLocalScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kLocalScheme).c_str());

  // Windows are built before the loop turns; create_window reads manifest_, which is why it is
  // assigned above.
  for (const auto& config : manifest.config.windows) create_window(config);

  // Setup runs from the loop once it turns, so the windows are already mapped.
  auto self = shared_from_this();
  // shared_from_this needs the backend to be owned by a shared_ptr, as make_gtk_backend arranges;
  // a failed start-up status is stored and ends the loop.
  post_to_main([self, started = std::move(started)] {
    Status status = started();
    if (!status) {
      self->loop_error_ = status;
      gtk_main_quit();
    }
  });
  // Blocks until gtk_main_quit, called by quit(), the last window's destruction or a failed
  // start-up.
  gtk_main();
  // Waits for the answer workers so no dialog callback is still running once run() returns.
  answers_.stop_and_join();
  return loop_error_;
}

// Builds the widgets, wires the bridge, signals and policy handler, starts the load, registers the
// window in both maps and only then applies the menu and visibility flags.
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
  GdkGeometry hints{};
  int mask = 0;
  // Either bound enables the minimum hint, with the missing side at 0; a min_width of 400 alone
  // gives a minimum of 400x0.
  if (config.min_width || config.min_height) {
    hints.min_width = config.min_width.value_or(0);
    hints.min_height = config.min_height.value_or(0);
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    // A missing maximum side becomes G_MAXINT16, which is 32767 pixels.
    hints.max_width = config.max_width.value_or(G_MAXINT16);
    hints.max_height = config.max_height.value_or(G_MAXINT16);
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask != 0)
    gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  const auto& icon = manifest_->default_window_icon;
  // The icon is used only when its buffer is exactly width*height*4 bytes of 8-bit RGBA; a 32x32
  // icon needs 4096 bytes, and the row stride is width*4.
  if (icon.width > 0 &&
      icon.rgba.size() == static_cast<std::size_t>(icon.width * icon.height * 4)) {
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                  icon.height, icon.width * 4);
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }
  native.accel = gtk_accel_group_new();
  gtk_window_add_accel_group(window, native.accel);
  g_object_unref(native.accel);  // the window holds it

  native.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(native.window), native.box);

  // The content manager carries the window label so on_script_message can tell which window sent a
  // call.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_object_set_data_full(G_OBJECT(content), "corvane-label", g_strdup(config.label.c_str()),
                         g_free);
  g_signal_connect(content, "script-message-received::corvane", G_CALLBACK(&on_script_message),
                   this);
  // Page-to-host calls: the handler lives only in an isolated script world, so
  // page scripts cannot reach it; the bridge script there runs in the top
  // frame only and relays the page's own window messages with the origin of
  // the document that sent them. Frames post from other windows and are ignored.
  webkit_user_content_manager_register_script_message_handler_in_world(content, "corvane",
                                                                       kBridgeWorld);
  WebKitUserScript* bridge = webkit_user_script_new_for_world(
      kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  // The view takes its own reference to the content manager, so the local reference is dropped
  // right after.
  native.webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                "user-content-manager", content, nullptr));
  g_object_unref(content);
  // Packed at the end so that a menu bar packed at the start later sits above the web view.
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

  // Pages keep the browser's own alert and confirm; links and window.open that
  // ask for a new window open in the user's browser (web and mail links only).
  g_signal_connect(native.webview, "decide-policy", G_CALLBACK(&on_decide_policy), nullptr);

  std::string url = config.url;
  // A URL without "://" is treated as a path on the local origin: "index.html" loads kLocalOrigin
  // followed by "index.html".
  if (url.find("://") == std::string::npos) url = std::string(kLocalOrigin) + url;
  webkit_web_view_load_uri(native.webview, url.c_str());

  // A second config with the same label overwrites both map entries for that label.
  native.handle = std::make_shared<GtkWindowHandle>(weak_from_this(), config.label);
  {
    std::lock_guard lock(mutex_);
    handles_[config.label] = native.handle;
  }
  // install_menu works on the map's copy so the menubar pointer it stores is the one later lookups
  // see.
  auto& stored = natives_[config.label] = native;
  // A menu set before this window existed is applied here.
  if (menu_) install_menu(stored);
  if (config.visible) gtk_widget_show_all(stored.window);
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);
  if (config.focus) gtk_widget_grab_focus(GTK_WIDGET(stored.webview));
}

// The window may have gone before the menu item fired; editing commands go to its web view, and
// the other items are handled below.
void GtkBackend::activate_predefined(const std::string& label, PredefinedItem item) {
  auto* native = this->native(label);
  if (native == nullptr) return;
  if (const char* command = editing_command(item)) {
    webkit_web_view_execute_editing_command(native->webview, command);
    return;
  }
  switch (item) {
    case PredefinedItem::about: {
      GtkWidget* about = gtk_about_dialog_new();
      GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(about);
      gtk_about_dialog_set_program_name(dialog, manifest_->package.name.c_str());
      gtk_about_dialog_set_version(dialog, manifest_->package.version.to_string().c_str());
      gtk_about_dialog_set_comments(dialog, manifest_->package.description.c_str());
      // GTK expects a null-terminated array; all authors go in as one entry.
      const char* authors[] = {manifest_->package.authors.c_str(), nullptr};
      gtk_about_dialog_set_authors(dialog, authors);
      auto& icon = manifest_->default_window_icon;
      if (icon.width > 0)
        gtk_about_dialog_set_logo(dialog, gtk_window_get_icon(GTK_WINDOW(native->window)));
      gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(native->window));
      // Any response, including closing the dialog, destroys it.
      g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(about);
      return;
    }
    case PredefinedItem::quit: {
      // Each window is destroyed, so its listeners run; the last one ends the loop.
      std::vector<GtkWidget*> windows;
      // The widgets are copied first because each destroy runs window_destroyed, which erases from
      // natives_ and would invalidate the iteration.
      for (auto& [l, n] : natives_) windows.push_back(n.window);
      for (auto* w : windows) gtk_widget_destroy(w);
      // The last destroy normally ends the loop already; this also ends it when natives_ is empty
      // afterwards and the loop is still running.
      if (gtk_main_level() > 0 && natives_.empty()) gtk_main_quit();
      return;
    }
    case PredefinedItem::close_window:
      gtk_widget_destroy(native->window);
      return;
    default:
      return;
  }
}

// Builds recursively: each submenu's menu shares the window's accel group so shortcuts work
// without opening it. Activation closures capture a weak backend pointer and a label rather than
// widget pointers, so firing after the window or backend is gone does nothing.
GtkWidget* GtkBackend::build_menu_item(NativeWindow& native, const MenuItem& item) {
  switch (item.kind) {
    case MenuItem::Kind::separator:
      return gtk_separator_menu_item_new();
    case MenuItem::Kind::submenu: {
      GtkWidget* top = gtk_menu_item_new_with_label(item.label.c_str());
      GtkWidget* menu = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(menu), native.accel);
      for (const auto& child : item.children) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_menu_item(native, child));
      }
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
      return top;
    }
    case MenuItem::Kind::predefined: {
      auto look = predefined_look(item.predefined);
      std::string label = look.label;
      // "_About " followed by the app name, likewise for quit; the other items keep their fixed
      // labels.
      if (item.predefined == PredefinedItem::about) label = "_About " + app_name_;
      if (item.predefined == PredefinedItem::quit) label = "_Quit " + app_name_;
      GtkWidget* widget = gtk_menu_item_new_with_mnemonic(label.c_str());
      if (look.accelerator != nullptr) {
        guint key = 0;
        GdkModifierType mods{};
        // A key of 0 means the string did not parse, and no accelerator is added.
        gtk_accelerator_parse(look.accelerator, &key, &mods);
        if (key != 0)
          gtk_widget_add_accelerator(widget, "activate", native.accel, key, mods,
                                     GTK_ACCEL_VISIBLE);
      }
      auto weak = weak_from_this();
      std::string label_of_window = native.handle->label();
      auto predefined = item.predefined;
      auto box = std::make_unique<Boxed<std::function<void()>>>(
          Boxed<std::function<void()>>{[weak, label_of_window, predefined] {
            if (auto self = weak.lock()) self->activate_predefined(label_of_window, predefined);
          }});
      // The box is freed by the closure's destroy notify when the handler is disconnected, which
      // happens when the widget is destroyed.
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            static_cast<Boxed<std::function<void()>>*>(data)->fn();
          }),
          box.release(),
          +[](gpointer data, GClosure*) { Boxed<std::function<void()>>::destroy(data); },
          static_cast<GConnectFlags>(0));
      return widget;
    }
    case MenuItem::Kind::item: {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
      if (!item.accelerator.empty()) {
        guint key = 0;
        GdkModifierType mods{};
        // Converted first: "CmdOrCtrl+S" becomes "<Control>s" before parsing.
        gtk_accelerator_parse(gtk_accelerator(item.accelerator).c_str(), &key, &mods);
        if (key != 0)
          gtk_widget_add_accelerator(widget, "activate", native.accel, key, mods,
                                     GTK_ACCEL_VISIBLE);
      }
      auto weak = weak_from_this();
      std::string id = item.id;
      auto box =
          std::make_unique<Boxed<std::function<void()>>>(Boxed<std::function<void()>>{[weak, id] {
            if (auto self = weak.lock()) {
              // Only the item id is reported; the window the item belongs to is not part of the
              // event.
              if (self->hooks_.on_menu_event) self->hooks_.on_menu_event(MenuEvent{id});
            }
          }});
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            static_cast<Boxed<std::function<void()>>*>(data)->fn();
          }),
          box.release(),
          +[](gpointer data, GClosure*) { Boxed<std::function<void()>>::destroy(data); },
          static_cast<GConnectFlags>(0));
      return widget;
    }
  }
  // Reached only for a kind outside the listed cases.
  return gtk_separator_menu_item_new();
}

// Requires menu_ to hold a value; any previous menu bar is destroyed, which frees its item boxes,
// and the whole bar is rebuilt.
void GtkBackend::install_menu(NativeWindow& native) {
  if (native.menubar != nullptr) gtk_widget_destroy(native.menubar);
  native.menubar = gtk_menu_bar_new();
  for (const auto& submenu : menu_->submenus) {
    gtk_menu_shell_append(GTK_MENU_SHELL(native.menubar), build_menu_item(native, submenu));
  }
  // Packed at the start of the box, above the web view.
  gtk_box_pack_start(GTK_BOX(native.box), native.menubar, FALSE, FALSE, 0);
  gtk_widget_show_all(native.menubar);
}

Status GtkBackend::set_menu(const Menu& menu) {
  auto self = shared_from_this();
  // The menu is copied into the task, stored for later windows and installed on every existing
  // one; the call always reports success.
  post_to_main([self, menu] {
    self->menu_ = menu;
    for (auto& [label, native] : self->natives_) self->install_menu(native);
  });
  return {};
}

void GtkBackend::present_any() {
  // Does nothing when there is no window.
  if (GtkWindow* window = any_parent()) gtk_window_present(window);
}

GtkWindow* GtkBackend::any_parent() {
  // Returns the window with the smallest label in map order: with "main" and "settings" it is
  // "main"; null when no window exists.
  for (auto& [label, native] : natives_) return GTK_WINDOW(native.window);
  return nullptr;
}

namespace {

// Save has a response id of its own: on the stock accept id the chooser enters
// a folder whose name was typed instead of answering with it.
constexpr gint kSaveResponse = 1;

using FileAnswer = Boxed<PendingAnswer<FileDialogCallback>>;

// Only local files count; a remote location is the empty path.
std::filesystem::path local_path(GFile* file) {
  // g_file_get_path returns null for a location with no local path, which becomes the empty path.
  std::unique_ptr<char, decltype(&g_free)> path(g_file_get_path(file), &g_free);
  return path ? std::filesystem::path(path.get()) : std::filesystem::path();
}

// The callback and backend are moved out first because destroying the chooser disconnects the
// response handler and frees the box; the copied backend pointer keeps answers_ alive for the
// hand-off.
void finish_file_dialog(GtkWidget* chooser, FileAnswer* answer,
                        std::optional<std::filesystem::path> choice) {
  FileDialogCallback callback = std::move(answer->fn.callback);
  auto backend = answer->fn.backend;
  gtk_widget_destroy(chooser);  // frees `answer`
  backend->answer([callback = std::move(callback), choice] { callback(choice); });
}

// The save dialog's own question before it names something that exists, a
// folder included; the chooser stays open on No.
void confirm_replace(GtkWidget* chooser, FileAnswer* answer, std::filesystem::path path) {
  // Modal and transient for the chooser, and destroyed with it; the filename is passed through the
  // %s format, not as the format itself.
  GtkWidget* confirm = gtk_message_dialog_new(
      GTK_WINDOW(chooser), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s already exists.\nDo you want to replace it?",
      path.filename().c_str());
  gtk_window_set_title(GTK_WINDOW(confirm), "Confirm Save As");
  gtk_dialog_add_button(GTK_DIALOG(confirm), "_Yes", GTK_RESPONSE_YES);
  gtk_dialog_add_button(GTK_DIALOG(confirm), "_No", GTK_RESPONSE_NO);
  gtk_dialog_set_default_response(GTK_DIALOG(confirm), GTK_RESPONSE_NO);
  struct Replace {
    GtkWidget* chooser;  // outlives the question: it is destroyed with its parent
    FileAnswer* answer;
    std::filesystem::path path;
  };
  using Box = Boxed<Replace>;
  // The box holds the chooser, the pending answer and the path until the question is answered.
  auto box = std::make_unique<Box>(Box{{chooser, answer, std::move(path)}});
  g_signal_connect_data(
      confirm, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        // Copied out before the destroy below frees the box.
        auto replace = static_cast<Box*>(data)->fn;
        gtk_widget_destroy(GTK_WIDGET(d));  // frees the box
        // No or closing the question does nothing, so the chooser stays open and still owns the
        // pending answer.
        if (response == GTK_RESPONSE_YES)
          finish_file_dialog(replace.chooser, replace.answer, std::move(replace.path));
      }),
      box.release(), +[](gpointer data, GClosure*) { Box::destroy(data); },
      static_cast<GConnectFlags>(0));
  gtk_widget_show(confirm);
}

// The Save response checks the typed name: no file keeps the dialog open, an existing local file
// asks first, and anything else finishes with its path, which is empty for a remote location.
// Every other response finishes at once.
void on_file_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* answer = static_cast<FileAnswer*>(data);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  if (response == kSaveResponse) {
    std::unique_ptr<GFile, decltype(&g_object_unref)> file(gtk_file_chooser_get_file(chooser),
                                                           &g_object_unref);
    if (!file) return;  // nothing named yet: the dialog stays
    auto path = local_path(file.get());
    if (!path.empty() && g_file_query_exists(file.get(), nullptr)) {
      confirm_replace(GTK_WIDGET(dialog), answer, std::move(path));
      return;
    }
    finish_file_dialog(GTK_WIDGET(dialog), answer, std::move(path));
    return;
  }
  std::optional<std::filesystem::path> choice;
  // Select gives the folder's local path; Cancel or closing the window gives nullopt.
  if (response == GTK_RESPONSE_ACCEPT) {
    std::unique_ptr<GFile, decltype(&g_object_unref)> file(gtk_file_chooser_get_file(chooser),
                                                           &g_object_unref);
    if (file) choice = local_path(file.get());
  }
  finish_file_dialog(GTK_WIDGET(dialog), answer, std::move(choice));
}

}  // namespace

// Any kind other than save_file opens a folder chooser. Remote locations may be picked but are
// answered with an empty path, and the parent is the first window in label order, if any.
void GtkBackend::show_file_dialog(FileDialogRequest request, FileDialogCallback answer) {
  auto self = shared_from_this();
  post_to_main([self, request = std::move(request), answer = std::move(answer)]() mutable {
    bool save = request.kind == FileDialogRequest::Kind::save_file;
    std::string title =
        !request.title.empty() ? request.title : (save ? "Save File" : "Select Folder");
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.c_str(), self->any_parent(),
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
        GTK_RESPONSE_CANCEL, save ? "_Save" : "_Select", save ? kSaveResponse : GTK_RESPONSE_ACCEPT,
        nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), save ? kSaveResponse : GTK_RESPONSE_ACCEPT);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, FALSE);
    if (!request.starting_folder.empty()) {
      gtk_file_chooser_set_current_folder(chooser, request.starting_folder.c_str());
    }
    if (save && !request.proposed_name.empty()) {
      gtk_file_chooser_set_current_name(chooser, request.proposed_name.c_str());
    }
    // The box holds the backend through PendingAnswer, so answering still works if callers drop
    // their own references.
    auto box = std::make_unique<FileAnswer>(FileAnswer{{self, std::move(answer)}});
    g_signal_connect_data(dialog, "response", G_CALLBACK(&on_file_dialog_response), box.release(),
                          +[](gpointer data, GClosure*) { FileAnswer::destroy(data); },
                          static_cast<GConnectFlags>(0));
    gtk_widget_show(dialog);
  });
}

void GtkBackend::show_message_dialog(MessageDialogRequest request, MessageDialogCallback answer) {
  auto self = shared_from_this();
  post_to_main([self, request = std::move(request), answer = std::move(answer)]() mutable {
    GtkMessageType type = request.kind == MessageDialogRequest::Kind::error ? GTK_MESSAGE_ERROR
                          : request.kind == MessageDialogRequest::Kind::warning
                              ? GTK_MESSAGE_WARNING
                              : GTK_MESSAGE_INFO;
    // Custom buttons appear only when both labels are set; with ok_label "Delete" and an empty
    // cancel_label the dialog shows a single stock OK button and both labels are ignored.
    bool two = !request.ok_label.empty() && !request.cancel_label.empty();
    GtkWidget* dialog = gtk_message_dialog_new(self->any_parent(), GTK_DIALOG_DESTROY_WITH_PARENT,
                                               type, two ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s",
                                               request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    if (two) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), request.ok_label.c_str(), GTK_RESPONSE_OK);
    }
    using Answer = Boxed<PendingAnswer<MessageDialogCallback>>;
    auto box = std::make_unique<Answer>(Answer{{self, std::move(answer)}});
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          // Only OK or ACCEPT counts as yes; closing the dialog or Cancel answers false.
          bool ok = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_ACCEPT;
          auto* answer = static_cast<Answer*>(data);
          MessageDialogCallback callback = std::move(answer->fn.callback);
          auto backend = answer->fn.backend;
          // Destroying the dialog frees the box, which is why the callback and backend were taken
          // out first.
          gtk_widget_destroy(GTK_WIDGET(d));
          backend->answer([callback = std::move(callback), ok] { callback(ok); });
        }),
        box.release(), +[](gpointer data, GClosure*) { Answer::destroy(data); },
        static_cast<GConnectFlags>(0));
    gtk_widget_show(dialog);
  });
}

}  // namespace

// The backend must be owned by a shared_ptr, because run() and the dialog methods call
// shared_from_this.
std::shared_ptr<Backend> make_gtk_backend() {
  return std::make_shared<GtkBackend>();
}

}  // namespace corvane::shellkit
