// The update flow with the headless backend against a loopback feed: one
// table over outcome and mode. Each run gets a fresh signing key, a copy of
// an "installed executable" and its own feed server.
#include "update_check.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "app_fixture.h"
#include "app_manifest.h"
#include "app_menu.h"
#include "corvane/shellkit/headless_backend.h"
#include "runtime_supervisor.h"
#include "startup.h"
#include "support/loopback_http_server.h"
#include "support/test_signing_key.h"
#include "support/without_dac_override.h"
#include "test_support.h"

using namespace corvane;
using shellkit::MessageDialogRequest;
using test::HttpAnswer;
using test::LoopbackHttpServer;
using test::TestSigningKey;

namespace {

// kOld is what each test writes as the installed executable, and kNew is the package body that the
// feed's signature covers. The tests compare the file against these two to tell whether an install
// happened.
const std::string kOld = "installed build 28";
const std::string kNew = "installed build 29, signed";
const std::string kEllipsis = "\xE2\x80\xA6";

// Each fixture has its own loopback server, a signing key the updater trusts, and a second key for
// the wrong-signer case. settings is declared after server and key because its initializer uses
// both: it takes the feed URL from the server and the public key from key.
struct Fixture {
  TestSigningKey key;
  TestSigningKey other_key;
  LoopbackHttpServer server;
  shellkit::UpdaterSettings settings{{server.url("/updates/latest.json")}, key.updater_pubkey()};
  // When this is set, the test makes the install folder read-only around the check.
  bool unwritable_folder = false;

  std::string feed(const std::string& version, const std::string& package_path,
                   const std::string& minisig, const char* platform = "linux-x86_64") {
    // Builds a feed with one package entry under platform, whose url points at this fixture's
    // server and whose minisig is base64-encoded. For example, feed("0.1.0-alpha.29", "/dl/pkg",
    // sig) yields version 0.1.0-alpha.29 with its package at server.url("/dl/pkg").
    return R"({"version":")" + version + R"(","released":"2026-12-01","packages":{")" + platform +
           R"(":{"url":")" + server.url(package_path) + R"(","minisig":")" + test::base64(minisig) +
           R"("}}})";
  }
  void serve_feed(std::string body, int status = 200) {
    server.answer("/updates/latest.json", {status, std::move(body), ""});
  }
  // A newer version on the feed, with its signed package.
  void serve_update() {
    // The package body is exactly kNew, which is the text key.minisig signed, so verification
    // succeeds.
    server.answer("/dl/pkg", {200, kNew, ""});
    serve_feed(feed("0.1.0-alpha.29", "/dl/pkg", key.minisig(kNew)));
  }
  // The desktop's manifest, checking this fixture's feed.
  shellkit::AppManifest manifest() const {
    // The manifest is rebuilt on each call and takes the current settings. Changes that an arrange
    // step makes to settings therefore reach any app built afterwards.
    auto m = app::build_app_manifest({});
    m.config.updater = settings;
    return m;
  }
  shellkit::App build_app(const std::shared_ptr<shellkit::HeadlessBackend>& backend) const {
    return app::make_app_builder(test::test_environment()).build(manifest(), backend);
  }
};

// The old build "installed" in dir, for the updater to replace.
std::filesystem::path install_old_build(const test::TempDir& dir) {
  // The stream is closed at the end of its own block, so kOld is flushed to disk before anything
  // reads or replaces the file.
  auto installed = dir / "corvane_desktop";
  { std::ofstream(installed, std::ios::binary) << kOld; }
  return installed;
}

// The app's updater installs over `installed` and records each restart in
// `restarts` instead of making it.
void divert_updater(const shellkit::App& app, const std::filesystem::path& installed,
                    std::vector<std::filesystem::path>& restarts) {
  // ASSERT_NE in a void helper returns only from this helper on failure. The caller then carries
  // on without a diverted updater.
  auto* updater = app.plugin<shellkit::UpdaterPlugin>();
  ASSERT_NE(updater, nullptr);
  updater->set_install_path(installed);
  // The handler captures restarts by reference, so the vector must outlive every use of the app's
  // updater. Returning a Status with no Error lets the flow treat the restart as done.
  updater->set_restart_handler([&restarts](const std::filesystem::path& into) {
    restarts.push_back(into);
    return corvane::Status{};
  });
}

