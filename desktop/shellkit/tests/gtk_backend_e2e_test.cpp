// The GTK backend in a real session (run through scripts/with-desktop-session):
// the window loads its start page from the local origin, the page reaches the
// host through the invoke bridge, scripts evaluate, and the desktop services answer.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/shellkit/app.h"
#include "corvane/shellkit/desktop_services.h"
#include "corvane/shellkit/gtk_backend.h"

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
          bytes("<!doctype html><title>kit</title><script>"
                "window.webkit.messageHandlers.corvane.postMessage({cmd: 'page_loaded'});"
                "</script>")};
    }
    return "asset not found: " + std::string(path);
  };
  bool window_at_setup = false;
  App app = AppBuilder()
                .setup([&](App& a) {
                  window_at_setup = a.window("main") != nullptr;
                  return Status{};
                })
                .invoke_handler([seen](const App& a, const InvokeRequest& request) {
                  {
                    std::lock_guard lock(seen->mutex);
                    seen->calls.push_back(request);
                  }
                  if (request.command == "page_loaded") {
                    (void)a.window("main")->eval(
                        "window.webkit.messageHandlers.corvane.postMessage({cmd: 'evaluated', "
                        "payload: {n: 1 + 1}})");
                  } else if (request.command == "evaluated") {
                    (void)a.window("main")->close();
                  }
                  return true;
                })
                .build(std::move(manifest), make_gtk_backend());
  std::jthread watchdog([app](std::stop_token stop) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!stop.stop_requested()) app.quit();
  });
  ASSERT_TRUE(app.run());
  watchdog.request_stop();
  EXPECT_TRUE(window_at_setup);
  std::lock_guard lock(seen->mutex);
  EXPECT_NE(std::find(seen->paths.begin(), seen->paths.end(), "/index.html"), seen->paths.end());
  ASSERT_EQ(seen->calls.size(), 2u);
  EXPECT_EQ(seen->calls[0].command, "page_loaded");
  EXPECT_EQ(seen->calls[0].window, "main");
  EXPECT_EQ(seen->calls[0].origin, "corvane://localhost/index.html");
  EXPECT_EQ(seen->calls[1].command, "evaluated");
  EXPECT_EQ(seen->calls[1].payload, R"({"n":2})");
}

TEST(DesktopServices, NotificationAndBadgeReachTheSessionBus) {
  EXPECT_TRUE(show_system_notification("Kit Test", {"Kit title", "Kit body"}));
  EXPECT_TRUE(emit_launcher_badge("com.brindlework.corvane.kit-test", 3));
  EXPECT_TRUE(emit_launcher_badge("com.brindlework.corvane.kit-test", std::nullopt));
}
