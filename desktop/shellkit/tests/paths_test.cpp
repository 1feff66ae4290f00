/*
 * Checks where PathResolver places the data, documents, home and resource folders, given an
 * injected home, XDG data home and XDG config home, or the process environment when it is given
 * none. Each test builds a throwaway home with fresh_home and removes it at the end.
 */
#include "corvane/shellkit/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

using namespace corvane::shellkit;

namespace {
// The pid in the name keeps concurrent test processes apart; remove_all first clears whatever an
// earlier run with the same pid left, and .config is created so that user-dirs files can be
// written into it.
std::filesystem::path fresh_home() {
  auto dir = std::filesystem::temp_directory_path() / ("shellkit-home-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / ".config");
  return dir;
}
}  // namespace

TEST(PathResolver, DataFolderFollowsXdgDataHome) {
  auto home = fresh_home();
  const std::string id = "com.brindlework.corvane";
  // Unset and empty both fall back to home/.local/share; an absolute value is used as is; a
  // relative value is ignored and takes the same fallback.
  const struct {
    std::optional<std::string> xdg_data_home;
    std::filesystem::path expected;
  } cases[] = {
      {std::nullopt, home / ".local/share" / id},
      {"", home / ".local/share" / id},
      {"/srv/data", std::filesystem::path("/srv/data") / id},
      {"relative/ignored", home / ".local/share" / id},
  };
  for (const auto& c : cases) {
    PathResolver paths(id, {home.string(), c.xdg_data_home, std::nullopt});
    EXPECT_EQ(paths.app_data_dir(), c.expected) << c.xdg_data_home.value_or("(unset)");
  }
  // With an empty folder set there is no home, so the result is empty.
  EXPECT_FALSE(PathResolver(id, {}).app_data_dir());  // no home, no data folder
  std::filesystem::remove_all(home);
}

TEST(PathResolver, DocumentsFromUserDirsFile) {
  auto home = fresh_home();
  PathResolver paths("x", {home.string(), std::nullopt, std::nullopt});
  EXPECT_EQ(paths.document_dir(), home / "Documents");
  // The same resolver sees the new file, so the file is read on each call; the comment line is
  // skipped and $HOME expands to the injected home.
  std::ofstream(home / ".config/user-dirs.dirs") << "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
  EXPECT_EQ(paths.document_dir(), home / "Docs");
  std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/\"\n";
  EXPECT_EQ(paths.document_dir(), home / "Documents");  // set to home itself: the default
  // XDG_CONFIG_HOME names where the user-dirs file is.
  std::filesystem::create_directories(home / "conf");
  std::ofstream(home / "conf/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n";
  // The third folder given is the config home, so the user-dirs file is looked for under
  // home/conf.
  EXPECT_EQ(
      PathResolver("x", {home.string(), std::nullopt, (home / "conf").string()}).document_dir(),
      std::filesystem::path("/srv/docs"));
  EXPECT_FALSE(PathResolver("x", {}).document_dir());
  std::filesystem::remove_all(home);
}

TEST(PathResolver, WithoutFoldersOfItsOwnItReadsTheProcessEnvironment) {
  auto home = fresh_home();
  const char* saved = std::getenv("HOME");
  std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  // HOME is restored, or unset again, so that later tests see the environment they started with.
  setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(PathResolver("x").home_dir(), home);
  if (before) {
    setenv("HOME", before->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  std::filesystem::remove_all(home);
}

TEST(PathResolver, ResourceFolderIsTheExecutablesFolder) {
  PathResolver paths("x");
  auto exe = current_executable();
  ASSERT_TRUE(exe);
  // Resources sit in the folder holding the running executable.
  EXPECT_EQ(paths.resource_dir(), exe->parent_path());
}
