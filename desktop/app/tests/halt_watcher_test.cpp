#include "halt_watcher.h"

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "shared_state.h"
#include "startup.h"
#include "test_support.h"

using namespace corvane;
using test::TempDir;
using Clock = std::filesystem::file_time_type::clock;

TEST(HaltLabels, Table) {
  struct Case {
    const char* name;
    app::HaltLabels labels;
  } cases[] = {
      {"HALT-budget-EP-0012.md", {"EP-0012", "budget"}},
      {"HALT-a-EP-1-EP-2.md", {"EP-2", "a-EP-1"}},
      {"HALT-EP-0007.md", {"EP-0007", "halt"}},
      {"HALT--EP-3.md", {"-EP-3", "halt"}},
      {"HALT-review.md", {"review", "halt"}},
      {"HALT-HALT-x.md.md", {"x", "halt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(app::halt_labels(c.name), c.labels) << c.name;
}

TEST(HaltFileName, CaseSensitivePrefixAndSuffix) {
  EXPECT_TRUE(app::is_halt_file_name("HALT-x.md"));
  EXPECT_FALSE(app::is_halt_file_name("halt-x.md"));
  EXPECT_FALSE(app::is_halt_file_name("HALT-x.MD"));
  EXPECT_FALSE(app::is_halt_file_name("notes.md"));
}

namespace {

struct WatcherFixture {
  TempDir blueprint;
  std::filesystem::path halts = blueprint / ".corvane/halts";
  std::shared_ptr<shellkit::HeadlessBackend> backend =
      std::make_shared<shellkit::HeadlessBackend>();
  shellkit::App app;
  app::HaltWatcher watcher;
  Clock::time_point base = Clock::now() - std::chrono::hours(1);

  WatcherFixture()
      : app(app::make_app_builder(test::test_environment())
                .build(app::build_app_manifest({}), backend)),
        watcher(app) {
    backend->create_windows(app.manifest(), {});
    watch(blueprint.path());
  }
  void watch(const std::filesystem::path& folder) {
    auto& w = app.state<app::WatchedBlueprint>();
    std::lock_guard lock(w.mutex);
    w.blueprint_dir = folder;
  }
  void halt(const std::string& name, int seconds) {
    test::write_file(halts / name, "halt");
    std::filesystem::last_write_time(halts / name, base + std::chrono::seconds(seconds));
  }
  std::size_t notices() const { return backend->notifications().size(); }
  std::optional<std::int64_t> badge() const {
    auto badges = backend->window_record("main")->badges;
    return badges.empty() ? std::optional<std::int64_t>(-1) : badges.back();
  }
  std::size_t badge_calls() const { return backend->window_record("main")->badges.size(); }
};

}  // namespace

TEST(HaltWatcher, FirstPassRecordsThenNewAndRewrittenFilesAreAnnounced) {
  WatcherFixture f;
  f.halt("HALT-a-EP-1.md", 1);
  f.halt("HALT-b-EP-2.md", 1);
  f.halt("HALT-c-EP-3.md", 1);
  f.watcher.pass();
  EXPECT_EQ(f.notices(), 0u);
  EXPECT_EQ(f.badge(), 3);

  f.halt("HALT-budget-EP-0012.md", 1);
  f.watcher.pass();
  ASSERT_EQ(f.notices(), 1u);
  EXPECT_EQ(f.backend->notifications()[0].title, "Corvane needs you");
  EXPECT_EQ(f.backend->notifications()[0].body,
            "EP-0012 halted \xE2\x80\x94 budget. Open Corvane to resume.");
  EXPECT_EQ(
      f.backend->window_record("main")->attention,
      (std::vector<std::optional<shellkit::AttentionKind>>{shellkit::AttentionKind::critical}));
  EXPECT_EQ(f.badge(), 4);

  f.halt("HALT-a-EP-1.md", 1);  // same time: not again
  f.watcher.pass();
  EXPECT_EQ(f.notices(), 1u);
  f.halt("HALT-a-EP-1.md", 2);  // later: again
  f.watcher.pass();
  EXPECT_EQ(f.notices(), 2u);

  std::filesystem::remove(f.halts / "HALT-b-EP-2.md");
  f.watcher.pass();
  EXPECT_EQ(f.notices(), 2u);
  EXPECT_EQ(f.badge(), 3);
  f.halt("HALT-b-EP-2.md", 5);
  f.watcher.pass();
  EXPECT_EQ(f.notices(), 3u);
  EXPECT_EQ(f.badge(), 4);
}

TEST(HaltWatcher, TwoNewFilesInOnePassGiveTwoNoticesInListingOrder) {
  WatcherFixture f;
  std::filesystem::create_directories(f.halts);
  f.watcher.pass();
  f.halt("HALT-x-EP-1.md", 1);
  f.halt("HALT-y-EP-2.md", 1);
  test::StderrCapture err;
  f.watcher.pass();
  std::vector<std::string> listed;
  for (const auto& e : std::filesystem::directory_iterator(f.halts))
    listed.push_back(e.path().filename());
  ASSERT_EQ(f.notices(), 2u);
  std::string text = err.text();
  for (std::size_t i = 0; i < 2; ++i) {
    auto labels = app::halt_labels(listed[i]);
    EXPECT_EQ(f.backend->notifications()[i].body.substr(0, labels.plan.size()), labels.plan);
  }
  auto first = app::halt_labels(listed[0]);
  EXPECT_TRUE(text.starts_with("[corvane-desktop] halt notification: " + first.plan +
                               " \xE2\x80\x94 " + first.guardrail + "\n"))
      << text;
  EXPECT_EQ(test::count_of(text, "halt notification"), 2u);
}

TEST(HaltWatcher, MissingFolderRemovesTheBadgeAndItsFirstListingAnnouncesNothing) {
  WatcherFixture f;
  f.watcher.pass();
  EXPECT_EQ(f.badge(), std::nullopt);
  f.halt("HALT-first.md", 1);  // folder and first file appear together
  f.watcher.pass();
  EXPECT_EQ(f.notices(), 0u);
  EXPECT_EQ(f.badge(), 1);
}

TEST(HaltWatcher, NameRulesAndAFolderNamedLikeAHaltFile) {
  WatcherFixture f;
  std::filesystem::create_directories(f.halts);
  f.watcher.pass();
  f.halt("halt-x.md", 1);
  f.halt("HALT-x.MD", 1);
  f.halt("notes.md", 1);
  std::filesystem::create_directories(f.halts / "HALT-dir.md");
  f.watcher.pass();
  ASSERT_EQ(f.notices(), 1u);
  EXPECT_EQ(f.backend->notifications()[0].body,
            "dir halted \xE2\x80\x94 halt. Open Corvane to resume.");
  EXPECT_EQ(f.badge(), 1);
}

TEST(HaltWatcher, AfterASwitchTheFirstPassAnnouncesNothing) {
  WatcherFixture f;
  f.watcher.pass();
  TempDir other;
  test::write_file(other / ".corvane/halts/HALT-new-EP-9.md", "halt");
  f.watch(other.path());
  f.watcher.pass();
  EXPECT_EQ(f.notices(), 0u);
  EXPECT_EQ(f.badge(), 1);
  test::write_file(other / ".corvane/halts/HALT-next-EP-10.md", "halt");
  f.watcher.pass();
  EXPECT_EQ(f.notices(), 1u);
}

TEST(HaltWatcher, EmptyFolderPathTouchesNothingAndFailedNotificationsAreIgnored) {
  WatcherFixture f;
  f.watch({});
  f.watcher.pass();
  EXPECT_EQ(f.badge_calls(), 0u);
  f.watch(f.blueprint.path());
  std::filesystem::create_directories(f.halts);
  f.watcher.pass();
  f.backend->fail_notifications(true);
  f.halt("HALT-z.md", 1);
  f.watcher.pass();
  EXPECT_EQ(f.badge(), 1);
  EXPECT_EQ(f.backend->window_record("main")->attention.size(), 1u);
}

TEST(HaltWatcher, NamesAreRepairedAndEntriesWithoutAWriteTimeAreNotCounted) {
  WatcherFixture f;
  std::filesystem::create_directories(f.halts);
  f.watcher.pass();
  f.halt("HALT-\xFF-EP-1.md", 1);  // not UTF-8
  std::filesystem::create_symlink(f.halts / "nowhere", f.halts / "HALT-gone.md");
  f.watcher.pass();
  ASSERT_EQ(f.notices(), 1u);
  EXPECT_EQ(f.backend->notifications()[0].body,
            "EP-1 halted \xE2\x80\x94 \xEF\xBF\xBD. Open Corvane to resume.");
  EXPECT_EQ(f.badge(), 1);

  // A rewrite one nanosecond later is later.
  auto written = std::filesystem::last_write_time(f.halts / "HALT-\xFF-EP-1.md");
  std::filesystem::last_write_time(f.halts / "HALT-\xFF-EP-1.md",
                                   written + std::chrono::nanoseconds(1));
  f.watcher.pass();
  EXPECT_EQ(f.notices(), 2u);
}

TEST(HaltWatcher, ControlCharactersInANameAreEscapedInTheLogLine) {
  WatcherFixture f;
  std::filesystem::create_directories(f.halts);
  f.watcher.pass();
  f.halt("HALT-x\n[corvane-desktop] x\x1b[2J-EP-7.md", 1);
  test::StderrCapture err;
  f.watcher.pass();
  ASSERT_EQ(f.notices(), 1u);
  EXPECT_EQ(err.text(),
            "[corvane-desktop] halt notification: EP-7 \xE2\x80\x94 x\\n[corvane-desktop] "
            "x\\x1b[2J\n");
}
