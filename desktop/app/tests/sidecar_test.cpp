/*
 * Tests how the sidecar command and the runtime folders are chosen, reading each variable straight
 * from the process environment. Each variable is set or cleared with an EnvOverride that lasts
 * until the end of its scope. sidecar_command_for picks a bundled runtime, node on a built
 * workspace script, or pnpm running tsx on the source, and logs each choice. find_cli,
 * resolve_target and resolve_ui_dist_in turn variables into paths, with an empty value treated as
 * unset.
 */
#include "sidecar.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.h"

using namespace corvane::app;
using corvane::test::EnvOverride;
using corvane::test::StderrCapture;
using corvane::test::TempDir;

namespace {

// Writes size bytes of x, optionally with the execute bit set, which the bundled-runtime size
// check and find_cli depend on.
void make_file(const std::filesystem::path& path, std::size_t size, bool executable = false) {
  corvane::test::write_file(path, std::string(size, 'x'));
  if (executable) ::chmod(path.c_str(), 0755);
}

}  // namespace

TEST(SidecarCommand, BundledRuntimeMustBeARegularFileLargerThan1024Bytes) {
  TempDir dir;
  // The repo root names a folder that does not exist, so every fallback ends on pnpm with that
  // folder as its working folder. Here the fallback logs just two lines.
  EnvOverride root("CORVANE_REPO_ROOT", (dir / "no-checkout").string());
  auto runtime = dir / "bin/corvane-runtime";
  struct Case {
    std::string name;
    std::function<void()> prepare;
    bool bundled;
  } cases[] = {
      {"1024 bytes", [&] { make_file(runtime, 1024); }, false},
      {"1025 bytes", [&] { make_file(runtime, 1025); }, true},
      {"a folder",
       [&] {
         std::filesystem::remove(runtime);
         std::filesystem::create_directories(runtime);
       },
       false},
      {"missing", [&] { std::filesystem::remove_all(runtime); }, false},
  };
  // All cases reuse one path, in order: the folder case removes the file left by the previous
  // case, and the missing case removes that folder.
  for (auto& c : cases) {
    c.prepare();
    StderrCapture err;
    RuntimeCommand command = sidecar_command_for(runtime, dir / "bin/corvane_desktop");
    std::string text = err.text();
    // Only a regular file over 1024 bytes is used as it is, with no arguments.
    if (c.bundled) {
      EXPECT_EQ(command.program, runtime.string()) << c.name;
      EXPECT_TRUE(command.args.empty()) << c.name;
      EXPECT_EQ(text, "[corvane-desktop] using bundled sidecar: " + runtime.string() + "\n")
          << c.name;
    } else {
      EXPECT_EQ(command.program, "pnpm") << c.name;
      EXPECT_EQ(text, "[corvane-desktop] sidecar not found at " + runtime.string() +
                          " \xE2\x80\x94 falling back to workspace runtime\n"
                          "[corvane-desktop] fallback: pnpm exec tsx (unbuilt) cwd=" +
                          (dir / "no-checkout").string() + "\n")
          << c.name;
    }
  }
}

TEST(SidecarCommand, WorkspaceFallbackSixStepsUpOrFromRepoRoot) {
  TempDir dir;
  // Six steps up from the executable is dir, where the built dist/bin.js exists.
  auto exe = dir / "build/preset/desktop/app/bin/corvane_desktop";
  auto bin = dir / "packages/runtime/dist/bin.js";
  make_file(bin, 10);
  {
    // Clearing CORVANE_REPO_ROOT makes the walk up from the executable decide. The override ends
    // with its block.
    EnvOverride root("CORVANE_REPO_ROOT", std::nullopt);
    StderrCapture err;
    RuntimeCommand command = sidecar_command_for(std::nullopt, exe);
    EXPECT_EQ(command.program, "node");
    EXPECT_EQ(command.args, std::vector<std::string>{bin.string()});
    EXPECT_EQ(command.working_dir, dir / "packages/runtime");
    EXPECT_EQ(err.text(), "[corvane-desktop] fallback: node " + bin.string() + "\n");
  }
  {
    EnvOverride root("CORVANE_REPO_ROOT", std::nullopt);
    StderrCapture err;
    // The walk reaches / before six steps and finds no script there, so pnpm runs tsx with / as
    // its working folder.
    RuntimeCommand command =
        sidecar_command_for(std::nullopt, std::filesystem::path("/a/corvane_desktop"));
    EXPECT_EQ(command.program, "pnpm");  // ran out of components: the root folder
    EXPECT_EQ(command.working_dir, std::filesystem::path("/"));
    EXPECT_EQ(command.args, (std::vector<std::string>{"--filter", "@corvane/runtime", "exec", "tsx",
                                                      "src/bin.ts"}));
  }
}

