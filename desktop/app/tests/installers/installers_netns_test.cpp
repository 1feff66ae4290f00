// Download bases that try to reach another host: the userinfo trick and a
// loopback site that redirects to a remote plain-http address. A listener on
// that address (10.9.9.9:8099 on the loopback device of a private network
// namespace) must see no connection, and no script runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "corvane/base/unique_fd.h"
#include "corvane/shellkit/updater.h"
#include "installer_test_support.h"
#include "installers/cli_install.h"
#include "installers/skills_install.h"
#include "installers/skills_version.h"

namespace corvane::app::installers {
namespace {

using corvane::test::TempDir;

constexpr const char* kRemote = "10.9.9.9:8099";

// Counts the connections made to 10.9.9.9:8099.
class RemoteListener {
 public:
  RemoteListener() {
    fd_ = corvane::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8099);
    ::inet_pton(AF_INET, "10.9.9.9", &addr.sin_addr);
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
             ::listen(fd_.get(), 16) == 0;
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        corvane::UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client.valid()) ++connections_;
      }
    });
  }
  bool bound() const { return bound_; }
  int connections() const { return connections_; }

 private:
  corvane::UniqueFd fd_;
  bool bound_ = false;
  std::atomic<int> connections_{0};
  std::jthread thread_;
};

class RemoteAddress : public corvane::test::SiteTest {
 protected:
  static void SetUpTestSuite() {
    shellkit::SpawnRequest add;
    add.program = "ip";
    add.args = {"addr", "add", "10.9.9.9/32", "dev", "lo"};
    add.stdin_mode = shellkit::SpawnRequest::Input::null;
    auto run = shellkit::run_captured(add);
    ASSERT_TRUE(run && run->exit_code == 0) << "run inside scripts/in-netns";
  }
  void SetUp() override {
    ASSERT_TRUE(listener_.bound());
    // The listener does see a plain connection, so a count of zero means something.
    shellkit::SpawnRequest probe;
    probe.program = "curl";
    probe.args = {"-s", "-m", "2", std::string("http://") + kRemote + "/"};
    probe.stdin_mode = shellkit::SpawnRequest::Input::null;
    (void)shellkit::run_captured(probe);
    ASSERT_TRUE(corvane::test::eventually([&] { return listener_.connections() == 1; },
                                          std::chrono::seconds(5)));
  }
  // The bases that must never reach the remote address, for a site folder.
  std::vector<std::string> tricks(const std::string& site) const {
    return {std::string("http://127.0.0.1:1@") + kRemote + "/" + site,
            site_.url("~redirect-to/" + std::string(kRemote) + "/" + site)};
  }
  RemoteListener listener_;
};

TEST_F(RemoteAddress, TheCliInstallFetchesNothingAndRunsNothing) {
  for (const auto& base : tricks("cli/good")) {
    ui_ = {};
    run_cli_install(context_for(base));
    ASSERT_EQ(ui_.dialogs.size(), 1u) << base;
    EXPECT_EQ(ui_.dialogs[0].title, "corvane CLI install failed") << base;
    EXPECT_FALSE(std::filesystem::exists(home_ / ".corvane-install-record")) << base;
  }
  EXPECT_NE(ui_.dialogs[0].message.find("was redirected to a refused address"), std::string::npos)
      << ui_.dialogs[0].message;
  EXPECT_EQ(listener_.connections(), 1);
}

TEST_F(RemoteAddress, TheSkillsScriptFetchesNothingAndInstallsNothing) {
  SkillTarget target{home_ / ".claude/skills", "Claude Code"};
  for (const auto& base : tricks("skills/good")) {
    ui_ = {};
    run_skills_install(context_for(base), {target}, true);
    ASSERT_EQ(ui_.dialogs.size(), 1u) << base;
    EXPECT_EQ(ui_.dialogs[0].title, "Some Corvane skills could not be updated") << base;
    EXPECT_FALSE(std::filesystem::exists(target.skills_dir)) << base;
  }
  EXPECT_EQ(listener_.connections(), 1);
}

TEST_F(RemoteAddress, TheUpdaterFetchesNothing) {
  TempDir dir;
  for (const auto& base : tricks("update")) {
    shellkit::UpdaterSettings settings{{base + "/updates/latest.json"}, "unused"};
    auto updater = shellkit::Updater::build(settings, shellkit::SemVer{0, 1, 0, "", ""},
                                            dir / "corvane_desktop");
    if (!updater) continue;  // refused when built: the key is never even read
    EXPECT_FALSE(updater->check()) << base;
  }
  // Past the build: the redirect is refused by the download.
  shellkit::DownloadLimits limits;
  auto redirected = shellkit::download(
      site_.url("~redirect-to/" + std::string(kRemote) + "/update/updates/latest.json"), limits);
  ASSERT_FALSE(redirected);
  EXPECT_NE(redirected.message().find("only HTTPS"), std::string::npos) << redirected.message();
  EXPECT_EQ(listener_.connections(), 1);
}

}  // namespace
}  // namespace corvane::app::installers