// Aggregate-initialized by position: name, arrange, line, dialog_kind, dialog, checking_notice,
// installs. Trailing members left out keep their defaults, so most cases expect the checking
// notice and no install.
struct FlowCase {
  const char* name;
  std::function<void(Fixture&)> arrange;
  // The line after "[corvane-desktop] " (prefix), or empty for none.
  std::string line;
  // The interactive dialog's kind and message (prefix), or nothing.
  std::optional<MessageDialogRequest::Kind> dialog_kind;
  std::string dialog;
  bool checking_notice = true;  // interactive "Checking for updates…"
  bool installs = false;
};

std::vector<FlowCase> flow_cases() {
  using Kind = MessageDialogRequest::Kind;
  return {
      {"not configured", [](Fixture& f) { f.settings.endpoints.clear(); },
       "updater not configured: ", Kind::info,
       "Update checking is not configured for this build yet.", false},
      {"feed answers 500", [](Fixture& f) { f.serve_feed("oops", 500); },
       "update check failed: update feed 127.0.0.1:", Kind::error,
       "Couldn't check for updates.\n\nupdate feed 127.0.0.1:"},
      {"malformed feed", [](Fixture& f) { f.serve_feed("{\"version\": "); },
       "update check failed: the update feed is not a JSON object", Kind::error,
       "Couldn't check for updates.\n\nthe update feed is not a JSON object"},
      {"no package for this platform",
       [](Fixture& f) {
         // The only package is listed under windows-x86_64, so the lookup for linux-x86_64 fails
         // after the feed parses.
         f.serve_feed(f.feed("0.1.0-alpha.29", "/dl/pkg", f.key.minisig(kNew), "windows-x86_64"));
       },
       "update check failed: the update feed has no package for linux-x86_64", Kind::error,
       "Couldn't check for updates.\n\nthe update feed has no package for linux-x86_64"},
      {"nothing newer (alpha.3 is older than alpha.28)",
       [](Fixture& f) { f.serve_feed(f.feed("0.1.0-alpha.3", "/dl/pkg", f.key.minisig(kNew))); },
       "", Kind::info, "You're on the latest version."},
      {"a good update",
       [](Fixture& f) {
         f.server.answer("/dl/pkg", {200, kNew, ""});
         f.serve_feed(f.feed("0.1.0-alpha.29", "/dl/pkg", f.key.minisig(kNew)));
       },
       "updated to 0.1.0-alpha.29", std::nullopt, "", true, true},
      {"a tampered package",
       [](Fixture& f) {
         // The body no longer matches the text the signature covers, so the download arrives but
         // does not verify.
         f.server.answer("/dl/pkg", {200, kNew + " and a payload", ""});
         f.serve_feed(f.feed("0.1.0-alpha.29", "/dl/pkg", f.key.minisig(kNew)));
       },
       "update install failed: the update package's signature does not verify", Kind::error,
       "Update download/install failed.\n\nthe update package's signature does not verify"},
      {"a package signed by another key",
       [](Fixture& f) {
         f.server.answer("/dl/pkg", {200, kNew, ""});
         // The package is intact but signed with other_key, which the updater's public key does
         // not match.
         f.serve_feed(f.feed("0.1.0-alpha.29", "/dl/pkg", f.other_key.minisig(kNew)));
       },
       "update install failed: the update package's signature does not verify: signature was "
       "made with key",
       Kind::error, "Update download/install failed.\n\nthe update package's signature"},
      {"package 404",
       [](Fixture& f) {
         // The server has no answer for /dl/missing, so the package download is expected to get a
         // 404.
         f.serve_feed(f.feed("0.1.0-alpha.29", "/dl/missing", f.key.minisig(kNew)));
       },
       "update install failed: Download request failed with status: 404", Kind::error,
       "Update download/install failed.\n\nDownload request failed with status: 404"},
      {"an unwritable folder",
       [](Fixture& f) {
         f.server.answer("/dl/pkg", {200, kNew, ""});
         f.serve_feed(f.feed("0.1.0-alpha.29", "/dl/pkg", f.key.minisig(kNew)));
         // The failure here comes from the file system, not the server: the package and feed are
         // the same as in the good case.
         f.unwritable_folder = true;
       },
       "update install failed: cannot create ", Kind::error,
       "Update download/install failed.\n\ncannot create "},
  };
}

// Keeps only lines with the "[corvane-desktop] " prefix and strips its 18 characters. A last line
// without a newline is still examined, because substr with npos - start takes the rest of the
// text.
std::vector<std::string> desktop_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl - start);
    if (line.starts_with("[corvane-desktop] ")) out.push_back(line.substr(18));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

