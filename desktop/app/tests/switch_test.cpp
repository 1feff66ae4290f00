// Blueprint switches against the fake runtime, in a private network namespace.
#include "blueprint_switch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_manifest.h"
#include "corvane/shellkit/headless_backend.h"
#include "runtime_address.h"
#include "settings.h"
#include "shared_state.h"
#include "startup.h"
#include "supervision.h"
#include "test_support.h"

using namespace corvane;
using namespace std::chrono_literals;
using test::EnvOverride;
using test::StderrCapture;
using test::TempDir;

namespace {

std::string http_get(const std::string& path) {
  auto response = test::loopback_http_get(app::kRuntimePort, path);
  auto body = response.find("\r\n\r\n");
  return body == std::string::npos ? "" : response.substr(body + 4);
}

std::string served_blueprint() {
  auto status = nlohmann::json::parse(http_get("/status"), nullptr, false);
  return status.is_object() ? status.value("blueprint", "") : "";
}

std::vector<nlohmann::json> records(const std::filesystem::path& log, const std::string& event) {
  std::vector<nlohmann::json> out;
  std::istringstream in(test::read_file(log));
  std::string line;
  while (std::getline(in, line)) {
    auto r = nlohmann::json::parse(line, nullptr, false);
    if (r.is_object() && r.value("event", "") == event) out.push_back(r);
  }
  return out;
}

struct SwitchFixture {
  TempDir dir;
  EnvOverride home{"HOME", dir.path().string()};
  EnvOverride data{"XDG_DATA_HOME", std::nullopt};
  EnvOverride root{"CORVANE_REPO_ROOT", FAKE_ROOT};
  EnvOverride log{"FAKE_RUNTIME_LOG", (dir / "runtime.log").string()};
  EnvOverride provider{"CORVANE_PROVIDER", "test"};
  EnvOverride target{"CORVANE_TARGET", std::nullopt};
  EnvOverride ui{"CORVANE_UI_DIST", std::nullopt};
  EnvOverride blueprint{"CORVANE_BLUEPRINT", (dir / "first").string()};
  std::shared_ptr<shellkit::HeadlessBackend> backend =
      std::make_shared<shellkit::HeadlessBackend>();
  shellkit::App app = app::make_app_builder().build(app::build_app_manifest({}), backend);
  EnvOverride config{"XDG_CONFIG_HOME", std::nullopt};
  std::jthread loop;

  SwitchFixture() {
    // Keeps the projects folder inside the test's own folder.
    test::write_file(dir / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
  }
  ~SwitchFixture() {
    if (loop.joinable()) {
      backend->destroy_window("main");
      loop.join();
    }
  }
  void start() {
    loop = std::jthread([this] { EXPECT_TRUE(app.run()); });
    ASSERT_TRUE(
        backend->wait_until([](const shellkit::HeadlessBackend& b) { return b.running(); }, 60s));
  }
  std::optional<std::string> last_blueprint() const {
    return app::load_settings(dir / ".local/share/com.brindlework.corvane/settings.json")
        .last_blueprint;
  }
  std::filesystem::path watched() {
    auto& w = app.state<app::WatchedBlueprint>();
    std::lock_guard lock(w.mutex);
    return w.blueprint_dir;
  }
  int child_pid() {
    auto& proc = app.state<app::RuntimeProc>();
    std::lock_guard lock(proc.mutex);
    return proc.sidecar_child ? proc.sidecar_child->pid() : -1;
  }
};

}  // namespace

TEST(SwitchBlueprint, RestartsTheRuntimeOnTheNewFolderAndRecordsIt) {
  SwitchFixture f;
  f.start();
  EXPECT_EQ(served_blueprint(), (f.dir / "first").string());
  int old_pid = f.child_pid();
  auto second = f.dir / "second/deep";
  StderrCapture err;
  auto start = std::chrono::steady_clock::now();
  app::switch_blueprint(f.app, second);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);  // the old runtime ignores the stop and is killed after about 2 s
  std::string text = err.text();
  EXPECT_NE(text.find("[corvane-desktop] switching blueprint -> " + second.string() + "\n"),
            std::string::npos);
  EXPECT_NE(text.find("ready in"), std::string::npos) << text;
  EXPECT_TRUE(std::filesystem::is_directory(second));
  EXPECT_EQ(served_blueprint(), second.string());
  EXPECT_NE(::kill(old_pid, 0), 0);
  EXPECT_EQ(f.last_blueprint(), second.string());
  EXPECT_EQ(f.watched(), second);
  EXPECT_EQ(f.backend->window_record("main")->scripts,
            std::vector<std::string>{"window.location.reload()"});
}

