// Closing the window while the start-up checks run: the whole desktop on the
// headless backend against the fake runtime (private network namespace), with
// the silent update stalled in its download.
#include <dirent.h>

#include <gtest/gtest.h>

#include <future>

#include "../desktop_fixture.h"
#include "installer_test_support.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using corvane::test::count_of;
using corvane::test::DesktopFixture;
using corvane::test::eventually;
using corvane::test::read_file;
using corvane::test::TempDir;

// Processes whose environment holds `marker`.
std::vector<int> processes_with(const std::string& marker) {
  std::vector<int> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (auto* entry = ::readdir(proc)) {
    int pid = std::atoi(entry->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    if (read_file("/proc/" + std::to_string(pid) + "/environ").find(marker) != std::string::npos)
      found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

TEST(StartupChecksClose, ClosingTheWindowEndsAStalledUpdateAndItsHelpers) {
  TempDir site_root;
  corvane::test::DistSite::generate(site_root.path());
  corvane::test::DistSite site(site_root.path());
  TempDir bin;
  corvane::test::write_file(bin / "corvane", "#!/bin/sh\necho 'corvane 0.9.0'\n");
  std::filesystem::permissions(bin / "corvane", std::filesystem::perms::owner_all);
  const std::string marker = "CORVANE_CLOSE_TEST=" + std::to_string(::getpid());
  const char* path = std::getenv("PATH");
  DesktopFixture f(
      {{"PATH", bin.path().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
       {"CORVANE_DIST_URL", site.url("~stall/desktop")},
       {"CORVANE_CLOSE_TEST", std::to_string(::getpid())}});
  f.start();
  // The installer's download has started and stalls (the script would wait 30 s).
  ASSERT_TRUE(eventually([&] { return count_of(site.log(), "/install.sh") > 0; }, 60s))
      << site.log();
  auto installer_running = [&] {
    for (int pid : processes_with(marker)) {
      if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find("corvane-install") !=
          std::string::npos)
        return true;
    }
    return false;
  };
  ASSERT_TRUE(installer_running());

  auto closed = std::async(std::launch::async, [&] {
    f.close_window();
    supervisor(*f.app).shutdown();
  });
  // Far less than the stall limit: the stop ends the script, it is not waited out.
  EXPECT_TRUE(closed.wait_for(20s) == std::future_status::ready) << "closing waited for the script";
  closed.wait();
  EXPECT_TRUE(processes_with(marker).empty()) << "the installer and its helpers are gone";
  EXPECT_TRUE(f.backend->notifications().empty());
}

}  // namespace
}  // namespace corvane::app
