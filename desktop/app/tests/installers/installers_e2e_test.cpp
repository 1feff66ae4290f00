// The menu's Install CLI… and Install/Update Skills… in the real window (Xvfb,
// D-Bus session, notification daemon) against the loopback site, inside a
// private network namespace.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "../window_test_support.h"
#include "installer_test_support.h"

using namespace std::chrono_literals;
using corvane::test::eventually;
using corvane::test::find_window;
using corvane::test::keys;
using corvane::test::pick_corvane_item;
using corvane::test::read_file;
using corvane::test::run_command;
using corvane::test::screenshot;
using corvane::test::TempDir;
using corvane::test::window_shown;

namespace {

// corvane_desktop on the fake runtime with a temporary HOME and TMPDIR and the
// loopback site; `bin` comes first on PATH.
struct Desktop {
  TempDir dir;
  std::filesystem::path home = dir / "home";
  std::filesystem::path bin = dir / "bin";
  std::filesystem::path err = dir / "desktop.stderr";
  std::filesystem::path log = dir / "runtime.log";
  std::string site_url;
  pid_t pid = -1;

  explicit Desktop(std::string url) : site_url(std::move(url)) {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(dir / "tmp");
  }
  ~Desktop() { end(); }

  void start() {
    std::filesystem::remove(log);
    const char* path = std::getenv("PATH");
    std::string search = bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    pid = ::fork();
    if (pid == 0) {
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("PATH", search.c_str(), 1);
      ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
      ::setenv("SHELL", "/bin/sh", 1);
      ::unsetenv("XDG_DATA_HOME");
      ::unsetenv("CLAUDE_SKILLS_DIR");
      ::unsetenv("CORVANE_AGENT_SKILLS_DIR");
      ::setenv("CORVANE_DIST_URL", site_url.c_str(), 1);
      ::setenv("CORVANE_BLUEPRINT", (dir / "blueprint").c_str(), 1);
      ::setenv("CORVANE_PROVIDER", "mock", 1);
      ::setenv("CORVANE_AUTO_UPDATE", "off", 1);
      ::setenv("CORVANE_REPO_ROOT", FAKE_ROOT, 1);
      ::setenv("FAKE_RUNTIME_LOG", log.c_str(), 1);
      int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::execl(CORVANE_DESKTOP, CORVANE_DESKTOP, nullptr);
      ::_exit(127);
    }
  }
  std::string stderr_text() const { return read_file(err); }
  // The runtime has answered and the window shows its page.
  bool page_shown() const {
    return eventually([&] { return stderr_text().find("ready in") != std::string::npos; }, 60s) &&
           eventually([&] { return read_file(log).find("\"url\":\"/\"") != std::string::npos; },
                      60s);
  }
  bool exited(std::chrono::seconds limit) {
    return eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, limit);
  }
  void end() {
    if (pid > 0 && ::kill(pid, 0) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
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
  std::string cli = find_window("corvane CLI installed");
  ASSERT_FALSE(cli.empty()) << stderr_text();
  std::this_thread::sleep_for(700ms);
  screenshot("desktop-install-cli-result.png");
  EXPECT_NE(read_file(home / ".corvane-install-record").find("CORVANE_SKIP_AI_TOOLS=1"),
            std::string::npos);
  EXPECT_NE(stderr_text().find("[corvane-desktop] install_cli: corvane CLI installed\n"),
            std::string::npos);
  keys(cli, "Return");
  ASSERT_TRUE(eventually([&] { return !window_shown("corvane CLI installed"); }, 30s));

  pick_corvane_item(window, 3);  // Install/Update Skills…
  std::string skills = find_window("Corvane skills are current");
  ASSERT_FALSE(skills.empty()) << stderr_text();
  std::this_thread::sleep_for(700ms);
  screenshot("desktop-install-skills-result.png");
  for (auto folder : {".claude/skills", ".agents/skills"}) {
    EXPECT_EQ(read_file(home / folder / "corvane/.corvane-version"), "v1.4.0\n") << folder;
  }
  EXPECT_NE(stderr_text().find("Corvane skills refreshed for Claude Code at "), std::string::npos);
  keys(skills, "Return");

  keys(window, "ctrl+q");
  EXPECT_TRUE(desktop.exited(60s)) << stderr_text();
}

