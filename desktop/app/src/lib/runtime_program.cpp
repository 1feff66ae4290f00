/*
 * Chooses how to start the runtime: the bundled sidecar when it is a usable file, else node on a
 * built workspace script, else pnpm running the unbuilt source through tsx. Each decision is
 * logged and also kept in the command's choice lines. find_cli searches PATH for a provider binary
 * that runtime_environment hands to the runtime.
 */
#include "runtime_program.h"

#include <unistd.h>

#include <cstdlib>

#include "diagnostics.h"
#include "runtime_supervisor.h"
#include "text.h"

namespace corvane::app {
namespace {

// A file of this size or smaller is refused as not a real runtime.
constexpr std::uintmax_t kMinimumRuntimeSize = 1024;

bool usable_runtime(const std::filesystem::path& path) {
  // A path that is not valid UTF-8 is refused before any file system check.
  if (!is_valid_utf8(path.native())) return false;
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return false;
  auto size = std::filesystem::file_size(path, ec);
  return !ec && size > kMinimumRuntimeSize;
}

std::filesystem::path workspace_root(const std::optional<std::filesystem::path>& executable,
                                     const Environment& env) {
  if (auto root = env.raw("CORVANE_REPO_ROOT")) return std::filesystem::path(*root);
  if (!executable) return {};
  std::filesystem::path root = *executable;
  // Six parents up from the executable: /a/b/c/d/e/f/app gives /a, and a shorter path stops at /.
  for (int i = 0; i < 6; ++i) root = root.parent_path();  // "/" stays "/"
  return root;
}

}  // namespace

RuntimeCommand sidecar_command_for(const std::optional<std::filesystem::path>& bundled,
                                   const std::optional<std::filesystem::path>& executable,
                                   const Environment& env) {
  std::vector<std::string> choice;
  auto note = [&](std::string line) {
    log_line(line);
    choice.push_back(std::move(line));
  };
  if (bundled) {
    if (usable_runtime(*bundled)) {
      note("using bundled sidecar: " + path_text(*bundled));
      // The bundled path is the program itself, with no arguments and no working folder.
      return {bundled->native(), {}, std::nullopt, std::move(choice)};
    }
    note("sidecar not found at " + path_text(*bundled) +
         " \xE2\x80\x94 falling back to workspace runtime");
  }
  auto root = workspace_root(executable, env);
  auto bin = root / "packages" / "runtime" / "dist" / "bin.js";
  std::error_code ec;
  if (std::filesystem::is_regular_file(bin, ec)) {
    note("fallback: node " + path_text(bin));
    // node resolves its script against the working folder it is started in, so a
    // relative root must not be taken relative to packages/runtime as well.
    auto script = bin.is_absolute() || env.working_dir().empty() ? bin : env.working_dir() / bin;
    return {"node", {script.native()}, root / "packages" / "runtime", std::move(choice)};
  }
  // An installed desktop has no checkout above it: say where the stand-in was looked for
  // and how to name one, so the waiting page tells the user what to give it.
  note("no built runtime at " + path_text(bin) +
       (env.raw("CORVANE_REPO_ROOT") ? " (the checkout CORVANE_REPO_ROOT names)"
                                     : " (a checkout six folders above the executable; "
                                       "CORVANE_REPO_ROOT names another)"));
  // pnpm is the last resort and is chosen without checking that the root or the source exists.
  note("fallback: pnpm exec tsx (unbuilt) cwd=" + path_text(root));
  return {"pnpm",
          {"--filter", "@corvane/runtime", "exec", "tsx", "src/bin.ts"},
          root,
          std::move(choice)};
}

std::string command_text(const RuntimeCommand& command) {
  // Program and arguments are joined by single spaces, with the working folder in parentheses when
  // it is set.
  std::string text = lossy_utf8(command.program);
  for (const auto& arg : command.args) text += " " + lossy_utf8(arg);
  if (command.working_dir) text += " (in " + path_text(*command.working_dir) + ")";
  return text;
}

RuntimeCommand sidecar_command(const shellkit::App& app) {
  std::optional<std::filesystem::path> bundled;
  if (auto* shell = app.plugin<shellkit::ShellPlugin>()) {
    // Without the shell plugin or a sidecar path, bundled stays empty and the workspace fallbacks
    // are used.
    if (auto path = shell->sidecar_path("corvane-runtime")) bundled = *path;
  }
  return sidecar_command_for(bundled, shellkit::current_executable(), supervisor(app).env());
}

std::optional<std::filesystem::path> find_cli(const std::string& name, const char* env_name,
                                              const Environment& env) {
  // When the named variable is set it wins, with no check that the file exists or is executable.
  if (auto value = env.text(env_name)) return std::filesystem::path(*value);
  auto path = env.raw("PATH");
  if (!path) return std::nullopt;
  std::size_t start = 0;
  // Walks the PATH entries split at colons; `<=` lets a trailing empty entry be visited. Empty
  // entries are skipped rather than taken as the current folder, so /usr/bin::/bin tries /usr/bin
  // and then /bin.
  while (start <= path->size()) {
    auto colon = path->find(':', start);
    std::string dir =
        path->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    start = colon == std::string::npos ? path->size() + 1 : colon + 1;
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    std::error_code ec;
    // The first entry holding an executable regular file wins.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace corvane::app
