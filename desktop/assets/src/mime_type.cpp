/*
 * Maps a key to a MIME type by the extension of its last path part, using a fixed table and an
 * ASCII case-insensitive comparison. Anything unmatched, including a name with no dot, gets
 * application/octet-stream.
 */
#include <array>
#include <utility>

#include "corvane/assets/embedded_assets.h"

namespace corvane::assets {

std::string_view mime_type_for_key(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> types{{
      {"html", "text/html"},       {"htm", "text/html"},
      {"js", "text/javascript"},   {"mjs", "text/javascript"},
      {"css", "text/css"},         {"json", "application/json"},
      {"map", "application/json"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},        {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},      {"gif", "image/gif"},
      {"webp", "image/webp"},      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},       {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},         {"wasm", "application/wasm"},
      {"txt", "text/plain"},
  }};
  const std::size_t slash = key.find_last_of('/');
  // Only the last path part is searched for a dot, so "/a.b/readme" has no extension.
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot != std::string_view::npos) {
    // The text after the last dot: "x.min.JS" gives "JS", which matches "js"; "a." gives an empty
    // extension, which no table entry matches.
    const std::string_view extension = name.substr(dot + 1);
    for (const auto& [known, type] : types) {
      if (extension.size() != known.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < known.size() && same; ++i) {
        const char c = extension[i];
        // Lowers only the key's ASCII letters; the table's extensions are already lowercase.
        same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == known[i];
      }
      if (same) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace corvane::assets
