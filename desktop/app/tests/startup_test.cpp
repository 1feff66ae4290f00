#include "startup.h"

#include <gtest/gtest.h>

#include "app_manifest.h"
#include "corvane/shellkit/headless_backend.h"
#include "settings.h"
#include "supervision.h"
#include "test_support.h"

using namespace corvane;
using test::EnvOverride;
using test::TempDir;

namespace {

struct HomeFixture {
  TempDir home;
  EnvOverride h{"HOME", home.path().string()};
  EnvOverride data{"XDG_DATA_HOME", std::nullopt};
  std::shared_ptr<shellkit::HeadlessBackend> backend =
      std::make_shared<shellkit::HeadlessBackend>();
  shellkit::App app = app::make_app_builder().build(app::build_app_manifest({}), backend);
  std::filesystem::path data_dir() const { return home / ".local/share/com.brindlework.corvane"; }
};

}  // namespace

TEST(ChooseBlueprint, EnvironmentThenExistingLastBlueprintThenDefault) {
  HomeFixture f;
  auto settings = f.data_dir() / "settings.json";
  {
    EnvOverride bp("CORVANE_BLUEPRINT", (f.home / "given/deep").string());
    EXPECT_EQ(app::choose_blueprint(f.app), f.home / "given/deep");
    EXPECT_TRUE(std::filesystem::is_directory(f.home / "given/deep"));
    EXPECT_FALSE(std::filesystem::exists(settings));  // start-up never writes the settings
  }
  EnvOverride empty("CORVANE_BLUEPRINT", "");  // empty counts as unset
  EXPECT_EQ(app::choose_blueprint(f.app), f.data_dir() / "blueprint");
  EXPECT_TRUE(std::filesystem::is_directory(f.data_dir() / "blueprint"));

  std::filesystem::create_directories(f.home / "last");
  app::Settings s;
  s.last_blueprint = (f.home / "last").string();
  app::save_settings(settings, s);
  EXPECT_EQ(app::choose_blueprint(f.app), f.home / "last");

  std::filesystem::remove(f.home / "last");
  EXPECT_EQ(app::choose_blueprint(f.app), f.data_dir() / "blueprint");
  EXPECT_EQ(app::load_settings(settings), s);  // keeps the old value

  test::write_file(f.home / "last", "a file, not a folder");
  EXPECT_EQ(app::choose_blueprint(f.app), f.data_dir() / "blueprint");
  EXPECT_FALSE(std::filesystem::exists(f.home / "last/.corvane"));
}

TEST(ChooseBlueprint, GarbageSettingsGiveTheDefault) {
  HomeFixture f;
  EnvOverride bp("CORVANE_BLUEPRINT", std::nullopt);
  test::write_file(f.data_dir() / "settings.json", "{\"last_blueprint\": 12");
  EXPECT_EQ(app::choose_blueprint(f.app), f.data_dir() / "blueprint");
}

TEST(DataDir, FallsBackToTheTemporaryFolder) {
  EnvOverride h("HOME", std::nullopt);
  EnvOverride data("XDG_DATA_HOME", std::nullopt);
  auto backend = std::make_shared<shellkit::HeadlessBackend>();
  auto app = app::make_app_builder().build(app::build_app_manifest({}), backend);
  EXPECT_EQ(app::data_dir(app), std::filesystem::temp_directory_path() / "corvane");
}

TEST(RuntimeEnvironment, ProviderDetection) {
  TempDir dir;
  test::write_file(dir / "bin/claude", "#!/bin/sh\n");
  test::write_file(dir / "bin/codex", "#!/bin/sh\n");
  std::filesystem::permissions(dir / "bin/claude", std::filesystem::perms::owner_all);
  std::filesystem::permissions(dir / "bin/codex", std::filesystem::perms::owner_all);
  EnvOverride claude_bin("CORVANE_CLAUDE_BIN", std::nullopt);
  EnvOverride codex_bin("CORVANE_CODEX_BIN", std::nullopt);
  using Env = std::vector<std::pair<std::string, std::string>>;
  {
    EnvOverride path("PATH", (dir / "bin").string());
    EnvOverride provider("CORVANE_PROVIDER", std::nullopt);
    EXPECT_EQ(app::runtime_environment("/ui"),
              (Env{{"CORVANE_UI_DIST", "/ui"},
                   {"CORVANE_PROVIDER", "claude-cli"},
                   {"CORVANE_BACKEND", "cloud"},
                   {"CORVANE_CLAUDE_BIN", (dir / "bin/claude").string()}}));
  }
  {
    EnvOverride path("PATH", (dir / "bin").string());
    EnvOverride provider("CORVANE_PROVIDER", "mock");
    EXPECT_EQ(app::runtime_environment(""), Env{});
  }
  {
    std::filesystem::remove(dir / "bin/claude");
    EnvOverride path("PATH", (dir / "bin").string());
    EnvOverride provider("CORVANE_PROVIDER", "");
    EXPECT_EQ(app::runtime_environment(""),
              (Env{{"CORVANE_PROVIDER", "codex-cli"},
                   {"CORVANE_BACKEND", "cloud"},
                   {"CORVANE_CODEX_BIN", (dir / "bin/codex").string()}}));
  }
  {
    EnvOverride path("PATH", (dir / "nothing").string());
    EnvOverride provider("CORVANE_PROVIDER", std::nullopt);
    EXPECT_EQ(app::runtime_environment(""), Env{});
  }
}
