// The installers' pure parts: the switch, the output summary, the marker, and
// every message text.
#include <gtest/gtest.h>

#include "installers/auto_update.h"
#include "installers/cli_install.h"
#include "installers/installer_output.h"
#include "installers/skills_install.h"

namespace corvane::app::installers {
namespace {

// Only the exact, lower-case, untrimmed values "0", "off" and "false" turn updates off, so case
// changes, surrounding spaces and other words all leave updates on, and a variable set to the
// empty string acts like one that is unset.
TEST(AutoUpdateDisabled, OnlyTheThreeExactValuesTurnUpdatesOff) {
  struct Case {
    std::optional<std::string> value;
    bool disabled;
  };
  for (const auto& c : std::vector<Case>{{"0", true},
                                         {"off", true},
                                         {"false", true},
                                         {"OFF", false},
                                         {"False", false},
                                         {" off", false},
                                         {"off ", false},
                                         {"no", false},
                                         {"1", false},
                                         {"", false},
                                         {std::nullopt, false}}) {
    // Each case starts from an empty Environment so no value from an earlier row can carry over,
    // and the result of with() is assigned back to env.
    app::Environment env;
    if (c.value) env = env.with("CORVANE_AUTO_UPDATE", *c.value);
    // The streamed value names the failing row, and "<unset>" marks the nullopt row.
    EXPECT_EQ(auto_update_disabled(env), c.disabled) << c.value.value_or("<unset>");
  }
}

// Output that is empty or only white space gives a fixed placeholder. Otherwise blank lines are
// dropped and, when some line contains the case-sensitive "error:", the last such line comes
// first, then a blank line, then the last six kept lines. In the fourth row the ten kept lines
// leave 3 to 8 as the tail, so "start", the error line's own place, 1 and 2 fall out of it.
TEST(SummarizeInstallerOutput, Table) {
  struct Case {
    std::string text;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"", "(installer produced no output)"},
      {"\n  \n\t\r\n", "(installer produced no output)"},
      {"one\ntwo\n", "one\ntwo"},
      // an early error line with eight more lines: the line, a blank line, the last six
      {"start\nsh: error: bad thing\n1\n2\n3\n4\n5\n6\n7\n8\n",
       "sh: error: bad thing\n\n3\n4\n5\n6\n7\n8"},
      // the last line is the error: shown first and again at the end of the tail
      {"a\nb\ncorvane-install: error: checksum mismatch",
       "corvane-install: error: checksum mismatch\n\na\nb\ncorvane-install: error: checksum "
       "mismatch"},
      // the last of several error lines wins; the search is case-sensitive
      {"error: first\nError: not this\nerror: second\nok",
       "error: second\n\nerror: first\nError: not this\nerror: second\nok"},
      // CRLF endings dropped, blank lines dropped, leading spaces kept
      {"  indented\r\n\r\n   \r\nlast\r\n", "  indented\nlast"},
      // a last line without a line feed keeps its carriage return
      {"x\ny\r", "x\ny\r"},
  };
  // The raw input is streamed on failure so the broken row can be seen.
  for (const auto& c : cases) EXPECT_EQ(summarize_installer_output(c.text), c.summary) << c.text;
}

// Standard error comes first, joined to standard output by one line feed, and the lone 0xff byte
// in the output becomes a three-byte UTF-8 sequence.
TEST(CombinedOutput, ErrorFirstThenOutputWithInvalidBytesReplaced) {
  EXPECT_EQ(combined_output("out\xff", "err"), "err\nout\xEF\xBF\xBD");
}

// The marker is "corvane-install: installed: " with its final space, found anywhere in a line, as
// the ">> " row shows. The path is the rest of that line, with white space and a carriage return
// trimmed. Only the first full marker line decides, so if it holds only white space the result is
// nullopt even when a later line has a path.
TEST(InstalledPath, FirstMarkerLineDecides) {
  struct Case {
    std::string text;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"corvane-install: installed: /home/u/.corvane/bin/corvane\n",
       "/home/u/.corvane/bin/corvane"},
      {"note\n>> corvane-install: installed:   /opt/c/corvane  \r\nmore", "/opt/c/corvane"},
      {"nothing here\n", std::nullopt},
      // only white space after the first marker: no path, even with a later one
      {"corvane-install: installed:   \ncorvane-install: installed: /later\n", std::nullopt},
      // without the final space it is not the marker; a later full one counts
      {"corvane-install: installed:\ncorvane-install: installed: /later\n", "/later"},
  };
  for (const auto& c : cases) EXPECT_EQ(installed_path_in_output(c.text), c.path) << c.text;
}

