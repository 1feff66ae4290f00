// The loopback site fixture itself: its self-check with the standard tools,
// and its signed update feed through the shell kit's updater.
#include <gtest/gtest.h>

#include "corvane/shellkit/updater.h"
#include "installer_test_support.h"

namespace corvane::test {
namespace {

class DistSiteFixture : public SiteTest {};

TEST_F(DistSiteFixture, SelfCheckPasses) {
  shellkit::SpawnRequest check;
  check.program = std::string(DIST_SITE_DIR) + "/check.sh";
  check.args = {site_root().string()};
  check.stdin_mode = shellkit::SpawnRequest::Input::null;
  auto run = shellkit::run_captured(check);
  ASSERT_TRUE(run) << run.message();
  EXPECT_EQ(run->exit_code, 0) << run->err;
  EXPECT_EQ(run->out, "dist-site: checks passed\n");
}

// A feed signed by the real minisign tool verifies with the key beside it and
// installs its package.
TEST_F(DistSiteFixture, TheSignedFeedInstallsThroughTheUpdater) {
  shellkit::SpawnRequest encode;
  encode.program = "base64";
  encode.args = {"-w0", std::string(DIST_SITE_DIR) + "/keys/update-test.pub"};
  encode.stdin_mode = shellkit::SpawnRequest::Input::null;
  auto pubkey = shellkit::run_captured(encode);
  ASSERT_TRUE(pubkey && pubkey->exit_code == 0);
  TempDir dir;
  auto installed = dir / "corvane_desktop";
  write_file(installed, "old build\n");
  shellkit::UpdaterSettings settings{{site_.url("update/updates/latest.json")}, pubkey->out};
  auto updater = shellkit::Updater::build(settings, shellkit::SemVer{0, 1, 0, "", ""}, installed);
  ASSERT_TRUE(updater) << updater.message();
  auto update = updater->check();
  ASSERT_TRUE(update) << update.message();
  ASSERT_TRUE(update->has_value());
  EXPECT_EQ((*update)->version.to_string(), "99.0.0");
  auto done = updater->download_and_install(**update);
  ASSERT_TRUE(done) << done.message();
  EXPECT_EQ(read_file(installed), "#!/bin/sh\necho 'corvane_desktop 99.0.0 (update fixture)'\n");
  EXPECT_NE(site_.log().find("GET /update/updates/corvane_desktop-99.0.0\n"), std::string::npos);
}

}  // namespace
}  // namespace corvane::test
