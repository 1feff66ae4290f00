// The start-up checks on the headless backend (scripted dialog answers) with
// fake agent programs on PATH, a temporary HOME and the loopback site.
#include <gtest/gtest.h>

#include <functional>

#include "../app_fixture.h"
#include "installer_test_support.h"
#include "settings.h"
#include "startup_checks.h"

namespace corvane::app {
namespace {

using corvane::test::EnvOverride;
using corvane::test::read_file;
using corvane::test::StderrCapture;
using corvane::test::write_file;
using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Dialog titles the scenarios list in their expected order; each is also matched to select which
// message text to check below.
constexpr const char* kCliPrompt = "Install the corvane CLI?";
constexpr const char* kSkillsPrompt = "Install Corvane skills?";

// Builds the expected skills prompt for a given family list, e.g. "- Codex / Gemini", placed
// between the fixed lead-in and the closing advice. The list is the only part that varies between
// scenarios.
std::string skills_prompt_text(const std::string& list) {
  return "Corvane's role skills are not installed for:\n\n" + list +
         "\n\nInstall them now? Only Corvane-owned skill directories will be added or "
         "updated.\n\nYou can always do this later from Corvane \xE2\x86\x92 Install/Update "
         "Skills\xE2\x80\xA6";
}

// Uses home_, tmp_ and site_ from SiteTest: a temporary HOME, a temporary TMPDIR and the loopback
// site that serves the installer and skill packs.
class StartupChecks : public corvane::test::SiteTest {
 public:
  std::filesystem::path home() const { return home_.path(); }
  // Fake programs live inside HOME, so clearing HOME for the next scenario also removes them.
  std::filesystem::path bin() const { return home_ / "bin"; }

