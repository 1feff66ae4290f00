/*
 * Tests how the desktop app chooses, locates and starts its runtime program, reading every
 * variable from an Environment value instead of the process environment. sidecar_command_for picks
 * a bundled runtime, node on a built workspace script, or pnpm running tsx on the source, and logs
 * each choice. find_cli, resolve_target, resolve_ui_dist_in and Environment::folder turn variables
 * into paths, resolving relative values against the Environment's working folder. path_text
 * escapes non-UTF-8 bytes only for display, while run_request passes paths to the child byte for
 * byte.
 */
#include "runtime_program.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "diagnostics.h"
#include "runtime_launch.h"
#include "runtime_start.h"
#include "test_support.h"
#include "text.h"
#include "waiting_page.h"

using namespace corvane::app;
using corvane::test::StderrCapture;
using corvane::test::TempDir;
using corvane::test::test_environment;

namespace {

// Writes size bytes of x, optionally with the execute bit set. The tests depend on the size for
// the bundled runtime and on the execute bit for find_cli.
void make_file(const std::filesystem::path& path, std::size_t size, bool executable = false) {
  corvane::test::write_file(path, std::string(size, 'x'));
  if (executable) ::chmod(path.c_str(), 0755);
}

}  // namespace

TEST(SidecarCommand, BundledRuntimeMustBeARegularFileLargerThan1024Bytes) {
  TempDir dir;
  // CORVANE_REPO_ROOT names a folder that does not exist. So every fallback case also logs that
  // there is no built runtime there, and then ends on pnpm.
  auto env = test_environment({{"CORVANE_REPO_ROOT", (dir / "no-checkout").string()}});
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
  // All cases reuse one path, in order. The folder case must first remove the file left by the
  // 1025-byte case, and the missing case removes that folder.
  for (auto& c : cases) {
    c.prepare();
    StderrCapture err;
    RuntimeCommand command = sidecar_command_for(runtime, dir / "bin/corvane_desktop", env);
    std::string text = err.text();
    // Only a regular file over 1024 bytes is used as it is, with no arguments. A file of exactly
    // 1024 bytes, a folder, or nothing all fall back.
    if (c.bundled) {
      EXPECT_EQ(command.program, runtime.string()) << c.name;
      EXPECT_TRUE(command.args.empty()) << c.name;
      EXPECT_EQ(text, "[corvane-desktop] using bundled sidecar: " + runtime.string() + "\n")
          << c.name;
    } else {
      EXPECT_EQ(command.program, "pnpm") << c.name;
      EXPECT_EQ(text, "[corvane-desktop] sidecar not found at " + runtime.string() +
                          " \xE2\x80\x94 falling back to workspace runtime\n"
                          "[corvane-desktop] no built runtime at " +
                          (dir / "no-checkout/packages/runtime/dist/bin.js").string() +
                          " (the checkout CORVANE_REPO_ROOT names)\n"
                          "[corvane-desktop] fallback: pnpm exec tsx (unbuilt) cwd=" +
                          (dir / "no-checkout").string() + "\n")
          << c.name;
    }
  }
}

TEST(SidecarCommand, WorkspaceFallbackSixStepsUpOrFromRepoRoot) {
  TempDir dir;
  // Six steps up from the executable (bin, app, desktop, preset, build, then dir) is dir, where
  // dist/bin.js exists.
  auto exe = dir / "build/preset/desktop/app/bin/corvane_desktop";
  auto bin = dir / "packages/runtime/dist/bin.js";
  make_file(bin, 10);
  auto env = test_environment();
  {
    StderrCapture err;
    // With no bundled runtime and a built script found, node runs that script from
    // packages/runtime.
    RuntimeCommand command = sidecar_command_for(std::nullopt, exe, env);
    EXPECT_EQ(command.program, "node");
    EXPECT_EQ(command.args, std::vector<std::string>{bin.string()});
    EXPECT_EQ(command.working_dir, dir / "packages/runtime");
    EXPECT_EQ(err.text(), "[corvane-desktop] fallback: node " + bin.string() + "\n");
  }
  {
    StderrCapture err;
    // From /a/corvane_desktop the walk reaches / before six steps. No script exists there, so pnpm
    // runs tsx on the unbuilt source with / as its working folder.
    RuntimeCommand command =
        sidecar_command_for(std::nullopt, std::filesystem::path("/a/corvane_desktop"), env);
    EXPECT_EQ(command.program, "pnpm");  // ran out of components: the root folder
    EXPECT_EQ(command.working_dir, std::filesystem::path("/"));
    EXPECT_EQ(command.args, (std::vector<std::string>{"--filter", "@corvane/runtime", "exec", "tsx",
                                                      "src/bin.ts"}));
  }
}

