// The real corvane_desktop in a real window (Xvfb, D-Bus session, notification
// daemon), inside a private network namespace. Run through
// scripts/in-netns scripts/with-desktop-session.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/test/child_process.h"
#include "support/loopback_http_server.h"
#include "support/test_signing_key.h"
#include "test_support.h"
#include "window_test_support.h"

using namespace std::chrono_literals;
using corvane::test::ChildEnv;
using corvane::test::ChildOutput;
using corvane::test::ChildProcess;
using corvane::test::colours_in;
using corvane::test::convert_shot;
using corvane::test::eventually;
using corvane::test::find_dialog;
using corvane::test::find_window;
using corvane::test::keys;
using corvane::test::main_window_id;
using corvane::test::read_file;
using corvane::test::run_command;
using corvane::test::screenshot;
using corvane::test::TempDir;

namespace {

std::vector<nlohmann::json> runtime_records(const std::filesystem::path& log) {
  std::vector<nlohmann::json> records;
  std::istringstream in(read_file(log));
  std::string line;
  while (std::getline(in, line)) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_discarded()) records.push_back(record);
  }
  return records;
}

bool saw_request(const std::filesystem::path& log, const std::string& url) {
  for (const auto& r : runtime_records(log)) {
    if (r.value("event", "") == "request" && r.value("url", "") == url) return true;
  }
  return false;
}

int runtime_pid(const std::filesystem::path& log) {
  for (const auto& r : runtime_records(log)) {
    if (r.value("event", "") == "start") return r.value("pid", -1);
  }
  return -1;
}

bool gone(pid_t pid) {
  // Orphans are reparented to this test (a subreaper): reap them here.
  ::waitpid(pid, nullptr, WNOHANG);
  return ::kill(pid, 0) != 0;
}

struct Desktop {
  TempDir dir;
  std::unique_ptr<ChildProcess> process;
  std::filesystem::path err = dir / "desktop.stderr";
  std::filesystem::path out = dir / "desktop.stdout";  // the runtime's own lines too
  std::filesystem::path log = dir / "runtime.log";
  std::string program = CORVANE_DESKTOP;
  std::vector<std::pair<std::string, std::string>> extra_env;

  void start(bool fake_runtime,
             const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    std::filesystem::create_directories(dir / "home");
    corvane::test::skip_startup_prompts(dir / "home");
    ChildEnv env;
    for (const auto& [name, value] : extra) env[name] = value;
    env["HOME"] = (dir / "home").string();
    env["XDG_DATA_HOME"] = std::nullopt;
    env["CORVANE_BLUEPRINT"] = (dir / "blueprint").string();
    env["CORVANE_PROVIDER"] = "mock";
    env["CORVANE_AUTO_UPDATE"] = "off";
    env["FAKE_RUNTIME_LOG"] = log.string();
    if (fake_runtime) {
      env["CORVANE_REPO_ROOT"] = FAKE_ROOT;
    } else {
      env["CORVANE_REPO_ROOT"] = std::nullopt;  // the six-step walk finds the checkout
      env["CORVANE_UI_DIST"] = CHECKOUT_ROOT "/ui/dist";
    }
    for (const auto& [name, value] : extra_env) env[name] = value;
    process = std::make_unique<ChildProcess>(program, std::vector<std::string>{}, env,
                                             ChildOutput{.stdout_file = out, .stderr_file = err});
  }
  pid_t pid() const { return process->pid(); }
  std::string stderr_text() const { return read_file(err); }
  bool wait_exit(std::chrono::seconds limit) { return process->wait(limit).has_value(); }
  // The exit code once it has ended by itself within a minute.
  std::optional<int> exit_code() { return process->wait(60s); }
  void kill() {
    process->signal(SIGKILL);
    process->wait();
  }
};

void close_window(const std::string& id) {
  run_command(std::string(X11_CLOSE_WINDOW) + " " + id);
}

class DesktopE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through scripts/with-desktop-session";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
};

}  // namespace

TEST_F(DesktopE2E, StartsTheRuntimeShowsItsPageAndStopsItWhenTheWindowCloses) {
  Desktop desktop;
  desktop.start(true);
  ASSERT_TRUE(
      eventually([&] { return desktop.stderr_text().find("ready in") != std::string::npos; }, 60s))
      << desktop.stderr_text();
  std::string text = desktop.stderr_text();
  EXPECT_NE(text.find("[corvane-desktop] starting runtime: blueprint="), std::string::npos) << text;
  // The window went to the runtime: its page was requested, and the page's own script ran.
  EXPECT_TRUE(eventually([&] { return saw_request(desktop.log, "/status"); }, 60s))
      << read_file(desktop.log);
  EXPECT_TRUE(saw_request(desktop.log, "/"));
  std::string window = main_window_id();
  ASSERT_FALSE(window.empty());
  auto geometry = run_command("xdotool getwindowgeometry " + window);
  EXPECT_NE(geometry.find("1280x800"), std::string::npos) << geometry;
  screenshot("desktop-window.png");

  int runtime = runtime_pid(desktop.log);
  ASSERT_GT(runtime, 0);
  close_window(window);
  ASSERT_TRUE(desktop.wait_exit(60s)) << desktop.stderr_text();
  EXPECT_NE(desktop.stderr_text().find("[corvane-desktop] runtime sidecar terminated\n"),
            std::string::npos)
      << desktop.stderr_text();
  EXPECT_TRUE(eventually([&] { return gone(runtime); }, 10s));
}

namespace {

// How many pixels are white once `filter` (ImageMagick options) has made the
// ones counted white and the rest black.
int white_pixels_after(const std::string& window, const std::string& filter) {
  auto count = convert_shot(window, filter + " -format '%[fx:int(mean*w*h)]'");
  return count.empty() ? -1 : std::atoi(count.c_str());
}

// Pixels of the window's page area that are nearly white: the engine's own
// dialog box on a dark page.
int light_pixels(const std::string& window) {
  return white_pixels_after(window, "-crop 1280x760+0+30 +repage -colorspace Gray -threshold 85%");
}

}  // namespace

TEST_F(DesktopE2E, TheWindowShowsTheStartPageAndMenusWhileSetupWaitsForTheRuntime) {
  if (!std::filesystem::exists(CHECKOUT_ROOT "/ui/dist/index.html")) {
    GTEST_SKIP() << "interface not built: the start page is empty";
  }
  Desktop desktop;
  // Answers only after 12 s, within the 15 s readiness wait.
  desktop.start(true, {{"FAKE_RUNTIME_LISTEN_AFTER_MS", "12000"}});
  std::string window = main_window_id();
  ASSERT_FALSE(window.empty());
  auto waiting = [&] {
    for (const auto& r : runtime_records(desktop.log)) {
      if (r.value("event", "") == "listening") return false;
    }
    return desktop.stderr_text().find("starting runtime") != std::string::npos;
  };
  // The menu bar (the top strip) and the start page (the rest) are drawn.
  bool drawn = false;
  ASSERT_TRUE(eventually(
      [&] {
        drawn = colours_in(window, "1280x24+0+0") > 8 && colours_in(window, "1280x700+0+80") > 8;
        return drawn || !waiting();
      },
      60s));
  ASSERT_TRUE(drawn && waiting()) << "the runtime answered before the start page was drawn\n"
                                  << desktop.stderr_text();
  EXPECT_EQ(desktop.stderr_text().find("ready in"), std::string::npos);
  screenshot("desktop-start-page-while-waiting.png");

  // Then setup goes on as before: the runtime's page replaces the start page.
  ASSERT_TRUE(eventually([&] { return saw_request(desktop.log, "/status"); }, 60s))
      << desktop.stderr_text();
  std::string text = desktop.stderr_text();
  auto starting = text.find("[corvane-desktop] starting runtime: blueprint=");
  auto ready = text.find("[corvane-desktop] 127.0.0.1:7474 ready in ");
  ASSERT_NE(starting, std::string::npos) << text;
  EXPECT_GT(ready, starting) << text;
  close_window(window);
  ASSERT_TRUE(desktop.wait_exit(60s)) << desktop.stderr_text();
  EXPECT_NE(desktop.stderr_text().find("[corvane-desktop] runtime sidecar terminated\n"),
            std::string::npos);
}

