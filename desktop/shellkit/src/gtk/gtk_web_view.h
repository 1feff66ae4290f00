#pragma once
// The web view of a window: the local origin's scheme, the page-to-host
// bridge, and what pages may open.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "corvane/shellkit/backend.h"

namespace corvane::shellkit::gtk {

// What a web view needs of the backend that made it (`GtkBackend`), so that
// this file does not depend on the backend's.
class WebViewHost {
 public:
  virtual const BackendHooks& hooks() const = 0;
  // True while the window `label` is open.
  virtual bool has_window(const std::string& label) = 0;

 protected:
  ~WebViewHost() = default;
};

// Serves the local origin from the backend's resolver, as a secure,
// CORS-enabled scheme.
void register_local_scheme(WebKitWebContext* context, WebViewHost& host);

// Loads `url` as the host's own navigation: the one way a view showing a
// remote page reaches the local origin.
void load_from_host(WebKitWebView* view, const std::string& url);

// Calls `shown` once the view shows no document of another origin than the
// local one (at once when it shows none), when its web process has ended, or
// when the view goes.
void when_no_remote_page(WebKitWebView* view, std::function<void()> shown);

// A web view for the window `label` with the bridge installed, showing `url`
// (a path is taken on the local origin).
WebKitWebView* create_web_view(WebKitWebContext* context, WebViewHost& host,
                               const std::string& label, const std::string& url);

}  // namespace corvane::shellkit::gtk