TEST(SwitchBlueprint, WhileNoRuntimeRunsAndWithoutAWindow) {
  SwitchFixture f;  // never set up: no runtime, no window
  auto folder = f.dir / "solo";
  app::switch_blueprint(f.app, folder);
  EXPECT_EQ(served_blueprint(), folder.string());
  EXPECT_EQ(f.last_blueprint(), folder.string());
  EXPECT_EQ(f.watched(), folder);
  auto& proc = f.app.state<app::RuntimeProc>();
  std::lock_guard lock(proc.mutex);
  ASSERT_TRUE(proc.sidecar_child);
  app::stop_runtime_child(*proc.sidecar_child);
}

TEST(SwitchBlueprint, TwoSwitchesAtOnceEndOnTheLaterFolder) {
  SwitchFixture f;
  f.start();
  auto a = f.dir / "a";
  auto b = f.dir / "b";
  app::start_switch_blueprint_thread(f.app, a);
  app::start_switch_blueprint_thread(f.app, b);
  ASSERT_TRUE(test::eventually(
      [&] { return f.last_blueprint() == b.string() && served_blueprint() == b.string(); }, 120s));
  auto starts = records(f.dir / "runtime.log", "start");
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[1]["args"][2], a.string());
  EXPECT_EQ(starts[2]["args"][2], b.string());
  EXPECT_EQ(f.child_pid(), starts[2]["pid"].get<int>());
  EXPECT_EQ(f.watched(), b);
}

TEST(CreateProject, InitsAFolderThatAlreadyHoldsAProjectThenSwitches) {
  SwitchFixture f;
  f.start();
  auto project = f.dir / "projects/My Corvane Project";
  std::filesystem::create_directories(project / ".corvane");
  app::create_project(f.app, project);
  auto inits = records(f.dir / "runtime.log", "init");
  ASSERT_EQ(inits.size(), 1u);
  auto starts = records(f.dir / "runtime.log", "start");
  ASSERT_EQ(starts.size(), 3u);  // first run, init, new run
  EXPECT_EQ(starts[1]["args"], nlohmann::json({"init", project.string(), "--force"}));
  EXPECT_EQ(served_blueprint(), project.string());
  EXPECT_EQ(f.last_blueprint(), project.string());
}

TEST(CreateProject, ARuntimeThatCannotStartIsLoggedAndTheSwitchStillHappens) {
  SwitchFixture f;
  TempDir empty_root;
  EnvOverride root("CORVANE_REPO_ROOT", empty_root.path().string());
  EnvOverride path("PATH", "/nonexistent");
  auto project = f.dir / "new";
  StderrCapture err;
  app::create_project(f.app, project);  // a little over 15 s: nothing answers
  std::string text = err.text();
  EXPECT_NE(text.find("[corvane-desktop] init failed for " + project.string() + ": "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[corvane-desktop] failed to spawn runtime sidecar: "), std::string::npos)
      << text;
  EXPECT_NE(text.find("[corvane-desktop] timed out waiting for 127.0.0.1:7474\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(std::filesystem::is_directory(project));
  EXPECT_EQ(f.last_blueprint(), project.string());
}

TEST(MenuActions, OpenProjectSwitchesToTheChosenFolder) {
  SwitchFixture f;
  f.start();
  auto chosen = f.dir / "picked";
  std::filesystem::create_directories(chosen);
  f.backend->script_file_answer(chosen);
  f.backend->activate_menu("open_blueprint");
  ASSERT_TRUE(test::eventually(
      [&] {
        return served_blueprint() == chosen.string() && f.last_blueprint() == chosen.string();
      },
      60s));
}

TEST(MenuActions, NewProjectInitsAndOpensTheNamedFolder) {
  SwitchFixture f;
  f.start();
  auto chosen = f.dir / "Documents/Corvane/My Corvane Project";
  f.backend->script_file_answer(chosen);
  f.backend->activate_menu("new_project");
  ASSERT_TRUE(test::eventually(
      [&] {
        return served_blueprint() == chosen.string() && f.last_blueprint() == chosen.string();
      },
      60s));
  EXPECT_TRUE(std::filesystem::is_directory(chosen / ".corvane"));  // made by init
}
