// The GTK backend in a real session (run through scripts/with-desktop-session):
// the window loads its start page from the local origin, the page reaches the
// host through the invoke bridge (frames and remote pages do not), scripts
// evaluate, and the desktop services answer.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "corvane/shellkit/app.h"
#include "corvane/shellkit/desktop_services.h"
#include "corvane/shellkit/gtk_backend.h"
#include "support/loopback_http_server.h"

using namespace corvane::shellkit;

namespace {

std::vector<std::uint8_t> bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

struct Seen {
  std::mutex mutex;
  std::vector<std::string> paths;
  std::vector<InvokeRequest> calls;
};

}  // namespace

TEST(GtkBackend, LocalOriginInvokeBridgeAndEval) {
  auto seen = std::make_shared<Seen>();
  AppManifest manifest;
  manifest.config.identifier = "com.brindlework.corvane.kit-test";
  manifest.config.product_name = "Kit Test";
  WindowConfig window;
  window.label = "main";
  window.title = "Kit Test";
  window.width = 640;
  window.height = 480;
  window.min_width = 400;
  window.min_height = 300;
  manifest.config.windows.push_back(window);
  manifest.assets = [seen](std::string_view path) -> std::variant<LocalResponse, std::string> {
    {
      std::lock_guard lock(seen->mutex);
      seen->paths.emplace_back(path);
    }
    if (path == "/index.html") {
      return LocalResponse{
          "/index.html", "text/html",
          bytes("<!doctype html><title>kit</title>"
                "<iframe srcdoc=\"<script>parent.postMessage({corvaneInvoke: 'from_frame'}, "
                "'*')</script>\"></iframe><script>"
                "const direct = typeof (window.webkit && window.webkit.messageHandlers && "
                "window.webkit.messageHandlers.corvane);"
                "addEventListener('load', () => window.postMessage("
                "{corvaneInvoke: 'page_loaded', payload: {direct}}, '*'));"
                "</script>")};
    }
    return "asset not found: " + std::string(path);
  };
  corvane::test::LoopbackHttpServer remote;
  remote.answer("/remote.html",
                {200,
                 "<!doctype html><script>window.postMessage({corvaneInvoke: 'remote'}, '*');"
                 "window.postMessage({corvaneInvoke: 'plugin:window|title'}, '*');"
                 "fetch('/posted');</script>",
                 ""});
  remote.answer("/posted", {200, "", ""});
  const std::string remote_page = remote.url("/remote.html");
  bool window_at_setup = false;
  bool drawn_at_setup = false;
  App app = AppBuilder()
                .setup([&](App& a) {
                  window_at_setup = a.window("main") != nullptr;
                  // Setup comes after the window's first frame.
                  GList* toplevels = gtk_window_list_toplevels();
                  for (GList* l = toplevels; l != nullptr; l = l->next) {
                    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(l->data));
                    if (gdk != nullptr && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
                        gdk_frame_clock_get_timings(gdk_window_get_frame_clock(gdk), 0) != nullptr)
                      drawn_at_setup = true;
                  }
                  g_list_free(toplevels);
                  return Status{};
                })
                .invoke_handler([seen, remote_page](const App& a, const InvokeRequest& request) {
                  {
                    std::lock_guard lock(seen->mutex);
                    seen->calls.push_back(request);
                  }
                  if (request.command == "page_loaded") {
                    (void)a.window("main")->eval(
                        "window.postMessage({corvaneInvoke: 'evaluated', payload: {n: 1 + 1}}, "
                        "'*')");
                  } else if (request.command == "evaluated") {
                    // A remote page gets the bridge script too, and is refused.
                    (void)a.window("main")->navigate(remote_page);
                  }
                  return true;
                })
                .build(std::move(manifest), make_gtk_backend());
  // Ends the run once the remote page has made its calls (and they had time to
  // arrive), or after the watchdog's limit.
  std::jthread watchdog([app, &remote](std::stop_token stop) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
      auto asked = remote.requests();
      if (std::find(asked.begin(), asked.end(), "/posted") != asked.end()) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    app.quit();
  });
  ASSERT_TRUE(app.run());
  watchdog.request_stop();
  EXPECT_TRUE(window_at_setup);
  EXPECT_TRUE(drawn_at_setup);
  std::lock_guard lock(seen->mutex);
  EXPECT_NE(std::find(seen->paths.begin(), seen->paths.end(), "/index.html"), seen->paths.end());
  // The frame's call and the remote page's calls never reach the handler.
  ASSERT_EQ(seen->calls.size(), 2u);
  EXPECT_EQ(seen->calls[0].command, "page_loaded");
  EXPECT_EQ(seen->calls[0].window, "main");
  EXPECT_EQ(seen->calls[0].origin, "corvane://localhost");
  // Page scripts cannot reach the host's message handler directly.
  EXPECT_EQ(seen->calls[0].payload, R"({"direct":"undefined"})");
  EXPECT_EQ(seen->calls[1].command, "evaluated");
  EXPECT_EQ(seen->calls[1].payload, R"({"n":2})");
  auto asked = remote.requests();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "/posted"), asked.end());
}

TEST(DesktopServices, NotificationAndBadgeReachTheSessionBus) {
  EXPECT_TRUE(show_system_notification("Kit Test", "com.example.kit", {"Kit title", "Kit body"}));
  EXPECT_TRUE(emit_launcher_badge("com.brindlework.corvane.kit-test", 3));
  EXPECT_TRUE(emit_launcher_badge("com.brindlework.corvane.kit-test", std::nullopt));
}
