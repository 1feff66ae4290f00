// The menu's Install CLI… and Install/Update Skills… in the real window (Xvfb,
// D-Bus session, notification daemon) against the loopback site, inside a
// private network namespace.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "../window_test_support.h"
#include "corvane/test/child_process.h"
#include "installer_test_support.h"
#include "settings.h"

using namespace std::chrono_literals;
using corvane::test::eventually;
using corvane::test::find_dialog;
using corvane::test::find_window;
using corvane::test::keys;
using corvane::test::pick_corvane_item;
using corvane::test::read_file;
using corvane::test::run_command;
using corvane::test::screenshot;
using corvane::test::TempDir;
using corvane::test::window_shown;

namespace {

corvane::app::Settings settings_in(const std::filesystem::path& home) {
  return corvane::app::load_settings(corvane::test::settings_file(home));
}

void fake_agent(const std::filesystem::path& bin, const std::string& name) {
  corvane::test::write_file(bin / name, "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
}

// Clicks the left one of a message dialog's two buttons, which span its bottom edge.
void click_left_button(const std::string& dialog) {
  auto geometry = run_command("xdotool getwindowgeometry --shell " + dialog);
  auto value = [&](const std::string& key) {
    auto at = geometry.find(key + "=");
    return at == std::string::npos ? 0 : std::stoi(geometry.substr(at + key.size() + 1));
  };
  int width = value("WIDTH");
  int height = value("HEIGHT");
  run_command("xdotool mousemove --window " + dialog + " " + std::to_string(width / 4) + " " +
              std::to_string(height - 12) + " click 1");
}

// corvane_desktop on the fake runtime with a temporary HOME and TMPDIR and the
// loopback site; `bin` comes first on PATH.
struct Desktop {
  TempDir dir;
  std::filesystem::path home = dir / "home";
  std::filesystem::path bin = dir / "bin";
  std::filesystem::path err = dir / "desktop.stderr";
  std::filesystem::path log = dir / "runtime.log";
  std::string site_url;
  std::unique_ptr<corvane::test::ChildProcess> process;

  explicit Desktop(std::string url) : site_url(std::move(url)) {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(dir / "tmp");
  }

  void start() {
    std::filesystem::remove(log);
    const char* path = std::getenv("PATH");
    std::string search = bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    process = std::make_unique<corvane::test::ChildProcess>(
        CORVANE_DESKTOP, std::vector<std::string>{},
        corvane::test::ChildEnv{{"HOME", home.string()},
                                {"PATH", search},
                                {"TMPDIR", (dir / "tmp").string()},
                                {"SHELL", "/bin/sh"},
                                {"XDG_DATA_HOME", std::nullopt},
                                {"CLAUDE_SKILLS_DIR", std::nullopt},
                                {"CORVANE_AGENT_SKILLS_DIR", std::nullopt},
                                {"CORVANE_DIST_URL", site_url},
                                {"CORVANE_BLUEPRINT", (dir / "blueprint").string()},
                                {"CORVANE_PROVIDER", "mock"},
                                {"CORVANE_AUTO_UPDATE", "off"},
                                {"CORVANE_REPO_ROOT", FAKE_ROOT},
                                {"FAKE_RUNTIME_LOG", log.string()}},
        corvane::test::ChildOutput{.stderr_file = err});
  }
  std::string stderr_text() const { return read_file(err); }
  // The runtime has answered and the window shows its page.
  bool page_shown() const {
    return eventually([&] { return stderr_text().find("ready in") != std::string::npos; }, 60s) &&
           eventually([&] { return read_file(log).find("\"url\":\"/\"") != std::string::npos; },
                      60s);
  }
  bool exited(std::chrono::seconds limit) { return process->wait(limit).has_value(); }
  void kill() {
    process->signal(SIGKILL);
    process->wait();
  }
};

// The loopback site, generated and served for each test.
class InstallersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through scripts/with-desktop-session";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  static const std::filesystem::path& generated(const TempDir& root) {
    corvane::test::DistSite::generate(root.path());
    return root.path();
  }
  TempDir site_root;
  corvane::test::DistSite site{generated(site_root)};
};

}  // namespace

