/*
 * Checks the table generated from the fixture folder, and the empty tables, against the files on
 * disk: identical bytes for each key, each entry appearing once, near-miss keys rejected, a fresh
 * buffer from each get, and the order and duplicates of the global hash sources.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "hash_source.h"
#include "test_files.h"
#include "test_tables.h"

namespace corvane::assets::testing {
namespace {

TEST(FixtureTable, HoldsEveryFileWithIdenticalBytes) {
  const auto files = files_below(CORVANE_ASSETS_FIXTURE_DIR);
  const EmbeddedAssets& table = fixture_assets();
  ASSERT_EQ(table.entries().size(), files.size());
  for (const auto& [key, bytes] : files) {
    const auto got = table.get(key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(*got, bytes) << key;
  }
}

TEST(FixtureTable, IteratesEveryEntryOnceWithItsCompressedBytes) {
  const auto files = files_below(CORVANE_ASSETS_FIXTURE_DIR);
  std::set<std::string> seen;
  for (const AssetEntry& entry : fixture_assets().entries()) {
    EXPECT_TRUE(seen.insert(std::string(entry.key)).second) << entry.key;
    // Every table key must also be a file below the folder, and its recorded size must be that
    // file's size.
    ASSERT_TRUE(files.contains(std::string(entry.key))) << entry.key;
    EXPECT_EQ(entry.size, files.at(std::string(entry.key)).size());
    // A zero-length file still has a non-empty compressed stream, so an empty file cannot be told
    // apart by compressed.empty().
    EXPECT_FALSE(entry.compressed.empty()) << "even an empty file is a Brotli stream";
    EXPECT_EQ(decompress(entry), files.at(std::string(entry.key)));
  }
  EXPECT_EQ(seen.size(), files.size());
}

TEST(FixtureTable, AKeyDifferingOnlyInItsLastByteFindsNothing) {
  for (const AssetEntry& entry : fixture_assets().entries()) {
    std::string near(entry.key);
    // Flipping the low bit always changes the character, e.g. 'l' to 'm' in "/index.html".
    near.back() = static_cast<char>(near.back() ^ 0x01);
    EXPECT_EQ(fixture_assets().find(near), nullptr) << near;
    EXPECT_FALSE(fixture_assets().get(near).has_value()) << near;
    // Keys one byte longer or one byte shorter than a real key must miss too.
    EXPECT_FALSE(fixture_assets().get(std::string(entry.key) + "x").has_value());
    EXPECT_FALSE(fixture_assets().get(entry.key.substr(0, entry.key.size() - 1)).has_value());
  }
}

TEST(FixtureTable, GetDecompressesIntoANewBufferEachTime) {
  auto first = fixture_assets().get("/index.html");
  ASSERT_TRUE(first.has_value());
  // Zeroing the first copy must leave the second get untouched, which holds only if each call
  // decodes into its own buffer.
  first->assign(first->size(), 0);
  // 15 is the length of "<!doctype html>".
  EXPECT_EQ(as_text(*fixture_assets().get("/index.html")).substr(0, 15), "<!doctype html>");
}

TEST(FixtureTable, HashSourcesOnePerScriptModuleInKeyOrderDuplicatesKept) {
  const auto files = files_below(CORVANE_ASSETS_FIXTURE_DIR);
  std::vector<std::string> expected;
  for (const auto& [key, bytes] : files) {
    if (key.ends_with(".js")) expected.push_back(gen::sha256_hash_source(bytes));
  }
  const auto global = fixture_assets().global_hash_sources();
  // The fixture has three .js files, two with equal bytes; equal sources are kept, not merged.
  ASSERT_EQ(global.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(global.begin(), global.end()), expected);
  EXPECT_EQ(global[0], global[1]) << "chunk-a and chunk-b have the same bytes";
  for (const std::string_view source : global) {
    EXPECT_EQ(source.size(), 53u);
    EXPECT_TRUE(source.starts_with("'sha256-"));
    EXPECT_TRUE(source.ends_with("'"));
  }
  // The fixture's start page has no sources of its own, so its list equals the global list.
  const auto for_page = fixture_assets().hash_sources("/index.html");
  EXPECT_EQ(std::vector<std::string_view>(for_page.begin(), for_page.end()),
            std::vector<std::string_view>(global.begin(), global.end()));
}

TEST(EmptyTable, FindsNothingAndServesNothing) {
  // A default-constructed table has empty spans, so find_slot declines and every lookup misses,
  // even for the empty key.
  const EmbeddedAssets blank;
  for (const EmbeddedAssets* table : {&empty_assets(), &blank}) {
    EXPECT_TRUE(table->entries().empty());
    EXPECT_TRUE(table->hash_sources("/index.html").empty());
    EXPECT_EQ(table->find("/index.html"), nullptr);
    EXPECT_FALSE(table->get("/index.html").has_value());
    EXPECT_FALSE(table->get("").has_value());
  }
}

}  // namespace
}  // namespace corvane::assets::testing
