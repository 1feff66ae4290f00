/*
 * Computes both skills folders from the home folder, lets an environment variable override each
 * one, and folds them into a single target when same_folder says they are the same place.
 */
#include "installers/skill_targets.h"

#include "installers/installer_context.h"

namespace corvane::app::installers {

std::vector<SkillTarget> skill_targets(const InstallEnvironment& env) {
  std::filesystem::path claude = env.home / ".claude" / "skills";
  std::filesystem::path shared = env.home / ".agents" / "skills";
  if (auto value = env.text("CLAUDE_SKILLS_DIR")) claude = *value;
  if (auto value = env.text("CORVANE_AGENT_SKILLS_DIR")) shared = *value;
  if (same_folder(claude, shared)) return {{claude, "Claude Code / Codex / Gemini"}};
  return {{claude, "Claude Code"}, {shared, "Codex / Gemini"}};
}

}  // namespace corvane::app::installers
