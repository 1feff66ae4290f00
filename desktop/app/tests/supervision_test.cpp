// Runs in a private network namespace: the runtime address is ours alone.
#include "blueprint_switch.h"
#include "corvane/shellkit/plugins.h"
#include "runtime_launch.h"
#include "runtime_start.h"
#include "runtime_stop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_fixture.h"
#include "runtime_address.h"
#include "settings.h"
#include "update_restart.h"

using namespace corvane;
using namespace std::chrono_literals;
using test::DesktopFixture;
using test::EnvOverride;
using test::Listener;
using test::log_records;
using test::start_settled;
using test::StderrCapture;
using test::TempDir;

namespace {

shellkit::ChildProcess start_sh(const std::string& script) {
  shellkit::SpawnRequest request;
  request.program = "sh";
  request.args = {"-c", script};
  auto child = shellkit::spawn_process(request);
  EXPECT_TRUE(child) << child.message();
  return std::move(*child);
}

}  // namespace

TEST(Readiness, AnAnswerCountsOnlyFromTheTreesOwnSocketAndPortFreeTimesOut) {
  // Started before the listener exists, so it holds no copy of its socket.
  auto child = start_sh("sleep 30");
  Listener other;
  ASSERT_TRUE(other.bound());
  {
    StderrCapture err;
    EXPECT_EQ(app::wait_for_runtime_ready([] { return true; },
                                          [] { return shellkit::ListenerOwner::tree; }),
              app::RuntimeStart::ready);
    EXPECT_TRUE(err.text().starts_with("[corvane-desktop] 127.0.0.1:7474 ready in ")) << err.text();
  }
  {
    StderrCapture err;
    EXPECT_EQ(app::wait_for_runtime_ready([] { return true; },
                                          [] { return shellkit::ListenerOwner::other; }),
              app::RuntimeStart::address_taken);
    EXPECT_EQ(err.text(), "[corvane-desktop] 127.0.0.1:7474 is held by another program\n");
  }
  // This test process holds the listener, so it is the tree here; a child is not.
  EXPECT_EQ(app::runtime_listener_owner(::getpid()), shellkit::ListenerOwner::tree);
  EXPECT_EQ(app::runtime_listener_owner(child.pid()), shellkit::ListenerOwner::other);
  app::stop_runtime_child(child);
  StderrCapture err;
  EXPECT_EQ(app::wait_for_port_free(), app::PortWait::taken);  // about 10 s
  EXPECT_EQ(err.text(), "[corvane-desktop] timed out waiting for 127.0.0.1:7474 to free\n");
}