namespace {

// x11_first_frames, started before the window: it reports every frame of the
// first window that maps until `finish` closes its input.
struct FrameWatch {
  TempDir dir;
  std::filesystem::path report = dir / "frames.txt";
  ChildProcess process{X11_FIRST_FRAMES, {dir.path().string()}, {}, {.stdout_file = report}};

  bool watching() const { return read_file(report).starts_with("watching\n"); }
  // One record per frame: its fields by name.
  std::vector<std::map<std::string, std::string>> frames() const {
    std::vector<std::map<std::string, std::string>> out;
    std::istringstream in(read_file(report));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("frame=")) continue;
      std::map<std::string, std::string> fields;
      std::istringstream words(line);
      std::string word;
      while (words >> word) {
        auto eq = word.find('=');
        if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
      }
      out.push_back(std::move(fields));
    }
    return out;
  }
  void finish() {
    process.close_stdin();
    process.wait(30s);
  }
};

int luma(const std::string& rrggbb) {
  unsigned v = std::stoul(rrggbb, nullptr, 16);
  return (299 * ((v >> 16) & 0xff) + 587 * ((v >> 8) & 0xff) + 114 * (v & 0xff)) / 1000;
}

}  // namespace

// From the map on, every frame the window shows, until the waiting page has
// drawn its text and a few frames more, is on the interface's dark background
// (#1d1c25), the menu bar included: no light frame comes first.
TEST_F(DesktopE2E, EveryFrameFromTheMapOnIsOnTheInterfacesBackground) {
  FrameWatch watch;
  ASSERT_TRUE(eventually([&] { return watch.watching(); }, 30s))
      << "x11_first_frames did not start";
  Desktop desktop;
  // The runtime does not answer while the frames are watched: the window stays on its waiting page.
  desktop.start(true, {{"FAKE_RUNTIME_LISTEN_AFTER_MS", "600000"}});
  // The waiting page has drawn its text (light pixels below the menu bar's rows), then
  // five frames more.
  auto page_drawn = [&] {
    auto frames = watch.frames();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (std::stoi(frames[i]["page"]) > 0) return frames.size() >= i + 6;
    }
    return false;
  };
  ASSERT_TRUE(eventually(page_drawn, 60s)) << read_file(watch.report) << desktop.stderr_text();
  watch.finish();
  auto frames = watch.frames();
  const int background = luma("1d1c25");
  for (auto& frame : frames) {
    SCOPED_TRACE("frame " + frame["frame"] + " at " + frame["ms"] + " ms after the map");
    EXPECT_LE(luma(frame["background"]), background) << frame["background"];
    EXPECT_LE(luma(frame["top"]), background) << frame["top"];
  }
  std::printf("[ figure ] %zu frames until the waiting page's text and five more\n%s",
              frames.size(), read_file(watch.report).c_str());
  // The first frames as pictures, for a look.
  const char* shots = std::getenv("CORVANE_SCREENSHOT_DIR");
  std::filesystem::path out = shots != nullptr ? shots : CHECKOUT_ROOT "/build/e2e-screenshots";
  std::filesystem::create_directories(out);
  for (std::size_t i = 0; i < std::min<std::size_t>(frames.size(), 12); ++i) {
    run_command("convert '" + (watch.dir / ("frame-" + std::to_string(i) + ".ppm")).string() +
                "' '" + (out / ("desktop-first-frame-" + std::to_string(i) + ".png")).string() +
                "' 2>/dev/null");
  }
}

TEST_F(DesktopE2E, TheRuntimesWholeTreeDiesWithAKilledDesktop) {
  Desktop desktop;
  // Like pnpm: a wrapper that ignores SIGTERM, the server in a session of its
  // own, and the server's own child in yet another.
  desktop.start(true, {{"FAKE_RUNTIME_WRAP", "1"}, {"FAKE_RUNTIME_GRANDCHILD", "1"}});
  ASSERT_TRUE(
      eventually([&] { return desktop.stderr_text().find("ready in") != std::string::npos; }, 60s));
  std::vector<int> tree;
  ASSERT_TRUE(eventually(
      [&] {
        tree.clear();
        bool complete = false;
        for (const auto& r : runtime_records(desktop.log)) {
          if (r.contains("pid")) tree.push_back(r["pid"]);
          if (r.contains("child")) tree.push_back(r["child"]);
          complete |= r.value("event", "") == "grandchild";
        }
        return complete;
      },
      60s));
  auto killed = std::chrono::steady_clock::now();
  desktop.kill();
  for (int pid : tree) EXPECT_TRUE(eventually([&] { return gone(pid); }, 15s)) << pid;
  std::printf("runtime ended %lld ms after the desktop was killed\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - killed)
                                         .count()));
}

TEST_F(DesktopE2E, RunsTheStandInRuntimeFromTheCheckout) {
  if (!std::filesystem::exists(CHECKOUT_ROOT "/packages/runtime/dist/bin.js") ||
      !std::filesystem::exists(CHECKOUT_ROOT "/ui/dist/index.html")) {
    GTEST_SKIP() << "stand-in runtime or interface not built";
  }
  Desktop desktop;
  desktop.start(false);
  ASSERT_TRUE(
      eventually([&] { return desktop.stderr_text().find("ready in") != std::string::npos; }, 60s))
      << desktop.stderr_text();
  EXPECT_NE(desktop.stderr_text().find("[corvane-desktop] fallback: node " CHECKOUT_ROOT),
            std::string::npos)
      << desktop.stderr_text();
  std::string window = main_window_id();
  ASSERT_FALSE(window.empty());
  std::this_thread::sleep_for(3s);  // let the page draw for the screenshot only
  screenshot("desktop-stand-in-runtime.png");
  close_window(window);
  ASSERT_TRUE(desktop.wait_exit(60s));
  EXPECT_NE(desktop.stderr_text().find("runtime sidecar terminated"), std::string::npos);
}

namespace {

// dbus-monitor on the session bus, writing to a file, for the test's lifetime.
struct BusMonitor {
  TempDir dir;
  std::filesystem::path out = dir / "bus.log";
  ChildProcess process{"dbus-monitor",
                       {"--session", "interface='org.freedesktop.Notifications'",
                        "interface='com.canonical.Unity.LauncherEntry'"},
                       {},
                       {.stdout_file = out}};
  BusMonitor() {
    // Becoming a monitor takes its name away: from then on it sees every message.
    eventually([&] { return text().find("member=NameLost") != std::string::npos; }, 30s);
  }
  std::string text() const { return read_file(out); }
  // The counts the launcher-entry updates carried, in order (the line after each
  // `string "count"` holds its value; other int64s, a sender's pid say, are not counts).
  std::vector<std::int64_t> badge_counts() const {
    std::vector<std::int64_t> counts;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      if (line.find("string \"count\"") == std::string::npos || !std::getline(in, line)) continue;
      auto at = line.find("int64 ");
      if (at != std::string::npos) counts.push_back(std::stoll(line.substr(at + 6)));
    }
    return counts;
  }
  bool saw_badge(std::int64_t n) const { return std::ranges::count(badge_counts(), n) > 0; }
};

}  // namespace