TEST_F(InstallersE2E, MenuInstallsTheCliAndTheSkillsAndShowsTheResults) {
  Desktop desktop(site.url("desktop"));
  auto home = desktop.home;
  corvane::test::skip_startup_prompts(home);
  desktop.start();
  auto stderr_text = [&] { return desktop.stderr_text(); };
  // The page is shown before the menu is used, so no navigation closes it.
  ASSERT_TRUE(desktop.page_shown()) << stderr_text();
  std::string window = find_window("Corvane");
  ASSERT_FALSE(window.empty());

  pick_corvane_item(window, 2);  // Install CLI…
  std::string cli = find_dialog("corvane CLI installed");
  ASSERT_FALSE(cli.empty()) << stderr_text();
  screenshot("desktop-install-cli-result.png");
  EXPECT_NE(read_file(home / ".corvane-install-record").find("CORVANE_SKIP_AI_TOOLS=1"),
            std::string::npos);
  EXPECT_NE(stderr_text().find("[corvane-desktop] install_cli: corvane CLI installed\n"),
            std::string::npos);
  keys(cli, "Return");
  ASSERT_TRUE(eventually([&] { return !window_shown("corvane CLI installed"); }, 30s));

  pick_corvane_item(window, 3);  // Install/Update Skills…
  std::string skills = find_dialog("Corvane skills are current");
  ASSERT_FALSE(skills.empty()) << stderr_text();
  screenshot("desktop-install-skills-result.png");
  for (auto folder : {".claude/skills", ".agents/skills"}) {
    EXPECT_EQ(read_file(home / folder / "corvane/.corvane-version"), "v1.4.0\n") << folder;
  }
  EXPECT_NE(stderr_text().find("Corvane skills refreshed for Claude Code at "), std::string::npos);
  keys(skills, "Return");

  keys(window, "ctrl+q");
  EXPECT_TRUE(desktop.exited(60s)) << stderr_text();
}

// A first start with an empty HOME and claude and codex on PATH: the CLI prompt,
// then the skills prompt; "Not now" on both records both and asks nothing at the
// next start. Closing the window while a prompt is open ends the application.
TEST_F(InstallersE2E, FirstStartAsksForTheCliThenTheSkillsOnce) {
  Desktop desktop(site.url("desktop"));
  fake_agent(desktop.bin, "claude");
  fake_agent(desktop.bin, "codex");
  auto stderr_text = [&] { return desktop.stderr_text(); };

  desktop.start();
  std::string cli = find_dialog("Install the corvane CLI\\?");
  ASSERT_FALSE(cli.empty()) << stderr_text();
  screenshot("desktop-startup-cli-prompt.png");
  // Recorded before it was shown: quitting now would not bring it back.
  EXPECT_TRUE(settings_in(desktop.home).cli_install_prompted);
  EXPECT_FALSE(settings_in(desktop.home).skills_install_prompted);
  EXPECT_FALSE(window_shown("Install Corvane skills\\?")) << "one prompt at a time";
  click_left_button(cli);  // Not now
  std::string skills = find_dialog("Install Corvane skills\\?");
  ASSERT_FALSE(skills.empty()) << stderr_text();
  screenshot("desktop-startup-skills-prompt.png");
  EXPECT_TRUE(settings_in(desktop.home).skills_install_prompted);
  click_left_button(skills);  // Not now
  ASSERT_TRUE(eventually([&] { return !window_shown("Install Corvane skills\\?"); }, 30s));
  EXPECT_FALSE(std::filesystem::exists(desktop.home / ".corvane-install-record"));
  EXPECT_FALSE(std::filesystem::exists(desktop.home / ".claude/skills"));
  EXPECT_EQ(site.log(), "") << "nothing was downloaded";
  keys(find_window("Corvane"), "ctrl+q");
  ASSERT_TRUE(desktop.exited(60s)) << stderr_text();
  EXPECT_TRUE(settings_in(desktop.home).cli_install_prompted);
  EXPECT_TRUE(settings_in(desktop.home).skills_install_prompted);

  // The next start asks nothing.
  desktop.start();
  ASSERT_TRUE(desktop.page_shown()) << stderr_text();
  std::string window = find_window("Corvane");
  ASSERT_FALSE(window.empty());
  // Each prompt would have come before this line.
  auto prompted = [&] {
    return window_shown("Install the corvane CLI\\?") || window_shown("Install Corvane skills\\?");
  };
  ASSERT_TRUE(eventually(
      [&] {
        return prompted() ||
               stderr_text().find("[corvane-desktop] start-up checks done\n") != std::string::npos;
      },
      60s))
      << stderr_text();
  EXPECT_FALSE(prompted());
  keys(window, "ctrl+q");
  ASSERT_TRUE(desktop.exited(60s)) << stderr_text();

  // A fresh settings file brings the CLI prompt back; closing the main window
  // while it is open ends the application instead of waiting for an answer.
  std::filesystem::remove(corvane::test::settings_file(desktop.home));
  desktop.start();
  ASSERT_FALSE(find_window("Install the corvane CLI\\?").empty()) << stderr_text();
  window = find_window("Corvane");
  ASSERT_FALSE(window.empty());
  corvane::test::run_command(std::string(X11_CLOSE_WINDOW) + " " + window);
  EXPECT_TRUE(desktop.exited(60s)) << stderr_text();
  EXPECT_NE(stderr_text().find("runtime sidecar terminated"), std::string::npos) << stderr_text();
  EXPECT_TRUE(settings_in(desktop.home).cli_install_prompted);
  EXPECT_FALSE(settings_in(desktop.home).skills_install_prompted) << "never asked";
}

