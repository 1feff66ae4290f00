// The menu's Install CLI… and Install/Update Skills… in the real window (Xvfb,
// D-Bus session, notification daemon) against the loopback site, inside a
// private network namespace.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "installer_test_support.h"

using namespace std::chrono_literals;
using corvane::test::eventually;
using corvane::test::read_file;
using corvane::test::TempDir;

namespace {

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Waits up to a minute for a visible window with this title; empty when none came.
std::string find_window(const std::string& title) {
  return run_command("timeout 60 xdotool search --sync --onlyvisible --name '^" + title +
                     "$' 2>/dev/null | head -n1");
}

bool window_shown(const std::string& title) {
  return !run_command("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null").empty();
}

void screenshot(const std::string& name) {
  const char* dir = std::getenv("CORVANE_SCREENSHOT_DIR");
  std::filesystem::path out = dir != nullptr ? dir : CHECKOUT_ROOT "/build/e2e-screenshots";
  std::filesystem::create_directories(out);
  run_command("import -window root '" + (out / name).string() + "' 2>/dev/null");
}

// Opens the Corvane menu and picks its n-th item (About is the first).
void pick_corvane_item(const std::string& window, int n) {
  run_command("xdotool mousemove --window " + window + " 25 10 click 1");
  std::this_thread::sleep_for(700ms);
  std::string downs;
  for (int i = 0; i < n; ++i) downs += " Down";
  run_command("xdotool key" + downs + " Return");
}

}  // namespace

TEST(InstallersE2E, MenuInstallsTheCliAndTheSkillsAndShowsTheResults) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through scripts/with-desktop-session";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir site_root;
  corvane::test::DistSite::generate(site_root.path());
  corvane::test::DistSite site(site_root.path());
  TempDir dir;
  auto home = dir / "home";
  auto tmp = dir / "tmp";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(tmp);
  auto err = dir / "desktop.stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("CLAUDE_SKILLS_DIR");
    ::unsetenv("CORVANE_AGENT_SKILLS_DIR");
    ::setenv("CORVANE_DIST_URL", site.url("desktop").c_str(), 1);
    ::setenv("CORVANE_BLUEPRINT", (dir / "blueprint").c_str(), 1);
    ::setenv("CORVANE_PROVIDER", "mock", 1);
    ::setenv("CORVANE_AUTO_UPDATE", "off", 1);
    ::setenv("CORVANE_REPO_ROOT", FAKE_ROOT, 1);
    ::setenv("FAKE_RUNTIME_LOG", (dir / "runtime.log").c_str(), 1);
    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::execl(CORVANE_DESKTOP, CORVANE_DESKTOP, nullptr);
    ::_exit(127);
  }
  auto stderr_text = [&] { return read_file(err); };
  ASSERT_TRUE(eventually([&] { return stderr_text().find("ready in") != std::string::npos; }, 60s))
      << stderr_text();
  // The page is shown before the menu is used, so no navigation closes it.
  ASSERT_TRUE(eventually(
      [&] { return read_file(dir / "runtime.log").find("\"url\":\"/\"") != std::string::npos; },
      60s));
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
  run_command("xdotool windowfocus --sync " + cli + " key Return");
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
  run_command("xdotool windowfocus --sync " + skills + " key Return");

  run_command("xdotool windowfocus --sync " + window + " key --clearmodifiers ctrl+q");
  EXPECT_TRUE(eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 60s))
      << stderr_text();
  if (::kill(pid, 0) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}
