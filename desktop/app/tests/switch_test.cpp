// Blueprint switches against the fake runtime, in a private network namespace.
#include "blueprint_switch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_fixture.h"
#include "runtime_address.h"
#include "runtime_launch.h"
#include "runtime_start.h"
#include "settings.h"

using namespace corvane;
using namespace std::chrono_literals;
using test::EnvOverride;
using test::StderrCapture;
using test::TempDir;

namespace {

// The body starts after the first blank line; a response without one, such as a failed connection,
// gives the empty string.
std::string http_get(const std::string& path) {
  auto response = test::loopback_http_get(app::kRuntimePort, path);
  auto body = response.find("\r\n\r\n");
  return body == std::string::npos ? "" : response.substr(body + 4);
}

// Parsing without exceptions turns a missing or partial answer into a non-object, so the result is
// "" instead of a throw.
std::string served_blueprint() {
  auto status = nlohmann::json::parse(http_get("/status"), nullptr, false);
  return status.is_object() ? status.value("blueprint", "") : "";
}

// Shorthand for the fake runtime's log entries of one event kind, such as "start" or "init".
std::vector<nlohmann::json> records(const std::filesystem::path& log, const std::string& event) {
  return test::log_records(log, event);
}

using SwitchFixture = test::DesktopFixture;

}  // namespace

TEST(SwitchBlueprint, RestartsTheRuntimeOnTheNewFolderAndRecordsIt) {
  // The old runtime ignores the terminate signal, so the switch has to wait out the kill timeout.
  SwitchFixture f({{"FAKE_RUNTIME_IGNORE_TERM", "1"}});
  f.start();
  EXPECT_EQ(served_blueprint(), (f.dir / "first").string());
  int old_pid = f.child_pid();
  auto second = f.dir / "second/deep";
  StderrCapture err;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(app::switch_blueprint(*f.app, second));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);  // the old runtime ignores the stop and is killed after about 2 s
  std::string text = err.text();
  EXPECT_NE(text.find("[corvane-desktop] switching blueprint -> " + second.string() + "\n"),
            std::string::npos);
  EXPECT_NE(text.find("ready in"), std::string::npos) << text;
  EXPECT_TRUE(std::filesystem::is_directory(second));
  EXPECT_EQ(served_blueprint(), second.string());
  EXPECT_NE(::kill(old_pid, 0), 0);
  // The new folder is written to the settings and watched only after a successful switch.
  EXPECT_EQ(f.last_blueprint(), second.string());
  EXPECT_EQ(f.watched(), second);
  // Off the old runtime's page before it stopped, onto the new one's once it answered.
  auto window = f.backend->window_record("main");
  // The waiting page on the new folder comes before the runtime's page, and no scripts were run in
  // the window.
  ASSERT_GE(window->navigations.size(), 2u);
  EXPECT_EQ(window->navigations[window->navigations.size() - 2],
            test::waiting_url(app::WaitingState::starting, second));
  EXPECT_EQ(window->navigations.back(), app::kRuntimeUrl);
  EXPECT_TRUE(window->scripts.empty());
}

TEST(SwitchBlueprint, WhileNoRuntimeRunsAndWithoutAWindow) {
  // start() is never called, so the switch itself must spawn the first runtime; a positive child
  // pid shows it is still running.
  SwitchFixture f;  // never set up: no runtime, no window
  auto folder = f.dir / "solo";
  app::switch_blueprint(*f.app, folder);
  EXPECT_EQ(served_blueprint(), folder.string());
  EXPECT_EQ(f.last_blueprint(), folder.string());
  EXPECT_EQ(f.watched(), folder);
  EXPECT_GT(f.child_pid(), 0);
}

TEST(SwitchBlueprint, TwoSwitchesAtOnceEndOnTheLaterFolder) {
  SwitchFixture f;
  f.start();
  auto a = f.dir / "a";
  auto b = f.dir / "b";
  // Both switches run on their own threads at once; the later call's folder must win.
  app::start_switch_blueprint_thread(*f.app, a);
  app::start_switch_blueprint_thread(*f.app, b);
  // WatchedBlueprint is set just after the settings are written.
  ASSERT_TRUE(test::eventually(
      [&] {
        // Settings, served folder and watched folder settle at different moments, so all three are
        // polled together.
        return f.last_blueprint() == b.string() && served_blueprint() == b.string() &&
               f.watched() == b;
      },
      120s));
  // One start for setup plus one per switch; args[2] is the value after "--blueprint", so a then b
  // shows the switches ran in call order.
  auto starts = records(f.log, "start");
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[1]["args"][2], a.string());
  EXPECT_EQ(starts[2]["args"][2], b.string());
}

