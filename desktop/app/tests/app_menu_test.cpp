/*
 * Tests the menu tree from app_menu_tree, the menu listener on the headless backend, and menu
 * installation. MenuFixture points HOME at a temporary folder that holds a user-dirs file, so the
 * projects folder is HOME/Documents/Corvane. Dialogs open from other threads, so listener tests
 * wait on the backend.
 */
#include "app_menu.h"

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "settings.h"
#include "startup.h"
#include "test_support.h"

using namespace corvane;
using shellkit::MenuItem;
using test::EnvOverride;
using test::TempDir;

namespace {

// One menu entry cut down to the compared fields, so a whole submenu is checked with one
// EXPECT_EQ.
struct Row {
  MenuItem::Kind kind;
  std::string id;
  std::string label;
  std::string accelerator;
};

std::vector<Row> rows(const MenuItem& submenu) {
  std::vector<Row> out;
  for (const auto& item : submenu.children)
    out.push_back({item.kind, item.id, item.label, item.accelerator});
  return out;
}

// EXPECT_EQ on vectors of Row needs this; all four fields must match.
bool operator==(const Row& a, const Row& b) {
  return a.kind == b.kind && a.id == b.id && a.label == b.label && a.accelerator == b.accelerator;
}

// Prints rows in gtest failures; the kind is not printed, so a kind mismatch shows rows that look
// equal.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.id << "|" << r.label << "|" << r.accelerator;
}

// Short names keep the expected tables aligned.
const auto own = MenuItem::Kind::item;
const auto sep = MenuItem::Kind::separator;
const auto pre = MenuItem::Kind::predefined;

}  // namespace

TEST(AppMenu, TreeLabelsIdsAcceleratorsAndOrder) {
  auto menu = app::app_menu_tree();
  ASSERT_EQ(menu.submenus.size(), 3u);
  EXPECT_EQ(menu.submenus[0].label, "Corvane");
  EXPECT_EQ(menu.submenus[1].label, "File");
  EXPECT_EQ(menu.submenus[2].label, "Edit");
  const std::string ellipsis = "\xE2\x80\xA6";
  // The order is exact: here predefined items carry empty labels and accelerators, and separators
  // carry empty ids.
  EXPECT_EQ(rows(menu.submenus[0]),
            (std::vector<Row>{{pre, "predefined:about", "", ""},
                              {sep, "", "", ""},
                              {own, "install_cli", "Install CLI" + ellipsis, ""},
                              {own, "install_skills", "Install/Update Skills" + ellipsis, ""},
                              {own, "check_updates", "Check for Updates" + ellipsis, ""},
                              {sep, "", "", ""},
                              {pre, "predefined:quit", "", ""}}));
  EXPECT_EQ(rows(menu.submenus[1]),
            (std::vector<Row>{{own, "new_project", "New Project" + ellipsis, "CmdOrCtrl+N"},
                              {own, "open_blueprint", "Open Project" + ellipsis, "CmdOrCtrl+O"},
                              {sep, "", "", ""},
                              {pre, "predefined:close_window", "", ""}}));
  // Only predefined items are collected, so the separator is checked by its index below.
  std::vector<shellkit::PredefinedItem> edit;
  for (const auto& item : menu.submenus[2].children) {
    if (item.kind == pre) edit.push_back(item.predefined);
  }
  using P = shellkit::PredefinedItem;
  EXPECT_EQ(edit, (std::vector<P>{P::undo, P::redo, P::cut, P::copy, P::paste, P::select_all}));
  // After undo and redo, the third child must be a separator.
  EXPECT_EQ(menu.submenus[2].children[2].kind, sep);
  // Every own item in any submenu must be enabled and end with the ellipsis string, never with
  // three dots.
  for (const auto& submenu : menu.submenus) {
    for (const auto& item : submenu.children) {
      if (item.kind == own) {
        EXPECT_TRUE(item.enabled);
        EXPECT_TRUE(item.label.ends_with(ellipsis)) << item.label;
        EXPECT_EQ(item.label.find("..."), std::string::npos);
      }
    }
  }
}

