#pragma once
// Desktop services that need no window: system notifications (libnotify) and
// the launcher badge (the Unity launcher-entry D-Bus signal). Callable from
// any thread; a missing service is an error the caller may ignore.
#include <cstdint>
#include <optional>
#include <string>

#include "corvane/shellkit/notification.h"
#include "corvane/shellkit/status.h"

namespace corvane::shellkit {

Status show_system_notification(const std::string& app_name, const Notification& notification);
// Nothing hides the badge. `app_id` names the desktop entry ("<id>.desktop").
Status emit_launcher_badge(const std::string& app_id, std::optional<std::int64_t> count);

}  // namespace corvane::shellkit
