// Runs in a private network namespace: the runtime address is ours alone.
#include "supervision.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_manifest.h"
#include "corvane/shellkit/headless_backend.h"
#include "runtime_address.h"
#include "settings.h"
#include "shared_state.h"
#include "startup.h"
#include "test_support.h"

using namespace corvane;
using namespace std::chrono_literals;
using test::EnvOverride;
using test::StderrCapture;
using test::TempDir;

namespace {

// Something else that answers on the runtime address.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(app::kRuntimePort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
    // Accept and drop every connection, like a busy server would answer.
    acceptor_ = std::thread([fd = fd_] {
      while (true) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        ::close(c);
      }
    });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::thread acceptor_;
};

std::vector<nlohmann::json> log_records(const std::filesystem::path& log) {
  std::vector<nlohmann::json> records;
  std::istringstream in(test::read_file(log));
  std::string line;
  while (std::getline(in, line)) records.push_back(nlohmann::json::parse(line));
  return records;
}

std::string http_get(const std::string& path) { return test::loopback_http_get(app::kRuntimePort, path); }

shellkit::ChildProcess start_sh(const std::string& script) {
  shellkit::SpawnRequest request;
  request.program = "sh";
  request.args = {"-c", script};
  auto child = shellkit::spawn_process(request);
  EXPECT_TRUE(child) << child.error();
  return std::move(*child);
}

struct DesktopFixture {
  TempDir dir;
  EnvOverride home{"HOME", dir.path().string()};
  EnvOverride data{"XDG_DATA_HOME", std::nullopt};
  EnvOverride root{"CORVANE_REPO_ROOT", FAKE_ROOT};
  EnvOverride log{"FAKE_RUNTIME_LOG", (dir / "runtime.log").string()};
  EnvOverride provider{"CORVANE_PROVIDER", "test"};
  EnvOverride target{"CORVANE_TARGET", std::nullopt};
  EnvOverride ui{"CORVANE_UI_DIST", std::nullopt};
  std::shared_ptr<shellkit::HeadlessBackend> backend =
      std::make_shared<shellkit::HeadlessBackend>();
  shellkit::App app = app::make_app_builder().build(app::build_app_manifest({}), backend);
  std::jthread loop;

  void start() {
    loop = std::jthread([this] { EXPECT_TRUE(app.run()); });
    ASSERT_TRUE(
        backend->wait_until([](const shellkit::HeadlessBackend& b) { return b.running(); }, 60s));
  }
  void close_window() {
    backend->destroy_window("main");
    loop.join();
  }
};

}  // namespace

TEST(Readiness, EndsAtOnceWhenSomethingElseAnswersAndPortFreeTimesOut) {
  Listener other;
  ASSERT_TRUE(other.bound());
  StderrCapture err;
  auto start = std::chrono::steady_clock::now();
  app::wait_for_runtime_ready();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  app::wait_for_port_free();  // about 10 s: the port stays taken
  std::string text = err.text();
  EXPECT_TRUE(text.starts_with("[corvane-desktop] 127.0.0.1:7474 ready in ")) << text;
  EXPECT_NE(text.find("[corvane-desktop] timed out waiting for 127.0.0.1:7474 to free\n"),
            std::string::npos)
      << text;
}

TEST(StopRuntimeChild, ARuntimeThatEndsByItselfIsNotKilled) {
  auto child = start_sh("sleep 1; exit 3");
  app::stop_runtime_child(child);
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
}

