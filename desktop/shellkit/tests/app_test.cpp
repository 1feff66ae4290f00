/*
 * Tests the app layer through the headless backend. The state registry keeps the first record of
 * each type and ends the process when asked for a type it never received. The builder keeps plugin
 * order and hands the updater its settings. Setup runs on the loop thread once the window exists,
 * invoke answers by permission and by handler, and blocking message dialogs are refused on the
 * loop thread and wake on a stop or when their window goes. Threaded tests start run() on a
 * jthread and wait for running() before reading anything setup wrote, then end the loop by
 * destroying the window or calling quit().
 */
#include "corvane/shellkit/app.h"

#include <thread>

#include <gtest/gtest.h>

#include "corvane/shellkit/headless_backend.h"

using namespace corvane;
using namespace corvane::shellkit;

namespace {

// A plain state type whose value shows which record the registry kept, or whether a write made in
// setup is seen from the test thread.
struct Counter {
  int value = 0;
};

// One window labelled "main" and a single grant of plugin:window|title to it; the invoke cases
// rely on this being the only window permission, so set_title is refused.
AppManifest one_window_manifest() {
  AppManifest manifest;
  manifest.config.identifier = "com.example.test";
  WindowConfig window;
  window.label = "main";
  window.title = "Test";
  manifest.config.windows.push_back(window);
  manifest.permissions.grants.push_back({"plugin:window|title", {"main"}, true, {}});
  return manifest;
}

}  // namespace

TEST(StateRegistry, KeepsOneRecordPerType) {
  StateRegistry registry;
  // manage returns false for a second record of the same type and leaves the first in place, so
  // get still sees 1.
  EXPECT_TRUE(registry.manage(std::make_shared<Counter>(Counter{1})));
  EXPECT_FALSE(registry.manage(std::make_shared<Counter>(Counter{2})));
  EXPECT_EQ(registry.get<Counter>().value, 1);
}

TEST(StateRegistryDeathTest, UnregisteredTypeEndsTheProcess) {
  StateRegistry registry;
  // get on a type never managed does not return; the process dies with a message containing "state
  // not managed".
  EXPECT_DEATH(registry.get<Counter>(), "state not managed");
}

TEST(AppBuilder, PluginsKeepTheirOrderAndTheUpdaterGetsItsSettings) {
  auto manifest = one_window_manifest();
  manifest.config.updater.endpoints = {"https://example.test/updates/latest.json"};
  // Five plugins added in this order must come back from plugins() in the same order, as read
  // through name().
  App app = AppBuilder()
                .plugin(std::make_unique<ShellPlugin>())
                .plugin(std::make_unique<OpenerPlugin>())
                .plugin(std::make_unique<DialogPlugin>())
                .plugin(std::make_unique<NotificationPlugin>())
                .plugin(std::make_unique<UpdaterPlugin>())
                .build(manifest, std::make_shared<HeadlessBackend>());
  std::vector<std::string> names;
  for (const auto& p : app.plugins()) names.emplace_back(p->name());
  EXPECT_EQ(names,
            (std::vector<std::string>{"shell", "opener", "dialog", "notification", "updater"}));
  // plugin<T>() looks the plugin up by type; it is asserted non-null before it is dereferenced for
  // the manifest's updater endpoints.
  ASSERT_NE(app.plugin<UpdaterPlugin>(), nullptr);
  EXPECT_EQ(app.plugin<UpdaterPlugin>()->settings().endpoints, manifest.config.updater.endpoints);
}

