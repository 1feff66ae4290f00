/*
 * Tests the generator's pieces on their own: the content-security source of a SHA-256 digest,
 * which keys count as script modules, reading and sorting a folder, escaping bytes into a C++
 * literal, and generating a table in which duplicate modules keep separate sources.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hash_source.h"
#include "source_files.h"
#include "table_source.h"

namespace corvane::assets::gen {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(HashSource, IsTheBase64OfTheSha256Digest) {
  // Fixed expected sources for empty input and for "abc"; each is 53 characters long.
  EXPECT_EQ(sha256_hash_source({}), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  const std::string abc = sha256_hash_source(bytes_of("abc"));
  EXPECT_EQ(abc, "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  EXPECT_EQ(abc.size(), 53u);
}

TEST(HashSource, ScriptModulesAreTheJavaScriptFiles) {
  // Both .js and .mjs count as modules; any other extension does not.
  EXPECT_TRUE(is_script_module("/assets/index-AbC12_-z.js"));
  EXPECT_TRUE(is_script_module("/assets/worker.mjs"));
  EXPECT_FALSE(is_script_module("/assets/index-AbC12_-z.css"));
  EXPECT_FALSE(is_script_module("/assets/data.json"));
  EXPECT_FALSE(is_script_module("/index.html"));
}

TEST(SourceFiles, KeysAreSortedPathsBelowTheFolder) {
  const auto files = read_source_files(CORVANE_ASSETS_FIXTURE_DIR);
  ASSERT_TRUE(files.is_ok()) << files.message();
  std::vector<std::string> keys;
  for (const auto& f : files.value()) keys.push_back(f.key);
  // Byte order: "/about.html" precedes "/assets/…", and "index-AbC12_-z.js" precedes
  // "index-Zz9_-Yy8.css" because 'A' sorts before 'Z'.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "/about.html", "/assets/chunk-a-11111111.js", "/assets/chunk-b-22222222.js",
                      "/assets/empty.txt", "/assets/every-byte.bin", "/assets/index-AbC12_-z.js",
                      "/assets/index-Zz9_-Yy8.css", "/docs/index.html", "/index.html"}));
}

TEST(SourceFiles, MissingFolderIsAnError) {
  const auto files = read_source_files("/nonexistent/corvane/ui/dist");
  ASSERT_FALSE(files.is_ok());
  // The error text must name the folder that was asked for.
  EXPECT_NE(files.message().find("/nonexistent/corvane/ui/dist"), std::string::npos);
}

TEST(TableSource, EscapesEverythingThatCouldEndOrBendALiteral) {
  EXPECT_EQ(escape_literal("ab"), "ab");
  // Quote, backslash and question mark all become three-digit octal escapes; escaping '?' keeps
  // trigraph sequences from forming.
  EXPECT_EQ(escape_literal("\"\\?"), "\\042\\134\\077");
  // A NUL followed by the digit 7 must stay two bytes; the full three-digit "\000" keeps the 7
  // from being read as part of the octal number.
  EXPECT_EQ(escape_literal(std::string_view("\0"
                                            "7",
                                            2)),
            "\\0007");
  // Bytes above 0x7f and control characters are escaped as well: 0xff is octal 377 and a newline
  // is 012.
  EXPECT_EQ(escape_literal("\xff\n"), "\\377\\012");
}

TEST(TableSource, DuplicateModulesKeepTheirOwnSourceInKeyOrder) {
  const std::vector<SourceFile> files{
      {"/assets/a-11111111.js", bytes_of("same")},
      {"/assets/b-22222222.js", bytes_of("same")},
      {"/assets/c-33333333.css", bytes_of("x")},
      {"/index.html", bytes_of("<!doctype html>")},
  };
  // Quality 5 instead of the default 11; the namespace of the qualified function name must open in
  // the generated source.
  const auto table = generate_table_source(files, {"corvane::assets::testing::unused", 5});
  ASSERT_TRUE(table.is_ok()) << table.message();
  // The two modules with equal bytes give two equal sources, not one; the .css and .html files add
  // none.
  ASSERT_EQ(table.value().global_hash_sources.size(), 2u);
  EXPECT_EQ(table.value().global_hash_sources[0], table.value().global_hash_sources[1]);
  EXPECT_EQ(table.value().entry_count, 4u);
  EXPECT_NE(table.value().source.find("namespace corvane::assets::testing {"), std::string::npos);
}

}  // namespace
}  // namespace corvane::assets::gen
