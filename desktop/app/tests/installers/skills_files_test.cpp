// The skills targets and the version marker reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "../test_support.h"
#include "installers/skill_targets.h"
#include "installers/skills_version.h"

namespace corvane::app::installers {
namespace {

using corvane::test::TempDir;
using corvane::test::write_file;

// Each variable overrides one target, and an empty value counts as unset. When both resolve to the
// same folder, ignoring trailing or doubled slashes, a single target with the combined label
// remains. It keeps the Claude value exactly as written, as with "/s//skills/".
TEST(SkillTargets, Table) {
  struct Case {
    std::optional<std::string> claude;
    std::optional<std::string> shared;
    std::vector<SkillTarget> targets;
  };
  const std::vector<Case> cases = {
      {std::nullopt,
       std::nullopt,
       {{"/home/u/.claude/skills", "Claude Code"}, {"/home/u/.agents/skills", "Codex / Gemini"}}},
      {"/s/skills", "/s/skills/", {{"/s/skills", "Claude Code / Codex / Gemini"}}},
      {"/s//skills/", "/s/skills", {{"/s//skills/", "Claude Code / Codex / Gemini"}}},
      {"/c", std::nullopt, {{"/c", "Claude Code"}, {"/home/u/.agents/skills", "Codex / Gemini"}}},
      // an empty value counts as unset
      {"", "/a", {{"/home/u/.claude/skills", "Claude Code"}, {"/a", "Codex / Gemini"}}},
      {std::nullopt,
       "/home/u/.claude/skills",
       {{"/home/u/.claude/skills", "Claude Code / Codex / Gemini"}}},
  };
  for (const auto& c : cases) {
    InstallEnvironment env;
    // With home set, the unset variables fall back to .claude/skills and .agents/skills under
    // /home/u.
    env.home = "/home/u";
    if (c.claude) env = env.with("CLAUDE_SKILLS_DIR", *c.claude);
    if (c.shared) env = env.with("CORVANE_AGENT_SKILLS_DIR", *c.shared);
    EXPECT_EQ(skill_targets(env), c.targets)
        << c.claude.value_or("<unset>") << " " << c.shared.value_or("<unset>");
  }
}

// Leading white space and any number of lower-case "v" prefixes are dropped, so "vv1.2" gives
// "1.2" while "V1.4.0" stays whole. Empty or blank text, a lone "v", an invalid byte, or 5000
// characters give nullopt.
TEST(ReadSkillsVersion, MarkerTexts) {
  struct Case {
    std::string content;
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {" v1.4.0\n", "1.4.0"},    {"vv1.2", "1.2"},
      {"V1.4.0", "V1.4.0"},      {"", std::nullopt},
      {"v", std::nullopt},       {" \n", std::nullopt},
      {"1.4\xff", std::nullopt}, {std::string(5000, '1'), std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The marker is read from corvane/.corvane-version under the folder passed in.
    write_file(dir / "corvane/.corvane-version", c.content);
    EXPECT_EQ(read_skills_version(dir.path()), c.version) << c.content.substr(0, 20);
  }
}

// A missing marker, a directory in its place and a FIFO all give nullopt.
TEST(ReadSkillsVersion, NothingForMissingFolderOrFifoWithoutBlocking) {
  TempDir missing;
  EXPECT_EQ(read_skills_version(missing.path()), std::nullopt);

  TempDir folder;
  std::filesystem::create_directories(folder / "corvane/.corvane-version");
  EXPECT_EQ(read_skills_version(folder.path()), std::nullopt);

  TempDir fifo;
  std::filesystem::create_directories(fifo / "corvane");
  ASSERT_EQ(::mkfifo((fifo / "corvane/.corvane-version").c_str(), 0600), 0);
  // Reading on its own thread lets a blocking read fail the test by timeout instead of hanging it.
  auto read = std::async(std::launch::async, [&] { return read_skills_version(fifo.path()); });
  // A reader that blocked on the FIFO would never return; give it ample room.
  ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(read.get(), std::nullopt);
}

}  // namespace
}  // namespace corvane::app::installers
