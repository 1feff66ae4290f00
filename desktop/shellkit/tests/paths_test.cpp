#include "corvane/shellkit/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

using namespace corvane::shellkit;

namespace {
std::filesystem::path fresh_home() {
  auto dir = std::filesystem::temp_directory_path() / ("shellkit-home-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / ".config");
  return dir;
}
}  // namespace

TEST(PathResolver, DataFolderFollowsXdgDataHome) {
  auto home = fresh_home();
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  PathResolver paths("com.brindlework.corvane");
  EXPECT_EQ(paths.app_data_dir(), home / ".local/share/com.brindlework.corvane");
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(paths.app_data_dir(), std::filesystem::path("/srv/data/com.brindlework.corvane"));
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(paths.app_data_dir(), home / ".local/share/com.brindlework.corvane");
  unsetenv("XDG_DATA_HOME");
}

TEST(PathResolver, DocumentsFromUserDirsFile) {
  auto home = fresh_home();
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  PathResolver paths("x");
  EXPECT_EQ(paths.document_dir(), home / "Documents");
  std::ofstream(home / ".config/user-dirs.dirs") << "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
  EXPECT_EQ(paths.document_dir(), home / "Docs");
  std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/\"\n";
  EXPECT_EQ(paths.document_dir(), home / "Documents");  // set to home itself: the default
  unsetenv("HOME");
  EXPECT_FALSE(paths.document_dir());
  std::filesystem::remove_all(home);
}

TEST(PathResolver, ResourceFolderIsTheExecutablesFolder) {
  PathResolver paths("x");
  auto exe = current_executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(paths.resource_dir(), exe->parent_path());
}