TEST(SidecarCommand, EmptyRepoRootMeansTheWorkingFolder) {
  TempDir dir;
  make_file(dir / "packages/runtime/dist/bin.js", 10);
  auto old = std::filesystem::current_path();
  // The working folder is changed only around the call and restored before any check. A failing
  // ASSERT therefore cannot leave later tests running inside dir.
  std::filesystem::current_path(dir.path());
  // An empty CORVANE_REPO_ROOT means the current working folder. So the relative
  // packages/runtime/dist/bin.js is checked inside dir and logged as a relative path.
  Environment env = test_environment({{"CORVANE_REPO_ROOT", ""}});
  StderrCapture err;
  RuntimeCommand command = sidecar_command_for(std::nullopt, std::filesystem::path("/x/y/z"), env);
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
  // The empty entry between a and b does not change the result: the search still goes a, b, c.
  auto path = (dir / "a").string() + "::" + (dir / "b").string() + ":" + (dir / "c").string();
  auto env = test_environment({{"PATH", path}});
  // The first executable match wins, so b is chosen even though c also has one. A name found
  // nowhere gives nullopt.
  EXPECT_EQ(find_cli("claude", "CORVANE_CLAUDE_BIN", env), dir / "b/claude");
  EXPECT_EQ(find_cli("codex", "CORVANE_CODEX_BIN", env), std::nullopt);
  // A set override is returned as given, without checking that the file exists.
  EXPECT_EQ(find_cli("claude", "CORVANE_CLAUDE_BIN",
                     env.with("CORVANE_CLAUDE_BIN", "/does/not/exist/claude")),
            std::filesystem::path("/does/not/exist/claude"));
  // An empty override counts as unset, so the PATH search applies.
  EXPECT_EQ(find_cli("claude", "CORVANE_CLAUDE_BIN", env.with("CORVANE_CLAUDE_BIN", "")),
            dir / "b/claude");
}

TEST(ResolveFolders, TargetAndInterfaceFolder) {
  TempDir dir;
  // Without CORVANE_TARGET, the target is the blueprint folder itself.
  EXPECT_EQ(resolve_target(test_environment(), dir / "bp"), dir / "bp");
  // A set CORVANE_TARGET wins over the blueprint folder, and its folder is created, nested levels
  // included.
  EXPECT_EQ(
      resolve_target(test_environment({{"CORVANE_TARGET", (dir / "t/deep").string()}}), dir / "bp"),
      dir / "t/deep");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "t/deep"));
  // A set CORVANE_UI_DIST is returned unchecked. Otherwise ui-dist under the given folder is used
  // only once it exists, and an empty path means none was found.
  EXPECT_EQ(
      resolve_ui_dist_in(test_environment({{"CORVANE_UI_DIST", "/unchecked/ui"}}), dir.path()),
      std::filesystem::path("/unchecked/ui"));
  auto none = test_environment();
  EXPECT_EQ(resolve_ui_dist_in(none, dir.path()), std::filesystem::path());
  EXPECT_EQ(resolve_ui_dist_in(none, std::nullopt), std::filesystem::path());
  std::filesystem::create_directories(dir / "ui-dist");
  EXPECT_EQ(resolve_ui_dist_in(none, dir.path()), dir / "ui-dist");
}

