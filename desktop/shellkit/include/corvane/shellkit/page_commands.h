#pragma once
// The page-to-host commands the shell kit serves itself, once a call has
// passed the permission check: the window's title, the app's name, version
// and identifier, opening a web or mail address (opener and shell), message
// dialogs and notifications.
#include <optional>

#include "corvane/shellkit/backend.h"
#include "corvane/shellkit/invoke.h"
#include "corvane/shellkit/manifest.h"

namespace corvane::shellkit {

// Nothing when the shell kit does not implement the command. It takes the
// backend and the app's record rather than the `App`, which serves it, so no
// include leads back to the app. Runs on the loop thread; never waits.
std::optional<InvokeAnswer> serve_page_command(Backend& backend, const AppConfig& config,
                                               const InvokeRequest& request);

}  // namespace corvane::shellkit