// Ten cases in two modes each make 20 runs, and each run gets a fresh fixture, folder, backend and
// app.
TEST(UpdateFlow, OutcomeByMode) {
  for (const auto& c : flow_cases()) {
    for (bool interactive : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (interactive ? ", interactive" : ", silent"));
      Fixture f;
      // arrange runs before build_app, so its changes to settings reach the manifest.
      c.arrange(f);
      test::TempDir dir;
      auto installed = install_old_build(dir);
      std::filesystem::permissions(installed, std::filesystem::perms::owner_all);

      auto backend = std::make_shared<shellkit::HeadlessBackend>();
      auto app = f.build_app(backend);
      std::vector<std::filesystem::path> restarts;
      divert_updater(app, installed, restarts);

      test::StderrCapture err;
      // The folder is set to owner read and execute, so the updater can read the installed file
      // but cannot create anything beside it. owner_all is restored right after the check so that
      // TempDir can remove the folder.
      if (f.unwritable_folder) {
        std::filesystem::permissions(
            dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        test::WithoutDacOverride as_user;
        app::check_for_updates(app, interactive, {});
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
      } else {
        app::check_for_updates(app, interactive, {});
      }
      // Capture stops before the checks, so gtest's own failure output reaches the real stderr.
      err.restore();

      auto lines = desktop_lines(err.text());
      if (c.line.empty()) {
        EXPECT_TRUE(lines.empty()) << err.text();
      } else {
        // Exactly one prefixed line is required. It must start with the case's text and contain no
        // '?'.
        ASSERT_EQ(lines.size(), 1u) << err.text();
        EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
        EXPECT_EQ(lines[0].find('?'), std::string::npos) << lines[0];
      }

      std::vector<std::pair<std::string, std::string>> expected_notices;
      // The notices are compared as an ordered list. The "Checking" notice comes first, and only
      // interactive runs get it. An install adds the "updated" notice, whose body says "Restarting
      // now" when interactive and "Restart to finish updating." when silent.
      if (interactive && c.checking_notice)
        expected_notices.emplace_back("Checking for updates" + kEllipsis,
                                      "This takes a few seconds.");
      if (c.installs)
        expected_notices.emplace_back(
            "Corvane updated to 0.1.0-alpha.29",
            interactive ? "Restarting now" + kEllipsis : "Restart to finish updating.");
      std::vector<std::pair<std::string, std::string>> notices;
      for (const auto& n : backend->notifications()) notices.emplace_back(n.title, n.body);
      EXPECT_EQ(notices, expected_notices);

      auto dialogs = backend->message_dialogs();
      // Silent runs must never open a dialog, and the good update opens none in either mode.
      if (interactive && c.dialog_kind) {
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].title, "Check for Updates");
        EXPECT_EQ(dialogs[0].kind, *c.dialog_kind);
        EXPECT_TRUE(dialogs[0].ok_label.empty() && dialogs[0].cancel_label.empty());
        EXPECT_TRUE(dialogs[0].message.starts_with(c.dialog)) << dialogs[0].message;
        if (!c.line.empty()) {  // the dialog shows the same error as the line
          // The error is the text after the first ": ". For example, "update check failed: the
          // update feed is not a JSON object" gives "the update feed is not a JSON object", which
          // must also appear in the dialog.
          auto error = c.line.substr(c.line.find(": ") + 2);
          EXPECT_NE(dialogs[0].message.find(error), std::string::npos) << dialogs[0].message;
        }
      } else {
        EXPECT_TRUE(dialogs.empty());
      }

      EXPECT_EQ(test::read_file(installed), c.installs ? kNew : kOld);
      // Exactly one entry in the folder means the flow left no temporary or extra files beside the
      // executable, whether it succeeded or failed.
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
      // A restart is recorded only for an interactive run that installed, and it points at the
      // installed path.
      EXPECT_EQ(restarts, c.installs && interactive ? std::vector<std::filesystem::path>{installed}
                                                    : std::vector<std::filesystem::path>{});
    }
  }
}

// No restart handler is set here, which suits silent runs: the table expects no restart from them.
TEST(UpdateFlow, ASecondRequestWaitsForTheFirstThenChecksAgain) {
  Fixture f;
  f.serve_update();
  test::TempDir dir;
  auto installed = install_old_build(dir);
  auto backend = std::make_shared<shellkit::HeadlessBackend>();
  auto app = f.build_app(backend);
  app.plugin<shellkit::UpdaterPlugin>()->set_install_path(installed);

  test::StderrCapture err;
  {
    // While the first flow holds the lock, the second one cannot start.
    std::unique_lock held(app.state<app::UpdateFlow>().running);
    std::jthread first([&] { app::check_for_updates(app, false, {}); });
    std::jthread second([&] { app::check_for_updates(app, false, {}); });
    // waiting reaching 2 shows that both flows are blocked on the lock before any of them has
    // asked the feed.
    EXPECT_TRUE(test::eventually([&] { return app.state<app::UpdateFlow>().waiting == 2; }));
    EXPECT_TRUE(f.server.requests().empty());
    held.unlock();
  }
  err.restore();
  // Both ran in turn, each with its own check of the feed.
  auto requests = f.server.requests();
  // Each flow fetched the feed on its own, and both logged the update.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/updates/latest.json"), 2);
  EXPECT_EQ(test::read_file(installed), kNew);
  EXPECT_EQ(desktop_lines(err.text()),
            (std::vector<std::string>{"updated to 0.1.0-alpha.29", "updated to 0.1.0-alpha.29"}));
}