TEST(SidecarCommand, EmptyRepoRootMeansTheWorkingFolder) {
  TempDir dir;
  make_file(dir / "packages/runtime/dist/bin.js", 10);
  // The working folder is restored right after the call, before any check can stop the test early.
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // An empty CORVANE_REPO_ROOT means the current working folder, so the relative script path is
  // checked inside dir.
  EnvOverride root("CORVANE_REPO_ROOT", "");
  StderrCapture err;
  RuntimeCommand command = sidecar_command_for(std::nullopt, std::filesystem::path("/x/y/z"));
  std::filesystem::current_path(old);
  EXPECT_EQ(err.text(), "[corvane-desktop] fallback: node packages/runtime/dist/bin.js\n");
  EXPECT_EQ(command.working_dir, std::filesystem::path("packages/runtime"));
  // node gets the script the check found, not one relative to its own working folder.
  ASSERT_EQ(command.args.size(), 1u);
  EXPECT_EQ(command.args[0], (dir / "packages/runtime/dist/bin.js").string());
}

TEST(FindCli, OverrideThenFirstExecutableOnPath) {
  TempDir dir;
  make_file(dir / "a/claude", 5, false);  // not executable: skipped
  make_file(dir / "b/claude", 5, true);
  make_file(dir / "c/claude", 5, true);
  // The empty entry between a and b does not change the search order a, b, c.
  EnvOverride path("PATH",
                   (dir / "a").string() + "::" + (dir / "b").string() + ":" + (dir / "c").string());
  {
    EnvOverride bin("CORVANE_CLAUDE_BIN", std::nullopt);
    // With no override, the first executable match wins, and a name found nowhere gives nullopt.
    EXPECT_EQ(find_cli("claude", "CORVANE_CLAUDE_BIN"), dir / "b/claude");
    EXPECT_EQ(find_cli("codex", "CORVANE_CODEX_BIN"), std::nullopt);
  }
  {
    // A set override is returned without checking that the file exists.
    EnvOverride bin("CORVANE_CLAUDE_BIN", "/does/not/exist/claude");
    EXPECT_EQ(find_cli("claude", "CORVANE_CLAUDE_BIN"),
              std::filesystem::path("/does/not/exist/claude"));
  }
  {
    // An empty override counts as unset, so the PATH search applies again.
    EnvOverride bin("CORVANE_CLAUDE_BIN", "");
    EXPECT_EQ(find_cli("claude", "CORVANE_CLAUDE_BIN"), dir / "b/claude");
  }
}

TEST(ResolveFolders, TargetAndInterfaceFolder) {
  TempDir dir;
  {
    EnvOverride target("CORVANE_TARGET", std::nullopt);
    // Without CORVANE_TARGET, the target is the blueprint folder itself.
    EXPECT_EQ(resolve_target(dir / "bp"), dir / "bp");
  }
  {
    EnvOverride target("CORVANE_TARGET", (dir / "t/deep").string());
    // A set target wins over the blueprint folder and is created, nested levels included.
    EXPECT_EQ(resolve_target(dir / "bp"), dir / "t/deep");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "t/deep"));
  }
  {
    EnvOverride ui("CORVANE_UI_DIST", "/unchecked/ui");
    // A set CORVANE_UI_DIST is returned unchecked.
    EXPECT_EQ(resolve_ui_dist_in(dir.path()), std::filesystem::path("/unchecked/ui"));
  }
  EnvOverride ui("CORVANE_UI_DIST", std::nullopt);
  // Unset, ui-dist under the given folder is used only once it exists. An empty path means none,
  // and so does having no folder at all.
  EXPECT_EQ(resolve_ui_dist_in(dir.path()), std::filesystem::path());
  EXPECT_EQ(resolve_ui_dist_in(std::nullopt), std::filesystem::path());
  std::filesystem::create_directories(dir / "ui-dist");
  EXPECT_EQ(resolve_ui_dist_in(dir.path()), dir / "ui-dist");
}
