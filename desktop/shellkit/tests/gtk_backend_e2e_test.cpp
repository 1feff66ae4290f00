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

#include <nlohmann/json.hpp>

#include "corvane/shellkit/app.h"
#include "corvane/shellkit/desktop_services.h"
#include "corvane/shellkit/gtk_backend.h"
#include "support/loopback_http_server.h"

using namespace corvane;
using namespace corvane::shellkit;

namespace {

// Copies the characters of `text` into the byte vector that LocalResponse takes as its body.
std::vector<std::uint8_t> bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// What the asset callback and the invoke handler saw, held by shared pointer in both lambdas; the
// mutex guards every write and the test's reads after run.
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
  // Every requested path is recorded; only /index.html is served. Its iframe posts a from_frame
  // call, and on load the page posts page_loaded with whether
  // window.webkit.messageHandlers.corvane is visible to page scripts.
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
    // Every other path is answered with an error text instead of a response.
    return "asset not found: " + std::string(path);
  };
  // The loopback server's request log is the only sign the remote page ran, since its calls never
  // reach the handler.
  corvane::test::LoopbackHttpServer remote;
  // Once the host has answered both its calls, the remote page says so.
  remote.answer("/remote.html",
                {200,
                 "<!doctype html><script>let unanswered = 2;"
                 "addEventListener('message', (e) => {"
                 "if (e.data && e.data.corvaneAnswer !== undefined && --unanswered === 0) "
                 "fetch('/answered');});"
                 "window.postMessage({corvaneInvoke: 'remote', id: 1}, '*');"
                 "window.postMessage({corvaneInvoke: 'plugin:window|title', id: 2}, '*');"
                 "fetch('/posted');</script>",
                 ""});
  // A request for /posted shows the remote page's script ran; a request for /answered shows both
  // of its calls got an answer.
  remote.answer("/posted", {200, "", ""});
  remote.answer("/answered", {200, "", ""});
  const std::string remote_page = remote.url("/remote.html");
  bool window_at_setup = false;
  bool drawn_at_setup = false;
  App app = AppBuilder()
                .setup([&](App& a) {
                  window_at_setup = a.window("main") != nullptr;
                  // Setup comes after the window's first frame.
                  GList* toplevels = gtk_window_list_toplevels();
                  // A toplevel counts as drawn when it is visible, has a GdkWindow and its frame
                  // clock already holds timings for frame counter 0.
                  for (GList* l = toplevels; l != nullptr; l = l->next) {
                    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(l->data));
                    if (gdk != nullptr && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
                        gdk_frame_clock_get_timings(gdk_window_get_frame_clock(gdk), 0) != nullptr)
                      drawn_at_setup = true;
                  }
                  // Frees only the list returned by gtk_window_list_toplevels, not the windows in
                  // it.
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
                  // Marks every call that reaches the handler as handled.
                  return true;
                })
                .build(std::move(manifest), make_gtk_backend());
  // Ends the run once the host has answered the remote page's calls, or after
  // the watchdog's limit.
  std::jthread watchdog([app, &remote](std::stop_token stop) {
    // The 90 second bound ends the run even if the remote page never answers, instead of leaving
    // it hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
      auto asked = remote.requests();
      // Polls the server's log every 100 ms for /answered.
      if (std::find(asked.begin(), asked.end(), "/answered") != asked.end()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Quits on /answered or at the deadline alike; after a timeout the checks below on the remote
    // page's requests fail.
    app.quit();
  });
  ASSERT_TRUE(app.run());
  // Stops the watchdog's polling when run has ended before /answered was seen.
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
  // The payload {"n":2} shows the script was evaluated in the page rather than passed on as text.
  EXPECT_EQ(seen->calls[1].payload, R"({"n":2})");
  // The remote page ran and both of its calls were answered, though neither is among the two calls
  // the handler logged.
  auto asked = remote.requests();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "/posted"), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), "/answered"), asked.end());
}

TEST(DesktopServices, NotificationAndBadgeReachTheSessionBus) {
  // The badge is sent once with a count and once with nullopt; each must succeed on the session
  // bus.
  EXPECT_TRUE(show_system_notification("Kit Test", "com.example.kit", {"Kit title", "Kit body"}));
  EXPECT_TRUE(emit_launcher_badge("com.brindlework.corvane.kit-test", 3));
  EXPECT_TRUE(emit_launcher_badge("com.brindlework.corvane.kit-test", std::nullopt));
}

