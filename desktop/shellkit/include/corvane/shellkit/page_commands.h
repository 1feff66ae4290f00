#pragma once
// The page-to-host commands the shell kit serves itself, once a call has
// passed the permission check: the window's title, the app's name, version
// and identifier, opening a web or mail address (opener and shell), message
// dialogs and notifications.
#include <optional>

#include "corvane/shellkit/invoke.h"

namespace corvane::shellkit {

class App;

// Nothing when the shell kit does not implement the command. Runs on the
// loop thread; never waits.
std::optional<InvokeAnswer> serve_page_command(const App& app, const InvokeRequest& request);

}  // namespace corvane::shellkit