TEST_F(DesktopE2E, AHaltFileRaisesANotificationTheUrgencyHintAndTheBadge) {
  BusMonitor bus;
  Desktop desktop;
  std::filesystem::create_directories(desktop.dir / "blueprint/.corvane/halts");
  desktop.start(true);
  ASSERT_TRUE(
      eventually([&] { return desktop.stderr_text().find("ready in") != std::string::npos; }, 60s));
  // The first pass primes the watcher and removes the badge.
  ASSERT_TRUE(
      eventually([&] { return bus.text().find("member=Update") != std::string::npos; }, 30s))
      << bus.text();
  corvane::test::write_file(desktop.dir / "blueprint/.corvane/halts/HALT-budget-EP-0012.md",
                            "needs you");
  ASSERT_TRUE(
      eventually([&] { return bus.text().find("Corvane needs you") != std::string::npos; }, 30s))
      << bus.text();
  std::string text = bus.text();
  EXPECT_NE(text.find("EP-0012 halted \xE2\x80\x94 budget. Open Corvane to resume."),
            std::string::npos)
      << text;
  // The application icon and the desktop-entry hint, so the shell can tie it to the launcher.
  EXPECT_NE(text.find("string \"desktop-entry\""), std::string::npos) << text;
  EXPECT_NE(text.find("string \"com.brindlework.corvane\""), std::string::npos) << text;
  EXPECT_TRUE(eventually([&] { return bus.saw_badge(1); }, 30s)) << bus.text();
  EXPECT_NE(bus.text().find("application://com.brindlework.corvane.desktop"), std::string::npos);
  std::string window = main_window_id();
  ASSERT_FALSE(window.empty());
  EXPECT_TRUE(eventually(
      [&] {
        return run_command("xprop -id " + window + " WM_HINTS").find("urgency") !=
               std::string::npos;
      },
      10s))
      << run_command("xprop -id " + window + " WM_HINTS");
  EXPECT_NE(desktop.stderr_text().find(
                "[corvane-desktop] halt notification: EP-0012 \xE2\x80\x94 budget\n"),
            std::string::npos);
  screenshot("desktop-halt-notification.png");
  close_window(window);
  ASSERT_TRUE(desktop.wait_exit(60s));
}

namespace {

std::size_t page_loads(const std::filesystem::path& log) {
  std::size_t n = 0;
  for (const auto& r : runtime_records(log)) {
    if (r.value("event", "") == "request" && r.value("url", "") == "/") ++n;
  }
  return n;
}

std::vector<std::string> started_blueprints(const std::filesystem::path& log) {
  std::vector<std::string> out;
  for (const auto& r : runtime_records(log)) {
    if (r.value("event", "") == "start" && r["args"].size() > 2 && r["args"][0] == "run")
      out.push_back(r["args"][2]);
  }
  return out;
}

}  // namespace

TEST_F(DesktopE2E, MenusOpenAndCreateProjectsAndQuitStopsTheRuntime) {
  Desktop desktop;
  auto home = desktop.dir / "home";
  corvane::test::write_file(home / ".config/user-dirs.dirs",
                            "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
  auto projects = home / "Documents/Corvane";
  std::filesystem::create_directories(projects / "picked");
  desktop.start(true);
  ASSERT_TRUE(
      eventually([&] { return desktop.stderr_text().find("ready in") != std::string::npos; }, 60s));
  ASSERT_TRUE(eventually([&] { return page_loads(desktop.log) >= 1; }, 60s));
  std::string window = main_window_id();
  ASSERT_FALSE(window.empty());

  // The menu bar, with the Corvane menu open.
  ASSERT_TRUE(corvane::test::open_corvane_menu(window));
  screenshot("desktop-menu-corvane.png");
  run_command("xdotool key Down Return");  // About, the first item
  std::string about = find_dialog("About Corvane");
  ASSERT_FALSE(about.empty());
  screenshot("desktop-about-dialog.png");
  keys(about, "Escape");

  // Ctrl+O: the folder picker; choose a folder by typing its path.
  keys(window, "ctrl+o");
  std::string picker = find_dialog("Select Folder");
  ASSERT_FALSE(picker.empty());
  screenshot("desktop-open-project-dialog.png");
  std::size_t loads_before = page_loads(desktop.log);
  keys(picker, "ctrl+l");
  run_command("xdotool type --delay 15 '" + (projects / "picked").string() + "/'");
  keys(picker, "Return");
  ASSERT_TRUE(eventually(
      [&] {
        auto started = started_blueprints(desktop.log);
        return !started.empty() && started.back() == (projects / "picked").string();
      },
      60s))
      << desktop.stderr_text();
  EXPECT_TRUE(eventually([&] { return page_loads(desktop.log) > loads_before; }, 30s));  // reloaded

  // Ctrl+N: the save dialog proposes "My Corvane Project"; accept it.
  keys(window, "ctrl+n");
  std::string save = find_dialog("Save File");
  ASSERT_FALSE(save.empty());
  screenshot("desktop-new-project-dialog.png");
  keys(save, "Return");
  auto created = projects / "My Corvane Project";
  ASSERT_TRUE(eventually(
      [&] {
        auto started = started_blueprints(desktop.log);
        return !started.empty() && started.back() == created.string();
      },
      60s))
      << desktop.stderr_text();
  EXPECT_TRUE(std::filesystem::is_directory(created / ".corvane"));
  auto settings = home / ".local/share/com.brindlework.corvane/settings.json";
  EXPECT_TRUE(eventually(
      [&] { return read_file(settings).find("My Corvane Project") != std::string::npos; }, 30s))
      << read_file(settings);

  // Ctrl+N again: the proposed folder exists now. Save asks first; No keeps
  // the dialog open, Yes returns that folder, which is initialised again.
  auto inits = [&] {
    std::size_t n = 0;
    for (const auto& r : runtime_records(desktop.log)) n += r.value("event", "") == "init";
    return n;
  };
  auto runs_before = started_blueprints(desktop.log).size();
  keys(window, "ctrl+n");
  save = find_dialog("Save File");
  ASSERT_FALSE(save.empty());
  keys(save, "Return");
  std::string confirm = find_dialog("Confirm Save As");
  ASSERT_FALSE(confirm.empty());
  screenshot("desktop-new-project-replace.png");
  keys(confirm, "Escape");  // No
  ASSERT_TRUE(eventually([&] { return !corvane::test::window_shown("Confirm Save As"); }, 30s));
  EXPECT_EQ(find_window("Save File"), save);  // still asking for a name
  EXPECT_EQ(inits(), 1u);
  keys(save, "Return");
  confirm = find_dialog("Confirm Save As");
  ASSERT_FALSE(confirm.empty());
  keys(confirm, "alt+y");
  ASSERT_TRUE(eventually(
      [&] {
        auto started = started_blueprints(desktop.log);
        return started.size() > runs_before && started.back() == created.string();
      },
      60s))
      << desktop.stderr_text();
  EXPECT_EQ(inits(), 2u);

  // Quit ends the application and stops the runtime.
  keys(window, "ctrl+q");
  ASSERT_TRUE(desktop.wait_exit(60s)) << desktop.stderr_text();
  EXPECT_NE(desktop.stderr_text().find("runtime sidecar terminated"), std::string::npos);
}

TEST_F(DesktopE2E, EditMenuAcceleratorsWorkInThePage) {
  Desktop desktop;
  desktop.start(true);
  ASSERT_TRUE(eventually([&] { return saw_request(desktop.log, "/status"); }, 60s))
      << desktop.stderr_text();
  std::string window = main_window_id();
  ASSERT_FALSE(window.empty());
  // Select All and Copy in the first field, Tab to the second, Paste there.
  keys(window, "ctrl+a");
  keys(window, "ctrl+c");
  keys(window, "Tab");
  keys(window, "ctrl+v");
  EXPECT_TRUE(
      eventually([&] { return saw_request(desktop.log, "/field-b?value=copied%20text"); }, 30s))
      << read_file(desktop.log);
  keys(window, "ctrl+w");  // Close Window
  ASSERT_TRUE(desktop.wait_exit(60s));
  EXPECT_NE(desktop.stderr_text().find("runtime sidecar terminated"), std::string::npos);
}

namespace {
// Serves a feed at site offering version, whose package at /dl/corvane_desktop
// is signed as `package` by key, and points the desktop's updater at it.
void offer_update(Desktop& desktop, corvane::test::LoopbackHttpServer& site,
                  const corvane::test::TestSigningKey& key, const std::string& version,
                  const std::string& package) {
  site.answer("/updates/latest.json",
              {200,
               R"({"version":")" + version +
                   R"(","released":"2026-12-01","packages":{"linux-x86_64":{"url":")" +
                   site.url("/dl/corvane_desktop") + R"(","minisig":")" +
                   corvane::test::base64(key.minisig(package)) + R"("}}})",
               ""});
  desktop.extra_env = {{"CORVANE_TEST_UPDATER_FEED", site.url("/updates/latest.json")},
                       {"CORVANE_TEST_UPDATER_PUBKEY", key.updater_pubkey()}};
}
}  // namespace

