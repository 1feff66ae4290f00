/*
 * Checks the minimal perfect hash over string keys. build_perfect_hash turns the keys into a seed,
 * a displacement table and one slot per key. find_slot then recomputes a key's slot from the seed
 * and displacements alone. The tests cover four things: the slots form a permutation of 0..n-1 at
 * several sizes, a rebuild gives the same table, duplicates are refused and an empty set yields no
 * slots.
 */
#include "corvane/assets/perfect_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvane::assets {
namespace {

std::vector<std::string> asset_like_keys(std::size_t n) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < n; ++i) keys.push_back("/assets/module-" + std::to_string(i) + ".js");
  return keys;
}

class PerfectHashSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PerfectHashSizes, EveryKeyGetsItsOwnSlotAndLookupFindsIt) {
  const auto owned = asset_like_keys(GetParam());
  // The builder takes string views, so `owned` must outlive `keys` and the hash built from them.
  const std::vector<std::string_view> keys(owned.begin(), owned.end());
  const auto hash = build_perfect_hash(keys);
  ASSERT_TRUE(hash.has_value());

  std::vector<std::size_t> slots = hash->slots;
  std::sort(slots.begin(), slots.end());
  // Sorted, the slots must read 0, 1, 2, … n-1, so n keys fill exactly n slots with no gap and no
  // collision.
  for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], i);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(find_slot(keys[i], hash->seed, hash->displacements, keys.size()), hash->slots[i])
        << keys[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PerfectHashSizes, ::testing::Values(1, 2, 3, 5, 6, 17, 184, 1000));

TEST(PerfectHash, SameKeysGiveTheSameTable) {
  const auto owned = asset_like_keys(50);
  const std::vector<std::string_view> keys(owned.begin(), owned.end());
  const auto a = build_perfect_hash(keys);
  const auto b = build_perfect_hash(keys);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->seed, b->seed);
  EXPECT_EQ(a->slots, b->slots);
}

TEST(PerfectHash, DuplicateKeysAreRefused) {
  const std::vector<std::string_view> keys{"/a", "/b", "/a"};
  EXPECT_FALSE(build_perfect_hash(keys).has_value());
}

TEST(PerfectHash, EmptyKeySetHasNoSlots) {
  const auto hash = build_perfect_hash({});
  ASSERT_TRUE(hash.has_value());
  EXPECT_TRUE(hash->displacements.empty());
  EXPECT_FALSE(find_slot("/index.html", hash->seed, hash->displacements, 0).has_value());
}

}  // namespace
}  // namespace corvane::assets
