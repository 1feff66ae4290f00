#pragma once
// The updater's downloads over libcurl: HTTPS only (plain HTTP only to this
// machine), every redirect checked (to HTTPS, or within the same loopback
// origin), sizes and times capped, and every transfer ends soon after its stop is requested.
// Error texts name the host and path, never a query string.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/result.h"

namespace corvane::shellkit {

struct DownloadLimits {
  std::size_t max_bytes = 1 << 20;
  std::chrono::seconds connect_timeout{15};
  std::chrono::seconds total_timeout{60};
  // A transfer slower than `low_speed_bytes` per second for `low_speed_time` ends.
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{30};
  int max_redirects = 5;
};

struct DownloadResult {
  long status = 0;
  std::vector<std::uint8_t> body;
};

// Only a status of 2xx brings a body; other statuses are returned as they
// are (with an empty body) so that callers word their own message. A stop
// aborts the transfer (within about a second, also while it stalls or
// connects) and fails it with "{host/path}: stopped".
Result<DownloadResult> download(std::string_view url, const DownloadLimits& limits,
                                std::stop_token stop = {});

// "host/path" of an address, without credentials, query or fragment.
std::string url_for_messages(std::string_view url);

// Whether the address may be fetched: https, or plain http only to exactly
// 127.0.0.1, localhost or [::1] and without userinfo. Returns the refusal
// reason otherwise.
Status check_download_address(std::string_view url);

// Whether a download at `from` may follow a redirect to `to`: to https, or
// to the same (loopback) origin.
Status check_redirect(std::string_view from, std::string_view to);

}  // namespace corvane::shellkit
