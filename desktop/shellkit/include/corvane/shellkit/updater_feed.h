#pragma once
// The update feed: one JSON document naming the latest version and a package
// per platform key,
//   {"version": "0.1.0-alpha.29", "released": "…",
//    "packages": {"linux-x86_64": {"url": "https://…", "minisig": "<Base64 of .minisig>"}}}
#include <string>
#include <string_view>

#include "corvane/base/result.h"
#include "corvane/shellkit/semver.h"

namespace corvane::shellkit {

// The platform key of this build's packages, such as "linux-x86_64".
std::string_view updater_platform_key();

struct FeedRelease {
  SemVer version;
  std::string released;
  std::string package_url;
  std::string minisig;  // the decoded `.minisig` file
};

// Reads the feed and picks the package for `platform`; a feed without one is
// an error, as is any missing or ill-typed field.
Result<FeedRelease> parse_update_feed(std::string_view json_text, std::string_view platform);

}  // namespace corvane::shellkit
