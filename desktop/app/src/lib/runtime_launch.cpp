/*
 * Builds the spawn requests for the runtime's run and init commands and resolves the folders
 * passed to them. run_request appends the run arguments to the chosen command, passes the
 * environment plus runtime_environment's additions, and asks for the output relay. init_request
 * does the same for init and picks standard input by whether the command is a fallback.
 */
#include "runtime_launch.h"

#include "runtime_output.h"
#include "text.h"

namespace corvane::app {

std::vector<std::pair<std::string, std::string>> runtime_environment(
    const Environment& env, const std::filesystem::path& ui_dist) {
  std::vector<std::pair<std::string, std::string>> added;
  // An empty ui_dist, which resolve_ui_dist gives when it finds nothing, adds no CORVANE_UI_DIST.
  if (!ui_dist.empty()) added.emplace_back("CORVANE_UI_DIST", ui_dist.native());
  if (env.text("CORVANE_PROVIDER")) return added;  // the child inherits the user's choice
  // Claude comes first: codex is looked for only when no claude binary is found. Finding neither
  // adds only the interface folder.
  if (auto claude = find_cli("claude", "CORVANE_CLAUDE_BIN", env)) {
    added.emplace_back("CORVANE_PROVIDER", "claude-cli");
    added.emplace_back("CORVANE_BACKEND", "cloud");
    added.emplace_back("CORVANE_CLAUDE_BIN", claude->native());
  } else if (auto codex = find_cli("codex", "CORVANE_CODEX_BIN", env)) {
    added.emplace_back("CORVANE_PROVIDER", "codex-cli");
    added.emplace_back("CORVANE_BACKEND", "cloud");
    added.emplace_back("CORVANE_CODEX_BIN", codex->native());
  }
  return added;
}

shellkit::SpawnRequest run_request(const RuntimeCommand& command, const Environment& env,
                                   const std::filesystem::path& blueprint,
                                   const std::filesystem::path& target,
                                   const std::filesystem::path& ui_dist) {
  shellkit::SpawnRequest request;
  request.program = command.program;
  request.args = command.args;
  // The runtime's arguments follow the command's own, for example: node SCRIPT run --blueprint B
  // --target T --allow-dirty --apply.
  request.args.insert(request.args.end(), {"run", "--blueprint", blueprint.native(), "--target",
                                           target.native(), "--allow-dirty", "--apply"});
  request.working_dir = command.working_dir;
  request.env = env.variables();
  request.extra_env = runtime_environment(env, ui_dist);
  request.stdin_mode = shellkit::SpawnRequest::Input::null;
  request.own_process_group = true;
  relay_runtime_output(request);
  return request;
}

shellkit::SpawnRequest init_request(const RuntimeCommand& command, const Environment& env,
                                    const std::filesystem::path& dir) {
  shellkit::SpawnRequest request;
  request.program = command.program;
  request.args = command.args;
  request.args.insert(request.args.end(), {"init", dir.native(), "--force"});
  request.working_dir = command.working_dir;
  request.env = env.variables();
  // The bundled runtime gets a closed pipe; the fallbacks share the desktop's input.
  bool bundled = command.program != "node" && command.program != "pnpm";
  request.stdin_mode =
      bundled ? shellkit::SpawnRequest::Input::pipe_closed : shellkit::SpawnRequest::Input::inherit;
  request.own_process_group = true;
  return request;
}

std::filesystem::path resolve_target(const Environment& env,
                                     const std::filesystem::path& blueprint) {
  if (auto target = env.target()) {
    // The target folder is created before its path is returned; the blueprint folder is not.
    create_folder(*target);
    return *target;
  }
  return blueprint;
}

std::filesystem::path resolve_ui_dist_in(const Environment& env,
                                         const std::optional<std::filesystem::path>& resource_dir) {
  if (auto dist = env.ui_dist()) return *dist;
  // Without a resource folder, or when ui-dist is not a directory or can't be checked, the result
  // is an empty path, which runtime_environment then leaves out.
  if (!resource_dir) return {};
  auto folder = *resource_dir / "ui-dist";
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return folder;
  return {};
}

std::filesystem::path resolve_ui_dist(const shellkit::App& app, const Environment& env) {
  return resolve_ui_dist_in(env, app.path().resource_dir());
}

}  // namespace corvane::app
