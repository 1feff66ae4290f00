/*
 * Tests how serve_local_request maps a request path to an embedded asset, returning either the
 * asset or an error text in a variant. It also tests the two helpers this rests on:
 * asset_key_for_path splits a path on both slash kinds and drops empty parts, and
 * mime_type_for_key picks the type from the extension. The tables come from test_tables.h, one
 * generated from a fixture folder and one from an empty folder.
 */
#include <gtest/gtest.h>

#include "test_files.h"
#include "test_tables.h"

namespace corvane::assets::testing {
namespace {

struct ServeCase {
  std::string_view path;
  std::string_view key;
  std::string_view mime_type;
};

class ServeFixture : public ::testing::TestWithParam<ServeCase> {};

TEST_P(ServeFixture, PathGivesKey) {
  const auto& c = GetParam();
  const auto served = serve_local_request(fixture_assets(), c.path);
  // When serving fails the variant holds the error text, which is streamed out so the failure
  // shows why.
  ASSERT_TRUE(std::holds_alternative<ServedAsset>(served)) << std::get<std::string>(served);
  const auto& asset = std::get<ServedAsset>(served);
  EXPECT_EQ(asset.key, c.key);
  EXPECT_EQ(asset.mime_type, c.mime_type);
  // The bytes must be exactly what the table holds under the expected key, not merely carry that
  // key.
  EXPECT_EQ(asset.bytes, fixture_assets().get(c.key));
}

// An empty path or a trailing folder gets its index.html. A name without extension may resolve to
// name.html or name/index.html. Backslashes and repeated slashes fold to single slashes. Anything
// not found, including query strings, leading .. parts and files absent from the fixture, falls
// back to /index.html.
INSTANTIATE_TEST_SUITE_P(
    Rules, ServeFixture,
    ::testing::Values(
        ServeCase{"", "/index.html", "text/html"}, ServeCase{"/", "/index.html", "text/html"},
        ServeCase{"index.html", "/index.html", "text/html"},
        ServeCase{"/index.html", "/index.html", "text/html"},
        ServeCase{"/about", "/about.html", "text/html"},
        ServeCase{"about", "/about.html", "text/html"},
        ServeCase{"/docs", "/docs/index.html", "text/html"},
        ServeCase{"/docs/", "/docs/index.html", "text/html"},
        ServeCase{"/assets/index-AbC12_-z.js", "/assets/index-AbC12_-z.js", "text/javascript"},
        ServeCase{"\\assets\\index-AbC12_-z.js", "/assets/index-AbC12_-z.js", "text/javascript"},
        ServeCase{"//assets///index-Zz9_-Yy8.css", "/assets/index-Zz9_-Yy8.css", "text/css"},
        ServeCase{"/assets/every-byte.bin", "/assets/every-byte.bin", "application/octet-stream"},
        ServeCase{"/assets/empty.txt", "/assets/empty.txt", "text/plain"},
        ServeCase{"/nope/missing.png", "/index.html", "text/html"},
        ServeCase{"/api/status?x=1", "/index.html", "text/html"},
        ServeCase{"/favicon.ico", "/index.html", "text/html"},
        ServeCase{"/../index.html", "/index.html", "text/html"}));

TEST(ServeLocalRequest, EmptyFileIsServedEmpty) {
  const auto served = serve_local_request(fixture_assets(), "/assets/empty.txt");
  ASSERT_TRUE(std::holds_alternative<ServedAsset>(served));
  EXPECT_TRUE(std::get<ServedAsset>(served).bytes.empty());
}

TEST(ServeLocalRequest, WithoutAStartPageTheRequestFails) {
  struct Case {
    std::string_view path;
    std::string_view error;
  };
  // With an empty table even the fallback fails. The error names the key without its leading
  // slash, and "" is first mapped to index.html while "/" stays empty.
  for (const Case& c : {Case{"", "asset not found: index.html"}, Case{"/", "asset not found: "},
                        Case{"/assets/app.js", "asset not found: assets/app.js"},
                        Case{"x", "asset not found: x"}}) {
    const auto served = serve_local_request(empty_assets(), c.path);
    ASSERT_TRUE(std::holds_alternative<std::string>(served)) << c.path;
    EXPECT_EQ(std::get<std::string>(served), c.error);
  }
}

TEST(AssetKeyForPath, JoinsPartsAndDropsEmptyOnes) {
  struct Case {
    std::string_view path;
    std::string_view key;
  };
  // Backslashes count as separators, empty parts vanish, spaces and dots are kept, and each key
  // starts with one slash.
  for (const Case& c : {Case{"", "/"}, Case{"/", "/"}, Case{"\\", "/"}, Case{"a", "/a"},
                        Case{"a/b", "/a/b"}, Case{"a\\b", "/a/b"}, Case{"/a//b/", "/a/b"},
                        Case{"a\\/\\b", "/a/b"}, Case{"a b/c.d", "/a b/c.d"}}) {
    EXPECT_EQ(asset_key_for_path(c.path), c.key) << c.path;
  }
}

TEST(MimeTypeForKey, FollowsTheExtension) {
  struct Case {
    std::string_view key;
    std::string_view type;
  };
  // The extension match ignores case (UPPER.PNG gives image/png), and a dot in a folder name
  // (/assets.d/file) is not taken as an extension.
  for (const Case& c :
       {Case{"/index.html", "text/html"}, Case{"/assets/index-AbC12_-z.js", "text/javascript"},
        Case{"/assets/index-AbC12_-z.css", "text/css"},
        Case{"/assets/corvane-icon-AbC12_-z.svg", "image/svg+xml"},
        Case{"/assets/po-studio-AbC12_-z.png", "image/png"},
        Case{"/favicon.ico", "image/vnd.microsoft.icon"},
        Case{"/assets/jetbrains-mono-latin-400-normal-AbC12_-z.woff2", "font/woff2"},
        Case{"/assets/jetbrains-mono-latin-400-normal-AbC12_-z.woff", "font/woff"},
        Case{"/assets/UPPER.PNG", "image/png"},
        Case{"/assets/no-extension", "application/octet-stream"},
        Case{"/assets.d/file", "application/octet-stream"},
        Case{"/assets/file.unknown", "application/octet-stream"}}) {
    EXPECT_EQ(mime_type_for_key(c.key), c.type) << c.key;
  }
}

}  // namespace
}  // namespace corvane::assets::testing
