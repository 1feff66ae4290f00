// Runs in a private network namespace: the runtime address is ours alone.
#include "runtime_launch.h"
#include "runtime_start.h"
#include "runtime_stop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_fixture.h"
#include "runtime_address.h"
#include "settings.h"

using namespace corvane;
using namespace std::chrono_literals;
using test::EnvOverride;
using test::StderrCapture;
using test::DesktopFixture;
using test::Listener;
using test::log_records;
using test::TempDir;

namespace {


shellkit::ChildProcess start_sh(const std::string& script) {
  shellkit::SpawnRequest request;
  request.program = "sh";
  request.args = {"-c", script};
  auto child = shellkit::spawn_process(request);
  EXPECT_TRUE(child) << child.error();
  return std::move(*child);
}

}  // namespace

TEST(Readiness, EndsAtOnceWhenSomethingElseAnswersAndPortFreeTimesOut) {
  Listener other;
  ASSERT_TRUE(other.bound());
  StderrCapture err;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(app::wait_for_runtime_ready([] { return true; }), app::RuntimeStart::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(app::wait_for_port_free(), app::PortWait::taken);  // about 10 s
  std::string text = err.text();
  EXPECT_TRUE(text.starts_with("[corvane-desktop] 127.0.0.1:7474 ready in ")) << text;
  EXPECT_NE(text.find("[corvane-desktop] timed out waiting for 127.0.0.1:7474 to free\n"),
            std::string::npos)
      << text;
}

TEST(Readiness, AnAnswerCountsOnlyWhileTheNewChildIsAlive) {
  Listener other;
  ASSERT_TRUE(other.bound());
  StderrCapture err;
  EXPECT_EQ(app::wait_for_runtime_ready([] { return false; }), app::RuntimeStart::ended);
  EXPECT_EQ(err.text(), "[corvane-desktop] runtime ended before 127.0.0.1:7474 answered\n");
}

TEST(StopRuntimeChild, ARuntimeThatEndsOnTheTerminateSignalIsNotKilled) {
  TempDir dir;
  auto child = start_sh("trap 'exit 3' TERM; touch '" + (dir / "ready").string() +
                        "'; while :; do sleep 0.1; done");
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(dir / "ready"); }));
  app::stop_runtime_child(child);
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
}

TEST(StopRuntimeChild, ARuntimeThatIgnoresTheStopIsKilledAfterAboutTwoSeconds) {
  TempDir dir;
  auto child = start_sh("trap '' TERM; touch '" + (dir / "ready").string() + "'; sleep 60");
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(dir / "ready"); }));
  auto start = std::chrono::steady_clock::now();
  app::stop_runtime_child(child);
  auto took = std::chrono::steady_clock::now() - start;
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_GE(took, 1900ms);
  std::printf(
      "stop took %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST(StopRuntimeChild, EndsTheRuntimesProcessGroupWithIt) {
  TempDir dir;
  shellkit::SpawnRequest request;
  request.program = "sh";
  request.args = {"-c", "sleep 300 & echo $! > '" + (dir / "member").string() + "'; exec sleep 300"};
  request.own_process_group = true;
  auto child = shellkit::spawn_process(request);
  ASSERT_TRUE(child) << child.error();
  pid_t member = -1;
  ASSERT_TRUE(test::eventually([&] {
    member = std::atoi(test::read_file(dir / "member").c_str());
    return member > 0;
  }));
  app::stop_runtime_child(*child);
  EXPECT_TRUE(test::eventually([&] { return test::process_gone(member); }, 5s));
}

TEST(DescribeExit, StatusesAndSignalsOfTheRuntimeAndOfItsSubreaper) {
  struct Case {
    int status;
    bool guarded;
    const char* text;
  } cases[] = {
      {0, false, "exit status 0"},
      {3 << 8, false, "exit status 3"},
      {SIGKILL, false, "signal 9 (Killed)"},
      {(128 + SIGTERM) << 8, true, "signal 15 (Terminated)"},  // mirrored by the subreaper
      {(128 + SIGTERM) << 8, false, "exit status 143"},
      {SIGKILL, true, "signal 9 (Killed) of the subreaper"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::describe_exit(c.status, c.guarded), c.text);
}

TEST(Desktop, StartsTheRuntimeNavigatesAndStopsItWhenTheWindowIsDestroyed) {
  TempDir where;
  auto blueprint = where / "projects/new-bp";  // missing: created
  DesktopFixture f({{"CORVANE_BLUEPRINT", blueprint.string()}, {"CORVANE_UI_DIST", "/srv/ui-dist"}});
  StderrCapture err;
  f.start();
  std::string text = err.text();
  EXPECT_NE(text.find("[corvane-desktop] starting runtime: blueprint=" + blueprint.string() +
                      " target=" + blueprint.string() + " ui_dist=/srv/ui-dist\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(std::string("[corvane-desktop] fallback: node ") + FAKE_ROOT +
                      "/packages/runtime/dist/bin.js\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[corvane-desktop] 127.0.0.1:7474 ready in "), std::string::npos) << text;
  EXPECT_TRUE(std::filesystem::is_directory(blueprint));
  auto window = f.backend->window_record("main");
  ASSERT_TRUE(window);
  // The waiting page on the folder first, then the runtime's page.
  EXPECT_EQ(window->navigations,
            (std::vector<std::string>{test::waiting_url(app::WaitingState::starting, blueprint),
                                      "http://127.0.0.1:7474/"}));
  EXPECT_EQ(f.watched(), blueprint);
  auto records = log_records(f.log);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0]["args"],
            nlohmann::json({"run", "--blueprint", blueprint.string(), "--target",
                            blueprint.string(), "--allow-dirty", "--apply"}));
  EXPECT_EQ(records[0]["env"]["CORVANE_UI_DIST"], "/srv/ui-dist");
  EXPECT_EQ(records[0]["env"]["CORVANE_PROVIDER"], "test");
  EXPECT_TRUE(records[0]["env"]["CORVANE_BACKEND"].is_null());
  EXPECT_EQ(records[0]["cwd"], std::string(FAKE_ROOT) + "/packages/runtime");
  int pid = records[0]["pid"];

  f.close_window();
  EXPECT_NE(err.text().find("[corvane-desktop] runtime sidecar terminated\n"), std::string::npos);
  EXPECT_NE(::kill(pid, 0), 0);  // stopped and reaped
  EXPECT_FALSE(app::runtime_answers(200ms));
  // Start-up records no blueprint (only the start-up checks' prompt flags).
  EXPECT_FALSE(app::load_settings(f.dir / ".local/share/com.brindlework.corvane/settings.json")
                   .last_blueprint);
}

