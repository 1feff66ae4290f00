/*
 * Tests reading and writing the settings file. parse_settings accepts an object or a short array
 * and rejects the whole text on any doubtful part. serialize_settings writes a fixed pretty layout
 * that parses back to the same record. load_settings falls back to defaults for missing,
 * malformed, special or oversized files. save_settings creates folders and keeps only the known
 * keys, and change_settings lets two threads each keep the field they changed. settings_path and
 * projects_base_dir derive their folders from HOME, the XDG variables and user-dirs.dirs.
 */
#include "settings.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app_fixture.h"
#include "corvane/shellkit/headless_backend.h"
#include "test_support.h"

using namespace corvane::app;
using corvane::test::EnvOverride;
using corvane::test::TempDir;

namespace {

struct ReaderCase {
  std::string name;
  std::string text;
  std::optional<Settings> expected;  // nothing: invalid, the defaults apply
};

// Defaults with only last_blueprint set, for the cases that touch just that field.
Settings with_last(std::string last) {
  Settings s;
  s.last_blueprint = std::move(last);
  return s;
}

}  // namespace

TEST(SettingsReader, Table) {
  // The fields are last_blueprint, projects_base, cli_install_prompted, skills_install_prompted,
  // the same order the array form uses.
  Settings all{"/p/a", "/p/base", true, false};
  // Unknown keys are skipped whatever their value and may repeat. But a repeated known key, a
  // wrong type, null for a boolean, a byte-order mark, trailing content or an array longer than
  // four rejects the whole text.
  std::vector<ReaderCase> cases = {
      {"empty object", "{}", Settings{}},
      {"full record",
       R"({"last_blueprint":"/p/a","projects_base":"/p/base","cli_install_prompted":true,"skills_install_prompted":false})",
       all},
      {"any key order and white space",
       " \t\r\n{\"skills_install_prompted\":false,\"cli_install_prompted\":true,\"projects_base\":"
       "\"/p/base\",\"last_blueprint\":\"/p/a\"}\n ",
       all},
      {"unknown key skipped with nested value",
       R"({"x":{"last_blueprint":1,"y":[1,2]},"last_blueprint":"/p/a"})", with_last("/p/a")},
      {"unknown key twice is fine", R"({"x":1,"x":2})", Settings{}},
      {"null text is absent", R"({"last_blueprint":null,"projects_base":null})", Settings{}},
      {"array form", R"(["/p/a","/p/base",true,false])", all},
      {"short array form", R"(["/p/a"])", with_last("/p/a")},
      {"empty file", "", std::nullopt},
      {"only white space", "  \n", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
      {"not JSON", "last_blueprint=/p", std::nullopt},
      {"top-level string", R"("x")", std::nullopt},
      {"top-level null", "null", std::nullopt},
      {"duplicate known key", R"({"last_blueprint":"/a","last_blueprint":"/b"})", std::nullopt},
      {"boolean as string", R"({"cli_install_prompted":"true"})", std::nullopt},
      {"null boolean", R"({"skills_install_prompted":null})", std::nullopt},
      {"text as number", R"({"last_blueprint":3})", std::nullopt},
      {"text as object", R"({"projects_base":{}})", std::nullopt},
      {"trailing content", R"({}{})", std::nullopt},
      {"trailing text", "{} x", std::nullopt},
      {"array too long", R"([null,null,false,false,1])", std::nullopt},
      {"array wrong type", R"([true])", std::nullopt},
      {"invalid UTF-8 in text", "{\"last_blueprint\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_settings(c.text), c.expected) << c.name;
  }
}

TEST(SettingsWriter, PrettyLayoutWithoutFinalLineFeedAndRoundTrip) {
  // The backslashes and quotes in the value are each escaped with a backslash, and an unset
  // projects_base is written as null.
  Settings s{"C:\\Users\\me\\\"demo\"", std::nullopt, true, false};
  std::string text = serialize_settings(s);
  EXPECT_EQ(text,
            "{\n"
            "  \"last_blueprint\": \"C:\\\\Users\\\\me\\\\\\\"demo\\\"\",\n"
            "  \"projects_base\": null,\n"
            "  \"cli_install_prompted\": true,\n"
            "  \"skills_install_prompted\": false\n"
            "}");
  // Parsing the written text gives the same record back.
  EXPECT_EQ(parse_settings(text), s);
}

TEST(SettingsFile, SaveCreatesTheFolderAndDropsUnknownKeys) {
  TempDir dir;
  auto path = dir / "nested/data/settings.json";
  // A file that does not exist, inside folders that do not exist yet, reads as defaults.
  EXPECT_EQ(load_settings(path), Settings{});
  corvane::test::write_file(path, R"({"extra":1,"cli_install_prompted":true})");
  Settings loaded = load_settings(path);
  EXPECT_TRUE(loaded.cli_install_prompted);
  // Only the four known keys are written back, so extra is gone afterwards.
  save_settings(path, loaded);
  std::string text = corvane::test::read_file(path);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(load_settings(path), loaded);
  // Only the target remains: no temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST(SettingsFile, GarbageReadsAsDefaults) {
  TempDir dir;
  auto path = dir / "settings.json";
  // The length is given because the text starts with a zero byte, where a C string would stop.
  corvane::test::write_file(path, std::string("\x00\x01garbage", 9));
  EXPECT_EQ(load_settings(path), Settings{});
  // A folder in place of the file also reads as defaults.
  std::filesystem::create_directories(dir / "folder.json");
  EXPECT_EQ(load_settings(dir / "folder.json"), Settings{});
}

TEST(SettingsFile, AFifoOrADeviceReadsAsDefaultsAtOnce) {
  TempDir dir;
  auto fifo = dir / "settings.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without a writer, a blocking open would wait forever.
  EXPECT_EQ(load_settings(fifo), Settings{});
  // A device that never ends must give defaults without hanging.
  EXPECT_EQ(load_settings("/dev/zero"), Settings{});
}

TEST(SettingsFile, AFileLargerThanOneMebibyteIsDefaultsWithOneLineAndIsNotRead) {
  TempDir dir;
  auto path = dir / "settings.json";
  // 400 MiB, sparse: a valid start, then zero bytes the reader would choke on.
  corvane::test::write_file(path, "{\"last_blueprint\": \"/big\"}");
  std::filesystem::resize_file(path, 400ull * 1024 * 1024);
  corvane::test::StderrCapture err;
  // Timing both loads shows the size is checked before any reading. The time is printed, not
  // asserted.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(load_settings(path), Settings{});
  EXPECT_EQ(load_settings(path), Settings{});
  auto took = std::chrono::steady_clock::now() - start;
  // The two loads log only one line between them.
  EXPECT_EQ(err.text(), "[corvane-desktop] settings file " + path.string() +
                            " is larger than 1 MiB; using the defaults\n");
  std::printf(
      "two loads of a 400 MiB settings file: %lld us\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));

  // Exactly 1 MiB is still read.
  auto limit = dir / "limit.json";
  std::string text = "{\"last_blueprint\": \"/edge\"}";
  // Padding with spaces to exactly 1048576 bytes keeps the text valid, because trailing white
  // space is allowed.
  text.resize(1024 * 1024, ' ');
  corvane::test::write_file(limit, text);
  EXPECT_EQ(load_settings(limit), with_last("/edge"));
}

TEST(SettingsFile, ChangesFromTwoThreadsKeepEachOthersField) {
  TempDir home;
  // HOME points to the temporary folder and XDG_DATA_HOME is unset, so settings_path falls under
  // that home.
  EnvOverride h("HOME", home.path().string());
  EnvOverride data("XDG_DATA_HOME", std::nullopt);
  corvane::test::HeadlessApp a;
  // Each thread changes its own field 50 times. If a change were not read, changed and written as
  // one step, a write could bring back the other thread's older value.
  std::jthread switches([&] {
    for (int i = 0; i < 50; ++i)
      change_settings(a.app, [i](Settings& s) { s.last_blueprint = "/p/" + std::to_string(i); });
  });
  std::jthread prompts([&] {
    for (int i = 0; i < 50; ++i)
      change_settings(a.app, [i](Settings& s) { s.cli_install_prompted = i % 2 == 1; });
  });
  switches.join();
  prompts.join();
  Settings final_state = load_settings(settings_path(a.app));
  // Each thread's last change used i = 49, giving /p/49, and 49 % 2 == 1 gives true.
  EXPECT_EQ(final_state.last_blueprint, "/p/49");
  EXPECT_TRUE(final_state.cli_install_prompted);
}

namespace {
// Builds an App whose identifier names its data folder, as the settings_path check below shows.
corvane::shellkit::App headless_app() {
  corvane::shellkit::AppManifest manifest;
  manifest.config.identifier = "com.brindlework.corvane";
  return corvane::shellkit::AppBuilder().build(
      manifest, std::make_shared<corvane::shellkit::HeadlessBackend>());
}
}  // namespace

TEST(ProjectsBaseDir, DocumentsCorvaneOrTheConfiguredBase) {
  TempDir home;
  EnvOverride h("HOME", home.path().string());
  EnvOverride data("XDG_DATA_HOME", std::nullopt);
  EnvOverride config("XDG_CONFIG_HOME", std::nullopt);
  // user-dirs.dirs names the documents folder through $HOME, which has to be expanded.
  corvane::test::write_file(home / ".config/user-dirs.dirs",
                            "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
  auto app = headless_app();
  // With XDG_DATA_HOME unset, the data folder is .local/share under HOME, followed by the
  // identifier.
  EXPECT_EQ(settings_path(app), home / ".local/share/com.brindlework.corvane/settings.json");

  auto base = projects_base_dir(app);
  // The default base is Corvane inside the documents folder, and the call creates it.
  EXPECT_EQ(base, home / "Documents/Corvane");
  EXPECT_TRUE(std::filesystem::is_directory(base));
  EXPECT_FALSE(std::filesystem::exists(settings_path(app)));  // reading never writes

  Settings s;
  s.projects_base = "";
  save_settings(settings_path(app), s);
  EXPECT_EQ(projects_base_dir(app), home / "Documents/Corvane");  // empty counts as absent

  // A non-empty projects_base wins over the default and is created if it is missing.
  s.projects_base = (home / "work/projects").string();
  save_settings(settings_path(app), s);
  EXPECT_EQ(projects_base_dir(app), home / "work/projects");
  EXPECT_TRUE(std::filesystem::is_directory(home / "work/projects"));
}

TEST(ProjectsBaseDir, DocumentsFolderCases) {
  struct Case {
    const char* name;
    std::optional<std::string> user_dirs;  // the user-dirs.dirs line, or no file
    std::string expected;                  // below home
  } cases[] = {
      {"no user-dirs file", std::nullopt, "Documents/Corvane"},
      {"a folder of home", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"", "Docs/Corvane"},
      {"home itself (turned off)", "XDG_DOCUMENTS_DIR=\"$HOME/\"", "Documents/Corvane"},
      {"home itself without slash", "XDG_DOCUMENTS_DIR=\"$HOME\"", "Documents/Corvane"},
  };
  // Each case gets a fresh home, since projects_base_dir creates folders in it. A documents entry
  // that is home itself, with or without a slash, falls back to Documents.
  for (const auto& c : cases) {
    TempDir home;
    EnvOverride h("HOME", home.path().string());
    EnvOverride data("XDG_DATA_HOME", std::nullopt);
    EnvOverride config("XDG_CONFIG_HOME", std::nullopt);
    if (c.user_dirs)
      corvane::test::write_file(home / ".config/user-dirs.dirs", *c.user_dirs + "\n");
    EXPECT_EQ(projects_base_dir(headless_app()), home / c.expected) << c.name;
  }
}