TEST(App, SetupRunsOnTheLoopAfterTheWindowExistsAndDestroyEndsTheLoop) {
  auto backend = std::make_shared<HeadlessBackend>();
  std::thread::id setup_thread;
  bool window_at_setup = false;
  std::vector<WindowEvent> events;
  // Setup records its thread and whether "main" exists, and writes 42 into the managed Counter;
  // the test reads these only after running() is seen.
  App app = AppBuilder()
                .manage(std::make_shared<Counter>())
                .setup([&](App& a) {
                  setup_thread = std::this_thread::get_id();
                  window_at_setup = a.window("main") != nullptr;
                  a.state<Counter>().value = 42;
                  return Status{};
                })
                .on_window_event([&](const App&, Window&, WindowEvent e) { events.push_back(e); })
                .build(one_window_manifest(), backend);
  // run is on its own thread so the test thread can drive the backend; its Status must be true
  // once the window has been destroyed.
  std::jthread loop([&] { EXPECT_TRUE(app.run()); });
  // Waiting for running() orders the reads below after setup; without it window_at_setup and
  // setup_thread could still hold their initial values.
  ASSERT_TRUE(backend->wait_until([](const HeadlessBackend& b) { return b.running(); }));
  EXPECT_TRUE(window_at_setup);
  EXPECT_EQ(setup_thread, loop.get_id());
  EXPECT_EQ(app.state<Counter>().value, 42);
  // Destroying the only window ends the loop, so join returns; the event handler has then seen
  // exactly one destroyed event, and the app no longer finds the window.
  backend->destroy_window("main");
  loop.join();
  EXPECT_EQ(events, std::vector<WindowEvent>{WindowEvent::destroyed});
  EXPECT_EQ(app.window("main"), nullptr);
}

TEST(App, FailingSetupEndsRunWithItsError) {
  App app = AppBuilder()
                .setup([](App&) { return Status{Error{"menu failed"}}; })
                .build(one_window_manifest(), std::make_shared<HeadlessBackend>());
  // No thread is needed: run returns at once with setup's failing Status, whose message is the
  // Error text.
  Status status = app.run();
  EXPECT_FALSE(status);
  EXPECT_EQ(status.message(), "menu failed");
}