TEST(UpdateFlow, CheckForUpdatesWhileACheckRunsSaysSo) {
  Fixture f;
  f.serve_update();
  auto backend = std::make_shared<shellkit::HeadlessBackend>();
  auto app = f.build_app(backend);
  {
    // The lock is held until the dialog shows, so the menu's check finds a flow already running.
    std::unique_lock held(app.state<app::UpdateFlow>().running);
    app::handle_menu_event(app, {"check_updates"});
    ASSERT_TRUE(backend->wait_until(
        [](const shellkit::HeadlessBackend& b) { return !b.message_dialogs().empty(); }));
  }
  EXPECT_EQ(backend->message_dialogs()[0].title, "Check for Updates");
  EXPECT_EQ(backend->message_dialogs()[0].message, "A check for updates is already running.");
  EXPECT_TRUE(backend->notifications().empty());
  EXPECT_TRUE(f.server.requests().empty());
}

TEST(UpdateFlow, CheckForUpdatesMenuItemRunsAnInteractiveCheck) {
  Fixture f;
  // This version differs from the installed one only after the '+', and the flow reports it as not
  // newer.
  f.serve_feed(f.feed("0.1.0-alpha.28+rebuilt", "/dl/pkg", f.key.minisig(kNew)));
  auto backend = std::make_shared<shellkit::HeadlessBackend>();
  auto app = f.build_app(backend);

  app::handle_menu_event(app, {"check_updates"});  // returns at once; the task runs on
  ASSERT_TRUE(backend->wait_until(
      [](const shellkit::HeadlessBackend& b) { return !b.message_dialogs().empty(); }));
  EXPECT_EQ(backend->message_dialogs()[0].message, "You're on the latest version.");
  // Only the "Checking" notice is shown; with nothing newer there is no "updated" notice.
  ASSERT_EQ(backend->notifications().size(), 1u);
  EXPECT_EQ(backend->notifications()[0].title, "Checking for updates" + kEllipsis);
}

TEST(UpdateFlow, AFailedRestartIsReportedAndTheProcessCarriesOn) {
  Fixture f;
  f.serve_update();
  test::TempDir dir;
  auto installed = install_old_build(dir);
  auto backend = std::make_shared<shellkit::HeadlessBackend>();
  auto app = f.build_app(backend);
  auto* updater = app.plugin<shellkit::UpdaterPlugin>();
  updater->set_install_path(installed);
  // The handler fails with an Error, so the flow logs "restart failed" after the update line. The
  // new executable stays installed.
  updater->set_restart_handler([](const std::filesystem::path&) {
    return corvane::Status(corvane::Error{"Exec format error"});
  });

  test::StderrCapture err;
  app::check_for_updates(app, true, {});
  err.restore();
  EXPECT_EQ(
      desktop_lines(err.text()),
      (std::vector<std::string>{"updated to 0.1.0-alpha.29", "restart failed: Exec format error"}));
  EXPECT_EQ(test::read_file(installed), kNew);
}