TEST(Readiness, AnAnswerCountsOnlyWhileTheNewChildIsAlive) {
  StderrCapture err;
  auto owner = [] { return shellkit::ListenerOwner::tree; };
  EXPECT_EQ(app::wait_for_runtime_ready([] { return false; }, owner), app::RuntimeStart::ended);
  // Whatever answers once ours has ended is another program, holding the address.
  Listener other;
  ASSERT_TRUE(other.bound());
  EXPECT_EQ(app::wait_for_runtime_ready([] { return false; }, owner),
            app::RuntimeStart::address_taken);
  EXPECT_EQ(err.text(),
            "[corvane-desktop] runtime ended before 127.0.0.1:7474 answered\n"
            "[corvane-desktop] runtime ended before 127.0.0.1:7474 answered\n");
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
  request.args = {"-c",
                  "sleep 300 & echo $! > '" + (dir / "member").string() + "'; exec sleep 300"};
  request.own_process_group = true;
  auto child = shellkit::spawn_process(request);
  ASSERT_TRUE(child) << child.message();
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
  DesktopFixture f(
      {{"CORVANE_BLUEPRINT", blueprint.string()}, {"CORVANE_UI_DIST", "/srv/ui-dist"}});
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
  DesktopFixture f(
      {{"CORVANE_REPO_ROOT", empty_root.path().string()}, {"PATH", "/nonexistent"}});  // no pnpm
  StderrCapture err;
  auto start = std::chrono::steady_clock::now();
  f.start();  // nothing to wait for: no runtime runs
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  std::string text = err.text();
  EXPECT_NE(
      text.find("[corvane-desktop] failed to spawn runtime sidecar: No such file or directory\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("timed out"), std::string::npos) << text;
  // The page names the program tried, the error and how it was chosen.
  auto page = test::waiting_fields(test::last_navigation(*f.backend));
  EXPECT_EQ(page["state"], "not-started");
  EXPECT_EQ(page["runtime"], "none");  // so the page speaks of no runtime messages
  EXPECT_EQ(page["folder"], (f.dir / "first").string());
  EXPECT_EQ(page["detail"], "No such file or directory");
  EXPECT_EQ(page["program"], "pnpm --filter @corvane/runtime exec tsx src/bin.ts (in " +
                                 empty_root.path().string() + ")");
  EXPECT_TRUE(page["output"].ends_with("\nfallback: pnpm exec tsx (unbuilt) cwd=" +
                                       empty_root.path().string()))
      << page["output"];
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
  // The page names the holder: this test process.
  std::string name = test::read_file("/proc/self/comm");
  name.pop_back();
  EXPECT_EQ(navigations.back(),
            app::waiting_page_url(
                app::WaitingState::address_taken, f.dir / "first",
                {"pid " + std::to_string(::getpid()) + " (" + name + ")", {}, {}, true}));
  EXPECT_EQ(test::waiting_fields(navigations.back())["runtime"], "none");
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

// Killed, or ended on its own (as the interface's POST /shutdown ends it): the
// window leaves the runtime's page for the ended state with the status and the
// runtime's last lines, sends nothing to whatever takes the address next, and
// Open Project… on the same folder brings the runtime's page back.
TEST(Desktop, ARuntimeThatEndsWhileItsPageIsShownTakesTheWindowToTheEndedState) {
  struct Case {
    const char* name;
    std::function<void(int pid)> end;
    const char* status;
  } cases[] = {
      {"killed", [](int pid) { ::kill(pid, SIGKILL); }, "signal 9 (Killed)"},
      {"shut down", [](int) { test::loopback_http_get(app::kRuntimePort, "/exit-after?ms=0"); },
       "exit status 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopFixture f({{"FAKE_RUNTIME_STDERR", "runtime: starting\nruntime: serving\n"}});
    StderrCapture err;
    f.start();
    ASSERT_EQ(test::last_navigation(*f.backend), app::kRuntimeUrl) << err.text();
    auto starts = log_records(f.log, "start");
    ASSERT_EQ(starts.size(), 1u);
    c.end(starts[0]["pid"]);
    // The ended state at once, its last lines once its output has closed.
    ASSERT_TRUE(f.backend->wait_until(
        [](const shellkit::HeadlessBackend& b) {
          auto page = test::waiting_fields(test::last_navigation(b));
          return page["state"] == "ended" && !page["output"].empty();
        },
        30s))
        << err.text();
    auto page = test::waiting_fields(test::last_navigation(*f.backend));
    EXPECT_EQ(page["detail"], c.status);
    EXPECT_EQ(page["folder"], (f.dir / "first").string());
    EXPECT_EQ(page["output"], "runtime: starting\nruntime: serving");
    std::string text = err.text();
    EXPECT_NE(text.find("runtime: starting\nruntime: serving\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("[corvane-desktop] runtime exited: ") + c.status + "\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(f.child_pid(), -1);  // nothing left to stop

    // Whatever takes the address now never gets the window.
    auto shown = f.backend->window_record("main")->navigations.size();
    {
      Listener squatter;
      ASSERT_TRUE(squatter.bound());
      // The watch ended with the runtime: nothing is left to hand the window over.
      ASSERT_TRUE(test::eventually(
          [&] { return app::supervisor(*f.app).runtime()->watches_running == 0; }));
      EXPECT_EQ(f.backend->window_record("main")->navigations.size(), shown);
    }
    // Open Project… on the same folder starts it again and shows its page.
    EXPECT_TRUE(app::switch_blueprint(*f.app, f.dir / "first"));
    EXPECT_EQ(test::last_navigation(*f.backend), app::kRuntimeUrl);
    EXPECT_EQ(log_records(f.log, "start").size(), 2u);
  }
}

// A program that binds the address once our runtime exists, before the
// runtime listens: never taken for it, the window says so, and our runtime
// (which could only wait for a port it cannot have) is stopped.
TEST(Desktop, AProgramThatTakesTheAddressBeforeTheRuntimeListensIsNeverShown) {
  DesktopFixture f({{"FAKE_RUNTIME_LISTEN_AFTER_MS", "3000"}});
  StderrCapture err;
  f.start_loop();
  ASSERT_TRUE(test::eventually([&] { return !log_records(f.log, "start").empty(); }, 60s));
  Listener squatter;
  ASSERT_TRUE(squatter.bound());
  ASSERT_TRUE(f.backend->wait_until(
      [](const shellkit::HeadlessBackend& b) {
        return start_settled(b.window_record("main")->navigations);
      },
      60s));
  std::string text = err.text();
  EXPECT_EQ(text.find("ready in"), std::string::npos) << text;
  EXPECT_NE(text.find("[corvane-desktop] 127.0.0.1:7474 is held by another program\n"),
            std::string::npos)
      << text;
  auto navigations = f.backend->window_record("main")->navigations;
  EXPECT_EQ(test::waiting_fields(navigations.back())["state"], "address-taken");
  // Ours ran: its messages are on standard error, as the page says.
  EXPECT_EQ(test::waiting_fields(navigations.back()).count("runtime"), 0u);
  for (const auto& url : navigations) EXPECT_NE(url, app::kRuntimeUrl);
  EXPECT_EQ(f.child_pid(), -1);
  int pid = log_records(f.log, "start")[0]["pid"];
  EXPECT_TRUE(test::eventually([&] { return test::process_gone(pid); }, 30s));
}

// The address is trusted only while our runtime holds it: when it stops
// listening and another program takes the address, the page goes.
TEST(Desktop, AnotherProgramTakingTheAddressFromARunningRuntimeTakesThePageAway) {
  DesktopFixture f;
  StderrCapture err;
  f.start();
  ASSERT_EQ(test::last_navigation(*f.backend), app::kRuntimeUrl);
  test::loopback_http_get(app::kRuntimePort, "/stop-listening");
  ASSERT_TRUE(test::eventually([] { return !app::runtime_answers(200ms); }, 30s));
  Listener squatter;
  ASSERT_TRUE(squatter.bound());
  ASSERT_TRUE(f.backend->wait_until(
      [](const shellkit::HeadlessBackend& b) {
        return test::waiting_fields(test::last_navigation(b))["state"] == "address-taken";
      },
      30s))
      << err.text();
  // Logged once the page has gone.
  EXPECT_TRUE(test::eventually([&] {
    return err.text().find("[corvane-desktop] 127.0.0.1:7474 is held by another program\n") !=
           std::string::npos;
  })) << err.text();
  EXPECT_EQ(f.child_pid(), -1);  // ours is stopped
}

// Its own words are on the page: the last 40 lines, control characters
// escaped; every byte still reaches the desktop's standard error.
TEST(Desktop, AFailedStartShowsTheRuntimesLastLines) {
  std::string written;
  for (int i = 1; i <= 100; ++i) written += "line " + std::to_string(i) + "\n";
  written += "cannot start: \x1b[31mENOTDIR\x1b[0m: not a directory\n";
  DesktopFixture f({{"FAKE_RUNTIME_FAIL", "1"}, {"FAKE_RUNTIME_STDERR", written}});
  StderrCapture err;
  f.start();
  auto page = test::waiting_fields(test::last_navigation(*f.backend));
  EXPECT_EQ(page["state"], "ended");
  EXPECT_EQ(page["detail"], "exit status 1");
  std::string expected;
  for (int i = 62; i <= 100; ++i) expected += "line " + std::to_string(i) + "\n";
  expected += "cannot start: \\x1b[31mENOTDIR\\x1b[0m: not a directory";
  EXPECT_EQ(page["output"], expected);
  EXPECT_NE(err.text().find(written), std::string::npos);
}

// A runtime that writes without pause is not held up by the copy: it starts,
// and every byte reaches the desktop's standard error. Prints how long each
// start took, beside one of a runtime that writes nothing.
TEST(Desktop, ARuntimeFloodingItsStandardErrorStartsAndLosesNothing) {
  for (const char* megabytes : {"0", "50"}) {
    DesktopFixture f({{"FAKE_RUNTIME_STDERR_FLOOD_MB", megabytes}});
    StderrCapture err;
    auto start = std::chrono::steady_clock::now();
    f.start();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(test::last_navigation(*f.backend), app::kRuntimeUrl);
    std::string text = err.text();
    EXPECT_EQ(test::count_of(text, "flood\n"), std::stoul(megabytes) * (1u << 20) / 64);
    auto ready = text.find("ready in ");
    std::printf(
        "%s MiB on stderr: ready after %lld ms (%s)\n", megabytes,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
        ready == std::string::npos ? "?"
                                   : text.substr(ready, text.find('\n', ready) - ready).c_str());
  }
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

// Two desktops on two data folders, started 150 ms apart: each window shows
// its own runtime or the held state, never the other's runtime.
TEST(Desktop, TwoDesktopsStartedMomentsApartNeverShowEachOthersRuntime) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StderrCapture err;
    DesktopFixture a;
    DesktopFixture b;
    a.start_loop();
    std::this_thread::sleep_for(150ms);
    b.start_loop();
    std::vector<DesktopFixture*> both{&a, &b};
    for (auto* f : both) {
      ASSERT_TRUE(f->backend->wait_until(
          [](const shellkit::HeadlessBackend& backend) {
            return start_settled(backend.window_record("main")->navigations);
          },
          60s))
          << err.text();
    }
    int shown = 0;
    for (auto* f : both) {
      auto last = test::last_navigation(*f->backend);
      if (last == app::kRuntimeUrl) {
        ++shown;
        // The runtime serving the address is this desktop's own.
        auto status = test::loopback_http_get(app::kRuntimePort, "/status");
        EXPECT_NE(status.find("\"blueprint\":\"" + (f->dir / "first").string() + "\""),
                  std::string::npos)
            << status;
        EXPECT_GT(f->child_pid(), 0);
      } else {
        EXPECT_EQ(test::waiting_fields(last)["state"], "address-taken") << last << err.text();
      }
    }
    EXPECT_LE(shown, 1);
    b.close_window();
    a.close_window();
  }
}

// Every way off the runtime's page leaves it before anything else: with the
// page held on its way out, nothing is stopped, logged or reported yet. Once
// it has gone the rest follows.
TEST(Desktop, EveryWayOffTheRuntimesPageLeavesItBeforeAnythingElse) {
  struct Case {
    const char* name;
    std::function<void(DesktopFixture&, std::jthread&)> start;
    const char* not_yet;  // a line that comes only after the page has gone (else the stop)
    const char* state;    // the waiting page's state once it has
  } cases[] = {
      {"held",
       [](DesktopFixture&, std::jthread&) {
         test::loopback_http_get(app::kRuntimePort, "/stop-listening");
         ASSERT_TRUE(test::eventually([] { return !app::runtime_answers(200ms); }, 30s));
       },
       "is held by another program", "address-taken"},
      {"ended",
       [](DesktopFixture& f, std::jthread&) {
         ::kill(log_records(f.log, "start")[0]["pid"].get<int>(), SIGKILL);
       },
       "runtime exited", "ended"},
      {"switch",
       [](DesktopFixture& f, std::jthread&) {
         app::start_switch_blueprint_thread(*f.app, f.dir / "second");
       },
       "switching blueprint", "starting"},
      {"update restart",
       [](DesktopFixture& f, std::jthread& worker) {
         f.app->plugin<shellkit::UpdaterPlugin>()->set_restart_handler(
             [](const std::filesystem::path&) { return corvane::Status{}; });
         worker = std::jthread([&f] { app::restart_after_update(*f.app, f.dir / "new-build"); });
       },
       nullptr, "starting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopFixture f({{"FAKE_RUNTIME_POLL", "1"}});
    StderrCapture err;
    f.start();
    ASSERT_EQ(test::last_navigation(*f.backend), app::kRuntimeUrl) << err.text();
    f.backend->hold_leaves(true);
    std::jthread worker;
    std::optional<Listener> squatter;
    c.start(f, worker);
    if (std::string(c.name) == "held") {
      squatter.emplace();
      ASSERT_TRUE(squatter->bound());
    }
    ASSERT_TRUE(f.backend->wait_until(
        [](const shellkit::HeadlessBackend& b) { return b.leaves_waiting() > 0; }, 60s))
        << err.text();
    EXPECT_EQ(test::waiting_fields(test::last_navigation(*f.backend))["state"], c.state);
    EXPECT_TRUE(log_records(f.log, "term").empty()) << test::read_file(f.log);
    if (c.not_yet) {
      EXPECT_EQ(err.text().find(c.not_yet), std::string::npos) << err.text();
    }
    f.backend->hold_leaves(false);
    EXPECT_TRUE(test::eventually([&] {
      return c.not_yet ? err.text().find(c.not_yet) != std::string::npos
                       : !log_records(f.log, "term").empty();
    })) << err.text();
    if (worker.joinable()) worker.join();
  }
}
