#pragma once
// The Linux backend: GTK 3 windows with a WebKitGTK 4.1 web view, the GTK main
// loop on the main thread, libnotify notifications, the urgency hint for
// attention and the Unity launcher-entry signal for the badge.
#include <memory>

#include "corvane/shellkit/backend.h"

namespace corvane::shellkit {

std::shared_ptr<Backend> make_gtk_backend();

}  // namespace corvane::shellkit
