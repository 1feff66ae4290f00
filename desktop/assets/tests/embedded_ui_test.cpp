// The table built from the interface's real build output.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "corvane/assets/embedded_assets.h"
#include "hash_source.h"
#include "test_files.h"

namespace corvane::assets {
namespace {

using testing::as_text;
using testing::files_below;

// value() throws std::bad_optional_access when the start page is missing or damaged, which fails
// the calling test.
std::string start_page() {
  return as_text(embedded_assets().get("/index.html").value());
}

TEST(EmbeddedUi, HoldsEveryFileOfTheBuildWithIdenticalBytes) {
  // The entry count must match the number of files before the contents are compared.
  const auto files = files_below(CORVANE_UI_DIST_DIR);
  ASSERT_EQ(embedded_assets().entries().size(), files.size())
      << "rebuild after `npm run build -w ui` so the table matches " << CORVANE_UI_DIST_DIR;
  for (const auto& [key, bytes] : files) {
    const auto got = embedded_assets().get(key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(*got, bytes) << key;
  }
}

TEST(EmbeddedUi, AKeyDifferingOnlyInItsLastByteFindsNothing) {
  for (const AssetEntry& entry : embedded_assets().entries()) {
    std::string near(entry.key);
    // 'x' becomes 'y' and anything else becomes 'x', so the key always changes; the perfect hash
    // still maps it to some slot, and only find's key comparison rejects it.
    near.back() = near.back() == 'x' ? 'y' : 'x';
    EXPECT_FALSE(embedded_assets().get(near).has_value()) << near;
  }
}

TEST(EmbeddedUi, OneHashSourcePerScriptModuleInTableBuildOrder) {
  const auto files = files_below(CORVANE_UI_DIST_DIR);
  std::vector<std::string> expected;
  for (const auto& [key, bytes] : files) {
    // The expected sources follow the order files_below yields, which the table's global list must
    // reproduce.
    if (key.ends_with(".js")) expected.push_back(gen::sha256_hash_source(bytes));
  }
  const auto global = embedded_assets().global_hash_sources();
  EXPECT_FALSE(global.empty());
  EXPECT_EQ(std::vector<std::string>(global.begin(), global.end()), expected);
  for (const std::string_view source : global) {
    // 53 characters: the 8 of "'sha256-", 44 of base64 for a 32-byte digest and the closing quote.
    EXPECT_EQ(source.size(), 53u) << source;
    EXPECT_TRUE(source.starts_with("'sha256-")) << source;
  }
  // The start page has no inline script or style of its own, so its list is just the global one.
  EXPECT_EQ(embedded_assets().hash_sources("/index.html").size(), global.size());
}

TEST(EmbeddedUi, KeysFollowTheBuildNaming) {
  // A built asset is a name, a hyphen, an 8-character tag of letters, digits, '_' or '-', and a
  // lowercase extension under /assets/.
  const std::regex built("/assets/[A-Za-z0-9._-]+-[A-Za-z0-9_-]{8}\\.[a-z0-9]+");
  for (const AssetEntry& entry : embedded_assets().entries()) {
    const std::string key(entry.key);
    // The desktop's own waiting page is a fixed name, like the start page.
    EXPECT_TRUE(key == "/index.html" || key == "/favicon.ico" || key == "/waiting.html" ||
                std::regex_match(key, built))
        << key;
  }
}

TEST(EmbeddedUi, EmptyPathSlashAndUnknownPathsGiveTheStartPage) {
  const std::string page = start_page();
  // "" becomes "index.html"; "/" matches on its third candidate, "/index.html"; the last two paths
  // name no file and fall back.
  for (const std::string_view path : {"", "/", "/index.html", "/plans/42", "/assets/gone.js"}) {
    const auto served = serve_local_request(embedded_assets(), path);
    ASSERT_TRUE(std::holds_alternative<ServedAsset>(served)) << path;
    EXPECT_EQ(std::get<ServedAsset>(served).key, "/index.html") << path;
    EXPECT_EQ(as_text(std::get<ServedAsset>(served).bytes), page) << path;
  }
}

TEST(EmbeddedUi, StartPageLoadsTheMainScriptAsAModule) {
  const std::string page = start_page();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      page, m,
      std::regex(
          R"re(<script type="module" crossorigin src="(/assets/index-[A-Za-z0-9_-]{8}\.js)"></script>)re")))
      << page;
  // Serving the script's own path must return that file rather than the start page, with the
  // JavaScript MIME type.
  const auto served = serve_local_request(embedded_assets(), m[1].str());
  ASSERT_TRUE(std::holds_alternative<ServedAsset>(served));
  EXPECT_EQ(std::get<ServedAsset>(served).key, m[1].str());
  EXPECT_EQ(std::get<ServedAsset>(served).mime_type, "text/javascript");
}

TEST(EmbeddedUi, StartPageHeadAndBody) {
  const std::string page = start_page();
  for (const char* part :
       {"<html lang=\"en\">", "<meta charset=\"UTF-8\" />",
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />",
        "<meta name=\"robots\" content=\"noindex\" />", "<title>corvane runtime</title>",
        "<body>\n    <div id=\"app\"></div>\n  </body>"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part << "\nin\n" << page;
  }
  EXPECT_EQ(page.find("<style"), std::string::npos);
  // Any "<script" with no " src=" attribute inside its tag fails the negative lookahead and counts
  // as inline.
  EXPECT_FALSE(std::regex_search(page, std::regex("<script(?![^>]* src=)"))) << "inline script";

  std::smatch icon;
  ASSERT_TRUE(std::regex_search(
      page, icon,
      std::regex(
          R"re(<link rel="icon" type="image/svg\+xml" href="(/assets/corvane-icon-[A-Za-z0-9_-]{8}\.svg)" />)re")));
  // The icon the page links to must be in the table under exactly that key.
  EXPECT_NE(embedded_assets().find(icon[1].str()), nullptr);

  // The stylesheet comes once the interface has styles of its own.
  bool has_stylesheet = false;
  for (const AssetEntry& entry : embedded_assets().entries()) {
    has_stylesheet = has_stylesheet || entry.key.ends_with(".css");
  }
  if (has_stylesheet) {
    EXPECT_TRUE(std::regex_search(
        page,
        std::regex(
            R"re(<link rel="stylesheet" crossorigin href="/assets/index-[A-Za-z0-9_-]{8}\.css">)re")))
        << page;
  }
}

TEST(EmbeddedUi, PageIconIsTheDrawnSlash) {
  const AssetEntry* icon = nullptr;
  for (const AssetEntry& entry : embedded_assets().entries()) {
    // If several keys match, the last one in table order is kept.
    if (entry.key.starts_with("/assets/corvane-icon-")) icon = &entry;
  }
  ASSERT_NE(icon, nullptr);
  const std::string svg = as_text(decompress(*icon).value());
  EXPECT_NE(svg.find("viewBox=\"0 0 64 64\""), std::string::npos) << svg;
  EXPECT_NE(svg.find("rx=\"14\""), std::string::npos) << svg;
  EXPECT_NE(svg.find("fill=\"#0e1015\""), std::string::npos) << svg;
  EXPECT_NE(svg.find("points=\"38,12 47,12 26,52 17,52\""), std::string::npos) << svg;
  EXPECT_NE(svg.find("fill=\"#d585e0\""), std::string::npos) << svg;
}

// Declared here so that the test below can use it before its definition.
std::uint32_t u32be(const std::vector<std::uint8_t>& b, std::size_t at);

TEST(EmbeddedUi, EveryAtlasAndThemePairHasExactlyOneRgbaSheet) {
  // 9 atlases and 7 themes give 63 pairs, each needing exactly one matching PNG.
  const char* atlases[] = {"po", "ba",      "designer", "tl",    "bootstrap",
                           "fb", "quality", "devops",   "tobrel"};
  const char* themes[] = {"studio",    "mission-control", "deep-sea",   "skybound",
                          "shipmates", "arcade",          "quest-party"};
  for (const char* atlas : atlases) {
    for (const char* theme : themes) {
      const std::regex key("/assets/" + std::string(atlas) + "-" + theme +
                           "-[A-Za-z0-9_-]{8}\\.png");
      std::vector<const AssetEntry*> found;
      for (const AssetEntry& entry : embedded_assets().entries()) {
        if (std::regex_match(std::string(entry.key), key)) found.push_back(&entry);
      }
      ASSERT_EQ(found.size(), 1u) << atlas << "-" << theme;
      const auto png = decompress(*found.front()).value();
      ASSERT_GE(png.size(), 26u);
      // The 8-byte signature is followed by the first chunk's 4-byte length, which puts its type
      // at bytes 12 to 15.
      EXPECT_EQ(as_text({png.begin() + 12, png.begin() + 16}), "IHDR");
      // IHDR data starts at byte 16 with big-endian width and height, then bit depth at 24 and
      // colour type at 25, hence the 26-byte minimum.
      EXPECT_EQ(u32be(png, 16), 3200u) << atlas << "-" << theme;
      EXPECT_EQ(u32be(png, 20), 2000u) << atlas << "-" << theme;
      EXPECT_EQ(png[24], 8) << "bits per channel";
      EXPECT_EQ(png[25], 6) << "RGB with alpha";
    }
  }
}

// Big-endian: the bytes 0x00 0x00 0x0C 0x80 give 3200.
std::uint32_t u32be(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
// Little-endian, as the ICO header stores its numbers: the bytes 0x16 0x00 0x00 0x00 give 22.
std::uint32_t u32le(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at + 3]} << 24 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 1]} << 8 | b[at];
}