// Enter answers each start-up prompt with its default button, "Install".
TEST_F(InstallersE2E, EnterOnEachStartUpPromptInstalls) {
  Desktop desktop(site.url("desktop"));
  fake_agent(desktop.bin, "claude");
  auto stderr_text = [&] { return desktop.stderr_text(); };
  desktop.start();
  for (const char* title : {"Install the corvane CLI\\?", "corvane CLI installed",
                            "Install Corvane skills\\?", "Corvane skills are current"}) {
    std::string dialog = find_dialog(title);
    ASSERT_FALSE(dialog.empty()) << title << "\n" << stderr_text();
    keys(dialog, "Return");
    ASSERT_TRUE(eventually([&] { return !window_shown(title); }, 30s)) << title;
  }
  EXPECT_TRUE(std::filesystem::exists(desktop.home / ".corvane-install-record"));
  EXPECT_EQ(read_file(desktop.home / ".claude/skills/corvane/.corvane-version"), "v1.4.0\n");
  keys(find_window("Corvane"), "ctrl+q");
  EXPECT_TRUE(desktop.exited(60s)) << stderr_text();
}

// Every process that carries this desktop's HOME and still runs.
static std::vector<pid_t> processes_with_home(const std::filesystem::path& home) {
  std::vector<pid_t> found;
  const std::string needle = "HOME=" + home.string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string environ = read_file(entry.path() / "environ");
    std::replace(environ.begin(), environ.end(), '\0', '\n');
    if (("\n" + environ).find("\n" + needle + "\n") == std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (corvane::test::process_running(pid)) found.push_back(pid);
  }
  return found;
}

// kill -9 of the desktop while an install script runs (one that never ends and
// starts helpers): within 5 s no installer process is left.
TEST_F(InstallersE2E, KillingTheDesktopMidInstallLeavesNoInstallerProcess) {
  Desktop desktop(site.url("desktop-endless"));
  corvane::test::skip_startup_prompts(desktop.home);
  desktop.start();
  auto stderr_text = [&] { return desktop.stderr_text(); };
  ASSERT_TRUE(desktop.page_shown()) << stderr_text();
  std::string window = find_window("Corvane");
  ASSERT_FALSE(window.empty());
  pick_corvane_item(window, 2);  // Install CLI…
  auto pids_file = desktop.home / ".corvane-install-pids";
  ASSERT_TRUE(eventually([&] { return corvane::test::recorded_pids(pids_file).size() == 3; }, 60s))
      << stderr_text();
  auto installers = corvane::test::recorded_pids(pids_file);
  EXPECT_GT(processes_with_home(desktop.home).size(), installers.size());
  desktop.kill();
  EXPECT_TRUE(eventually([&] { return processes_with_home(desktop.home).empty(); }, 5s))
      << testing::PrintToString(processes_with_home(desktop.home));
  for (pid_t pid : installers) EXPECT_FALSE(corvane::test::process_running(pid)) << pid;
}