TEST_F(DesktopE2E, CheckForUpdatesInstallsTheNewBuildAndRestartsIntoIt) {
  // A copy of the test build in a folder of its own updates itself; the new
  // build is the same program with a marker appended, signed by this run's key.
  Desktop desktop;
  auto installed = desktop.dir / "app" / "corvane_desktop";
  std::filesystem::create_directories(installed.parent_path());
  std::filesystem::copy_file(CORVANE_DESKTOP_UPDATE_TEST_BUILD, installed);
  const std::string package =
      read_file(CORVANE_DESKTOP_UPDATE_TEST_BUILD) + "\ncorvane e2e: the new build\n";
  corvane::test::TestSigningKey key;
  corvane::test::LoopbackHttpServer site;
  site.answer("/dl/corvane_desktop", {200, package, ""});
  offer_update(desktop, site, key, "0.1.0-alpha.29", package);
  desktop.program = installed.string();
  desktop.start(true);
  ASSERT_TRUE(
      eventually([&] { return desktop.stderr_text().find("ready in") != std::string::npos; }, 60s));
  ASSERT_TRUE(eventually([&] { return page_loads(desktop.log) >= 1; }, 60s));
  int first_runtime = runtime_pid(desktop.log);
  std::string window = main_window_id();
  ASSERT_FALSE(window.empty());

  // Corvane > Check for Updates…: About, Install CLI…, Install/Update Skills…, then ours.
  corvane::test::pick_corvane_item(window, 4);

  ASSERT_TRUE(eventually(
      [&] {
        return desktop.stderr_text().find("[corvane-desktop] updated to 0.1.0-alpha.29") !=
               std::string::npos;
      },
      60s))
      << desktop.stderr_text();
  // The runtime is stopped and the restarted desktop (the same process, now
  // the new file) starts another one and shows its page again.
  ASSERT_TRUE(eventually([&] { return gone(first_runtime); }, 30s));
  ASSERT_TRUE(eventually([&] { return page_loads(desktop.log) >= 2; }, 60s))
      << desktop.stderr_text();
  EXPECT_EQ(read_file(installed), package);
  EXPECT_EQ(read_file("/proc/" + std::to_string(desktop.pid()) + "/exe"), package);
  int runtimes = 0;
  for (const auto& r : runtime_records(desktop.log)) runtimes += r.value("event", "") == "start";
  EXPECT_EQ(runtimes, 2);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(installed.parent_path()), {}), 1);
  EXPECT_EQ(desktop.stderr_text().find("restart failed"), std::string::npos);
  std::this_thread::sleep_for(2s);  // let the page draw for the screenshot only
  screenshot("desktop-after-self-update.png");
}

TEST_F(DesktopE2E, ClosingTheWindowOverTheUpdateAnswerEndsTheDesktopCleanly) {
  Desktop desktop;
  corvane::test::TestSigningKey key;
  corvane::test::LoopbackHttpServer site;
  offer_update(desktop, site, key, "0.1.0-alpha.3", "unused");
  desktop.program = CORVANE_DESKTOP_UPDATE_TEST_BUILD;
  desktop.start(true);
  ASSERT_TRUE(
      eventually([&] { return desktop.stderr_text().find("ready in") != std::string::npos; }, 60s));
  ASSERT_TRUE(eventually([&] { return page_loads(desktop.log) >= 1; }, 60s));
  std::string window = main_window_id();
  ASSERT_FALSE(window.empty());

  corvane::test::pick_corvane_item(window, 4);  // Check for Updates…
  ASSERT_FALSE(find_window("Check for Updates").empty()) << desktop.stderr_text();
  screenshot("desktop-update-answer-open.png");
  // The answer is left unanswered; the window goes and the dialog with it.
  close_window(window);
  auto code = desktop.exit_code();
  ASSERT_TRUE(code) << desktop.stderr_text();
  EXPECT_EQ(*code, 0) << desktop.stderr_text();
  EXPECT_NE(desktop.stderr_text().find("runtime sidecar terminated"), std::string::npos);
  EXPECT_EQ(desktop.stderr_text().find("terminate called"), std::string::npos)
      << desktop.stderr_text();
}

// Quit while an update transfer would go on for many minutes: the start-up
// check's package trickling in at 2 KiB/s, and Check for Updates… waiting on a
// feed that never answers. The desktop ends on the stop (no line says the
// transfer ended by itself), and its executable is byte for byte the one that
// started, alone in its folder.
TEST_F(DesktopE2E, QuitDuringAnUpdateTransferEndsTheDesktopAndLeavesTheExecutable) {
  struct Case {
    const char* name;
    bool from_menu;
    const char* path;  // the transfer under way at Quit
  };
  const Case cases[] = {{"start-up check, package at 2 KiB/s", false, "/dl/corvane_desktop"},
                        {"Check for Updates, stalled feed", true, "/updates/latest.json"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop desktop;
    auto installed = desktop.dir / "app" / "corvane_desktop";
    std::filesystem::create_directories(installed.parent_path());
    std::filesystem::copy_file(CORVANE_DESKTOP_UPDATE_TEST_BUILD, installed);
    const std::string original = read_file(installed);
    const std::string package = original + "\ncorvane e2e: the new build\n";
    corvane::test::TestSigningKey key;
    corvane::test::LoopbackHttpServer site;
    offer_update(desktop, site, key, "0.1.0-alpha.29", package);
    site.answer("/dl/corvane_desktop", {.body = package, .bytes_per_second = 2048});
    if (c.from_menu) site.answer("/updates/latest.json", {.stall_after = 0});
    if (!c.from_menu) desktop.extra_env.emplace_back("CORVANE_AUTO_UPDATE", "on");
    desktop.program = installed.string();
    desktop.start(true);
    ASSERT_TRUE(eventually([&] { return page_loads(desktop.log) >= 1; }, 60s))
        << desktop.stderr_text();
    std::string window = main_window_id();
    ASSERT_FALSE(window.empty());
    if (c.from_menu) corvane::test::pick_corvane_item(window, 4);  // Check for Updates…
    ASSERT_TRUE(eventually(
        [&] {
          auto asked = site.requests();
          return std::find(asked.begin(), asked.end(), c.path) != asked.end();
        },
        60s))
        << "the desktop never asked for " << c.path << "\n"
        << desktop.stderr_text();
    int runtime = runtime_pid(desktop.log);

    keys(window, "ctrl+q");
    auto quit = std::chrono::steady_clock::now();
    auto code = desktop.exit_code();
    ASSERT_TRUE(code) << "the desktop still runs after Quit\n" << desktop.stderr_text();
    std::printf("[ figure ] %s: the desktop ended %lld ms after Quit\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - quit)
                                           .count()));
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(eventually([&] { return gone(runtime); }, 15s));
    auto text = desktop.stderr_text();
    for (const char* line : {"update check failed", "update install failed", "updated to"})
      EXPECT_EQ(text.find(line), std::string::npos) << text;
    EXPECT_TRUE(read_file(installed) == original) << "the executable changed";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(installed.parent_path()), {}), 1);
  }
}