// The message is built in this order: the head, then "Installed at:" with the path when one is
// given. Next comes the version on the following line when given, or else the restart hint. The
// PATH hint is added only when corvane was not found and the path has a parent folder. Last comes
// the alias hint whenever cv was not found.
TEST(CliSuccessMessage, EveryCombinationOfPathVersionAndHints) {
  const std::string head = "The corvane CLI installed successfully.";
  const std::string restart = "\n\nRestart your terminal, then run `corvane --version` to verify.";
  const std::string path_hint =
      "\n\n\xE2\x9A\xA0\xEF\xB8\x8F /opt/c/bin is not on your PATH yet. Add this to your shell "
      "profile (e.g. ~/.zshrc or ~/.bashrc), then restart your terminal:\n\n    export "
      "PATH=\"/opt/c/bin:$PATH\"";
  const std::string alias_hint =
      "\n\nTo add the `cv`/`cv:` shell alias, run: corvane ask --shell-init zsh (or bash)";
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> version;
    bool corvane_found;
    bool cv_found;
    std::string message;
  };
  const std::optional<std::string> none;
  // The PATH hint in path_hint names this path's parent folder, /opt/c/bin.
  const std::string p = "/opt/c/bin/corvane";
  const std::vector<Case> cases = {
      {none, none, true, true, head + restart},
      {none, none, false, false, head + restart + alias_hint},  // no path: no PATH hint
      {p, none, true, true, head + "\n\nInstalled at: " + p + restart},
      {p, "corvane 0.9.3", true, true, head + "\n\nInstalled at: " + p + "\ncorvane 0.9.3"},
      {p, "corvane 0.9.3", false, true,
       head + "\n\nInstalled at: " + p + "\ncorvane 0.9.3" + path_hint},
      {p, none, false, false, head + "\n\nInstalled at: " + p + restart + path_hint + alias_hint},
      {p, "v1", true, false, head + "\n\nInstalled at: " + p + "\nv1" + alias_hint},
      // a path without a parent folder gets no PATH hint
      {"corvane", none, false, true, head + "\n\nInstalled at: corvane" + restart},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cli_success_message(c.path, c.version, c.corvane_found, c.cv_found), c.message)
        << c.path.value_or("<none>") << " " << c.version.value_or("<none>");
  }
}

// The folder appears as written in the warning line. In the export line a backslash goes before
// each double quote, dollar, backtick and backslash, so /tmp/a"b$c`d\e becomes /tmp/a\"b\$c\`d\\e
// inside the double-quoted assignment.
TEST(CliSuccessMessage, PathHintQuotesTheFolderForTheShell) {
  auto message = cli_success_message("/tmp/a\"b$c`d\\e/corvane", std::nullopt, false, true);
  // The search begins with the last bytes before the folder, which ties the check to the warning
  // line without repeating its whole prefix.
  EXPECT_NE(message.find("\xEF\xB8\x8F /tmp/a\"b$c`d\\e is not on your PATH yet."),
            std::string::npos);
  EXPECT_NE(message.find("    export PATH=\"/tmp/a\\\"b\\$c\\`d\\\\e:$PATH\""), std::string::npos)
      << message;
}

// A start failure puts a fixed question first and the system error after a blank line. An exit
// failure shows the code, or "unknown" for nullopt, then the output passed through the same
// summary as above. So "\n" becomes the no-output placeholder and "\nboom" becomes "boom".
TEST(CliFailureReports, Texts) {
  auto start = cli_start_failure("No such file or directory");
  EXPECT_EQ(start.title, "corvane CLI install failed");
  EXPECT_EQ(
      start.message,
      "Couldn't run the installer \xE2\x80\x94 is `sh` on PATH?\n\nNo such file or directory");
  EXPECT_EQ(start.kind, shellkit::MessageDialogRequest::Kind::error);
  EXPECT_EQ(cli_exit_failure(1, "\n").message, "Exit code: 1\n\n(installer produced no output)");
  EXPECT_EQ(cli_exit_failure(std::nullopt, "\nboom").message, "Exit code: unknown\n\nboom");
}

// Title and kind depend only on whether failed is empty: info with "are current" when nothing
// failed, error otherwise. Updated lines are joined by one line feed under "Installed/updated:",
// failed lines by a blank line under "Failed:". With nothing updated, the message begins with the
// two line feeds that would separate the sections.
TEST(SkillsReport, InteractiveTexts) {
  using Kind = shellkit::MessageDialogRequest::Kind;
  struct Case {
    std::vector<std::string> updated;
    std::vector<std::string> failed;
    std::string title;
    std::string message;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {{"Claude Code: /h/.claude/skills (1.4.0)", "Codex / Gemini: /h/.agents/skills (1.4.0)"},
       {},
       "Corvane skills are current",
       "Installed/updated:\n\nClaude Code: /h/.claude/skills (1.4.0)\nCodex / Gemini: "
       "/h/.agents/skills (1.4.0)",
       Kind::info},
      {{"Claude Code: /c (1.4.0)"},
       {"Codex / Gemini: corvane-skills: error: checksum mismatch"},
       "Some Corvane skills could not be updated",
       "Installed/updated:\n\nClaude Code: /c (1.4.0)\n\nFailed:\n\nCodex / Gemini: "
       "corvane-skills: error: checksum mismatch",
       Kind::error},
      {{},
       {"Claude Code: a", "Codex / Gemini: b"},
       "Some Corvane skills could not be updated",
       "\n\nFailed:\n\nClaude Code: a\n\nCodex / Gemini: b",
       Kind::error},
  };
  for (const auto& c : cases) {
    auto report = skills_report(c.updated, c.failed);
    EXPECT_EQ(report.title, c.title);
    EXPECT_EQ(report.message, c.message);
    EXPECT_EQ(report.kind, c.kind);
  }
}

// An empty list of changed targets gives no notice at all. One name reads "Updated for X.", and
// two are joined with " and ".
TEST(SkillsReport, SilentNoticeOnlyWhenAVersionChanged) {
  EXPECT_FALSE(skills_silent_notice({}));
  auto one = skills_silent_notice({"Claude Code"});
  // ASSERT stops the test before the empty optional would be dereferenced below.
  ASSERT_TRUE(one);
  EXPECT_EQ(one->title, "Corvane skills updated");
  EXPECT_EQ(one->body, "Updated for Claude Code.");
  EXPECT_EQ(skills_silent_notice({"Claude Code", "Codex / Gemini"})->body,
            "Updated for Claude Code and Codex / Gemini.");
}

}  // namespace
}  // namespace corvane::app::installers
