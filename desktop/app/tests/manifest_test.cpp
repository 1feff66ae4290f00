#include <cstdint>
#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "app_manifest.h"
#include "test_support.h"

using namespace corvane;

namespace {

std::string base64_decode(const std::string& in) {
  static const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int bits = 0;
  unsigned value = 0;
  for (char c : in) {
    if (c == '=') break;
    auto at = chars.find(c);
    if (at == std::string::npos) return "<invalid>";
    value = (value << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

TEST(AppManifest, WindowIdentityAndPackage) {
  auto manifest = app::build_app_manifest({});
  const auto& c = manifest.config;
  EXPECT_EQ(c.product_name, "Corvane");
  EXPECT_EQ(c.identifier, "com.brindlework.corvane");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Corvane");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 800);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_FALSE(w.max_width);
  EXPECT_FALSE(w.max_height);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations);
  EXPECT_EQ(c.dev_url, "http://127.0.0.1:5173/");
  EXPECT_EQ(c.frontend_dist, "../../ui/dist");
  EXPECT_EQ(c.external_bin,
            (std::vector<std::string>{"binaries/corvane-runtime", "binaries/corvane-tunnel"}));
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
  EXPECT_EQ(manifest.package.name, "Corvane");
  EXPECT_EQ(manifest.package.authors, "Brindlework");
  EXPECT_EQ(manifest.package.crate_name, "corvane-desktop");
  EXPECT_EQ(manifest.package.description.size(), 62u);
  EXPECT_EQ(manifest.package.version, (shellkit::SemVer{0, 1, 0, "alpha.28", ""}));
}

TEST(AppManifest, UpdaterCarriesOneEndpointAndTheWholeMinisignKeyFile) {
  auto manifest = app::build_app_manifest({});
  const auto& updater = manifest.config.updater;
  ASSERT_EQ(updater.endpoints.size(), 1u);
  EXPECT_EQ(updater.endpoints[0].size(), 39u);
  EXPECT_TRUE(updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(updater.endpoints[0].ends_with("/updates/latest.json"));
  EXPECT_EQ(updater.pubkey.size(), 152u);
  std::string file = base64_decode(updater.pubkey);
  EXPECT_EQ(file, test::read_file(CORVANE_UPDATER_PUBKEY));
  ASSERT_EQ(file.size(), 114u);
  auto newline = file.find('\n');
  ASSERT_EQ(newline, 56u);  // the comment line, ending in the 16-digit key id
  std::string comment = file.substr(0, newline);
  EXPECT_TRUE(comment.starts_with("untrusted comment: minisign public key: ")) << comment;
  std::string key_line = file.substr(newline + 1);
  ASSERT_EQ(key_line.size(), 57u);  // 56 Base64 characters and a line feed
  EXPECT_EQ(key_line.back(), '\n');
  std::string key = base64_decode(key_line.substr(0, 56));
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  // The comment names the key id of the key line (little-endian, as hex).
  char id[17];
  std::uint64_t key_id = 0;
  for (int i = 7; i >= 0; --i) key_id = (key_id << 8) | static_cast<unsigned char>(key[2 + i]);
  std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(key_id));
  EXPECT_TRUE(comment.ends_with(id)) << comment << " / " << id;
}

TEST(AppManifest, IconAndGrants) {
  auto manifest = app::build_app_manifest({});
  EXPECT_EQ(manifest.default_window_icon.width, 32);
  EXPECT_EQ(manifest.default_window_icon.height, 32);
  ASSERT_EQ(manifest.default_window_icon.rgba.size(), 4096u);
  // The drawing's corner is transparent, its centre the slash colour #d585e0.
  EXPECT_LT(manifest.default_window_icon.rgba[3], 40);
  const auto* centre = &manifest.default_window_icon.rgba[(16 * 32 + 16) * 4];
  EXPECT_NEAR(centre[0], 0xd5, 40);
  EXPECT_NEAR(centre[1], 0x85, 40);
  EXPECT_NEAR(centre[2], 0xe0, 40);

  const auto& p = manifest.permissions;
  EXPECT_EQ(p.capability, "desktop-main");
  std::set<std::string> commands;
  int dialog_open = 0;
  for (const auto& g : p.grants) {
    commands.insert(g.command);
    EXPECT_EQ(g.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(g.local_only);
    if (g.command == "plugin:dialog|open") ++dialog_open;
  }
  EXPECT_EQ(commands.size(), 117u);
  EXPECT_EQ(dialog_open, 2);
  EXPECT_TRUE(commands.count("plugin:window|title"));
  EXPECT_FALSE(commands.count("plugin:window|set_title"));
  for (const char* denied : {"plugin:updater|check", "plugin:updater|download",
                             "plugin:updater|install", "plugin:updater|download_and_install",
                             "plugin:shell|stdin_write", "plugin:opener|open_path"}) {
    EXPECT_FALSE(commands.count(denied)) << denied;
  }
  ASSERT_EQ(p.global_scope.size(), 4u);
  EXPECT_EQ(p.global_scope[0].url_pattern, "mailto:*");
  EXPECT_EQ(p.global_scope[3].url_pattern, "https://*");
}