TEST_F(DesktopE2E, TheRuntimesPageKeepsTheEnginesConfirmAndGetsNothingFromTheBridge) {
  Desktop desktop;
  desktop.extra_env = {{"FAKE_RUNTIME_CONFIRM", "1"}};
  desktop.start(true);
  ASSERT_TRUE(eventually([&] { return page_loads(desktop.log) >= 1; }, 60s));
  std::string window = main_window_id();
  ASSERT_FALSE(window.empty());
  // The engine's question box (light on the dark view): confirm is waiting for an answer.
  ASSERT_TRUE(eventually([&] { return light_pixels(window) > 20000; }, 30s))
      << "the question did not come up\n"
      << read_file(desktop.log);
  screenshot("desktop-runtime-page-confirm.png");
  EXPECT_FALSE(saw_request(desktop.log, "/confirm-answer?ok=false"));
  EXPECT_FALSE(saw_request(desktop.log, "/confirm-answer?ok=true"));
  // The bridge call changed nothing: the window keeps its title.
  EXPECT_EQ(main_window_id(), window);

  keys(window, "Escape");  // dismissing the question answers false
  EXPECT_TRUE(
      eventually([&] { return saw_request(desktop.log, "/confirm-answer?ok=false"); }, 30s));
  EXPECT_FALSE(saw_request(desktop.log, "/confirm-answer?ok=true"));
}

namespace {

// Every process, zombies aside, whose environment holds `entry` ("NAME=value"):
// the process table, whatever pids were logged.
std::vector<pid_t> processes_with(const std::string& entry) {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {  // orphans reparented to this test
  }
  std::vector<pid_t> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string environ = read_file(e.path() / "environ");
    for (std::size_t at = 0; at < environ.size();) {
      auto end = environ.find('\0', at);
      if (end == std::string::npos) end = environ.size();
      if (environ.compare(at, end - at, entry) == 0) found.push_back(std::stoi(name));
      at = end + 1;
    }
  }
  return found;
}

// A plain HTTP server on the runtime address that is not ours; it logs every
// request it gets on its standard error. It serves one connection at a time,
// in the order they came, so once a request is logged every connection opened
// before it has had its request logged too.
struct ForeignServer {
  TempDir dir;
  std::filesystem::path requests = dir / "requests.log";
  ChildProcess process{"python3",
                       {"-u", "-c",
                        "import http.server, sys\n"
                        "class Handler(http.server.SimpleHTTPRequestHandler):\n"
                        "    timeout = 10  # an idle connection holds the others up no longer\n"
                        "    def __init__(self, *args, **kwargs):\n"
                        "        super().__init__(*args, directory=sys.argv[1], **kwargs)\n"
                        "http.server.HTTPServer(('127.0.0.1', 7474), Handler).serve_forever()\n",
                        dir.path().string()},
                       {},
                       {.stderr_file = requests}};
  ForeignServer() {
    corvane::test::write_file(dir / "index.html", "<html><body>not corvane</body></html>");
  }
  bool listening() const {
    return run_command(
               "python3 -c \"import socket; socket.create_connection(('127.0.0.1', 7474), 1)\" "
               "2>/dev/null && echo yes") == "yes";
  }
  // The requests logged before one this test sends now: whatever reached the
  // address by this moment. Nothing when that request was never logged.
  std::optional<std::string> requests_before_now() {
    const std::string mark = "GET /the-test-marks-this-moment ";
    corvane::test::loopback_http_get(7474, "/the-test-marks-this-moment");
    std::string log;
    if (!eventually([&] {
          log = read_file(requests);
          return log.find(mark) != std::string::npos;
        }))
      return std::nullopt;
    return log.substr(0, log.find(mark));
  }
  ~ForeignServer() {
    process.signal(SIGTERM);
    process.wait();
  }
};

// No request reached the other program before one the test sends now: once
// the window shows its waiting page, no page of the address runs in it, so
// anything it sent is on its way by then.
void expect_no_request_reached(ForeignServer& foreign) {
  auto before = foreign.requests_before_now();
  ASSERT_TRUE(before) << "the test's own request was never logged\n" << read_file(foreign.requests);
  EXPECT_EQ(before->find("GET"), std::string::npos) << *before;
}

// The window's size and a digest of its pixels: "800x600 <sha256>".
std::string frame(const std::string& window, const std::string& crop = "") {
  return convert_shot(window,
                      (crop.empty() ? "" : "-crop " + crop + " +repage ") + "-format '%wx%h %#'");
}

// Waits until the window shows `size` and two frames in a row are the same,
// other than `before` (what it showed before a resize): drawn and settled.
bool settles_at(const std::string& window, const std::string& size,
                const std::string& before = "") {
  std::string last;
  return eventually(
      [&] {
        auto now = frame(window);
        bool settled = now == last && now.starts_with(size + " ") && now != before;
        last = now;
        return settled;
      },
      30s);
}

// Once the page has drawn its text (more than the plain background), at both
// sizes. The page's column is centred, so its frame at 800x600 differs from
// the old frame's corner until the page has been laid out again and redrawn.
void screenshot_both_sizes(const std::string& window, const std::string& name) {
  EXPECT_TRUE(eventually([&] { return colours_in(window, "780x500+0+40") > 8; }, 30s));
  EXPECT_TRUE(settles_at(window, "1280x800"));
  screenshot(name + "-1280x800.png");
  auto corner = frame(window, "800x600+0+0");
  run_command("xdotool windowsize --sync " + window + " 800 600");
  EXPECT_TRUE(settles_at(window, "800x600", corner)) << frame(window);
  EXPECT_GT(colours_in(window, "780x500+0+40"), 8);
  screenshot(name + "-800x600.png");
}

}  // namespace

TEST_F(DesktopE2E, AnotherProgramOnTheRuntimeAddressIsNeverShownAsTheRuntime) {
  ForeignServer foreign;
  ASSERT_TRUE(eventually([&] { return foreign.listening(); }, 30s)) << read_file(foreign.requests);
  Desktop desktop;
  desktop.start(true);
  ASSERT_TRUE(eventually(
      [&] {
        return desktop.stderr_text().find(
                   "[corvane-desktop] 127.0.0.1:7474 is already in use by "
                   "another program; the runtime was not started\n") != std::string::npos;
      },
      60s))
      << desktop.stderr_text();
  std::string window = main_window_id();
  ASSERT_FALSE(window.empty());
  screenshot_both_sizes(window, "desktop-waiting-address-taken");
  EXPECT_EQ(desktop.stderr_text().find("7474 ready in"), std::string::npos)
      << desktop.stderr_text();
  expect_no_request_reached(foreign);
  EXPECT_TRUE(runtime_records(desktop.log).empty());  // no runtime was started
  close_window(window);
  ASSERT_TRUE(desktop.wait_exit(60s)) << desktop.stderr_text();
}

TEST_F(DesktopE2E, EachFailedStartShowsItsStateOnTheWaitingPage) {
  TempDir empty_root;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    const char* line;
  } cases[] = {
      {"desktop-waiting-never-listens",
       {{"FAKE_RUNTIME_LISTEN_AFTER_MS", "600000"}},
       "[corvane-desktop] timed out waiting for 127.0.0.1:7474\n"},
      {"desktop-waiting-exits-at-once",
       {{"FAKE_RUNTIME_FAIL", "1"}},
       "[corvane-desktop] runtime exited: exit status 1\n"},
      {"desktop-waiting-missing-runtime",
       {{"CORVANE_REPO_ROOT", empty_root.path().string()}, {"PATH", "/nonexistent"}},
       "[corvane-desktop] failed to spawn runtime sidecar: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop desktop;
    desktop.extra_env = c.env;
    desktop.start(true);
    ASSERT_TRUE(
        eventually([&] { return desktop.stderr_text().find(c.line) != std::string::npos; }, 60s))
        << desktop.stderr_text();
    std::string window = main_window_id();
    ASSERT_FALSE(window.empty());
    screenshot_both_sizes(window, c.name);
    EXPECT_EQ(desktop.stderr_text().find("ready in"), std::string::npos);
    close_window(window);
    ASSERT_TRUE(desktop.wait_exit(60s)) << desktop.stderr_text();
  }
}

