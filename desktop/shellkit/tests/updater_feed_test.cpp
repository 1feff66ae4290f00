#include <gtest/gtest.h>

#include "corvane/shellkit/updater_feed.h"
#include "support/test_signing_key.h"

using namespace corvane::shellkit;

TEST(UpdateFeed, ReadsThePackageOfThisPlatform) {
  std::string sig = "untrusted comment: x\nAAAA\ntrusted comment: t\nAAAA\n";
  std::string feed = R"({"version":"0.1.0-alpha.29","released":"2026-12-01T10:00:00Z",
    "packages":{"linux-aarch64":{"url":"https://a/arm","minisig":"QQ=="},
                "linux-x86_64":{"url":"https://a/x86","minisig":")" +
                     corvane::test::base64(sig) + R"("}}})";
  auto release = parse_update_feed(feed, "linux-x86_64");
  ASSERT_TRUE(release) << release.message();
  EXPECT_EQ(release->version, (SemVer{0, 1, 0, "alpha.29", ""}));
  EXPECT_EQ(release->released, "2026-12-01T10:00:00Z");
  EXPECT_EQ(release->package_url, "https://a/x86");
  EXPECT_EQ(release->minisig, sig);
}

TEST(UpdateFeed, RejectsMalformedFeeds) {
  struct Case {
    const char* feed;
    const char* error_part;
  };
  const Case cases[] = {
      {"", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {R"({"version":"1.0.0"})", "no packages"},
      {R"({"packages":{}})", "no version"},
      {R"({"version":1,"packages":{}})", "no version"},
      {R"({"version":"v1","packages":{}})", "not a semantic version"},
      {R"({"version":"1.0.0","released":5,"packages":{}})", "release date"},
      {R"({"version":"1.0.0","packages":[]})", "no packages"},
      {R"({"version":"1.0.0","packages":{"windows-x86_64":{"url":"https://a","minisig":"QQ=="}}})",
       "no package for linux-x86_64"},
      {R"({"version":"1.0.0","packages":{"linux-x86_64":"https://a"}})", "not an object"},
      {R"({"version":"1.0.0","packages":{"linux-x86_64":{"minisig":"QQ=="}}})", "no url"},
      {R"({"version":"1.0.0","packages":{"linux-x86_64":{"url":"","minisig":"QQ=="}}})", "no url"},
      {R"({"version":"1.0.0","packages":{"linux-x86_64":{"url":"https://a"}}})", "no signature"},
      {R"({"version":"1.0.0","packages":{"linux-x86_64":{"url":"https://a","minisig":"%%"}}})",
       "not Base64"},
  };
  for (const auto& c : cases) {
    auto release = parse_update_feed(c.feed, "linux-x86_64");
    ASSERT_FALSE(release) << c.feed;
    EXPECT_NE(release.message().find(c.error_part), std::string::npos)
        << c.feed << " -> " << release.message();
  }
}