// Permitted calls are served by the shell kit; refused and unhandled ones
// are answered as failed, with the reason.
TEST(App, InvokeServesPermittedCallsAndAnswersTheRestAsFailed) {
  auto manifest = one_window_manifest();
  // Grants open_url and event listen to "main" and scopes opener to https URLs, so an https URL is
  // opened and a file: URL is refused.
  manifest.permissions.grants.push_back({"plugin:opener|open_url", {"main"}, true, {}});
  manifest.permissions.grants.push_back({"plugin:event|listen", {"main"}, true, {}});
  manifest.permissions.global_scope.push_back({"opener", "https://*"});
  auto backend = std::make_shared<HeadlessBackend>();
  // The handler declines every command, so a command no plugin serves comes back not_handled.
  App app = AppBuilder()
                .invoke_handler([](const App&, const InvokeRequest&) { return false; })
                .build(manifest, backend);
  // Creates the windows directly on the backend, without run, so invoke can find "main".
  backend->create_windows(app.manifest(), {});
  std::string local(kLocalPageOrigin);
  struct Case {
    InvokeRequest request;
    InvokeOutcome outcome;
    std::string value;
    std::string error;
  };
  // Refusals come from a missing grant (set_title), a URL outside the opener scope, a foreign
  // origin and a window the grant does not name; event|listen is granted but no plugin serves it.
  // Failed answers carry "null" as value and an error built from the command.
  const Case cases[] = {
      {{"plugin:window|title", "main", local, "{}"}, InvokeOutcome::handled, "\"Test\"", ""},
      {{"plugin:opener|open_url", "main", local, R"({"url":"https://example.com/a"})"},
       InvokeOutcome::handled,
       "null",
       ""},
      {{"plugin:opener|open_url", "main", local, R"({"url":"file:///etc/passwd"})"},
       InvokeOutcome::refused,
       "null",
       "plugin:opener|open_url not allowed"},
      {{"plugin:window|set_title", "main", local, "{}"},
       InvokeOutcome::refused,
       "null",
       "plugin:window|set_title not allowed"},
      {{"plugin:window|title", "main", "http://127.0.0.1:7474", "{}"},
       InvokeOutcome::refused,
       "null",
       "plugin:window|title not allowed"},
      {{"plugin:window|title", "other", local, "{}"},
       InvokeOutcome::refused,
       "null",
       "plugin:window|title not allowed"},
      {{"plugin:event|listen", "main", local, "{}"},
       InvokeOutcome::not_handled,
       "null",
       "plugin:event|listen not handled"},
      {{"greet", "main", local, "{}"}, InvokeOutcome::not_handled, "null", "greet not handled"},
  };
  for (const auto& c : cases) {
    auto answer = app.invoke(c.request);
    EXPECT_EQ(answer.outcome, c.outcome) << c.request.command << " " << c.request.payload;
    EXPECT_EQ(answer.value, c.value) << c.request.command;
    EXPECT_EQ(answer.error, c.error) << c.request.command;
  }
  // Only the permitted https URL reached the backend; the file URL was never opened.
  EXPECT_EQ(backend->opened_urls(), std::vector<std::string>{"https://example.com/a"});
}

TEST(App, BlockingMessageDialogIsRefusedOnTheLoopThread) {
  auto backend = std::make_shared<HeadlessBackend>();
  // Starts engaged, so the EXPECT_FALSE below shows the call on the loop thread returned nullopt.
  std::optional<bool> on_loop = true;
  App app = AppBuilder()
                .setup([&](App& a) {
                  on_loop = a.message_dialog_blocking(
                      MessageDialogRequest{"t", "m", MessageDialogRequest::Kind::info, "", ""}, {});
                  return Status{};
                })
                .build(one_window_manifest(), backend);
  std::jthread loop([&] { (void)app.run(); });
  ASSERT_TRUE(backend->wait_until([](const HeadlessBackend& b) { return b.running(); }));
  EXPECT_FALSE(on_loop);
  EXPECT_TRUE(backend->message_dialogs().empty());
  // The next dialog is answered false; shown from the test thread, it must return that answer,
  // engaged.
  backend->script_message_answer(false);
  auto from_worker = app.message_dialog_blocking(
      MessageDialogRequest{"t", "m", MessageDialogRequest::Kind::info, "Yes", "No"}, {});
  ASSERT_TRUE(from_worker);
  EXPECT_FALSE(*from_worker);
  app.quit();
}

// A task's wait ends with no answer when its stop comes or when the dialog
// goes away with its window, and with the answer when there is one.
TEST(App, BlockingMessageDialogWakesOnTheStopAndWhenItsWindowGoes) {
  enum class End { answered, stopped, window_destroyed };
  struct Case {
    const char* name;
    End end;
    std::optional<bool> expected;
  };
  for (const auto& c :
       std::vector<Case>{{"answered", End::answered, true},
                         {"stopped", End::stopped, std::nullopt},
                         {"window destroyed", End::window_destroyed, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<HeadlessBackend>();
    // A fresh backend and app for each case, so a scripted answer or a destroyed window does not
    // carry over.
    App app = AppBuilder().build(one_window_manifest(), backend);
    std::jthread loop([&] { (void)app.run(); });
    ASSERT_TRUE(backend->wait_until([](const HeadlessBackend& b) { return b.running(); }));
    if (c.end == End::answered)
      backend->script_message_answer(true);
    else
      backend->script_message_unanswered();
    // Starts as false, a value no case expects, so the check shows the task wrote its result.
    std::optional<bool> answer = false;
    std::jthread task([&](std::stop_token stop) {
      answer = app.message_dialog_blocking(
          MessageDialogRequest{"t", "m", MessageDialogRequest::Kind::info, "Yes", "No"}, stop);
    });
    // Waits until the dialog is shown, so the stop or the window's destruction comes while the
    // task is blocked in it.
    ASSERT_TRUE(
        backend->wait_until([](const HeadlessBackend& b) { return !b.message_dialogs().empty(); }));
    if (c.end == End::stopped) task.request_stop();
    if (c.end == End::window_destroyed) backend->destroy_window("main");
    task.join();
    EXPECT_EQ(answer, c.expected);
    // Ends this case's loop so the loop jthread can join when it goes out of scope.
    app.quit();
  }
}
