/*
 * Builds the hash-and-displace table for a set of keys and answers slot lookups with the same hash
 * and slot rule. build_perfect_hash rejects duplicate keys, then tries seeds 1 to 4096 in turn
 * through try_seed, which hashes every key, groups the keys into buckets and searches a
 * displacement pair for each bucket. find_slot repeats the hash with the stored seed, so the
 * bucket count and slot count it uses must match the builder's.
 */
#include "corvane/assets/perfect_hash.h"

#include <algorithm>
#include <numeric>
#include <set>

namespace corvane::assets {
namespace {

// About five keys per bucket keeps the displacement search short and the table small.
constexpr std::size_t keys_per_bucket = 5;
constexpr std::uint64_t seed_attempts = 4096;

std::optional<PerfectHash> try_seed(std::span<const std::string_view> keys, std::uint64_t seed) {
  const std::size_t n = keys.size();
  // Rounded up: 9 keys give 2 buckets, 10 give 2, and 11 give 3.
  const std::size_t bucket_count = (n + keys_per_bucket - 1) / keys_per_bucket;

  std::vector<KeyHashes> hashes;
  hashes.reserve(n);
  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < n; ++i) {
    hashes.push_back(hash_key(keys[i], seed));
    // The same reduction that find_slot applies using displacements.size().
    buckets[hashes.back().bucket % bucket_count].push_back(i);
  }

  std::vector<std::size_t> order(bucket_count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Largest buckets first, while the most slots are free; the sort is stable, so ties keep bucket
  // order and the result stays deterministic.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return buckets[a].size() > buckets[b].size();
  });

  PerfectHash result;
  result.seed = seed;
  result.displacements.resize(bucket_count);
  result.slots.assign(n, 0);
  std::vector<bool> taken(n, false);
  // A slot claimed in the current trial carries the trial's number, so trials need no reset.
  std::vector<std::uint64_t> trial_of_slot(n, 0);
  // Incremented before each trial, so the zeroed trial_of_slot never matches a real trial.
  std::uint64_t trial = 0;

  for (const std::size_t b : order) {
    const auto& members = buckets[b];
    if (members.empty()) break;  // sorted by size, so the rest are empty too
    bool placed = false;
    // Both displacements range over [0, n), so a bucket gets at most n*n trials before the seed is
    // abandoned.
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        ++trial;
        const Displacement d{d1, d2};
        bool fits = true;
        for (const std::size_t k : members) {
          const std::size_t s = slot_of(hashes[k], d, n);
          // taken catches the slots of earlier buckets; the trial stamp catches two members of
          // this bucket landing on one slot.
          if (taken[s] || trial_of_slot[s] == trial) {
            fits = false;
            break;
          }
          trial_of_slot[s] = trial;
        }
        if (!fits) continue;
        for (const std::size_t k : members) {
          const std::size_t s = slot_of(hashes[k], d, n);
          taken[s] = true;
          result.slots[k] = s;
        }
        result.displacements[b] = d;
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return result;
}

}  // namespace

std::optional<PerfectHash> build_perfect_hash(std::span<const std::string_view> keys) {
  if (std::set<std::string_view>(keys.begin(), keys.end()).size() != keys.size()) {
    return std::nullopt;
  }
  // No keys: seed 0 and no displacements, which find_slot treats as an empty table.
  if (keys.empty()) return PerfectHash{};
  for (std::uint64_t seed = 1; seed <= seed_attempts; ++seed) {
    if (auto found = try_seed(keys, seed)) return found;
  }
  return std::nullopt;
}

std::optional<std::size_t> find_slot(std::string_view key, std::uint64_t seed,
                                     std::span<const Displacement> displacements,
                                     std::size_t slot_count) {
  // Keeps both modulo operations below from dividing by zero.
  if (slot_count == 0 || displacements.empty()) return std::nullopt;
  const KeyHashes h = hash_key(key, seed);
  return slot_of(h, displacements[h.bucket % displacements.size()], slot_count);
}

}  // namespace corvane::assets
