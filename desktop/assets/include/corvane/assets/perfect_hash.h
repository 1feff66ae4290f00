// The key hash and slot rule shared by the asset generator and the lookup.
// Hash-and-displace: a key's hash picks a bucket, the bucket's displacement
// pair then picks the key's slot, so a lookup is one hash and one probe.
// Changing anything here changes every generated table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvane::assets {

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

struct KeyHashes {
  std::uint32_t bucket = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};

constexpr std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

constexpr KeyHashes hash_key(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ mix64(seed + 0x9e3779b97f4a7c15ULL);
  for (const char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  const std::uint64_t a = mix64(h ^ key.size());
  const std::uint64_t b = mix64(a ^ 0x2545f4914f6cdd1dULL);
  return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a),
          static_cast<std::uint32_t>(b)};
}

// Unsigned 32-bit arithmetic wraps on purpose; the generator relies on the same wrap.
constexpr std::size_t slot_of(const KeyHashes& h, const Displacement& d, std::size_t slot_count) {
  const std::uint32_t mixed = h.f2 + h.f1 * d.d1 + d.d2;
  return mixed % slot_count;
}

struct PerfectHash {
  std::uint64_t seed = 0;
  std::vector<Displacement> displacements;  // one per bucket
  std::vector<std::size_t> slots;           // slots[i] is the slot of keys[i]
};

// Finds a seed and displacements that give every key its own slot in [0, keys.size()).
// Fails only for duplicate keys. Deterministic: the same keys give the same result.
std::optional<PerfectHash> build_perfect_hash(std::span<const std::string_view> keys);

// The slot that `key` would occupy; meaningless for a key that is not in the table,
// which is why callers compare the key stored there.
std::optional<std::size_t> find_slot(std::string_view key, std::uint64_t seed,
                                     std::span<const Displacement> displacements,
                                     std::size_t slot_count);

}  // namespace corvane::assets