namespace {

// Pixels of the waiting page's failure colour (its heading and mark): the
// window shows one of its failure states.
int failure_pixels(const std::string& window) {
  return white_pixels_after(window,
                            "-alpha off -fuzz 6% -fill '#00ff00' -opaque '#f0836f' -fill black "
                            "+opaque '#00ff00' -channel G -separate");
}

long long ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// The runtime's requests in its log so far.
std::size_t requests(const std::filesystem::path& log) {
  std::size_t n = 0;
  for (const auto& r : runtime_records(log)) n += r.value("event", "") == "request";
  return n;
}

// Ctrl+O on `folder`, typed into the picker.
void open_project(const std::string& window, const std::filesystem::path& folder) {
  keys(window, "ctrl+o");
  std::string picker = find_dialog("Select Folder");
  ASSERT_FALSE(picker.empty());
  keys(picker, "ctrl+l");
  run_command("xdotool type --delay 15 '" + folder.string() + "/'");
  keys(picker, "Return");
}

}  // namespace

// A program that binds the address once our runtime process exists, before it
// listens: no "ready", the held state, and that program gets no request.
TEST_F(DesktopE2E, AProgramTakingTheAddressBeforeTheRuntimeListensGetsNothingFromTheWindow) {
  Desktop desktop;
  // Ours never listens within the test, so the other program binds first
  // however long it takes to start.
  desktop.start(true, {{"FAKE_RUNTIME_LISTEN_AFTER_MS", "600000"}});
  ASSERT_TRUE(eventually([&] { return runtime_pid(desktop.log) > 0; }, 60s))
      << desktop.stderr_text();
  ForeignServer foreign;
  ASSERT_TRUE(eventually([&] { return foreign.listening(); }, 30s)) << read_file(foreign.requests);
  ASSERT_TRUE(eventually(
      [&] {
        return desktop.stderr_text().find(
                   "[corvane-desktop] 127.0.0.1:7474 is held by another "
                   "program\n") != std::string::npos;
      },
      60s))
      << desktop.stderr_text();
  std::string window = main_window_id();
  ASSERT_FALSE(window.empty());
  EXPECT_TRUE(eventually([&] { return failure_pixels(window) > 50; }, 30s));
  screenshot("desktop-waiting-held-after-spawn.png");
  EXPECT_EQ(desktop.stderr_text().find("ready in"), std::string::npos) << desktop.stderr_text();
  expect_no_request_reached(foreign);
  close_window(window);
  ASSERT_TRUE(desktop.wait_exit(60s)) << desktop.stderr_text();
}

// kill -9, or the runtime ending itself as the interface's shutdown ends it:
// the window leaves its page for the ended state at once, the program that
// takes the address next gets no request, and Open Project… on the same
// folder brings the runtime's page back.
TEST_F(DesktopE2E, ARuntimeThatEndsTakesItsPageWithItAndOpenProjectBringsItBack) {
  struct Case {
    const char* name;
    bool kill;
    const char* line;
  } cases[] = {
      {"desktop-waiting-ended-killed", true,
       "[corvane-desktop] runtime exited: signal 9 (Killed)\n"},
      {"desktop-waiting-ended-shut-down", false,
       "[corvane-desktop] runtime exited: exit status 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop desktop;
    desktop.start(true, {{"FAKE_RUNTIME_POLL", "1"},
                         {"FAKE_RUNTIME_STDERR", "fake runtime: serving the room\n"}});
    ASSERT_TRUE(
        eventually([&] { return page_loads(desktop.log) >= 1 && requests(desktop.log) > 3; }, 60s))
        << desktop.stderr_text();
    std::string window = main_window_id();
    ASSERT_FALSE(window.empty());
    int runtime = runtime_pid(desktop.log);
    ASSERT_GT(runtime, 0);
    auto ended_at = std::chrono::steady_clock::now();
    if (c.kill) {
      ::kill(runtime, SIGKILL);
    } else {
      corvane::test::loopback_http_get(7474, "/exit-after?ms=0");
    }
    ASSERT_TRUE(
        eventually([&] { return desktop.stderr_text().find(c.line) != std::string::npos; }, 30s))
        << desktop.stderr_text();
    auto logged = ms_since(ended_at);
    ASSERT_TRUE(eventually([&] { return failure_pixels(window) > 50; }, 30s));
    std::printf("%s: ended line after %lld ms, ended state drawn after %lld ms\n", c.name, logged,
                ms_since(ended_at));
    screenshot(std::string(c.name) + ".png");

    {
      ForeignServer foreign;
      ASSERT_TRUE(eventually([&] { return foreign.listening(); }, 30s));
      expect_no_request_reached(foreign);
    }
    // That program has gone; the address is free for ours again.
    std::size_t loads = page_loads(desktop.log);
    open_project(window, desktop.dir / "blueprint");
    ASSERT_TRUE(eventually([&] { return page_loads(desktop.log) > loads; }, 60s))
        << desktop.stderr_text();
    EXPECT_TRUE(eventually([&] { return failure_pixels(window) == 0; }, 30s));
    screenshot(std::string(c.name) + "-reopened.png");
    close_window(window);
    ASSERT_TRUE(desktop.wait_exit(60s)) << desktop.stderr_text();
  }
}

// The reason is in the window: the runtime's own "ENOTDIR" line for a
// blueprint under a regular file (the stand-in runtime), and the program tried
// when there is none (looked at in the screenshots; the headless tests read
// the same page's address).
TEST_F(DesktopE2E, TheWaitingPageShowsTheRuntimesOwnReason) {
  if (!std::filesystem::exists(CHECKOUT_ROOT "/packages/runtime/dist/bin.js")) {
    GTEST_SKIP() << "stand-in runtime not built";
  }
  Desktop desktop;
  corvane::test::write_file(desktop.dir / "a-file", "not a folder");
  desktop.extra_env = {{"CORVANE_BLUEPRINT", (desktop.dir / "a-file/blueprint").string()}};
  desktop.start(false);
  ASSERT_TRUE(eventually(
      [&] {
        return desktop.stderr_text().find("[corvane-desktop] runtime exited: ") !=
               std::string::npos;
      },
      60s))
      << desktop.stderr_text();
  EXPECT_NE(desktop.stderr_text().find("ENOTDIR"), std::string::npos) << desktop.stderr_text();
  std::string window = main_window_id();
  ASSERT_FALSE(window.empty());
  EXPECT_TRUE(eventually([&] { return failure_pixels(window) > 50; }, 30s));
  screenshot_both_sizes(window, "desktop-waiting-enotdir");
  close_window(window);
  ASSERT_TRUE(desktop.wait_exit(60s)) << desktop.stderr_text();
}

TEST_F(DesktopE2E, NothingIsLeftWhenTheSubreaperOrTheDesktopIsKilledOrQuitComesDuringInit) {
  enum class End { kill_subreaper, kill_desktop, quit_during_init };
  TempDir bare;  // a copy of the desktop without corvane-subreaper beside it
  auto lone = bare / "corvane_desktop";
  std::filesystem::copy_file(CORVANE_DESKTOP, lone);
  for (bool with_subreaper : {true, false}) {
    for (End end : {End::kill_subreaper, End::kill_desktop, End::quit_during_init}) {
      if (!with_subreaper && end == End::kill_subreaper) continue;
      std::string what = std::string(with_subreaper ? "with" : "without") + " subreaper, end " +
                         std::to_string(static_cast<int>(end));
      SCOPED_TRACE(what);
      Desktop desktop;
      if (!with_subreaper) desktop.program = lone.string();
      // With the subreaper, the tree escapes into sessions of its own (like
      // pnpm); without it, only the process group is promised.
      if (with_subreaper) {
        desktop.extra_env = {{"FAKE_RUNTIME_WRAP", "1"}, {"FAKE_RUNTIME_GRANDCHILD", "1"}};
      }
      if (end == End::quit_during_init)
        desktop.extra_env.push_back({"FAKE_RUNTIME_INIT_HANG", "1"});
      auto home = desktop.dir / "home";
      corvane::test::write_file(home / ".config/user-dirs.dirs",
                                "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
      desktop.start(true);
      ASSERT_TRUE(eventually(
          [&] { return desktop.stderr_text().find("ready in") != std::string::npos; }, 60s))
          << desktop.stderr_text();
      const std::string mark = "FAKE_RUNTIME_LOG=" + desktop.log.string();
      std::string window = main_window_id();
      ASSERT_FALSE(window.empty());
      if (end == End::quit_during_init) {
        keys(window, "ctrl+n");
        std::string save = find_dialog("Save File");
        ASSERT_FALSE(save.empty());
        keys(save, "Return");
        ASSERT_TRUE(eventually(
            [&] {
              for (const auto& r : runtime_records(desktop.log))
                if (r.value("event", "") == "init-hang") return true;
              return false;
            },
            60s))
            << desktop.stderr_text();
      }
      auto before = processes_with(mark);
      EXPECT_GE(before.size(), with_subreaper ? 4u : 2u) << "desktop and runtime tree";
      auto ended_at = std::chrono::steady_clock::now();
      switch (end) {
        case End::kill_subreaper: {
          auto reaper =
              run_command("pgrep -P " + std::to_string(desktop.pid()) + " corvane-subreap");
          ASSERT_FALSE(reaper.empty());
          std::vector<pid_t> tree{std::stoi(reaper)};
          for (const auto& r : runtime_records(desktop.log)) {
            if (r.contains("pid")) tree.push_back(r["pid"]);
            if (r.contains("child")) tree.push_back(r["child"]);
          }
          ::kill(tree.front(), SIGKILL);
          // The desktop stays; the runtime's whole tree must go.
          for (pid_t pid : tree) EXPECT_TRUE(eventually([&] { return gone(pid); }, 10s)) << pid;
          // Written once what it left is swept and its last output is in.
          EXPECT_TRUE(eventually(
              [&] {
                return desktop.stderr_text().find("[corvane-desktop] runtime exited: signal 9") !=
                       std::string::npos;
              },
              30s))
              << desktop.stderr_text();
          break;
        }
        case End::kill_desktop:
          desktop.kill();
          break;
        case End::quit_during_init:
          keys(window, "ctrl+q");
          EXPECT_TRUE(desktop.wait_exit(10s)) << desktop.stderr_text();
          break;
      }
      if (end != End::kill_subreaper) {
        EXPECT_TRUE(eventually([&] { return processes_with(mark).empty(); }, 10s))
            << processes_with(mark).size() << " left\n"
            << desktop.stderr_text();
      }
      std::printf("%s: the tree was gone %lld ms after the end\n", what.c_str(),
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - ended_at)
                                             .count()));
    }
  }
}