TEST(StopRuntimeChild, ARuntimeThatIgnoresTheStopIsKilledAfterAboutTwoSeconds) {
  auto child = start_sh("trap '' TERM; sleep 60");
  auto start = std::chrono::steady_clock::now();
  app::stop_runtime_child(child);
  auto took = std::chrono::steady_clock::now() - start;
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_GE(took, 1900ms);
  std::printf(
      "stop took %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST(Desktop, StartsTheRuntimeNavigatesAndStopsItWhenTheWindowIsDestroyed) {
  DesktopFixture f;
  auto blueprint = f.dir / "projects/new-bp";  // missing: created
  EnvOverride bp("CORVANE_BLUEPRINT", blueprint.string());
  EnvOverride ui("CORVANE_UI_DIST", "/srv/ui-dist");
  StderrCapture err;
  f.start();
  std::string text = err.text();
  EXPECT_NE(text.find("[corvane-desktop] starting runtime: blueprint=" + blueprint.string() +
                      " target=" + blueprint.string() + " ui_dist=/srv/ui-dist\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(std::string("[corvane-desktop] fallback: node ") + FAKE_ROOT +
                      "/packages/runtime/dist/bin.js\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[corvane-desktop] 127.0.0.1:7474 ready in "), std::string::npos) << text;
  EXPECT_TRUE(std::filesystem::is_directory(blueprint));
  auto window = f.backend->window_record("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->navigations, std::vector<std::string>{"http://127.0.0.1:7474/"});
  {
    auto& watched = f.app.state<app::WatchedBlueprint>();
    std::lock_guard lock(watched.mutex);
    EXPECT_EQ(watched.blueprint_dir, blueprint);
  }
  auto records = log_records(f.dir / "runtime.log");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0]["args"],
            nlohmann::json({"run", "--blueprint", blueprint.string(), "--target",
                            blueprint.string(), "--allow-dirty", "--apply"}));
  EXPECT_EQ(records[0]["env"]["CORVANE_UI_DIST"], "/srv/ui-dist");
  EXPECT_EQ(records[0]["env"]["CORVANE_PROVIDER"], "test");
  EXPECT_TRUE(records[0]["env"]["CORVANE_BACKEND"].is_null());
  EXPECT_EQ(records[0]["cwd"], std::string(FAKE_ROOT) + "/packages/runtime");
  int pid = records[0]["pid"];

  f.close_window();
  EXPECT_NE(err.text().find("[corvane-desktop] runtime sidecar terminated\n"), std::string::npos);
  EXPECT_NE(::kill(pid, 0), 0);  // stopped and reaped
  EXPECT_FALSE(app::runtime_answers(200ms));
  EXPECT_FALSE(
      std::filesystem::exists(f.dir / ".local/share/com.brindlework.corvane/settings.json"));
}

TEST(Desktop, ARuntimeThatCannotStartIsLoggedAndTheWindowIsStillNavigated) {
  DesktopFixture f;
  TempDir empty_root;
  EnvOverride root("CORVANE_REPO_ROOT", empty_root.path().string());
  EnvOverride path("PATH", "/nonexistent");  // no pnpm
  EnvOverride bp("CORVANE_BLUEPRINT", (f.dir / "bp").string());
  StderrCapture err;
  f.start();  // a little over 15 s
  std::string text = err.text();
  EXPECT_NE(text.find("[corvane-desktop] failed to spawn runtime sidecar: "), std::string::npos)
      << text;
  EXPECT_NE(text.find("[corvane-desktop] timed out waiting for 127.0.0.1:7474\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(f.backend->window_record("main")->navigations,
            std::vector<std::string>{"http://127.0.0.1:7474/"});
  f.close_window();
  // No runtime ran, so nothing is stopped and nothing is written.
  EXPECT_EQ(err.text().find("runtime sidecar terminated"), std::string::npos);
}

TEST(Desktop, APortHeldByAnotherProgramDoesNotStopStartUp) {
  DesktopFixture f;
  Listener other;
  ASSERT_TRUE(other.bound());
  EnvOverride bp("CORVANE_BLUEPRINT", (f.dir / "bp").string());
  StderrCapture err;
  f.start();
  EXPECT_NE(err.text().find("ready in"), std::string::npos);
  EXPECT_EQ(f.backend->window_record("main")->navigations.size(), 1u);
  f.close_window();  // the runtime could not listen and has ended or is stopped
  EXPECT_NE(err.text().find("runtime sidecar terminated"), std::string::npos);
}

TEST(Desktop, ARuntimeThatEndsByItselfDuringTheStopIsNotKilledAndTheLineIsStillWritten) {
  DesktopFixture f;
  EnvOverride bp("CORVANE_BLUEPRINT", (f.dir / "bp").string());
  StderrCapture err;
  f.start();
  ASSERT_NE(http_get("/exit-after?ms=500").find("ok"), std::string::npos);
  f.close_window();
  EXPECT_NE(err.text().find("[corvane-desktop] runtime sidecar terminated\n"), std::string::npos)
      << err.text();
  // A killed runtime could not have logged its own exit.
  bool exited = false;
  for (const auto& r : log_records(f.dir / "runtime.log")) exited |= r.value("event", "") == "exit";
  EXPECT_TRUE(exited) << test::read_file(f.dir / "runtime.log");
}