// "Check for Updates" shows its answer and nobody answers it: the window is
// closed over it (the dialog goes with it, unanswered) or the application is
// stopped. The task ends at once and shutdown completes, with nothing more done.
TEST(UpdateFlow, AnAnswerLeftOpenEndsQuietlyWhenTheWindowClosesOrTheAppStops) {
  // The test runs twice: once closing the window over the dialog, and once quitting the app.
  for (bool close_window : {true, false}) {
    SCOPED_TRACE(close_window ? "window closed" : "application stopped");
    Fixture f;
    f.serve_feed(f.feed("0.1.0-alpha.3", "/dl/pkg", f.key.minisig(kNew)));
    auto backend = std::make_shared<shellkit::HeadlessBackend>();
    // The loop and the window without the runtime's setup.
    auto app = app::make_app_builder(test::test_environment())
                   .setup([](shellkit::App&) { return corvane::Status{}; })
                   .build(f.manifest(), backend);
    std::vector<std::filesystem::path> restarts;
    app.plugin<shellkit::UpdaterPlugin>()->set_restart_handler(
        [&](const std::filesystem::path& path) {
          restarts.push_back(path);
          return corvane::Status{};
        });
    // The dialog that comes next is left unanswered.
    backend->script_message_unanswered();
    // The app runs its loop on its own thread. The test waits until the backend reports running
    // before it sends the menu event.
    std::jthread loop([&] { EXPECT_TRUE(app.run()); });
    ASSERT_TRUE(
        backend->wait_until([](const shellkit::HeadlessBackend& b) { return b.running(); }));

    test::StderrCapture err;
    app::handle_menu_event(app, {"check_updates"});
    ASSERT_TRUE(backend->wait_until(
        [](const shellkit::HeadlessBackend& b) { return !b.message_dialogs().empty(); }));
    if (close_window)
      backend->destroy_window("main");
    else
      app.quit();
    loop.join();
    if (close_window) {
      // The dialog went with the window: the flow ends before any stop.
      auto& flow = app.state<app::UpdateFlow>().running;
      EXPECT_TRUE(test::eventually([&] {
        if (!flow.try_lock()) return false;
        flow.unlock();
        return true;
      })) << "the flow still waits for the destroyed dialog";
    }
    auto shutdown = std::async(std::launch::async, [&] { app::supervisor(app).shutdown(); });
    // The bounded wait turns a hang into a named failure.
    EXPECT_EQ(shutdown.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "shutdown waited for the unanswered dialog";
    shutdown.wait();
    err.restore();

    ASSERT_EQ(backend->message_dialogs().size(), 1u);
    EXPECT_EQ(backend->message_dialogs()[0].message, "You're on the latest version.");
    EXPECT_TRUE(desktop_lines(err.text()).empty()) << err.text();
    EXPECT_TRUE(restarts.empty());
  }
}

// The application ends before the flow, while the feed stalls or while the
// package trickles in: the flow ends on its stop with no line, no dialog and
// no restart, and the installed executable is exactly as it was, with nothing
// beside it.
TEST(UpdateFlow, AStopEndsTheFlowAndLeavesTheExecutable) {
  struct Case {
    const char* name;
    // nullptr means the stop is requested before the flow starts, and then the server must see no
    // request at all.
    const char* path;  // what is being fetched when the stop comes; none: stopped before
  };
  const Case cases[] = {{"stopped before the flow", nullptr},
                        {"stalled feed", "/updates/latest.json"},
                        {"slow package", "/dl/pkg"}};
  for (const auto& c : cases) {
    for (bool interactive : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (interactive ? ", interactive" : ", silent"));
      Fixture f;
      f.serve_update();
      std::string path = c.path != nullptr ? c.path : "";
      if (path == "/dl/pkg")
        f.server.answer(path, {.body = kNew + std::string(1 << 20, ' '), .bytes_per_second = 2048});
      else if (!path.empty())
        f.server.answer(path, {.body = "{}", .stall_after = 0});
      test::TempDir dir;
      auto installed = install_old_build(dir);
      auto backend = std::make_shared<shellkit::HeadlessBackend>();
      auto app = f.build_app(backend);
      std::vector<std::filesystem::path> restarts;
      divert_updater(app, installed, restarts);

      test::StderrCapture err;
      std::stop_source ending;
      // The stop is already requested when the flow starts, so the flow must end without fetching
      // anything.
      if (path.empty()) ending.request_stop();
      auto flow = std::async(std::launch::async,
                             [&] { app::check_for_updates(app, interactive, ending.get_token()); });
      if (!path.empty()) {
        // The stop is sent only after the server has seen the request for path, so it arrives
        // while that fetch is in progress.
        EXPECT_TRUE(test::eventually([&] {
          auto asked = f.server.requests();
          return std::find(asked.begin(), asked.end(), path) != asked.end();
        })) << "never asked for "
            << path;
        ending.request_stop();
      }
      EXPECT_EQ(flow.wait_for(std::chrono::seconds(60)), std::future_status::ready)
          << "the flow did not end on its stop";
      flow.wait();
      err.restore();

      EXPECT_TRUE(desktop_lines(err.text()).empty()) << err.text();
      EXPECT_TRUE(backend->message_dialogs().empty());
      EXPECT_TRUE(restarts.empty());
      // The executable still holds kOld and is the folder's only entry, so a stop mid-download
      // leaves no partial package or replaced file behind.
      EXPECT_EQ(test::read_file(installed), kOld);
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
      if (path.empty()) {
        EXPECT_TRUE(f.server.requests().empty());
      }
    }
  }
}
