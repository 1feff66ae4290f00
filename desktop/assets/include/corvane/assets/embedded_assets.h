// The web interface's build output, compiled into the program as a read-only table
// of Brotli-compressed files, and the rules by which the window's local origin serves it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/assets/perfect_hash.h"

namespace corvane::assets {

struct AssetEntry {
  std::string_view key;  // "/index.html", "/favicon.ico", "/assets/…"
  std::span<const std::uint8_t> compressed;
  std::size_t size = 0;  // of the file before compression
};

// Content-security sources of one HTML page's own inline scripts and styles.
struct PageHashSources {
  std::string_view page_key;
  std::span<const std::string_view> sources;
};

class EmbeddedAssets {
 public:
  constexpr EmbeddedAssets() = default;
  // `entries` is in slot order: entries[find_slot(key)] is the only candidate for key.
  constexpr EmbeddedAssets(std::span<const AssetEntry> entries, std::uint64_t seed,
                           std::span<const Displacement> displacements,
                           std::span<const std::string_view> global_hash_sources,
                           std::span<const PageHashSources> page_hash_sources)
      : entries_(entries),
        seed_(seed),
        displacements_(displacements),
        global_hash_sources_(global_hash_sources),
        page_hash_sources_(page_hash_sources) {}

  // The entry with exactly this key, found with one hash and one key comparison.
  const AssetEntry* find(std::string_view key) const;

  // The file's bytes, decompressed into a new buffer on every call.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

  // Every entry, in table order.
  std::span<const AssetEntry> entries() const { return entries_; }

  // The global sources followed by the page's own.
  std::vector<std::string_view> hash_sources(std::string_view page_key) const;

  std::span<const std::string_view> global_hash_sources() const { return global_hash_sources_; }

 private:
  std::span<const AssetEntry> entries_;
  std::uint64_t seed_ = 0;
  std::span<const Displacement> displacements_;
  std::span<const std::string_view> global_hash_sources_;
  std::span<const PageHashSources> page_hash_sources_;
};

// Empty only if the program's data is damaged: the table is checked when it is built.
std::optional<std::vector<std::uint8_t>> decompress(const AssetEntry& entry);

// The table made from the interface's build output when the program was built.
const EmbeddedAssets& embedded_assets();

struct ServedAsset {
  std::string key;
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
};

// "/a\\b//c" -> "/a/b/c": a leading "/", parts split at "/" and "\", empty parts dropped.
std::string asset_key_for_path(std::string_view path);

// Answers a request of the window's local origin. Paths that name no file get
// the start page; the text is the failure when even that is missing.
std::variant<ServedAsset, std::string> serve_local_request(const EmbeddedAssets& assets,
                                                           std::string_view path);

// The MIME type for a key's file-name extension.
std::string_view mime_type_for_key(std::string_view key);

}  // namespace corvane::assets
