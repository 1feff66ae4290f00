/*
 * Builds content-security hash sources: the libsodium SHA-256 digest of the bytes, in padded
 * standard Base64 and wrapped in 'sha256-…' quotes. Only keys ending in .js or .mjs count as
 * script modules.
 */
#include "hash_source.h"

#include <sodium.h>

#include <array>

namespace corvane::assets::gen {

std::string sha256_hash_source(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  // The encoded length includes room for the terminating NUL, so data() can be read as a C string.
  std::array<char,
             sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)>
      base64{};
  sodium_bin2base64(base64.data(), base64.size(), digest.data(), digest.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64.data()) + "'";
}

bool is_script_module(std::string_view key) {
  return key.ends_with(".js") || key.ends_with(".mjs");
}

}  // namespace corvane::assets::gen
