/*
 * Normalises request paths into table keys and answers a request with the first hit among the path
 * itself, the path plus ".html", the path's index.html and finally "/index.html".
 */
#include <string>

#include "corvane/assets/embedded_assets.h"

namespace corvane::assets {

std::string asset_key_for_path(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    // npos is clamped to the path's end so the last part is still taken; start then moves past the
    // end and the loop stops.
    const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
    if (end > start) {
      key += '/';
      key += path.substr(start, end - start);
    }
    start = end + 1;
  }
  // An empty path, or one made only of separators, gives "/".
  return key.empty() ? std::string("/") : key;
}

std::variant<ServedAsset, std::string> serve_local_request(const EmbeddedAssets& assets,
                                                           std::string_view request_path) {
  std::string path(request_path.empty() ? std::string_view("index.html") : request_path);
  if (!request_path.empty() && path.front() == '/') path.erase(0, 1);

  // Example: "/plans/42" tries "/plans/42", "/plans/42.html", "/plans/42/index.html", then
  // "/index.html".
  const std::string candidates[] = {
      asset_key_for_path(path),
      asset_key_for_path(path + ".html"),
      asset_key_for_path(path + "/index.html"),
      "/index.html",
  };
  for (const std::string& key : candidates) {
    const AssetEntry* entry = assets.find(key);
    if (entry == nullptr) continue;
    auto bytes = decompress(*entry);
    // A damaged entry fails the request at once instead of falling through to the next candidate.
    if (!bytes) return "asset could not be decompressed: " + key;
    return ServedAsset{key, std::string(mime_type_for_key(key)), std::move(*bytes)};
  }
  // Reached only when even "/index.html" is absent; path is the request without its leading slash,
  // or "index.html" for an empty request.
  return "asset not found: " + path;
}

}  // namespace corvane::assets
