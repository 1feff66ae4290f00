#pragma once
// The skills folders the pack goes into: Claude Code's (CLAUDE_SKILLS_DIR, else
// ~/.claude/skills) and the one Codex and Gemini share (CORVANE_AGENT_SKILLS_DIR,
// else ~/.agents/skills); one shared target when both name the same folder.
#include <filesystem>
#include <string>
#include <vector>

#include "installers/install_environment.h"

namespace corvane::app::installers {

struct SkillTarget {
  std::filesystem::path skills_dir;
  std::string agent_label;  // "Claude Code", "Codex / Gemini" or "Claude Code / Codex / Gemini"
  bool operator==(const SkillTarget&) const = default;
};

std::vector<SkillTarget> skill_targets(const InstallEnvironment& env);

}  // namespace corvane::app::installers