  // An executable on PATH; `version` is its `--version` answer.
  void fake_program(const std::string& name, const std::string& version = "") const {
    auto path = bin() / name;
    // The script ignores its arguments and prints the version, so `--version` returns it. With the
    // default empty version it prints an empty line.
    write_file(path, "#!/bin/sh\necho '" + version + "'\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  // An installed skill pack at an older version.
  static void installed_pack(const std::filesystem::path& skills_dir) {
    write_file(skills_dir / "corvane/SKILL.md", "# old pack\n");
    write_file(skills_dir / "corvane/.corvane-version", "v1.3.0\n");
  }
  static void folder(const std::filesystem::path& dir) { std::filesystem::create_directories(dir); }

 protected:
  // Starts from a fixed base in which the fake bin folder leads PATH, so fakes shadow system
  // programs, and both skills-directory overrides are unset. Changes are applied in order, so a
  // later entry overrides the base or an earlier one, and std::nullopt removes the variable.
  Environment environment(const Changes& changes) const {
    auto env = test::test_environment({{"PATH", bin().string() + ":/usr/bin:/bin"},
                                       {"HOME", home().string()},
                                       {"TMPDIR", tmp_.path().string()},
                                       {"SHELL", "/bin/sh"},
                                       {"CLAUDE_SKILLS_DIR", std::nullopt},
                                       {"CORVANE_AGENT_SKILLS_DIR", std::nullopt},
                                       {"CORVANE_DIST_URL", site_.url("desktop")}});
    for (const auto& [name, value] : changes) env = env.with(name, value);
    return env;
  }

  // A snapshot of one run: the dialogs shown, the notifications posted, captured stderr and the
  // settings as saved on disk afterwards.
  struct Start {
    std::vector<shellkit::MessageDialogRequest> dialogs;
    std::vector<shellkit::Notification> notes;
    std::string log;
    Settings settings;

    std::vector<std::string> titles() const {
      std::vector<std::string> out;
      for (const auto& d : dialogs) out.push_back(d.title);
      return out;
    }
    bool notified(const std::string& title) const {
      for (const auto& n : notes) {
        if (n.title == title) return true;
      }
      return false;
    }
  };

  // One start of the checks with these dialog answers, in order.
  Start start(const Changes& changes, const std::vector<bool>& answers = {}) {
    test::HeadlessApp headless(environment(changes));
    for (bool answer : answers) headless.backend->script_message_answer(answer);
    StderrCapture err;
    startup_checks(headless.app);
    // Restored before the text is read, so later test output is not captured.
    err.restore();
    return {headless.backend->message_dialogs(), headless.backend->notifications(), err.text(),
            load_settings(settings_path(headless.app))};
  }

  std::string install_record() const { return read_file(home_ / ".corvane-install-record"); }

  // Process-wide overrides for the fixture's lifetime: the test process's own HOME is the
  // temporary home and XDG_DATA_HOME is unset.
  EnvOverride home_env_{"HOME", home_.path().string()};
  EnvOverride data_env_{"XDG_DATA_HOME", std::nullopt};
};

struct Scenario {
  const char* name;
  // Runs against a freshly emptied HOME and returns the variable changes passed to start.
  std::function<Changes(const StartupChecks&)> arrange;  // files in HOME, then variables
  std::vector<bool> answers = {};
  std::vector<std::string> dialogs = {};  // titles, in order
  std::string skills_list = {};           // the skills prompt's list, when it shows
  bool cli_prompted = false;
  bool skills_prompted = false;
  std::string logged = {};  // a diagnostic text that must appear
  bool update_notice = false;
  // Empty means the installer must not have run. When set, the record and the installed binary are
  // checked in this folder.
  std::optional<std::string> install_dir = {};  // the installer ran, into this folder
  std::optional<std::string> refreshed = {};    // a pack refreshed to the site's version
};

TEST_F(StartupChecks, Scenarios) {
  // Log prefix of a standalone update. The install line continues with a path, so only this prefix
  // is searched.
  const std::string updated =
      "[corvane-desktop] standalone CLI updated: downloading corvane 0.9.3\n"
      "corvane-install: installed: ";
  auto h = home().string();
  const Scenario scenarios[] = {
      {.name = "nothing installed, only ~/.claude: both prompts, both installs",
       .arrange =
           [](const StartupChecks& t) {
             t.folder(t.home() / ".claude");
             return Changes{};
           },
       .answers = {true, true, true, true},
       .dialogs = {kCliPrompt, "corvane CLI installed", kSkillsPrompt,
                   "Corvane skills are current"},
       .skills_list = "- Claude Code",
       .cli_prompted = true,
       .skills_prompted = true,
       .logged = "Corvane skills refreshed for Claude Code at ",
       .install_dir = h + "/.corvane/bin",
       .refreshed = h + "/.claude/skills"},
      {.name = "auto-update off with everything installed: nothing runs",
       .arrange =
           [](const StartupChecks& t) {
             // Both packs exist and the tool is present, so with auto-update off nothing is
             // prompted, installed or downloaded.
             t.fake_program("corvane", "corvane 0.9.0");
             t.fake_program("claude");
             t.installed_pack(t.home() / ".claude/skills");
             t.installed_pack(t.home() / ".agents/skills");
             return Changes{{"CORVANE_AUTO_UPDATE", "off"}};
           }},
      {.name = "auto-update off with the tool missing: the prompt still shows",
       .arrange =
           [](const StartupChecks& t) {
             t.installed_pack(t.home() / ".claude/skills");
             return Changes{{"CORVANE_AUTO_UPDATE", "false"}};
           },
       .answers = {false},
       .dialogs = {kCliPrompt},
       .cli_prompted = true},
      {.name = "the update changes the tool's version: log and notification",
       .arrange =
           [](const StartupChecks& t) {
             // The fake reports 0.9.0 and the site delivers 0.9.3. The version changes, so a
             // notification is expected. The update goes into the fake's own folder, HOME/bin.
             t.fake_program("corvane", "corvane 0.9.0");
             return Changes{};
           },
       .logged = updated,
       .update_notice = true,
       .install_dir = h + "/bin"},
      {.name = "the update leaves the version as it was: log only",
       .arrange =
           [](const StartupChecks& t) {
             // Already at 0.9.3: the update still runs and logs, but no notification is expected.
             t.fake_program("corvane", "corvane 0.9.3");
             return Changes{};
           },
       .logged = updated,
       .install_dir = h + "/bin"},
      {.name = "Claude's skills installed and ~/.codex present: refresh, then the Codex prompt",
       .arrange =
           [](const StartupChecks& t) {
             // The existing pack is refreshed without a prompt, and only the family whose folder
             // exists but has no pack is offered.
             t.fake_program("corvane", "corvane 0.9.3");
             t.installed_pack(t.home() / ".claude/skills");
             t.folder(t.home() / ".codex");
             return Changes{};
           },
       .answers = {false},
       .dialogs = {kSkillsPrompt},
       .skills_list = "- Codex / Gemini",
       .skills_prompted = true,
       .logged = "Corvane skills refreshed for Claude Code at ",
       .install_dir = h + "/bin",
       .refreshed = h + "/.claude/skills"},
      {.name = "an absolute CORVANE_CLI_BIN: no prompt, the update goes into its folder",
       .arrange =
           [](const StartupChecks& t) {
             // No fake program exists here. The absolute path alone suppresses the CLI prompt, and
             // the installer targets its parent folder, HOME/tools.
             return Changes{{"CORVANE_CLI_BIN", (t.home() / "tools/corvane").string()}};
           },
       .logged = updated,
       .update_notice = true,
       .install_dir = h + "/tools"},
      {.name = "a relative CORVANE_CLI_BIN is ignored: the prompt shows",
       .arrange =
           [](const StartupChecks&) {
             // The relative value is logged and then treated as if unset, so the missing tool is
             // prompted for.
             return Changes{{"CORVANE_CLI_BIN", "tools/corvane"}};
           },
       .answers = {false},
       .dialogs = {kCliPrompt},
       .cli_prompted = true,
       .logged =
           "[corvane-desktop] ignoring CORVANE_CLI_BIN=tools/corvane: not an absolute path\n"},
      {.name = "one folder for both families: one shared target, present through ~/.gemini",
       .arrange =
           [](const StartupChecks& t) {
             // One side has a trailing slash, yet both resolve to one target. That target appears
             // as a single line naming all three families, and is counted as present because
             // ~/.gemini exists.
             t.fake_program("corvane", "corvane 0.9.3");
             t.folder(t.home() / ".gemini");
             auto shared = (t.home() / "skills").string();
             return Changes{{"CLAUDE_SKILLS_DIR", shared},
                            {"CORVANE_AGENT_SKILLS_DIR", shared + "/"}};
           },
       .answers = {false},
       .dialogs = {kSkillsPrompt},
       .skills_list = "- Claude Code / Codex / Gemini",
       .skills_prompted = true,
       .install_dir = h + "/bin"},
      {.name = "no agent and nothing installed: no skills prompt",
       .arrange =
           [](const StartupChecks& t) {
             // Auto-update off, no agent folders and no packs, so nothing is shown and nothing is
             // downloaded.
             t.fake_program("corvane", "corvane 0.9.3");
             return Changes{{"CORVANE_AUTO_UPDATE", "off"}};
           }},
      {.name = "an installed pack is refreshed without its agent",
       .arrange =
           [](const StartupChecks& t) {
             // Only the pack's folder exists, with no agent folder. It is still refreshed to the
             // site's version.
             t.fake_program("corvane", "corvane 0.9.3");
             t.installed_pack(t.home() / "elsewhere/skills");
             return Changes{{"CLAUDE_SKILLS_DIR", (t.home() / "elsewhere/skills").string()}};
           },
       .logged = "Corvane skills refreshed for Claude Code at ",
       .install_dir = h + "/bin",
       .refreshed = h + "/elsewhere/skills"},
  };
  // SCOPED_TRACE tags each failure with the scenario name. HOME is emptied and recreated so no
  // file from an earlier scenario carries over.
  for (const auto& c : scenarios) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home());
    folder(home());
    auto changes = c.arrange(*this);
    auto requests_before = site_.log().size();
    auto s = start(changes, c.answers);

    EXPECT_EQ(s.titles(), c.dialogs) << s.log;
    for (const auto& d : s.dialogs) {
      if (d.title == kCliPrompt) {
        EXPECT_EQ(d.message,
                  "The corvane command-line tool is not installed. Install it now?\n\nYou can "
                  "always install it later from Corvane \xE2\x86\x92 Install CLI\xE2\x80\xA6");
      }
      if (d.title == kSkillsPrompt) {
        EXPECT_EQ(d.message, skills_prompt_text(c.skills_list));
      }
      // Both prompts share the info kind and the Install / Not now buttons.
      if (d.title == kCliPrompt || d.title == kSkillsPrompt) {
        EXPECT_EQ(d.kind, shellkit::MessageDialogRequest::Kind::info);
        EXPECT_EQ(d.ok_label, "Install");
        EXPECT_EQ(d.cancel_label, "Not now");
      }
    }
    EXPECT_EQ(s.settings.cli_install_prompted, c.cli_prompted);
    EXPECT_EQ(s.settings.skills_install_prompted, c.skills_prompted);
    if (!c.logged.empty()) {
      EXPECT_NE(s.log.find(c.logged), std::string::npos) << s.log;
    }
    EXPECT_EQ(s.notified("corvane CLI updated"), c.update_notice);
    // A prompted install passes no target, so the record reads "<unset>". An update passes the
    // existing tool's folder, e.g. HOME/bin.
    if (c.install_dir) {
      EXPECT_NE(install_record().find(
                    "CORVANE_INSTALL_DIR=" + (c.cli_prompted ? "<unset>" : *c.install_dir) + "\n"),
                std::string::npos)
          << install_record();
      EXPECT_TRUE(std::filesystem::is_regular_file(*c.install_dir + "/corvane"));
    } else {
      EXPECT_FALSE(std::filesystem::exists(home_ / ".corvane-install-record"));
    }
    if (c.refreshed) {
      EXPECT_EQ(read_file(*c.refreshed + "/corvane/.corvane-version"), "v1.4.0\n");
    }
    // With no install and no refresh expected, the site must have received no new requests at all.
    if (!c.install_dir && !c.refreshed) {
      EXPECT_EQ(site_.log().size(), requests_before) << "nothing is downloaded";
    }

    // The same settings file at the next start: no prompt again.
    if (!c.answers.empty() && !c.answers.front()) {
      EXPECT_EQ(start(changes).dialogs.size(), 0u);
    }
  }
}

}  // namespace
}  // namespace corvane::app
