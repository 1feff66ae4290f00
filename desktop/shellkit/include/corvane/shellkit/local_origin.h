#pragma once
// The window's local origin: requests to it are answered by a resolver that
// maps a request path to bytes and a MIME type, or to a failure text.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::shellkit {

struct LocalResponse {
  std::string key;
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
};

using LocalOriginResolver =
    std::function<std::variant<LocalResponse, std::string>(std::string_view path)>;

// Scheme and host of the local origin; the start page is kLocalOrigin + "index.html".
inline constexpr std::string_view kLocalScheme = "corvane";
inline constexpr std::string_view kLocalOrigin = "corvane://localhost/";
// The origin (scheme and host) of local pages, as page-to-host calls carry it.
inline constexpr std::string_view kLocalPageOrigin = "corvane://localhost";

}  // namespace corvane::shellkit