// The permission capability in the window: the start page's permitted call is
// served and its refused calls answered as failed; a frame's calls and the
// runtime-like remote page's calls are answered as failed without reaching the
// host; the remote page cannot navigate the window, nor a frame, to the local
// origin.
TEST(GtkBackend, PageCallsAreServedOrAnsweredAsFailedAndRemotePagesStayRemote) {
  auto seen = std::make_shared<Seen>();
  AppManifest manifest;
  manifest.config.identifier = "com.brindlework.corvane.kit-test";
  WindowConfig window;
  window.label = "main";
  window.title = "Kit Capability";
  manifest.config.windows.push_back(window);
  // title and open_url are granted to "main" with opener scoped to https, so set_title fails for
  // lack of a grant and the file URL fails on the scope.
  manifest.permissions.grants.push_back({"plugin:window|title", {"main"}, true, {}});
  manifest.permissions.grants.push_back({"plugin:opener|open_url", {"main"}, true, {}});
  manifest.permissions.global_scope.push_back({"opener", "https://*"});
  manifest.assets = [seen](std::string_view path) -> std::variant<LocalResponse, std::string> {
    {
      std::lock_guard lock(seen->mutex);
      seen->paths.emplace_back(path);
    }
    // Any other local path would be served and recorded, so the check at the end can prove the
    // remote page never loaded a local page.
    if (path != "/index.html") return LocalResponse{std::string(path), "text/html", bytes("local")};
    // The frame makes two title calls, one posted to the parent and one to itself, and reports
    // both answers to the parent. The top page makes three calls and, once the three answers and
    // the frame's report are in, posts a report call carrying them.
    return LocalResponse{"/index.html", "text/html", bytes(R"html(<!doctype html><title>kit</title>
<iframe srcdoc="<script>
  const got = [];
  addEventListener('message', (e) => {
    if (!e.data || e.data.corvaneAnswer === undefined) return;
    got.push(e.data);
    if (got.length === 2) parent.postMessage({frameReport: got}, '*');
  });
  parent.postMessage({corvaneInvoke: 'plugin:window|title', id: 'frame-to-top'}, '*');
  window.postMessage({corvaneInvoke: 'plugin:window|title', id: 'frame-own'}, '*');
</script>"></iframe>
<script>
  const answers = {};
  let frame = null;
  const finish = () => {
    if (frame && Object.keys(answers).length === 3)
      window.postMessage({corvaneInvoke: 'report', payload: {answers, frame}}, '*');
  };
  addEventListener('message', (e) => {
    const d = e.data;
    if (!d) return;
    if (d.frameReport) { frame = d.frameReport; finish(); }
    if (d.corvaneAnswer !== undefined) { answers[d.corvaneAnswer] = d; finish(); }
  });
  const call = (cmd, payload, id) => window.postMessage({corvaneInvoke: cmd, payload, id}, '*');
  call('plugin:window|title', {}, 'title');
  call('plugin:window|set_title', {title: 'x'}, 'set_title');
  call('plugin:opener|open_url', {url: 'file:///etc/passwd'}, 'opener_file');
</script>)html")};
  };
  corvane::test::LoopbackHttpServer remote;
  // The remote page embeds a local-origin iframe and makes one title call. It sends the answer to
  // /answer, then tries to navigate to the local origin; the /done fetch 1.5 s later comes from a
  // timer, which fires only while the page is still loaded.
  remote.answer("/remote.html", {200, R"html(<!doctype html>
<iframe src="corvane://localhost/frame-from-remote.html"></iframe>
<script>
  addEventListener('message', (e) => {
    if (!e.data || e.data.corvaneAnswer !== 'r') return;
    fetch('/answer?' + encodeURIComponent(JSON.stringify(e.data))).then(() => {
      location.href = 'corvane://localhost/from-remote.html';
      setTimeout(() => fetch('/done'), 1500);
    });
  });
  window.postMessage({corvaneInvoke: 'plugin:window|title', id: 'r'}, '*');
</script>)html",
                                 ""});
  remote.answer("/answer", {200, "", ""});
  remote.answer("/done", {200, "", ""});
  const std::string remote_page = remote.url("/remote.html");
  App app = AppBuilder()
                .invoke_handler([seen, remote_page](const App& a, const InvokeRequest& request) {
                  {
                    std::lock_guard lock(seen->mutex);
                    seen->calls.push_back(request);
                  }
                  // The report is the start page's last call; it sends the window to the remote
                  // page.
                  if (request.command == "report") (void)a.window("main")->navigate(remote_page);
                  return true;
                })
                .build(std::move(manifest), make_gtk_backend());
  // Same watchdog as above, waiting for /done instead.
  std::jthread watchdog([app, &remote](std::stop_token stop) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
      auto asked = remote.requests();
      if (std::find(asked.begin(), asked.end(), "/done") != asked.end()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    app.quit();
  });
  ASSERT_TRUE(app.run());
  watchdog.request_stop();

  std::lock_guard lock(seen->mutex);
  ASSERT_EQ(seen->calls.size(), 1u);  // only the start page's report reaches the app
  // The report's answers are keyed by the id each call carried; each answer holds ok and either
  // value or error.
  auto report = nlohmann::json::parse(seen->calls[0].payload);
  const auto& answers = report["answers"];
  EXPECT_EQ(answers["title"]["ok"], true);
  EXPECT_EQ(answers["title"]["value"], "Kit Capability");
  EXPECT_EQ(answers["set_title"]["ok"], false);
  EXPECT_EQ(answers["set_title"]["error"], "plugin:window|set_title not allowed");
  EXPECT_EQ(answers["opener_file"]["ok"], false);
  // Both frame calls fail with the frame-specific message, whether posted to the top page or to
  // the frame itself.
  ASSERT_EQ(report["frame"].size(), 2u);
  for (const auto& frame_answer : report["frame"]) {
    EXPECT_EQ(frame_answer["ok"], false) << frame_answer.dump();
    EXPECT_EQ(frame_answer["error"], "plugin:window|title not allowed from a frame");
  }
  auto asked = remote.requests();
  auto answer = std::find_if(asked.begin(), asked.end(),
                             [](const std::string& p) { return p.starts_with("/answer?"); });
  ASSERT_NE(answer, asked.end());
  // %22ok%22%3Afalse is "ok":false in percent-encoding, so the remote page's title call was
  // answered as failed.
  EXPECT_NE(answer->find("%22ok%22%3Afalse"), std::string::npos) << *answer;
  EXPECT_NE(std::find(asked.begin(), asked.end(), "/done"), asked.end());
  // Neither the remote page's iframe nor its navigation made a request to the local asset
  // callback.
  for (const char* never : {"/from-remote.html", "/frame-from-remote.html"}) {
    EXPECT_EQ(std::find(seen->paths.begin(), seen->paths.end(), never), seen->paths.end()) << never;
  }
}