TEST_F(DesktopE2E, EveryBadgeUpdateComesFromOneSenderThatStaysConnected) {
  BusMonitor bus;
  Desktop desktop;
  auto halts = desktop.dir / "blueprint/.corvane/halts";
  std::filesystem::create_directories(halts);
  desktop.start(true);
  ASSERT_TRUE(
      eventually([&] { return desktop.stderr_text().find("ready in") != std::string::npos; }, 60s));
  auto senders = [&] {
    std::vector<std::string> out;
    std::istringstream in(bus.text());
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("member=Update") == std::string::npos) continue;
      auto at = line.find("sender=");
      if (at == std::string::npos) continue;
      out.push_back(line.substr(at + 7, line.find(' ', at) - at - 7));
    }
    return out;
  };
  // Three counts, one pass apart: three updates.
  for (int n = 1; n <= 3; ++n) {
    corvane::test::write_file(halts / ("HALT-p-EP-" + std::to_string(n) + ".md"), "halt");
    ASSERT_TRUE(eventually([&] { return bus.saw_badge(n); }, 30s)) << bus.text();
  }
  auto seen = senders();
  ASSERT_GE(seen.size(), 3u) << bus.text();
  for (const auto& sender : seen) EXPECT_EQ(sender, seen.front());
  auto owner = run_command(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.NameHasOwner string:" +
      seen.front());
  EXPECT_NE(owner.find("boolean true"), std::string::npos) << owner;
  close_window(main_window_id());
  ASSERT_TRUE(desktop.wait_exit(60s));
}

namespace {

// The requests the stand-in runtime (with CORVANE_TEST_CONTROLS=1) has had,
// in order: "GET /status".
std::vector<std::string> stand_in_requests() {
  auto response = corvane::test::loopback_http_get(7474, "/__test/requests");
  auto body = response.find("\r\n\r\n");
  std::vector<std::string> out;
  if (body == std::string::npos) return out;
  auto log = nlohmann::json::parse(response.substr(body + 4), nullptr, false);
  if (!log.is_array()) return out;
  for (const auto& r : log) out.push_back(r.value("method", "") + " " + r.value("path", ""));
  return out;
}

}  // namespace

TEST_F(DesktopE2E, TheInterfacesShutdownAsksFirstAndADismissedQuestionSendsNothing) {
  if (!std::filesystem::exists(CHECKOUT_ROOT "/packages/runtime/dist/bin.js") ||
      !std::filesystem::exists(CHECKOUT_ROOT "/ui/dist/index.html")) {
    GTEST_SKIP() << "stand-in runtime or interface not built";
  }
  Desktop desktop;
  // The interface's own files, with onboarding behind it, so that the first
  // page has the command bar; the runtime keeps a log of its requests.
  auto ui = desktop.dir / "ui";
  std::filesystem::copy(CHECKOUT_ROOT "/ui/dist", ui, std::filesystem::copy_options::recursive);
  std::string index = read_file(ui / "index.html");
  index.insert(index.find("<head>") + 6,
               "<script>localStorage.setItem('corvane.onboarded', 'true')</script>");
  corvane::test::write_file(ui / "index.html", index);
  desktop.extra_env = {{"CORVANE_UI_DIST", ui.string()}, {"CORVANE_TEST_CONTROLS", "1"}};
  desktop.start(false);
  ASSERT_TRUE(
      eventually([&] { return desktop.stderr_text().find("ready in") != std::string::npos; }, 60s))
      << desktop.stderr_text();
  std::string window = main_window_id();
  ASSERT_FALSE(window.empty());
  // The launcher is drawn (a page still loading is plain white).
  ASSERT_TRUE(eventually([&] { return colours_in(window, "1280x600+0+80") > 8; }, 60s));
  // Its light text is all drawn once two looks in a row count the same.
  int before = -1;
  ASSERT_TRUE(eventually([&] {
    int now = light_pixels(window);
    return std::exchange(before, now) == now;
  }));
  screenshot("desktop-launcher.png");

  auto ask_shutdown = [&] {
    keys(window, "ctrl+k");
    keys(window, "ctrl+a");  // a dismissed command stays in the bar
    run_command("xdotool type --delay 20 /shutdown");
    keys(window, "Return");
  };
  ask_shutdown();
  ASSERT_TRUE(eventually([&] { return light_pixels(window) > before + 2000; }, 30s))
      << "the question did not come up";
  screenshot("desktop-shutdown-question.png");
  // Dismissed, confirm answers false. A key that reaches the window before the
  // question has the view's focus is lost, so it is given again.
  bool dismissed = false;
  for (int i = 0; i < 3 && !dismissed; ++i) {
    keys(window, "Escape");
    dismissed = eventually([&] { return light_pixels(window) < before + 2000; }, 10s);
  }
  ASSERT_TRUE(dismissed) << "the question stayed after Escape";
  // The page goes on polling the runtime: two polls of its status that came
  // after the answer are later than anything the answer could have sent.
  auto answered_at = stand_in_requests().size();
  ASSERT_TRUE(eventually(
      [&] {
        auto later = stand_in_requests();
        return std::count(later.begin() + std::min(answered_at, later.size()), later.end(),
                          "GET /status") >= 2;
      },
      60s))
      << "the page stopped polling";
  EXPECT_EQ(std::ranges::count(stand_in_requests(), "POST /shutdown"), 0);
  EXPECT_EQ(read_file(desktop.out).find("shutdown requested"), std::string::npos)
      << read_file(desktop.out);
  EXPECT_TRUE(corvane::test::loopback_http_get(7474, "/status").starts_with("HTTP/1.1 200"));

  // Asked again and answered OK, the same command does shut the runtime down.
  ask_shutdown();
  ASSERT_TRUE(eventually([&] { return light_pixels(window) > before + 2000; }, 30s));
  keys(window, "Return");
  auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually(
      [&] { return read_file(desktop.out).find("shutdown requested") != std::string::npos; }, 30s))
      << read_file(desktop.out);
  // The runtime has gone, and its page with it: the interface's polls, with
  // its token, never reach the program that takes the address next.
  ASSERT_TRUE(eventually(
      [&] {
        return desktop.stderr_text().find("[corvane-desktop] runtime exited: ") !=
               std::string::npos;
      },
      30s))
      << desktop.stderr_text();
  std::printf("the runtime's end was seen %lld ms after the answer\n", ms_since(asked));
  {
    ForeignServer foreign;
    ASSERT_TRUE(eventually([&] { return foreign.listening(); }, 30s));
    expect_no_request_reached(foreign);
  }
  screenshot("desktop-waiting-ended-after-shutdown.png");
  close_window(window);
  ASSERT_TRUE(desktop.wait_exit(60s));
}