TEST(EnvironmentFolders, RelativeValuesAreTakenAgainstTheWorkingFolder) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::filesystem::path> expected;
  } cases[] = {
      {"bp", "/work/here/bp"},
      {"../up/bp", "/work/here/../up/bp"},
      {"/abs/bp", "/abs/bp"},
      {"", std::nullopt},                 // empty counts as unset
      {"bad\xff", "/work/here/bad\xff"},  // not Unicode text: the bytes as given
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each value is tried under all three names, so folder treats them alike. Relative values are
    // joined to the working folder without folding the two dots.
    for (const char* name : {"CORVANE_BLUEPRINT", "CORVANE_TARGET", "CORVANE_UI_DIST"}) {
      Environment env({}, "/work/here");
      env = env.with(name, c.value);
      EXPECT_EQ(env.folder(name), c.expected) << name << "=" << c.value.value_or("(unset)");
    }
  }
  // blueprint() follows the same rule as folder(), and resolve_target prefers CORVANE_TARGET over
  // the folder passed in.
  Environment env({{"CORVANE_BLUEPRINT", "bp"}, {"CORVANE_TARGET", "t"}}, "/work/here");
  EXPECT_EQ(env.blueprint(), std::filesystem::path("/work/here/bp"));
  EXPECT_EQ(resolve_target(env, "/elsewhere"), std::filesystem::path("/work/here/t"));
}

// A path is bytes: what is not UTF-8 is shown as escapes, never as U+FFFD,
// so two folders that differ only there are told apart.
TEST(PathText, BytesThatAreNotUnicodeAreShownEscaped) {
  struct Case {
    std::string path;
    std::string shown;
  } cases[] = {
      {"/home/me/bp", "/home/me/bp"},
      {"/p/caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x9A\x80",
       "/p/caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x9A\x80"},
      {"/p/bad\xff", "/p/bad\\xff"},
      {"/p/caf\xe9-x", "/p/caf\\xe9-x"},          // Latin-1
      {"/p/cut\xE2\x80", "/p/cut\\xe2\\x80"},     // a sequence cut short
      {"/p/\xC0\xAF", "/p/\\xc0\\xaf"},           // overlong "/"
      {"/p/\xED\xA0\x80", "/p/\\xed\\xa0\\x80"},  // a surrogate
      {"/p/a\nb\x1b\x7f", "/p/a\\nb\\x1b\\x7f"},  // controls, as before
      {"/p/\xE2\x80\xAE"
       "exe.txt",
       "/p/\\u202eexe.txt"},  // bidirectional override
  };
  // Valid UTF-8 passes through unchanged, four-byte sequences included. Each byte of an invalid
  // sequence becomes its own lowercase hex escape, and controls and the bidirectional override are
  // escaped as well.
  for (const auto& c : cases) EXPECT_EQ(path_text(c.path), c.shown) << c.path;

  // Logged once: the escapes are not escaped again.
  StderrCapture err;
  // The line feed inside the path becomes the two characters backslash and n, so the log line ends
  // in exactly one real line feed.
  log_line("switching blueprint -> " + path_text("/p/bad\xff\n"));
  EXPECT_EQ(err.text(), "[corvane-desktop] switching blueprint -> /p/bad\\xff\\n\n");
  // And on the waiting page, the same text.
  EXPECT_EQ(waiting_page_url(WaitingState::starting, "/p/bad\xff"),
            "corvane://localhost/waiting.html#state=starting&folder=/p/bad%5Cxff");
}

TEST(RunRequest, AFolderNameThatIsNotUnicodeReachesTheRuntimeByteForByte) {
  TempDir dir;
  const std::filesystem::path blueprint = dir.path() / "caf\xe9-\xff project";
  auto out = dir / "argv";
  // sh -c SCRIPT sh run --blueprint B --target T ...: $3 is B, $5 is T.
  RuntimeCommand command{
      "/bin/sh", {"-c", "printf '%s|%s' \"$3\" \"$5\" > \"$ARGV_OUT\"", "sh"}, {}, {}};
  // The name is built from bytes that are not UTF-8. The script writes back its third and fifth
  // arguments so they can be compared with the native paths.
  auto request = run_request(command, test_environment({{"ARGV_OUT", out.string()}}), blueprint,
                             blueprint / "target", "");
  auto child = corvane::shellkit::spawn_process(request);
  ASSERT_TRUE(child) << child.message();
  // The child must have finished before the file is read, so the file holds its whole output.
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(corvane::test::read_file(out),
            blueprint.native() + "|" + (blueprint / "target").native());
}
