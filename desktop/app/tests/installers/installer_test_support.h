#pragma once
// Shared by the installer tests: a UI that records what it is asked to show,
// and the loopback distribution site (generated once, one server per test).
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../test_support.h"
#include "corvane/shellkit/process.h"
#include "installers/installer_context.h"

namespace corvane::test {

struct RecordingUi {
  std::vector<shellkit::Notification> notes;
  std::vector<shellkit::MessageDialogRequest> dialogs;
  std::vector<std::string> logs;

  app::installers::InstallerUi ui() {
    app::installers::InstallerUi ui;
    ui.notify = [this](const shellkit::Notification& n) { notes.push_back(n); };
    ui.show_message = [this](const shellkit::MessageDialogRequest& r,
                             std::stop_token) -> std::optional<bool> {
      dialogs.push_back(r);
      return true;
    };
    ui.log = [this](std::string_view line) { logs.emplace_back(line); };
    return ui;
  }
};

// A generated site tree served on a free loopback port; requests land in log().
class DistSite {
 public:
  explicit DistSite(const std::filesystem::path& root) : root_(root) {
    port_file_ = state_.path() / "port";
    log_file_ = state_.path() / "requests.log";
    shellkit::SpawnRequest request;
    request.program = PYTHON3;
    request.args = {std::string(DIST_SITE_DIR) + "/serve.py",
                    "--root",
                    root.string(),
                    "--port-file",
                    port_file_.string(),
                    "--log",
                    log_file_.string()};
    request.stdin_mode = shellkit::SpawnRequest::Input::null;
    auto child = shellkit::spawn_process(request);
    if (child) server_ = std::move(*child);
    eventually([&] { return std::filesystem::exists(port_file_); }, std::chrono::seconds(30));
    port_ = read_file(port_file_);
  }
  ~DistSite() {
    (void)server_.kill();
    (void)server_.wait();
  }
  DistSite(const DistSite&) = delete;
  DistSite& operator=(const DistSite&) = delete;

  std::string url(const std::string& site) const {
    return "http://127.0.0.1:" + port_ + "/" + site;
  }
  std::string log() const { return read_file(log_file_); }

  // Generates the site tree into `out` (deterministic, so once per test binary is enough).
  static void generate(const std::filesystem::path& out) {
    shellkit::SpawnRequest request;
    request.program = PYTHON3;
    request.args = {std::string(DIST_SITE_DIR) + "/generate.py", out.string()};
    request.stdin_mode = shellkit::SpawnRequest::Input::null;
    auto child = shellkit::spawn_process(request);
    if (child) (void)child->wait();
  }

 private:
  std::filesystem::path root_;
  TempDir state_;
  std::filesystem::path port_file_;
  std::filesystem::path log_file_;
  std::string port_;
  shellkit::ChildProcess server_;
};

// Every entry under `dir` (links not followed) with its kind and content.
inline std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    auto rel = std::filesystem::relative(it->path(), dir).string();
    auto status = it->symlink_status();
    if (std::filesystem::is_symlink(status)) {
      out[rel] = "link:" + std::filesystem::read_symlink(it->path()).string();
    } else if (std::filesystem::is_directory(status)) {
      out[rel] = "dir";
    } else {
      out[rel] = "file:" + read_file(it->path());
    }
  }
  return out;
}

// A test against the site with a temporary HOME and TMPDIR and a recording UI.
// The site tree is generated once per test binary.
class SiteTest : public ::testing::Test {
 protected:
  static const std::filesystem::path& site_root() {
    static TempDir root;
    static bool generated = (DistSite::generate(root.path()), true);
    (void)generated;
    return root.path();
  }

  app::installers::InstallerContext context_for(const std::string& base) {
    app::installers::InstallerContext c;
    c.env.home = home_.path();
    c.env.vars = app::Environment({{"PATH", "/usr/bin:/bin"},
                                   {"HOME", home_.path().string()},
                                   {"TMPDIR", tmp_.path().string()},
                                   {"SHELL", "/bin/sh"},
                                   {"CORVANE_DIST_URL", base}},
                                  {});
    c.env.limits = {5, 2, 60};
    // Installer children are only ever forked by a spawner thread.
    static const auto spawner = shellkit::ProcessSpawner::start();
    c.env.spawner = *spawner;
    c.ui = ui_.ui();
    return c;
  }

  DistSite site_{site_root()};
  TempDir home_;
  TempDir tmp_;
  RecordingUi ui_;
};

// Running, not a zombie that nobody has reaped yet.
inline bool process_running(pid_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The pids a fixture script wrote, one a line.
inline std::vector<pid_t> recorded_pids(const std::filesystem::path& file) {
  std::vector<pid_t> pids;
  std::istringstream in(read_file(file));
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

inline bool folder_is_empty(const std::filesystem::path& dir) {
  return std::filesystem::is_empty(dir);
}

}  // namespace corvane::test
