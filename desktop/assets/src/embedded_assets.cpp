/*
 * Looks entries up through the perfect hash, decompresses them with Brotli, and merges
 * content-security sources. find hashes a key to its only possible slot and confirms the stored
 * key; get adds decompression on top of find; hash_sources appends a page's own sources to the
 * global ones.
 */
#include "corvane/assets/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace corvane::assets {

const AssetEntry* EmbeddedAssets::find(std::string_view key) const {
  // Empty for a table with no entries or no displacements, such as a default-constructed one;
  // otherwise the slot is below entries_.size(), because slot_of reduces modulo that count.
  const auto slot = find_slot(key, seed_, displacements_, entries_.size());
  if (!slot) return nullptr;
  const AssetEntry& entry = entries_[*slot];
  // An unknown key still lands on some slot, so this comparison is what rejects it.
  return entry.key == key ? &entry : nullptr;
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get(std::string_view key) const {
  const AssetEntry* entry = find(key);
  // An absent key and a failed decompression both give nullopt.
  if (entry == nullptr) return std::nullopt;
  return decompress(*entry);
}

std::vector<std::string_view> EmbeddedAssets::hash_sources(std::string_view page_key) const {
  std::vector<std::string_view> sources(global_hash_sources_.begin(), global_hash_sources_.end());
  // Only the first entry with this page key is used.
  const auto page = std::find_if(page_hash_sources_.begin(), page_hash_sources_.end(),
                                 [&](const PageHashSources& p) { return p.page_key == page_key; });
  if (page != page_hash_sources_.end()) {
    sources.insert(sources.end(), page->sources.begin(), page->sources.end());
  }
  return sources;
}

std::optional<std::vector<std::uint8_t>> decompress(const AssetEntry& entry) {
  std::vector<std::uint8_t> bytes(entry.size);
  std::uint8_t scratch = 0;  // the decoder wants somewhere to write even for an empty file
  // Goes in as the buffer's capacity and comes back as the number of bytes written; a stream
  // longer than entry.size does not fit, and a shorter one fails the size check below.
  std::size_t decoded_size = entry.size;
  const auto result =
      BrotliDecoderDecompress(entry.compressed.size(), entry.compressed.data(), &decoded_size,
                              bytes.empty() ? &scratch : bytes.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != entry.size) return std::nullopt;
  return bytes;
}

}  // namespace corvane::assets