namespace {

// Members are built in declaration order, so HOME and the XDG variables are changed before
// HeadlessApp copies the process environment, and they are restored only after the app is
// destroyed.
struct MenuFixture {
  TempDir home;
  EnvOverride h{"HOME", home.path().string()};
  EnvOverride data{"XDG_DATA_HOME", std::nullopt};
  EnvOverride config{"XDG_CONFIG_HOME", std::nullopt};
  test::HeadlessApp headless;
  std::shared_ptr<shellkit::HeadlessBackend> backend = headless.backend;
  shellkit::App app = headless.app;
  std::filesystem::path projects() const { return home / "Documents/Corvane"; }
  MenuFixture() {
    test::write_file(home / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
    // Windows from the app's manifest exist before any menu event is sent.
    backend->create_windows(app.manifest(), {});
  }
};

}  // namespace

TEST(MenuListener, NewProjectOpensASaveDialogInTheProjectsFolder) {
  MenuFixture f;
  // The projects folder does not exist yet; the handler has to create it.
  EXPECT_FALSE(std::filesystem::exists(f.projects()));
  app::handle_menu_event(f.app, {"new_project"});
  // The dialog opens on another thread, so the test polls the backend instead of checking at once.
  ASSERT_TRUE(f.backend->wait_until(
      [](const shellkit::HeadlessBackend& b) { return !b.file_dialogs().empty(); }));
  auto request = f.backend->file_dialogs()[0];
  EXPECT_EQ(request.kind, shellkit::FileDialogRequest::Kind::save_file);
  EXPECT_EQ(request.starting_folder, f.projects());
  EXPECT_EQ(request.proposed_name, "My Corvane Project");
  EXPECT_TRUE(request.title.empty());
  EXPECT_TRUE(std::filesystem::is_directory(f.projects()));  // created before the dialog opened
}

TEST(MenuListener, OpenProjectOpensAFolderPickerInTheProjectsFolder) {
  MenuFixture f;
  app::handle_menu_event(f.app, {"open_blueprint"});
  ASSERT_TRUE(f.backend->wait_until(
      [](const shellkit::HeadlessBackend& b) { return !b.file_dialogs().empty(); }));
  auto request = f.backend->file_dialogs().at(0);
  EXPECT_EQ(request.kind, shellkit::FileDialogRequest::Kind::pick_folder);
  EXPECT_EQ(request.starting_folder, f.projects());
  EXPECT_TRUE(request.proposed_name.empty());
}

TEST(MenuListener, CancelledAndNonLocalChoicesDoNothing) {
  MenuFixture f;
  test::StderrCapture err;
  // Four answers are queued, one for each dialog below: two cancels, an empty path and a relative
  // one.
  f.backend->script_file_answer(std::nullopt);             // cancelled
  f.backend->script_file_answer(std::filesystem::path());  // not a local path
  f.backend->script_file_answer(std::nullopt);
  f.backend->script_file_answer(std::filesystem::path("relative"));  // not a local path either
  app::handle_menu_event(f.app, {"new_project"});
  app::handle_menu_event(f.app, {"new_project"});
  app::handle_menu_event(f.app, {"open_blueprint"});
  app::handle_menu_event(f.app, {"open_blueprint"});
  EXPECT_TRUE(f.backend->wait_until(
      [](const shellkit::HeadlessBackend& b) { return b.file_dialogs().size() == 4u; }));
  // The callbacks run on their own threads: each has done what it would once it returned.
  EXPECT_TRUE(f.backend->wait_until(
      [](const shellkit::HeadlessBackend& b) { return b.answers_returned() == 4; }));
  // Nothing is written to stderr, and no settings file is written, for any of these choices.
  EXPECT_EQ(err.text(), "");
  EXPECT_FALSE(std::filesystem::exists(app::settings_path(f.app)));
}

TEST(MenuListener, OtherIdsDoNothing) {
  MenuFixture f;
  // Ids that differ only by case or a trailing space, the empty id and the predefined ids all fall
  // outside the listener's items.
  for (const char* id : {"predefined:quit", "predefined:about", "NEW_PROJECT", "new_project ",
                         "INSTALL_CLI", "", "anything"}) {
    app::handle_menu_event(f.app, {id});
  }
  EXPECT_TRUE(f.backend->file_dialogs().empty());
  EXPECT_TRUE(f.backend->message_dialogs().empty());
}

TEST(Setup, InstallsTheMenu) {
  MenuFixture f;
  // build_app_menu hands the tree to the backend, which keeps it for inspection.
  ASSERT_TRUE(app::build_app_menu(f.app));
  auto menu = f.backend->menu();
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->submenus.size(), 3u);
}
