// The runtime's whole process tree ends with every stop, whatever groups and
// sessions the runtime puts its children in. Private network namespace.
#include <atomic>

#include <gtest/gtest.h>

#include "blueprint_switch.h"
#include "desktop_fixture.h"

using namespace corvane;
using namespace std::chrono_literals;
using test::DesktopFixture;

namespace {

struct TreeKind {
  const char* name;
  test::EnvChanges env;
};

const TreeKind kTrees[] = {
    {"a grandchild in a session of its own", {{"FAKE_RUNTIME_GRANDCHILD", "1"}}},
    {"the server kept in a child, like pnpm, which ignores SIGTERM",
     {{"FAKE_RUNTIME_WRAP", "1"}, {"FAKE_RUNTIME_GRANDCHILD", "1"}}},
};

enum class Stop { window_close, quit, blueprint_switch };

// Waits until the runtime's tree is complete and returns its pids.
std::vector<pid_t> running_tree(const DesktopFixture& f, std::size_t grandchildren) {
  EXPECT_TRUE(test::eventually(
      [&] { return test::log_records(f.log, "grandchild").size() >= grandchildren; }, 60s));
  return f.logged_pids();
}

void expect_gone(const std::vector<pid_t>& pids, const std::string& what) {
  ASSERT_FALSE(pids.empty()) << what;
  for (pid_t pid : pids) {
    // Reaped by the subreaper right after the stop; allow for a loaded machine.
    EXPECT_TRUE(test::eventually([&] { return test::process_gone(pid); }, 10s))
        << what << ": pid " << pid << " is left";
  }
}

}  // namespace

TEST(ProcessTree, NothingIsLeftAfterAnyStop) {
  for (const auto& tree : kTrees) {
    for (Stop stop : {Stop::window_close, Stop::quit, Stop::blueprint_switch}) {
      std::string what =
          std::string(tree.name) + ", stop " + std::to_string(static_cast<int>(stop));
      DesktopFixture f(tree.env);
      f.start();
      auto pids = running_tree(f, 1);
      switch (stop) {
        case Stop::window_close:
          f.close_window();
          break;
        case Stop::quit:
          f.quit();
          break;
        case Stop::blueprint_switch: {
          EXPECT_TRUE(app::switch_blueprint(*f.app, f.dir / "second")) << what;
          expect_gone(pids, what);
          auto both = running_tree(f, 2);
          f.close_window();
          pids = both;
          break;
        }
      }
      expect_gone(pids, what);
    }
  }
}

TEST(ProcessTree, ClosingTheWindowDuringTheReadinessWaitEndsItAndTheTree) {
  // Listens only after the 15 s wait would have given up.
  DesktopFixture f({{"FAKE_RUNTIME_WRAP", "1"},
                    {"FAKE_RUNTIME_GRANDCHILD", "1"},
                    {"FAKE_RUNTIME_LISTEN_AFTER_MS", "30000"}});
  test::StderrCapture err;
  f.start_loop();
  // The loop turns while setup waits: the menu is in place and a posted task runs.
  std::atomic<bool> ran{false};
  f.app->post([&] { ran = true; });
  ASSERT_TRUE(test::eventually([&] { return ran.load(); }, 30s));
  EXPECT_TRUE(f.backend->menu());
  auto pids = running_tree(f, 1);
  const std::vector<std::string> waiting{
      test::waiting_url(app::WaitingState::starting, f.dir / "first")};
  EXPECT_EQ(f.backend->window_record("main")->navigations, waiting);

  f.close_window();
  app::supervisor(*f.app).shutdown();  // what run_app does once the loop has ended
  expect_gone(pids, "closed during the wait");
  std::string text = err.text();
  EXPECT_NE(text.find("[corvane-desktop] runtime ended before 127.0.0.1:7474 answered\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("timed out"), std::string::npos) << text;
  EXPECT_NE(text.find("[corvane-desktop] runtime sidecar terminated\n"), std::string::npos) << text;
  EXPECT_EQ(f.backend->window_record("main")->navigations, waiting);  // never the runtime's page
}
