#include "corvane/shellkit/desktop_services.h"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <memory>
#include <mutex>

#include "glib_handles.h"

namespace corvane::shellkit {
namespace {

std::mutex notify_mutex;

// One session-bus connection for every badge update, opened on first use and
// kept for the life of the process: a dock may drop a badge once its sender
// leaves the bus.
std::mutex badge_mutex;
GObjectPtr<GDBusConnection> badge_bus;

}  // namespace

Status show_system_notification(const std::string& app_name, const std::string& app_id,
                                const Notification& notification, std::function<void()> on_click) {
  std::lock_guard lock(notify_mutex);
  if (!notify_is_initted() && !notify_init(app_name.c_str())) {
    return Error{"libnotify could not be initialised"};
  }
  GObjectPtr<NotifyNotification> n(notify_notification_new(
      notification.title.c_str(), notification.body.c_str(), app_id.c_str()));
  if (!n) return Error{"cannot create a notification"};
  notify_notification_set_hint(n.get(), "desktop-entry", g_variant_new_string(app_id.c_str()));
  if (on_click) {
    using Click = std::function<void()>;
    notify_notification_add_action(
        n.get(), "default", "Open",
        +[](NotifyNotification*, char*, gpointer data) { (*static_cast<Click*>(data))(); },
        std::make_unique<Click>(std::move(on_click)).release(),
        +[](gpointer data) { std::unique_ptr<Click>(static_cast<Click*>(data)); });
  }
  GError* raw = nullptr;
  if (!notify_notification_show(n.get(), &raw)) {
    GErrorPtr error(raw);
    return Error{error ? error->message : "notification not shown"};
  }
  // Kept until the server closes it, so that a click can still reach us.
  g_signal_connect(n.release(), "closed",
                   G_CALLBACK(+[](NotifyNotification* shown, gpointer) { g_object_unref(shown); }),
                   nullptr);
  return {};
}

Status emit_launcher_badge(const std::string& app_id, std::optional<std::int64_t> count) {
  std::lock_guard lock(badge_mutex);
  GError* raw = nullptr;
  if (!badge_bus || g_dbus_connection_is_closed(badge_bus.get())) {
    badge_bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    if (!badge_bus) {
      GErrorPtr error(raw);
      return Error{error ? error->message : "no session bus"};
    }
    // Held for good: a bus that goes away must not end the desktop with it.
    g_dbus_connection_set_exit_on_close(badge_bus.get(), FALSE);
  }
  GDBusConnection* bus = badge_bus.get();
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
  std::string uri = "application://" + app_id + ".desktop";
  if (!g_dbus_connection_emit_signal(bus, nullptr, "/com/canonical/unity/launcherentry/corvane",
                                     "com.canonical.Unity.LauncherEntry", "Update",
                                     g_variant_new("(sa{sv})", uri.c_str(), &props), &raw)) {
    GErrorPtr error(raw);
    return Error{error ? error->message : "badge signal not sent"};
  }
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  return {};
}

}  // namespace corvane::shellkit
