/*
 * Builds the application manifest from an empty input and pins its window and package settings,
 * the updater's endpoint and embedded public key, the default icon's pixels, and the command
 * grants. It also checks the permission catalogue those grants draw on, and the decisions
 * is_command_permitted gives across combinations of command, window, origin and payload. A small
 * Base64 decoder unpacks the key in two layers: first the whole key file, then the key line inside
 * it.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "app_manifest.h"
#include "corvane/shellkit/app.h"
#include "test_support.h"

using namespace corvane;

namespace {

// Standard Base64 decoding with 6 bits accumulated per character. For example, "QQ==" gives 16,
// then 16<<6|16 = 1040 with 12 bits. That emits (1040>>4)&0xFF = 65, which is "A", and the padding
// stops the loop.
std::string base64_decode(const std::string& in) {
  static const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int bits = 0;
  unsigned value = 0;
  for (char c : in) {
    // Padding ends decoding. Anything after the first '=' is ignored.
    if (c == '=') break;
    auto at = chars.find(c);
    // The marker string makes a bad input fail the following equality checks visibly.
    if (at == std::string::npos) return "<invalid>";
    value = (value << 6) | static_cast<unsigned>(at);
    bits += 6;
    // One byte is emitted per 8 accumulated bits. Only the low bits of value are read, so its
    // unsigned wrap-around on long inputs does not change the output.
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
  EXPECT_EQ(w.url, "waiting.html");  // the desktop's own page until the runtime answers
  EXPECT_EQ(w.background_color, "#1d1c25");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 800);
  EXPECT_EQ(w.min_height, 600);
  // Unset optionals: the window has no maximum size.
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
  // Only the length of the description is pinned, not its text.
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
  // 152 Base64 characters without padding decode to 152/4*3 = 114 bytes, the file size asserted
  // below.
  EXPECT_EQ(updater.pubkey.size(), 152u);
  std::string file = base64_decode(updater.pubkey);
  EXPECT_EQ(file, test::read_file(CORVANE_UPDATER_PUBKEY));
  // 114 = 56 comment bytes + 1 line feed + 57 bytes of key line.
  ASSERT_EQ(file.size(), 114u);
  auto newline = file.find('\n');
  ASSERT_EQ(newline, 56u);  // the comment line, ending in the 16-digit key id
  std::string comment = file.substr(0, newline);
  EXPECT_TRUE(comment.starts_with("untrusted comment: minisign public key: ")) << comment;
  std::string key_line = file.substr(newline + 1);
  ASSERT_EQ(key_line.size(), 57u);  // 56 Base64 characters and a line feed
  EXPECT_EQ(key_line.back(), '\n');
  std::string key = base64_decode(key_line.substr(0, 56));
  // 56 Base64 characters decode to 42 bytes: a two-byte "Ed" prefix, the 8 id bytes at offsets 2
  // to 9, and 32 remaining bytes.
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  // The comment names the key id of the key line (little-endian, as hex).
  char id[17];
  std::uint64_t key_id = 0;
  // Iterating from i = 7 down to 0 shifts key[9] to the top and leaves key[2] in the lowest byte,
  // which reads the id as little-endian.
  for (int i = 7; i >= 0; --i) key_id = (key_id << 8) | static_cast<unsigned char>(key[2 + i]);
  // 17 bytes hold 16 uppercase hex digits and the terminator. Zero padding keeps the id at exactly
  // 16 digits.
  std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(key_id));
  EXPECT_TRUE(comment.ends_with(id)) << comment << " / " << id;
}

TEST(AppManifest, IconAndGrants) {
  auto manifest = app::build_app_manifest({});
  EXPECT_EQ(manifest.default_window_icon.width, 32);
  EXPECT_EQ(manifest.default_window_icon.height, 32);
  // 32 × 32 pixels × 4 channels = 4096 bytes.
  ASSERT_EQ(manifest.default_window_icon.rgba.size(), 4096u);
  // The drawing's corner is transparent, its centre the slash colour #d585e0.
  EXPECT_LT(manifest.default_window_icon.rgba[3], 40);
  // Pixel (16, 16) starts at byte (16*32+16)*4 = 2112.
  const auto* centre = &manifest.default_window_icon.rgba[(16 * 32 + 16) * 4];
  EXPECT_NEAR(centre[0], 0xd5, 40);
  EXPECT_NEAR(centre[1], 0x85, 40);
  EXPECT_NEAR(centre[2], 0xe0, 40);

  const auto& p = manifest.permissions;
  EXPECT_EQ(p.capability, "desktop-main");
  std::set<std::string> commands;
  int dialog_open = 0;
  // Each grant must be limited to the main window and to the local page.
  for (const auto& g : p.grants) {
    commands.insert(g.command);
    EXPECT_EQ(g.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(g.local_only);
    if (g.command == "plugin:dialog|open") ++dialog_open;
  }
  // Distinct commands are counted. dialog_open counts grants, so two grants for the same command
  // collapse to one entry in the set.
  EXPECT_EQ(commands.size(), 117u);
  EXPECT_EQ(dialog_open, 2);
  EXPECT_TRUE(commands.count("plugin:window|title"));
  EXPECT_FALSE(commands.count("plugin:window|set_title"));
  for (const char* denied : {"plugin:updater|check", "plugin:updater|download",
                             "plugin:updater|install", "plugin:updater|download_and_install",
                             "plugin:shell|stdin_write", "plugin:opener|open_path"}) {
    EXPECT_FALSE(commands.count(denied)) << denied;
  }
  // Only the first and last of the four URL patterns are pinned.
  ASSERT_EQ(p.global_scope.size(), 4u);
  EXPECT_EQ(p.global_scope[0].url_pattern, "mailto:*");
  EXPECT_EQ(p.global_scope[3].url_pattern, "https://*");
}

TEST(AppManifest, CatalogueBehindTheGrants) {
  auto manifest = app::build_app_manifest({});
  struct Row {
    std::string name;
    std::size_t permissions;
    std::size_t default_set;
  };
  const Row expected[] = {
      {"core", 0, 9},           {"core:app", 30, 8},   {"core:event", 8, 4},
      {"core:image", 10, 5},    {"core:menu", 44, 22}, {"core:path", 16, 8},
      {"core:resources", 2, 1}, {"core:tray", 24, 12}, {"core:webview", 36, 4},
      {"core:window", 156, 28}, {"dialog", 10, 3},     {"notification", 32, 16},
      {"opener", 7, 3},         {"shell", 10, 1},      {"updater", 8, 4},
  };
  const auto& catalogue = manifest.permissions.catalogue;
  ASSERT_EQ(catalogue.size(), std::size(expected));
  std::size_t total = 0;
  std::set<std::string> every_command;
  for (const auto& row : expected) {
    auto ns = std::find_if(catalogue.begin(), catalogue.end(),
                           [&](const auto& n) { return n.name == row.name; });
    ASSERT_NE(ns, catalogue.end()) << row.name;
    EXPECT_EQ(ns->permissions.size(), row.permissions) << row.name;
    EXPECT_EQ(ns->default_set.size(), row.default_set) << row.name;
    total += ns->permissions.size();
    // Takes the part after the last colon, e.g. "core:window" becomes "window". "core" has no
    // colon, so rfind returns npos, npos + 1 wraps to 0 and the whole name is kept.
    std::string plugin = row.name.substr(row.name.rfind(':') + 1);
    for (const auto& p : ns->permissions) {
      // Collects every command that any catalogue permission allows, in the same "plugin:x|y" form
      // the grants use.
      for (const auto& c : p.allow) every_command.insert("plugin:" + plugin + "|" + c);
    }
  }
  EXPECT_EQ(total, 393u);

  std::set<std::string> granted;
  for (const auto& g : manifest.permissions.grants) granted.insert(g.command);
  std::size_t not_granted = 0;
  // Counts catalogue commands that no grant covers.
  for (const auto& c : every_command) not_granted += granted.count(c) ? 0 : 1;
  EXPECT_EQ(not_granted, 77u);
  // In dialog, ask and confirm allow the message command, like allow-message.
  auto dialog = std::find_if(catalogue.begin(), catalogue.end(),
                             [](const auto& n) { return n.name == "dialog"; });
  // The dialog namespace was already required by the ASSERT in the row loop, so this iterator
  // refers to an element.
  for (const auto& p : dialog->permissions) {
    if (p.identifier == "allow-ask" || p.identifier == "allow-confirm") {
      EXPECT_EQ(p.allow, std::vector<std::string>{"message"});
    }
  }
}

TEST(AppManifest, PermissionTableOverCommandWindowAndOrigin) {
  auto manifest = app::build_app_manifest({});
  const std::string local(shellkit::kLocalPageOrigin);
  const std::string runtime = "http://127.0.0.1:7474";
  struct Case {
    const char* command;
    const char* window;
    std::string origin;
    const char* payload;
    bool permitted;
  };
  // Expected decisions. Granted commands pass only from the local origin, in the main window, with
  // a payload they accept. Other origins, including the runtime with or without a trailing slash,
  // empty or unnamed windows, and look-alike schemes are all expected to be refused.
  const Case cases[] = {
      // The local page's granted commands.
      {"plugin:window|title", "main", local, "{}", true},
      {"plugin:app|version", "main", local, "{}", true},
      {"plugin:dialog|open", "main", local, "{}", true},
      {"plugin:dialog|message", "main", local, "{}", true},
      {"plugin:notification|notify", "main", local, "{}", true},
      {"plugin:shell|open", "main", local, "{}", true},
      {"plugin:shell|kill", "main", local, "{}", true},
      {"plugin:opener|open_url", "main", local, R"({"url":"https://example.com/"})", true},
      {"plugin:opener|open_url", "main", local, R"({"url":"mailto:a@example.com"})", true},
      // Not granted, or granted without what it needs.
      {"plugin:window|set_title", "main", local, "{}", false},
      {"plugin:dialog|confirm", "main", local, "{}", false},
      {"plugin:updater|check", "main", local, "{}", false},
      {"plugin:updater|download", "main", local, "{}", false},
      {"plugin:updater|download_and_install", "main", local, "{}", false},
      {"plugin:updater|install", "main", local, "{}", false},
      {"plugin:shell|execute", "main", local, R"({"program":"sh"})", false},
      {"plugin:shell|spawn", "main", local, R"({"program":"sh"})", false},
      {"plugin:shell|stdin_write", "main", local, "{}", false},
      {"plugin:opener|open_path", "main", local, "{}", false},
      {"plugin:opener|open_url", "main", local, R"({"url":"file:///etc/passwd"})", false},
      {"plugin:opener|open_url", "main", local, "{}", false},
      // The runtime's page, another window, a look-alike origin.
      {"plugin:window|title", "main", runtime, "{}", false},
      {"plugin:window|title", "main", runtime + "/", "{}", false},
      {"plugin:dialog|message", "main", runtime, "{}", false},
      {"plugin:opener|open_url", "main", runtime, R"({"url":"https://example.com/"})", false},
      {"plugin:window|title", "other", local, "{}", false},
      {"plugin:window|title", "", local, "{}", false},
      {"plugin:window|title", "main", "corvane://localhost.example", "{}", false},
      {"plugin:window|title", "main", "corvane://evil", "{}", false},
      {"plugin:window|title", "main", "null", "{}", false},
      {"plugin:window|title", "main", "", "{}", false},
  };
  for (const auto& c : cases) {
    // The fields in order are command, window label, origin and JSON payload.
    shellkit::InvokeRequest request{c.command, c.window, c.origin, c.payload};
    EXPECT_EQ(shellkit::is_command_permitted(manifest.permissions, request), c.permitted)
        << c.command << " from " << c.window << " at " << c.origin << " " << c.payload;
  }
}
