#pragma once
// The whole desktop on the headless backend against the fake runtime of
// fixtures/fake-root, for the integration tests (private network namespace).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app_fixture.h"
#include "runtime_address.h"
#include "settings.h"
#include "test_support.h"
#include "waiting_page.h"

namespace corvane::test {

inline std::vector<nlohmann::json> log_records(const std::filesystem::path& log,
                                               const std::string& event = "") {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_file(log));
  std::string line;
  while (std::getline(in, line)) {
    auto r = nlohmann::json::parse(line, nullptr, false);
    if (r.is_object() && (event.empty() || r.value("event", "") == event)) out.push_back(r);
  }
  return out;
}

// Ended and reaped: a zombie still answers kill(pid, 0).
inline bool process_gone(pid_t pid) {
  return ::kill(pid, 0) != 0;
}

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

// The window's last navigation has settled the start: the runtime's page, or
// the waiting page's failure state.
inline bool start_settled(const std::vector<std::string>& navigations) {
  if (navigations.empty()) return false;
  const auto& last = navigations.back();
  return last == app::kRuntimeUrl || (last.find("waiting.html#state=") != std::string::npos &&
                                      last.find("#state=starting") == std::string::npos);
}

inline std::string waiting_url(app::WaitingState state, const std::filesystem::path& folder,
                               std::string detail = {}) {
  return app::waiting_page_url(state, folder, {std::move(detail), {}, {}});
}

// The fields of a waiting page's fragment ("state", "folder", "detail",
// "program", "output"), decoded; empty when the address is not the waiting page.
inline std::map<std::string, std::string> waiting_fields(const std::string& url) {
  std::map<std::string, std::string> fields;
  auto hash = url.find("waiting.html#");
  if (hash == std::string::npos) return fields;
  std::string_view rest = std::string_view(url).substr(hash + 13);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    rest.remove_prefix(amp == std::string_view::npos ? rest.size() : amp + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string value;
    for (std::size_t i = eq + 1; i < pair.size(); ++i) {
      if (pair[i] == '%' && i + 2 < pair.size()) {
        value += static_cast<char>(std::stoi(std::string(pair.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        value += pair[i];
      }
    }
    fields[std::string(pair.substr(0, eq))] = value;
  }
  return fields;
}

// The main window's last navigation.
inline std::string last_navigation(const shellkit::HeadlessBackend& backend) {
  auto main = backend.window_record("main");
  return main && !main->navigations.empty() ? main->navigations.back() : std::string();
}

struct DesktopFixture {
  TempDir dir;
  EnvOverride home{"HOME", dir.path().string()};
  EnvOverride data{"XDG_DATA_HOME", std::nullopt};
  EnvOverride config{"XDG_CONFIG_HOME", std::nullopt};
  std::filesystem::path log = dir / "runtime.log";
  std::unique_ptr<HeadlessApp> headless;
  std::shared_ptr<shellkit::HeadlessBackend> backend;
  shellkit::App* app = nullptr;
  std::jthread loop;

  // The fake runtime on the blueprint `first` in the test's own folder, which
  // is also home; `changes` come on top.
  explicit DesktopFixture(EnvChanges changes = {}) {
    // Keeps the projects folder inside the test's own folder.
    write_file(dir / ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
    // The start-up prompts are behind this home, so no install runs beside the test.
    write_file(dir / ".local/share/com.brindlework.corvane/settings.json",
               "{\"cli_install_prompted\": true, \"skills_install_prompted\": true}\n");
    auto env = test_environment({{"CORVANE_REPO_ROOT", FAKE_ROOT},
                                 {"FAKE_RUNTIME_LOG", log.string()},
                                 {"CORVANE_PROVIDER", "test"},
                                 {"CORVANE_BLUEPRINT", (dir / "first").string()}});
    for (const auto& [name, value] : changes) env = env.with(name, value);
    headless = std::make_unique<HeadlessApp>(std::move(env));
    backend = headless->backend;
    app = &headless->app;
  }
  ~DesktopFixture() {
    if (loop.joinable()) close_window();
  }
  // Runs the loop; returns once the setup hook has returned.
  void start_loop() {
    loop = std::jthread([this] { EXPECT_TRUE(app->run()); });
    ASSERT_TRUE(backend->wait_until([](const shellkit::HeadlessBackend& b) { return b.running(); },
                                    std::chrono::seconds(60)));
  }
  void start() {
    start_loop();
    // Setup goes on after the hook has returned, and ends by showing the runtime's page.
    ASSERT_TRUE(backend->wait_until(
        [](const shellkit::HeadlessBackend& b) {
          auto main = b.window_record("main");
          return !main || main->destroyed || start_settled(main->navigations);
        },
        std::chrono::seconds(60)));
  }
  void close_window() {
    backend->destroy_window("main");
    loop.join();
  }
  // What run_app does once the loop has ended.
  void quit() {
    app->quit();
    loop.join();
    app::supervisor(*app).shutdown();
  }
  std::optional<std::string> last_blueprint() const {
    return app::load_settings(dir / ".local/share/com.brindlework.corvane/settings.json")
        .last_blueprint;
  }
  std::filesystem::path watched() const {
    auto w = app::supervisor(*app).watched();
    std::lock_guard lock(w->mutex);
    return w->blueprint_dir;
  }
  int child_pid() const {
    auto proc = app::supervisor(*app).runtime();
    std::lock_guard lock(proc->mutex);
    return proc->sidecar_child ? proc->sidecar_child->pid() : -1;
  }
  // Every pid the fake runtimes logged: runtimes, wrappers and grandchildren.
  std::vector<pid_t> logged_pids() const {
    std::vector<pid_t> pids;
    for (const auto& r : log_records(log)) {
      if (r.contains("pid")) pids.push_back(r["pid"].get<int>());
      if (r.contains("child")) pids.push_back(r["child"].get<int>());
    }
    return pids;
  }
};

}  // namespace corvane::test
