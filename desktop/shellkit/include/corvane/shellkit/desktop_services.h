#pragma once
// Desktop services that need no window: system notifications (libnotify) and
// the launcher badge (the Unity launcher-entry D-Bus signal). Callable from
// any thread; a missing service is an error the caller may ignore.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "corvane/base/result.h"
#include "corvane/shellkit/notification.h"

namespace corvane::shellkit {

// The notification carries the application's icon (named after `app_id`) and
// the desktop-entry hint; `on_click`, when given, runs on the GLib main loop
// when the user clicks it.
Status show_system_notification(const std::string& app_name, const std::string& app_id,
                                const Notification& notification,
                                std::function<void()> on_click = {});
// Nothing hides the badge. `app_id` names the desktop entry ("<id>.desktop").
Status emit_launcher_badge(const std::string& app_id, std::optional<std::int64_t> count);

}  // namespace corvane::shellkit
