/*
 * Tests the start-up decisions: which blueprint folder is chosen, where the data folder lives, and
 * which variables are passed to the runtime. HomeFixture points HOME at a temporary folder and
 * unsets XDG_DATA_HOME, so the data folder lands under that home. chosen() builds a fresh headless
 * app from a test environment and asks it for the blueprint. The tests fix the precedence: the
 * environment variable first, then an existing last blueprint from the settings, then the default
 * folder under the data folder.
 */
#include "startup.h"

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "runtime_launch.h"
#include "runtime_start.h"
#include "settings.h"
#include "test_support.h"

using namespace corvane;
using test::EnvOverride;
using test::TempDir;

namespace {

// home is declared first, so it exists before h reads its path; data_dir() is where the default
// layout puts data while XDG_DATA_HOME is unset.
struct HomeFixture {
  TempDir home;
  EnvOverride h{"HOME", home.path().string()};
  EnvOverride data{"XDG_DATA_HOME", std::nullopt};
  std::filesystem::path data_dir() const { return home / ".local/share/com.brindlework.corvane"; }
};

// A new app on each call, so every check re-reads the settings file and folders as they stand at
// that moment.
std::filesystem::path chosen(test::EnvChanges changes = {}) {
  test::HeadlessApp a(test::test_environment(changes));
  return app::choose_blueprint(a.app);
}

}  // namespace

TEST(ChooseBlueprint, EnvironmentThenExistingLastBlueprintThenDefault) {
  HomeFixture f;
  auto settings = f.data_dir() / "settings.json";
  EXPECT_EQ(chosen({{"CORVANE_BLUEPRINT", (f.home / "given/deep").string()}}),
            f.home / "given/deep");
  // The chosen folder is created even when its parents are missing.
  EXPECT_TRUE(std::filesystem::is_directory(f.home / "given/deep"));
  EXPECT_FALSE(std::filesystem::exists(settings));  // start-up never writes the settings
  // Empty counts as unset.
  EXPECT_EQ(chosen({{"CORVANE_BLUEPRINT", ""}}), f.data_dir() / "blueprint");
  EXPECT_TRUE(std::filesystem::is_directory(f.data_dir() / "blueprint"));

  // A recorded last blueprint wins only while it is an existing directory.
  std::filesystem::create_directories(f.home / "last");
  app::Settings s;
  s.last_blueprint = (f.home / "last").string();
  app::save_settings(settings, s);
  EXPECT_EQ(chosen(), f.home / "last");

  // Once that folder is gone the default is used again, but the stale value is not cleared from
  // the settings.
  std::filesystem::remove(f.home / "last");
  EXPECT_EQ(chosen(), f.data_dir() / "blueprint");
  EXPECT_EQ(app::load_settings(settings), s);  // keeps the old value

  // A regular file at the recorded path is not taken as a folder, and nothing is created inside
  // it.
  test::write_file(f.home / "last", "a file, not a folder");
  EXPECT_EQ(chosen(), f.data_dir() / "blueprint");
  EXPECT_FALSE(std::filesystem::exists(f.home / "last/.corvane"));
}

TEST(ChooseBlueprint, GarbageSettingsGiveTheDefault) {
  HomeFixture f;
  // Truncated JSON is treated like having no settings at all.
  test::write_file(f.data_dir() / "settings.json", "{\"last_blueprint\": 12");
  EXPECT_EQ(chosen(), f.data_dir() / "blueprint");
}

// With neither HOME nor XDG_DATA_HOME set, the data folder falls back to the system temporary
// directory.
TEST(DataDir, FallsBackToTheTemporaryFolder) {
  EnvOverride h("HOME", std::nullopt);
  EnvOverride data("XDG_DATA_HOME", std::nullopt);
  test::HeadlessApp a;
  EXPECT_EQ(app::data_dir(a.app), std::filesystem::temp_directory_path() / "corvane");
}

TEST(DataDir, ComesFromTheEnvironmentValueNotTheProcess) {
  // The process HOME differs from the one handed to the app, so a match proves the app's
  // environment is what is read.
  HomeFixture process;  // the process's HOME is another folder
  TempDir given;
  test::HeadlessApp a(test::test_environment({{"HOME", given.path().string()},
                                              {"XDG_DATA_HOME", std::nullopt},
                                              {"XDG_CONFIG_HOME", std::nullopt}}));
  EXPECT_EQ(app::data_dir(a.app), given / ".local/share/com.brindlework.corvane");
  EXPECT_EQ(app::projects_base_dir(a.app), given / "Documents/Corvane");
}

// Owner permissions make both scripts executable, so a PATH lookup finds them.
TEST(RuntimeEnvironment, ProviderDetection) {
  TempDir dir;
  test::write_file(dir / "bin/claude", "#!/bin/sh\n");
  test::write_file(dir / "bin/codex", "#!/bin/sh\n");
  std::filesystem::permissions(dir / "bin/claude", std::filesystem::perms::owner_all);
  std::filesystem::permissions(dir / "bin/codex", std::filesystem::perms::owner_all);
  using Env = std::vector<std::pair<std::string, std::string>>;
  auto bin = (dir / "bin").string();
  // With both binaries present the first is preferred; the UI dist entry appears only when its
  // argument is non-empty.
  EXPECT_EQ(app::runtime_environment(test::test_environment({{"PATH", bin}}), "/ui"),
            (Env{{"CORVANE_UI_DIST", "/ui"},
                 {"CORVANE_PROVIDER", "claude-cli"},
                 {"CORVANE_BACKEND", "cloud"},
                 {"CORVANE_CLAUDE_BIN", (dir / "bin/claude").string()}}));
  // An explicit provider value suppresses detection and yields no variables.
  EXPECT_EQ(app::runtime_environment(
                test::test_environment({{"PATH", bin}, {"CORVANE_PROVIDER", "mock"}}), ""),
            Env{});
  std::filesystem::remove(dir / "bin/claude");
  // An empty provider counts as unset, so with the first binary removed the second is detected.
  EXPECT_EQ(app::runtime_environment(
                test::test_environment({{"PATH", bin}, {"CORVANE_PROVIDER", ""}}), ""),
            (Env{{"CORVANE_PROVIDER", "codex-cli"},
                 {"CORVANE_BACKEND", "cloud"},
                 {"CORVANE_CODEX_BIN", (dir / "bin/codex").string()}}));
  // Nothing found on PATH gives an empty list.
  EXPECT_EQ(
      app::runtime_environment(test::test_environment({{"PATH", (dir / "nothing").string()}}), ""),
      Env{});
}