namespace {

// What `pid` holds beyond its standard streams once it has settled (a program
// may hold a file of its own start for a moment): "3 /proc/meminfo".
std::vector<std::string> extra_descriptors(pid_t pid, bool subreaper) {
  std::vector<std::string> extra;
  auto folder = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  eventually(
      [&] {
        extra.clear();
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
          int fd = std::stoi(e.path().filename().string());
          std::error_code link_ec;
          std::string target = std::filesystem::read_symlink(e.path(), link_ec).string();
          // A subreaper's own signal descriptor is not inherited.
          if (fd > 2 && !(subreaper && target == "anon_inode:[signalfd]"))
            extra.push_back(std::to_string(fd) + " " + target);
        }
        return extra.empty();
      },
      10s);
  return extra;
}

pid_t parent_of(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

}  // namespace

// A desktop installed as a package lays it out: the executable, the subreaper
// and `corvane-runtime` beside it. Once the web engine runs (it opens
// /proc/meminfo and cgroup files), the runtime and the subreaper get the
// standard streams and nothing else.
TEST_F(DesktopE2E, TheRuntimeAndTheSubreaperInheritNothingFromTheWindow) {
  Desktop desktop;
  auto folder = desktop.dir / "installed";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(CORVANE_DESKTOP, folder / "corvane_desktop");
  std::filesystem::copy_file(
      std::filesystem::path(CORVANE_DESKTOP).parent_path() / "corvane-subreaper",
      folder / "corvane-subreaper");
  // Larger than 1,024 bytes, as a runtime executable is; it says who it is and waits.
  auto pidfile = desktop.dir / "runtime.pid";
  corvane::test::write_file(folder / "corvane-runtime", "#!/bin/sh\n" + std::string(1100, '#') +
                                                            "\necho $$ > '" + pidfile.string() +
                                                            "'\nexec sleep 300\n");
  std::filesystem::permissions(folder / "corvane-runtime", std::filesystem::perms::owner_all);
  desktop.program = (folder / "corvane_desktop").string();
  desktop.start(true);
  pid_t runtime = -1;
  ASSERT_TRUE(eventually(
      [&] {
        runtime = std::atoi(read_file(pidfile).c_str());
        return runtime > 0;
      },
      60s))
      << desktop.stderr_text();
  EXPECT_NE(desktop.stderr_text().find("[corvane-desktop] using bundled sidecar: "),
            std::string::npos);
  ASSERT_TRUE(eventually(
      [&] { return read_file("/proc/" + std::to_string(runtime) + "/comm") == "sleep\n"; }, 30s));
  pid_t subreaper = parent_of(runtime);
  EXPECT_EQ(read_file("/proc/" + std::to_string(subreaper) + "/comm"), "corvane-subreap\n");
  EXPECT_EQ(extra_descriptors(runtime, false), std::vector<std::string>{});
  EXPECT_EQ(extra_descriptors(subreaper, true), std::vector<std::string>{});
  std::string window = main_window_id();
  ASSERT_FALSE(window.empty());
  close_window(window);
  ASSERT_TRUE(desktop.wait_exit(60s)) << desktop.stderr_text();
}

namespace {

// A program of another's on the runtime address that binds it the moment it
// is free and notes when each request reached it (monotonic clock).
class Squatter {
 public:
  Squatter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7474);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    bound_ = ::listen(fd_, 64) == 0;
    acceptor_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        auto at = std::chrono::steady_clock::now();
        char buffer[512];
        if (::read(c, buffer, sizeof buffer) > 0) {
          std::lock_guard lock(mutex_);
          requests_.push_back(at);
        }
        ::close(c);
      }
    });
  }
  ~Squatter() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  // The requests that reached it after `since`.
  std::size_t requests_after(std::chrono::steady_clock::time_point since) {
    std::lock_guard lock(mutex_);
    return std::count_if(requests_.begin(), requests_.end(), [&](auto t) { return t > since; });
  }
  std::size_t requests() {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> requests_;
};

// When the fake runtime got SIGTERM, on the monotonic clock.
std::optional<std::chrono::steady_clock::time_point> term_time(const std::filesystem::path& log) {
  for (const auto& r : runtime_records(log)) {
    if (r.value("event", "") != "term") continue;
    auto ns = std::stoll(r.value("monotonic_ns", "0"));
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
  }
  return std::nullopt;
}

}  // namespace

// Our runtime closes its listener and runs on, ignoring SIGTERM; another
// program binds the address at once. The window leaves the page before the
// desktop stops ours, so after the SIGTERM that program gets no request.
TEST_F(DesktopE2E, AfterTheStopOfARuntimeWhoseAddressWasTakenTheWindowSendsNothing) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Desktop desktop;
    desktop.start(true, {{"FAKE_RUNTIME_POLL", "1"}, {"FAKE_RUNTIME_IGNORE_TERM", "1"}});
    ASSERT_TRUE(
        eventually([&] { return page_loads(desktop.log) >= 1 && requests(desktop.log) > 3; }, 60s))
        << desktop.stderr_text();
    std::string window = main_window_id();
    ASSERT_FALSE(window.empty());
    corvane::test::loopback_http_get(7474, "/stop-listening");
    Squatter squatter;
    ASSERT_TRUE(squatter.bound());
    ASSERT_TRUE(eventually([&] { return term_time(desktop.log).has_value(); }, 60s))
        << desktop.stderr_text();
    ASSERT_TRUE(eventually([&] { return failure_pixels(window) > 50; }, 30s));
    ASSERT_TRUE(eventually(
        [&] {
          return desktop.stderr_text().find("is held by another program") != std::string::npos;
        },
        30s));
    // The stop has run its course (the grace, then SIGKILL): any request the
    // window was still sending would have come by now.
    ASSERT_TRUE(eventually([&] { return gone(runtime_pid(desktop.log)); }, 30s));
    auto term = *term_time(desktop.log);
    EXPECT_EQ(squatter.requests_after(term), 0u);
    std::printf("round %d: %zu requests reached the other program before the SIGTERM, %zu after\n",
                round, squatter.requests() - squatter.requests_after(term),
                squatter.requests_after(term));
    close_window(window);
    ASSERT_TRUE(desktop.wait_exit(60s)) << desktop.stderr_text();
  }
}
