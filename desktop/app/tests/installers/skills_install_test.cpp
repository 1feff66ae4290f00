// The skills install against the loopback distribution site: fresh installs,
// current packs, forced reinstalls and every hostile pack.
#include <unistd.h>

#include <gtest/gtest.h>

#include "installer_test_support.h"
#include "installers/skills_install.h"
#include "installers/skills_version.h"

namespace corvane::app::installers {
namespace {

using corvane::test::count_of;
using corvane::test::DistSite;
using corvane::test::RecordingUi;
using corvane::test::TempDir;
using corvane::test::tree_snapshot;

// Site names choose folders under skills/ on the loopback site, and the two targets match the
// default Claude and shared folders under the test home.
class SkillsInstall : public corvane::test::SiteTest {
 protected:
  InstallerContext context(const std::string& site) {
    // The trailing "//" is appended on purpose, and FreshInstallIntoTwoTargets checks that no
    // request carries it.
    return context_for(site_.url("skills/" + site) + "//");
  }
  std::vector<SkillTarget> targets() const {
    return {{home_ / ".claude/skills", "Claude Code"},
            {home_ / ".agents/skills", "Codex / Gemini"}};
  }
  // Counts archive downloads in the site's request log. Each target fetches its own archive, so a
  // downloading run over two targets adds two.
  std::size_t archive_requests() const { return count_of(site_.log(), "/corvane-skills.tar.gz\n"); }
};

TEST_F(SkillsInstall, FreshInstallIntoTwoTargets) {
  run_skills_install(context("good"), targets(), true);

  for (const auto& t : targets()) {
    EXPECT_EQ(corvane::test::read_file(t.skills_dir / "corvane/.corvane-version"), "v1.4.0\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(t.skills_dir / "corvane/SKILL.md"));
    EXPECT_TRUE(std::filesystem::is_regular_file(t.skills_dir / "corvane-review/SKILL.md"));
  }
  ASSERT_EQ(ui_.dialogs.size(), 1u);
  EXPECT_EQ(ui_.dialogs[0].title, "Corvane skills are current");
  EXPECT_EQ(ui_.dialogs[0].message,
            "Installed/updated:\n\nClaude Code: " + (home_ / ".claude/skills").string() +
                " (1.4.0)\nCodex / Gemini: " + (home_ / ".agents/skills").string() + " (1.4.0)");
  // The first note announces the download, and the second repeats the final dialog's message.
  ASSERT_EQ(ui_.notes.size(), 2u);
  EXPECT_EQ(ui_.notes[0].title, "Installing Corvane skills\xE2\x80\xA6");
  EXPECT_EQ(ui_.notes[0].body, "Downloading and verifying the latest Corvane-owned skill pack.");
  EXPECT_EQ(ui_.notes[1].body, ui_.dialogs[0].message);
  EXPECT_EQ(ui_.logs[0], "Corvane skills refreshed for Claude Code at " +
                             (home_ / ".claude/skills").string() + " (1.4.0)");
  // The doubled trailing slash of the base address is dropped.
  EXPECT_EQ(count_of(site_.log(), "//dl"), 0u);
  // The run must leave its TMPDIR empty.
  EXPECT_TRUE(corvane::test::folder_is_empty(tmp_.path()));
}

// With false and both targets current, no archive is fetched and nothing is shown. Only one log
// line per target is written, and the tree stays as it was. A true run fetches again even when
// current. After one file is removed, that run restores a tree identical to the snapshot.
TEST_F(SkillsInstall, SilentRunLeavesACurrentPackAndAForcedRunReinstalls) {
  run_skills_install(context("good"), targets(), true);
  ASSERT_EQ(archive_requests(), 2u);
  auto before = tree_snapshot(home_.path());

  ui_ = {};
  run_skills_install(context("good"), targets(), false);
  EXPECT_EQ(archive_requests(), 2u) << site_.log();
  EXPECT_TRUE(ui_.notes.empty());
  EXPECT_TRUE(ui_.dialogs.empty());
  EXPECT_EQ(ui_.logs.size(), 2u);
  EXPECT_EQ(tree_snapshot(home_.path()), before);

  std::filesystem::remove(home_ / ".claude/skills/corvane/roles/tech-lead.md");
  run_skills_install(context("good"), targets(), true);
  EXPECT_EQ(archive_requests(), 4u);
  EXPECT_EQ(tree_snapshot(home_.path()), before);
}

// Claude holds 1.4.0 and Codex already holds 1.5.0 from "next". The silent run over both changes
// only Claude, so the notice names only it.
TEST_F(SkillsInstall, SilentUpdateNotifiesOnlyForTargetsThatChanged) {
  run_skills_install(context("good"), {targets()[0]}, true);
  run_skills_install(context("next"), {targets()[1]}, true);
  ui_ = {};
  run_skills_install(context("next"), targets(), false);
  ASSERT_EQ(ui_.notes.size(), 1u);
  EXPECT_EQ(ui_.notes[0].title, "Corvane skills updated");
  EXPECT_EQ(ui_.notes[0].body, "Updated for Claude Code.");
  EXPECT_EQ(read_skills_version(targets()[0].skills_dir), "1.5.0");
}

// Each broken or hostile site must fail without touching the installed pack: the whole home tree
// matches the snapshot and TMPDIR stays empty.
TEST_F(SkillsInstall, RefusedPacksLeaveTheInstallByteIdentical) {
  struct Case {
    std::string site;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"hostile-dotdot", "archive contains an unsafe path"},
      {"hostile-absolute", "archive contains an unsafe path"},
      {"hostile-trailing-dotdot", "archive contains an unsafe path"},
      {"hostile-foreign", "archive contains a non-Corvane directory"},
      {"hostile-upper-case", "archive contains a non-Corvane directory"},
      {"hostile-symlink", "archive contains a link"},
      {"hostile-hardlink", "archive contains a link"},
      {"hostile-fifo", "archive contains a special file"},
      {"hostile-no-skill", "corvane/SKILL.md missing after extract"},
      {"hostile-no-marker", "version marker missing after extract"},
      {"hostile-huge", "archive is too large"},
      {"bad-digest", "checksum mismatch"},
      {"empty-version", "empty latest version"},
      {"missing-site", "download of VERSION failed (HTTP 404)"},
  };
  auto target = targets()[0];
  // A good install comes first, so there is a pack whose bytes must survive every case.
  run_skills_install(context("good"), {target}, true);
  const auto before = tree_snapshot(home_.path());
  for (const auto& c : cases) {
    ui_ = {};
    run_skills_install(context(c.site), {target}, true);
    const std::string line = "corvane-skills: error: " + c.error;
    ASSERT_EQ(ui_.dialogs.size(), 1u) << c.site;
    EXPECT_EQ(ui_.dialogs[0].title, "Some Corvane skills could not be updated");
    // The error appears twice because the target's output goes through the summary: the last error
    // line comes first, then a blank line, then the tail, which here is that same single line.
    EXPECT_EQ(ui_.dialogs[0].message, "\n\nFailed:\n\nClaude Code: " + line + "\n\n" + line)
        << c.site;
    // The log repeats exactly the failure text shown for the target in the dialog.
    EXPECT_EQ(ui_.logs, std::vector<std::string>{"Corvane skills refresh failed for Claude Code: " +
                                                 line + "\n\n" + line});
    EXPECT_EQ(tree_snapshot(home_.path()), before) << c.site;
    EXPECT_TRUE(corvane::test::folder_is_empty(tmp_.path())) << c.site;
  }
}

// A symlink at corvane inside the target is refused, and nothing is written through it into the
// linked folder.
TEST_F(SkillsInstall, ALinkedCorvaneFolderInTheTargetIsRefused) {
  auto target = targets()[0];
  TempDir elsewhere;
  std::filesystem::create_directories(target.skills_dir);
  std::filesystem::create_directory_symlink(elsewhere.path(), target.skills_dir / "corvane");
  run_skills_install(context("good"), {target}, true);
  ASSERT_EQ(ui_.dialogs.size(), 1u);
  EXPECT_NE(
      ui_.dialogs[0].message.find("corvane-skills: error: the target holds a link at corvane"),
      std::string::npos)
      << ui_.dialogs[0].message;
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

// The "upper-digest" site is accepted. The empty first target fails with "target is empty" while
// the second still installs, and both results share one dialog.
TEST_F(SkillsInstall, UpperCaseDigestIsAcceptedAndOneFailureDoesNotStopTheNextTarget) {
  auto c = context("upper-digest");
  auto bad = targets();
  bad[0].skills_dir = "";  // the script refuses an empty target
  run_skills_install(c, bad, true);
  ASSERT_EQ(ui_.dialogs.size(), 1u);
  EXPECT_EQ(ui_.dialogs[0].message,
            "Installed/updated:\n\nCodex / Gemini: " + bad[1].skills_dir.string() +
                " (1.4.0)\n\nFailed:\n\nClaude Code: corvane-skills: error: target is empty\n\n"
                "corvane-skills: error: target is empty");
}

// Install/Update Skills… from the menu while another skills run is going says so.
TEST_F(SkillsInstall, AMenuRequestDuringARunSaysOneIsRunning) {
  // With stall_seconds at 120, the first run stays in progress until the stop token fires.
  auto c = context_for(site_.url("~stall/skills/good"));
  c.env.limits.stall_seconds = 120;  // only the stop ends this run soon
  std::stop_source stop;
  std::jthread first([&] { run_skills_install(c, {targets()[0]}, true, stop.get_token()); });
  // Waiting for the VERSION request proves the first run is under way before the second one
  // starts.
  ASSERT_TRUE(corvane::test::eventually(
      [&] { return site_.log().find("/VERSION\n") != std::string::npos; }));
  RecordingUi second_ui;
  auto second = c;
  second.ui = second_ui.ui();
  // The second run records into its own UI. With WhenBusy::report it shows a busy dialog instead
  // of running, and it passes an empty stop token.
  run_skills_install(second, targets(), true, {}, WhenBusy::report);
  ASSERT_EQ(second_ui.dialogs.size(), 1u);
  EXPECT_EQ(second_ui.dialogs[0].title, "Corvane skills install already running");
  stop.request_stop();
  first.join();
  // The stopped run logs one line and shows no dialog. A single VERSION request shows that the
  // refused second run fetched nothing.
  EXPECT_EQ(ui_.logs, std::vector<std::string>{"Corvane skills refresh stopped for Claude Code"});
  EXPECT_TRUE(ui_.dialogs.empty());
  EXPECT_EQ(count_of(site_.log(), "/VERSION\n"), 1u);
}

// The "crlf-digest" site must still install.
TEST_F(SkillsInstall, CrlfDigestInstalls) {
  auto target = targets()[0];
  run_skills_install(context("crlf-digest"), {target}, true);
  EXPECT_EQ(read_skills_version(target.skills_dir), "1.4.0");
  ASSERT_EQ(ui_.dialogs.size(), 1u);
  EXPECT_EQ(ui_.dialogs[0].title, "Corvane skills are current");
}

// File modes count only for an unprivileged user: under root the script runs
// as nobody, with HOME, TMPDIR and the target handed to that user.
class UnprivilegedSkillsInstall : public SkillsInstall {
 protected:
  // Only under root: a wrapper named sh re-runs /bin/sh as user and group 65534 with no extra
  // groups. Home and TMPDIR are handed to that user, and their parents gain others-exec so it can
  // reach them.
  void SetUp() override {
    if (::geteuid() != 0) return;
    auto wrapper = wrappers_ / "sh";
    corvane::test::write_file(
        wrapper,
        "#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh \"$@\"\n");
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all |
                                              std::filesystem::perms::group_exec |
                                              std::filesystem::perms::others_exec);
    for (const auto* dir : {&home_, &tmp_}) {
      ASSERT_EQ(::chown(dir->path().c_str(), 65534, 65534), 0);
      std::filesystem::permissions(dir->path().parent_path(), std::filesystem::perms::others_exec,
                                   std::filesystem::perm_options::add);
    }
  }
  InstallerContext unprivileged(const std::string& site) {
    auto c = context(site);
    // PATH is replaced rather than extended, so the wrapper is the sh that is found. For non-root
    // users the context is unchanged.
    if (::geteuid() == 0) c.env = c.env.with("PATH", wrappers_.path().string() + ":/usr/bin:/bin");
    return c;
  }
  bool no_staging_left(const SkillTarget& target) const {
    // Any entry starting with ".corvane-incoming" counts as a leftover staging folder.
    for (const auto& entry : std::filesystem::directory_iterator(target.skills_dir))
      if (entry.path().filename().string().starts_with(".corvane-incoming")) return false;
    return true;
  }
  TempDir wrappers_;
};

// A member the user cannot read fails the copy part-way: the installed pack
// stays byte for byte as it was and still works, and later runs still install.
TEST_F(UnprivilegedSkillsInstall, AnUnreadableMemberLeavesTheInstalledPackAsItWas) {
  auto target = targets()[0];
  // A false run with nothing yet installed still installs, which gives the later snapshot
  // something to compare against.
  run_skills_install(unprivileged("good"), {target}, false);
  ASSERT_EQ(read_skills_version(target.skills_dir), "1.4.0") << testing::PrintToString(ui_.logs);
  const auto before = tree_snapshot(target.skills_dir);
  ui_ = {};
  run_skills_install(unprivileged("hostile-unreadable"), {target}, true);
  ASSERT_EQ(ui_.dialogs.size(), 1u);
  EXPECT_EQ(ui_.dialogs[0].title, "Some Corvane skills could not be updated");
  EXPECT_NE(ui_.dialogs[0].message.find("corvane-skills: error: could not write corvane"),
            std::string::npos)
      << ui_.dialogs[0].message;
  // The copy fails part-way, yet the installed tree matches the snapshot byte for byte.
  EXPECT_EQ(tree_snapshot(target.skills_dir), before);
  EXPECT_EQ(read_skills_version(target.skills_dir), "1.4.0");
  EXPECT_TRUE(corvane::test::folder_is_empty(tmp_.path()));
  ui_ = {};
  // A later false run still installs the newer pack, so the failure left no state that blocks
  // updates.
  run_skills_install(unprivileged("next"), {target}, false);
  EXPECT_EQ(read_skills_version(target.skills_dir), "1.5.0");
}

// A read-only folder in the pack installs, and neither the work folder nor
// the staging folder in the target is left behind.
TEST_F(UnprivilegedSkillsInstall, AReadOnlyFolderLeavesNothingBehind) {
  auto target = targets()[0];
  // The "read-only-folder" pack installs 2.0.0 and keeps its locked file readable. Cleanup must
  // still remove the work and staging folders.
  run_skills_install(unprivileged("read-only-folder"), {target}, true);
  EXPECT_EQ(read_skills_version(target.skills_dir), "2.0.0")
      << testing::PrintToString(ui_.dialogs[0].message);
  EXPECT_EQ(corvane::test::read_file(target.skills_dir / "corvane/locked/a.md"), "a\n");
  EXPECT_TRUE(corvane::test::folder_is_empty(tmp_.path()));
  EXPECT_TRUE(no_staging_left(target));
  // A later refresh over it still works.
  run_skills_install(unprivileged("next"), {target}, true);
  EXPECT_EQ(read_skills_version(target.skills_dir), "1.5.0");
  EXPECT_TRUE(corvane::test::folder_is_empty(tmp_.path()));
  EXPECT_TRUE(no_staging_left(target));
}

// An empty target list shows nothing, logs nothing and sends no request to the site.
TEST_F(SkillsInstall, EmptyTargetListDoesNothing) {
  run_skills_install(context("good"), {}, true);
  EXPECT_TRUE(ui_.notes.empty());
  EXPECT_TRUE(ui_.dialogs.empty());
  EXPECT_TRUE(ui_.logs.empty());
  EXPECT_EQ(site_.log(), "");
}

}  // namespace
}  // namespace corvane::app::installers