TEST(SwitchBlueprint, AFolderOpenedDuringSetupsWaitIsSwitchedToAfterSetup) {
  // Setup's runtime listens only after 1500 ms, so the switch below is issued while setup is still
  // waiting for it.
  SwitchFixture f({{"FAKE_RUNTIME_LISTEN_AFTER_MS", "1500"}});
  StderrCapture err;
  // start_loop is used instead of start so the switch can be issued during setup.
  f.start_loop();
  auto second = f.dir / "second";
  app::start_switch_blueprint_thread(*f.app, second);
  // Showing the new runtime's page is the switch's last step.
  ASSERT_TRUE(test::eventually(
      [&] {
        // Two runtime-page navigations: one for setup's runtime, one for the switch's.
        auto window = f.backend->window_record("main");
        return std::count(window->navigations.begin(), window->navigations.end(),
                          std::string(app::kRuntimeUrl)) == 2;
      },
      120s));
  EXPECT_EQ(f.last_blueprint(), second.string());
  EXPECT_EQ(served_blueprint(), second.string());
  auto starts = records(f.log, "start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["args"][2], (f.dir / "first").string());
  EXPECT_EQ(starts[1]["args"][2], second.string());
  EXPECT_EQ(f.watched(), second);  // setup did not publish its folder over the switch's
  // The switch waited for setup's runtime instead of cutting its wait short.
  EXPECT_EQ(err.text().find("runtime ended before"), std::string::npos) << err.text();
  // Setup's runtime, then the waiting page of the switch, then the new runtime.
  auto window = f.backend->window_record("main");
  // The last three navigations show the order: setup's page, the switch's waiting page, then the
  // new runtime's page.
  auto n = window->navigations.size();
  ASSERT_GE(n, 3u);
  EXPECT_EQ(window->navigations[n - 3], app::kRuntimeUrl);
  EXPECT_EQ(window->navigations[n - 2], test::waiting_url(app::WaitingState::starting, second));
  EXPECT_EQ(window->navigations[n - 1], app::kRuntimeUrl);
}

TEST(CreateProject, InitsAFolderThatAlreadyHoldsAProjectThenSwitches) {
  SwitchFixture f;
  f.start();
  auto project = f.dir / "projects/My Corvane Project";
  // A .corvane folder is already present, which is why init is expected with --force.
  std::filesystem::create_directories(project / ".corvane");
  app::create_project(*f.app, project);
  auto inits = records(f.log, "init");
  ASSERT_EQ(inits.size(), 1u);
  auto starts = records(f.log, "start");
  // init runs as its own runtime process, so it is logged as a start between the two runs.
  ASSERT_EQ(starts.size(), 3u);  // first run, init, new run
  EXPECT_EQ(starts[1]["args"], nlohmann::json({"init", project.string(), "--force"}));
  EXPECT_EQ(served_blueprint(), project.string());
  EXPECT_EQ(f.last_blueprint(), project.string());
}

namespace {

// A failed switch still records its folder, and the window says why its
// runtime is not there instead of showing a page that is not ours.
void expect_failed_switch(SwitchFixture& f, const std::filesystem::path& folder,
                          const std::string& cause_line, const std::string& reason,
                          const std::string& waiting) {
  // The last blueprint is preset to a different value, so the later check shows the failed switch
  // overwrote it.
  app::change_settings(*f.app, [&](app::Settings& s) { s.last_blueprint = "/recorded"; });
  StderrCapture err;
  EXPECT_FALSE(app::switch_blueprint(*f.app, folder));
  std::string text = err.text();
  EXPECT_NE(text.find("[corvane-desktop] " + cause_line + "\n"), std::string::npos) << text;
  EXPECT_NE(
      text.find("[corvane-desktop] switch to " + folder.string() + " failed: " + reason + "\n"),
      std::string::npos)
      << text;
  // The folder is recorded and watched even though no runtime serves it.
  EXPECT_EQ(f.last_blueprint(), folder.string());
  EXPECT_EQ(f.watched(), folder);
  auto window = f.backend->window_record("main");
  EXPECT_TRUE(window->scripts.empty());
  ASSERT_FALSE(window->navigations.empty());
  EXPECT_EQ(window->navigations.back(), waiting);
}

}  // namespace

TEST(SwitchBlueprint, APortThatNeverFreesFailsTheSwitch) {
  SwitchFixture f;
  // The window is created directly instead of calling start(), so no runtime is running before the
  // switch.
  f.backend->create_windows(f.app->manifest(), {});
  auto folder = f.dir / "never";
  {
    // The squatter holds the port for the whole failed switch and is released at the end of this
    // block.
    test::Listener squatter;
    ASSERT_TRUE(squatter.bound());
    expect_failed_switch(
        f, folder, "timed out waiting for 127.0.0.1:7474 to free", "127.0.0.1:7474 is still in use",
        app::waiting_page_url(app::WaitingState::address_taken, folder, {{}, {}, {}, true}));
    // With the port never freed, the switch gives up before spawning anything.
    EXPECT_TRUE(test::log_records(f.log, "start").empty());  // no runtime was started
  }
  // Once the port is free, the next start of the desktop serves that folder.
  test::HeadlessApp restarted(test::test_environment({{"CORVANE_REPO_ROOT", FAKE_ROOT},
                                                      {"FAKE_RUNTIME_LOG", f.log.string()},
                                                      {"CORVANE_PROVIDER", "test"}}));
  // The app loop runs on a jthread, which is joined when it leaves scope.
  std::jthread loop([&] { EXPECT_TRUE(restarted.app.run()); });
  EXPECT_TRUE(test::eventually([&] { return served_blueprint() == folder.string(); }, 60s));
  // Destroying the main window lets the loop end, so the join at scope end does not hang.
  restarted.backend->destroy_window("main");
}

TEST(SwitchBlueprint, ARuntimeThatEndsBeforeItAnswersFailsTheSwitch) {
  // The fake runtime exits with status 1 before answering, so the wait ends without a timeout.
  SwitchFixture f({{"FAKE_RUNTIME_FAIL", "1"}});
  f.backend->create_windows(f.app->manifest(), {});
  auto folder = f.dir / "short-lived";
  expect_failed_switch(f, folder, "runtime ended before 127.0.0.1:7474 answered",
                       "the runtime did not start",
                       test::waiting_url(app::WaitingState::ended, folder, "exit status 1"));
}

TEST(CreateProject, ARuntimeThatCannotStartIsLoggedAndTheFolderIsRecorded) {
  TempDir empty_root;
  // An empty repo root and an unusable PATH leave no runtime program to spawn, so both init and
  // the run fail.
  SwitchFixture f({{"CORVANE_REPO_ROOT", empty_root.path().string()}, {"PATH", "/nonexistent"}});
  auto project = f.dir / "new";
  StderrCapture err;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(app::create_project(*f.app, project));
  // Spawning fails at once, so there is no readiness wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // no wait for a runtime that never ran
  std::string text = err.text();
  EXPECT_NE(text.find("[corvane-desktop] init failed for " + project.string() + ": "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[corvane-desktop] failed to spawn runtime sidecar: "), std::string::npos)
      << text;
  // The project folder is still created and recorded despite the failures.
  EXPECT_TRUE(std::filesystem::is_directory(project));
  EXPECT_EQ(f.last_blueprint(), project.string());
}

TEST(MenuActions, OpenProjectSwitchesToTheChosenFolder) {
  SwitchFixture f;
  f.start();
  auto chosen = f.dir / "picked";
  std::filesystem::create_directories(chosen);
  // Queues the folder the file dialog will return; the menu action then switches on a thread of
  // its own, so the result is polled.
  f.backend->script_file_answer(chosen);
  f.backend->activate_menu("open_blueprint");
  ASSERT_TRUE(test::eventually(
      [&] {
        return served_blueprint() == chosen.string() && f.last_blueprint() == chosen.string();
      },
      60s));
}

TEST(MenuActions, NewProjectInitsAndOpensTheNamedFolder) {
  SwitchFixture f;
  f.start();
  auto chosen = f.dir / "Documents/Corvane/My Corvane Project";
  // The named folder does not exist yet; the new-project action creates it, initialises it and
  // switches to it.
  f.backend->script_file_answer(chosen);
  f.backend->activate_menu("new_project");
  ASSERT_TRUE(test::eventually(
      [&] {
        return served_blueprint() == chosen.string() && f.last_blueprint() == chosen.string();
      },
      60s));
  // Only init creates the .corvane folder, so its presence shows that init ran.
  EXPECT_TRUE(std::filesystem::is_directory(chosen / ".corvane"));  // made by init
}
