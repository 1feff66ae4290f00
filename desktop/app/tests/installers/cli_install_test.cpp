// The CLI install against the loopback distribution site, with a temporary HOME.
#include <gtest/gtest.h>

#include "installer_test_support.h"
#include "installers/cli_install.h"

namespace corvane::app::installers {
namespace {

using corvane::test::DistSite;
using corvane::test::RecordingUi;
using corvane::test::TempDir;

class CliInstall : public corvane::test::SiteTest {
 protected:
  InstallerContext context(const std::string& base) { return context_for(base); }
  std::filesystem::path sentinel() const { return home_ / ".corvane-install-record"; }
};

TEST_F(CliInstall, GoodInstallNamesPathAndVersionAndTheScriptSawBothSkips) {
  run_cli_install(context(site_.url("cli/good/")));

  auto record = corvane::test::read_file(sentinel());
  EXPECT_NE(record.find("CORVANE_SKIP_AI_TOOLS=1\n"), std::string::npos) << record;
  EXPECT_NE(record.find("CORVANE_SKIP_CV_ALIAS=1\n"), std::string::npos);
  EXPECT_NE(record.find("CORVANE_INSTALL_DIR=<unset>\n"), std::string::npos);
  ASSERT_EQ(ui_.dialogs.size(), 1u);
  const auto& dialog = ui_.dialogs[0];
  auto bin = (home_ / ".corvane/bin").string();
  EXPECT_EQ(dialog.title, "corvane CLI installed");
  EXPECT_EQ(dialog.kind, shellkit::MessageDialogRequest::Kind::info);
  EXPECT_EQ(dialog.message.rfind("The corvane CLI installed successfully.\n\nInstalled at: " + bin +
                                     "/corvane\ncorvane 0.9.3",
                                 0),
            0u)
      << dialog.message;
  // The login shell's PATH does not hold the fresh folder, nor a `cv` alias.
  EXPECT_NE(dialog.message.find("export PATH=\"" + bin + ":$PATH\""), std::string::npos);
  EXPECT_NE(dialog.message.find("corvane ask --shell-init zsh (or bash)"), std::string::npos);
  ASSERT_EQ(ui_.notes.size(), 2u);
  EXPECT_EQ(ui_.notes[0].title, "Installing corvane CLI\xE2\x80\xA6");
  EXPECT_EQ(ui_.notes[0].body, "Downloading and verifying \xE2\x80\x94 this takes a few seconds.");
  EXPECT_EQ(ui_.notes[1].title, dialog.title);
  EXPECT_EQ(ui_.notes[1].body, dialog.message);
  EXPECT_EQ(ui_.logs, std::vector<std::string>{"install_cli: corvane CLI installed"});
  EXPECT_TRUE(corvane::test::folder_is_empty(tmp_.path()));
}

TEST_F(CliInstall, UpperCaseDigestRuns) {
  run_cli_install(context(site_.url("cli/upper-digest")));
  EXPECT_TRUE(std::filesystem::exists(sentinel()));
  ASSERT_EQ(ui_.dialogs.size(), 1u);
  EXPECT_EQ(ui_.dialogs[0].title, "corvane CLI installed");
}

TEST_F(CliInstall, RefusedDownloadsNeverRunTheScript) {
  struct Case {
    std::string base;
    std::string error_line;
  };
  const std::vector<Case> cases = {
      {"cli/mismatch", "corvane-install: error: checksum mismatch"},
      {"cli/empty-digest", "corvane-install: error: the published checksum is empty"},
      {"cli/no-script", "corvane-install: error: download of install.sh failed (HTTP 404)"},
      {"cli/no-digest", "corvane-install: error: download of install.sh.sha256 failed (HTTP 404)"},
      {"~status/500/cli/good", "corvane-install: error: download of install.sh failed (HTTP 500)"},
      {"~stall/cli/good", "corvane-install: error: download of install.sh timed out"},
      {"~cut/cli/good", "corvane-install: error: download of install.sh failed (curl exit 18)"},
      {"~huge/cli/good", "corvane-install: error: download of install.sh is too large"},
  };
  for (const auto& c : cases) {
    ui_ = {};
    run_cli_install(context(site_.url(c.base)));
    EXPECT_FALSE(std::filesystem::exists(sentinel())) << c.base;
    ASSERT_EQ(ui_.dialogs.size(), 1u) << c.base;
    EXPECT_EQ(ui_.dialogs[0].title, "corvane CLI install failed");
    EXPECT_EQ(ui_.dialogs[0].kind, shellkit::MessageDialogRequest::Kind::error);
    EXPECT_EQ(ui_.dialogs[0].message, "Exit code: 1\n\n" + c.error_line + "\n\n" + c.error_line)
        << c.base;
    EXPECT_TRUE(corvane::test::folder_is_empty(tmp_.path())) << c.base;
  }
}

TEST_F(CliInstall, PlainHttpOffThisMachineIsRefusedWithoutShowingTheAddress) {
  run_cli_install(context("http://user:secret@example.invalid/dl"));
  ASSERT_EQ(ui_.dialogs.size(), 1u);
  EXPECT_NE(ui_.dialogs[0].message.find("must use https"), std::string::npos);
  EXPECT_EQ(ui_.dialogs[0].message.find("secret"), std::string::npos);
  EXPECT_EQ(site_.log(), "");
}

TEST_F(CliInstall, FailingScriptReportsItsExitCodeAndErrorLine) {
  run_cli_install(context(site_.url("cli/failing")));
  ASSERT_EQ(ui_.dialogs.size(), 1u);
  EXPECT_EQ(ui_.dialogs[0].message,
            "Exit code: 3\n\ncorvane-install: error: no release for this platform\n\n"
            "corvane-install: error: no release for this platform");
}

TEST_F(CliInstall, MissingShellIsNamedInTheMessage) {
  auto c = context(site_.url("cli/good"));
  c.env = c.env.with("PATH", (home_ / "no-such-folder").string());
  run_cli_install(c);
  ASSERT_EQ(ui_.dialogs.size(), 1u);
  EXPECT_EQ(
      ui_.dialogs[0].message,
      "Couldn't run the installer \xE2\x80\x94 is `sh` on PATH?\n\nNo such file or directory");
  EXPECT_EQ(ui_.notes.back().body, ui_.dialogs[0].message);
}

TEST_F(CliInstall, AStopEndsTheDownloadRemovesItsFilesAndShowsNothing) {
  auto c = context(site_.url("~stall/cli/good"));
  c.env.limits.stall_seconds = 120;  // only the stop can end this download soon
  std::stop_source stop;
  std::jthread stopper([&] {
    corvane::test::eventually(
        [&] { return site_.log().find("/install.sh\n") != std::string::npos; });
    stop.request_stop();
  });
  run_cli_install(c, stop.get_token());
  EXPECT_TRUE(ui_.dialogs.empty());
  EXPECT_EQ(ui_.logs, std::vector<std::string>{"install_cli: stopped"});
  ASSERT_EQ(ui_.notes.size(), 1u);  // only the start notice
  EXPECT_FALSE(std::filesystem::exists(sentinel()));
  EXPECT_TRUE(corvane::test::folder_is_empty(tmp_.path()));
}

TEST_F(CliInstall, CrlfDigestRuns) {
  run_cli_install(context(site_.url("cli/crlf-digest")));
  EXPECT_TRUE(std::filesystem::exists(sentinel()));
  ASSERT_EQ(ui_.dialogs.size(), 1u);
  EXPECT_EQ(ui_.dialogs[0].title, "corvane CLI installed");
}

// 20 MiB of output before the marker, far beyond what is kept of the output.
TEST_F(CliInstall, AHugeLogWithTheMarkerLastStillNamesTheInstalledPath) {
  run_cli_install(context(site_.url("cli/big-log")));
  ASSERT_EQ(ui_.dialogs.size(), 1u);
  auto bin = (home_ / ".corvane/bin").string();
  EXPECT_EQ(ui_.dialogs[0].message.rfind(
                "The corvane CLI installed successfully.\n\nInstalled at: " + bin +
                    "/corvane\ncorvane 0.9.4",
                0),
            0u)
      << ui_.dialogs[0].message.substr(0, 300);
}

// A script that never ends: the run fails at its limit with the usual texts, and
// neither the script nor the helpers it started are left.
TEST_F(CliInstall, AScriptThatNeverEndsIsEndedAtItsLimitWithItsWholeGroup) {
  auto c = context(site_.url("cli/endless"));
  c.env.limits.script_seconds = 3;
  run_cli_install(c);
  ASSERT_EQ(ui_.dialogs.size(), 1u);
  EXPECT_EQ(ui_.dialogs[0].title, "corvane CLI install failed");
  EXPECT_EQ(ui_.dialogs[0].kind, shellkit::MessageDialogRequest::Kind::error);
  const std::string line = "corvane-install: error: did not finish within 3 s and was ended";
  const auto& message = ui_.dialogs[0].message;
  EXPECT_EQ(message.rfind("Exit code: unknown\n\n" + line + "\n\n", 0), 0u) << message;
  EXPECT_TRUE(message.ends_with(line + "\ncorvane-install: waiting for the release server"))
      << message;
  EXPECT_EQ(ui_.logs, std::vector<std::string>{"install_cli: corvane CLI install failed"});
  auto pids = corvane::test::recorded_pids(home_ / ".corvane-install-pids");
  ASSERT_EQ(pids.size(), 3u);
  EXPECT_TRUE(corvane::test::eventually(
      [&] {
        for (pid_t pid : pids)
          if (corvane::test::process_running(pid)) return false;
        return true;
      },
      std::chrono::seconds(5)));
  EXPECT_TRUE(corvane::test::folder_is_empty(tmp_.path()));
}

// Install CLI… from the menu while an install runs: it says so instead of waiting.
TEST_F(CliInstall, AMenuRequestDuringARunSaysOneIsRunning) {
  auto c = context(site_.url("cli/endless"));
  std::stop_source stop;
  std::jthread first([&] { run_cli_install(c, stop.get_token()); });
  ASSERT_TRUE(corvane::test::eventually(
      [&] { return std::filesystem::exists(home_ / ".corvane-install-pids"); }));
  RecordingUi second_ui;
  auto second = c;
  second.ui = second_ui.ui();
  EXPECT_TRUE(run_cli_install(second, {}, WhenBusy::report));
  ASSERT_EQ(second_ui.dialogs.size(), 1u);
  EXPECT_EQ(second_ui.dialogs[0].title, "corvane CLI install already running");
  EXPECT_TRUE(second_ui.notes.empty());
  stop.request_stop();
  first.join();
  EXPECT_EQ(ui_.logs, std::vector<std::string>{"install_cli: stopped"});
  EXPECT_TRUE(ui_.dialogs.empty());
}

}  // namespace
}  // namespace corvane::app::installers
