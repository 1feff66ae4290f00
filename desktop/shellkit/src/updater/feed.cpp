/*
 * Turns the update feed's JSON text into a FeedRelease for one platform. parse_update_feed checks
 * each field in turn and returns an Error naming the first one that is missing or has the wrong
 * type. The version must parse as a semantic version, and the optional release date must be text.
 * The package under the platform key needs a non-empty url and a minisig that decodes as strict
 * Base64. updater_platform_key picks that key from the build's architecture.
 */
#include <nlohmann/json.hpp>

#include "corvane/shellkit/updater_feed.h"
#include "corvane/shellkit/updater_minisign.h"

namespace corvane::shellkit {
namespace {

// Returns a pointer into object, or null when key is absent or not a string, so callers test one
// pointer for both cases.
const nlohmann::json* string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

std::string_view updater_platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

Result<FeedRelease> parse_update_feed(std::string_view json_text, std::string_view platform) {
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  auto feed = nlohmann::json::parse(json_text, nullptr, false);
  if (feed.is_discarded() || !feed.is_object())
    return Error{"the update feed is not a JSON object"};
  const auto* version = string_member(feed, "version");
  if (version == nullptr) return Error{"the update feed has no version"};
  auto parsed = parse_semver(version->get_ref<const std::string&>());
  if (!parsed) return Error{"the update feed's version is not a semantic version"};
  FeedRelease release;
  release.version = *parsed;
  if (auto released = feed.find("released"); released != feed.end()) {
    if (!released->is_string()) return Error{"the update feed's release date is not text"};
    release.released = released->get<std::string>();
  }
  auto packages = feed.find("packages");
  if (packages == feed.end() || !packages->is_object())
    return Error{"the update feed has no packages"};
  auto package = packages->find(std::string(platform));
  if (package == packages->end())
    return Error{"the update feed has no package for " + std::string(platform)};
  if (!package->is_object()) return Error{"the update feed's package is not an object"};
  const auto* url = string_member(*package, "url");
  const auto* minisig = string_member(*package, "minisig");
  if (url == nullptr || url->get_ref<const std::string&>().empty())
    return Error{"the update feed's package has no url"};
  if (minisig == nullptr) return Error{"the update feed's package has no signature"};
  // The decoded text is kept as the minisig, which verify_minisign later parses as a minisign
  // signature file.
  auto signature = base64_decode_strict(minisig->get_ref<const std::string&>());
  if (!signature) return Error{"the update feed's package signature is not Base64"};
  release.package_url = url->get<std::string>();
  release.minisig = std::move(*signature);
  return release;
}

}  // namespace corvane::shellkit