TEST(Desktop, ARuntimeThatCannotStartIsLoggedAndTheWindowSaysWhy) {
  TempDir empty_root;
  DesktopFixture f({{"CORVANE_REPO_ROOT", empty_root.path().string()},
                    {"PATH", "/nonexistent"}});  // no pnpm
  StderrCapture err;
  auto start = std::chrono::steady_clock::now();
  f.start();  // nothing to wait for: no runtime runs
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  std::string text = err.text();
  EXPECT_NE(text.find("[corvane-desktop] failed to spawn runtime sidecar: No such file or directory\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("timed out"), std::string::npos) << text;
  EXPECT_EQ(f.backend->window_record("main")->navigations.back(),
            test::waiting_url(app::WaitingState::not_started, f.dir / "first",
                              "No such file or directory"));
  f.close_window();
  // No runtime ran, so nothing is stopped and nothing is written.
  EXPECT_EQ(err.text().find("runtime sidecar terminated"), std::string::npos);
}

TEST(Desktop, APortHeldByAnotherProgramIsNeverTakenForTheRuntime) {
  DesktopFixture f;
  Listener other;
  ASSERT_TRUE(other.bound());
  StderrCapture err;
  f.start();
  std::string text = err.text();
  EXPECT_EQ(text.find("7474 ready in"), std::string::npos) << text;
  EXPECT_NE(text.find("[corvane-desktop] 127.0.0.1:7474 is already in use by another program; "
                      "the runtime was not started\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(log_records(f.log, "start").empty());  // no runtime was started
  auto navigations = f.backend->window_record("main")->navigations;
  EXPECT_EQ(navigations.back(), test::waiting_url(app::WaitingState::address_taken, f.dir / "first"));
  for (const auto& url : navigations) EXPECT_NE(url, app::kRuntimeUrl);
  f.close_window();
  EXPECT_EQ(err.text().find("runtime sidecar terminated"), std::string::npos);
}

TEST(Desktop, ARuntimeThatAnswersOnlyAfterTheWaitStillGetsTheWindow) {
  DesktopFixture f({{"FAKE_RUNTIME_LISTEN_AFTER_MS", "17000"}});
  StderrCapture err;
  f.start();
  EXPECT_NE(err.text().find("[corvane-desktop] timed out waiting for 127.0.0.1:7474\n"),
            std::string::npos)
      << err.text();
  EXPECT_EQ(f.backend->window_record("main")->navigations.back(),
            test::waiting_url(app::WaitingState::timed_out, f.dir / "first"));
  ASSERT_TRUE(f.backend->wait_until(
      [](const shellkit::HeadlessBackend& b) {
        return b.window_record("main")->navigations.back() == app::kRuntimeUrl;
      },
      60s))
      << err.text();
  EXPECT_NE(err.text().find("[corvane-desktop] 127.0.0.1:7474 answered after the wait\n"),
            std::string::npos);
}

TEST(Desktop, ARuntimeThatEndsOnItsOwnIsLoggedWithItsStatus) {
  DesktopFixture f({{"FAKE_RUNTIME_EXIT_AFTER_MS", "1500"}});
  StderrCapture err;
  f.start();
  ASSERT_TRUE(test::eventually(
      [&] { return err.text().find("[corvane-desktop] runtime exited: ") != std::string::npos; },
      30s))
      << err.text();
  EXPECT_NE(err.text().find("runtime exited: exit status 0\n"), std::string::npos) << err.text();
}

TEST(Desktop, ARuntimeThatEndsOnTheTerminateSignalIsNotKilledAndTheLineIsStillWritten) {
  DesktopFixture f;
  StderrCapture err;
  f.start();
  f.close_window();
  EXPECT_NE(err.text().find("[corvane-desktop] runtime sidecar terminated\n"), std::string::npos)
      << err.text();
  // A killed runtime could not have logged its own exit.
  EXPECT_EQ(log_records(f.log, "term").size(), 1u) << test::read_file(f.log);
  EXPECT_EQ(log_records(f.log, "exit").size(), 1u) << test::read_file(f.log);
}

TEST(Desktop, ARuntimeThatEndsBeforeItAnswersEndsTheWaitAtOnce) {
  DesktopFixture f({{"FAKE_RUNTIME_FAIL", "1"}});
  StderrCapture err;
  auto start = std::chrono::steady_clock::now();
  f.start();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  std::string text = err.text();
  EXPECT_NE(text.find("[corvane-desktop] runtime ended before 127.0.0.1:7474 answered\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[corvane-desktop] runtime exited: exit status 1\n"), std::string::npos)
      << text;
  EXPECT_EQ(f.backend->window_record("main")->navigations.back(),
            test::waiting_url(app::WaitingState::ended, f.dir / "first", "exit status 1"));
}