TEST(EmbeddedUi, FaviconHoldsOne32By32PngImage) {
  const auto ico = embedded_assets().get("/favicon.ico");
  ASSERT_TRUE(ico.has_value());
  // 22 bytes cover the 6-byte header and one 16-byte directory entry.
  ASSERT_GE(ico->size(), 22u);
  EXPECT_EQ((*ico)[0] | (*ico)[1] << 8, 0);  // reserved
  EXPECT_EQ((*ico)[2] | (*ico)[3] << 8, 1);  // icon
  EXPECT_EQ((*ico)[4] | (*ico)[5] << 8, 1);  // one image
  EXPECT_EQ((*ico)[6], 32);
  EXPECT_EQ((*ico)[7], 32);
  // Offsets 14 and 18 hold the directory entry's image byte count and image offset.
  const std::uint32_t size = u32le(*ico, 14);
  const std::uint32_t offset = u32le(*ico, 18);
  // The image must end exactly where the file ends, so nothing follows it.
  ASSERT_EQ(offset + size, ico->size());
  const std::vector<std::uint8_t> png(ico->begin() + offset, ico->end());
  const std::vector<std::uint8_t> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  ASSERT_GE(png.size(), 24u);
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png.begin()));
  EXPECT_EQ(as_text({png.begin() + 12, png.begin() + 16}), "IHDR");
  EXPECT_EQ(u32be(png, 16), 32u);
  EXPECT_EQ(u32be(png, 20), 32u);
}

}  // namespace
}  // namespace corvane::assets
