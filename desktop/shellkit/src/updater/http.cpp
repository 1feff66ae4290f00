/*
 * Fetches a URL into memory with libcurl and follows redirects itself, so every hop passes the
 * same address rules. check_download_address admits any https address, and http only for a
 * loopback host without user information. check_redirect adds that an http target must share
 * scheme and host:port with the address it came from. download makes one easy handle per hop, caps
 * the body size, applies the timeouts and polls the stop token through the progress callback.
 */
#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

#include "corvane/shellkit/updater_http.h"

namespace corvane::shellkit {
namespace {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using CurlText = std::unique_ptr<char, decltype(&curl_free)>;

void init_curl_once() {
  // The function-local static runs curl_global_init exactly once per process, even when the first
  // calls race.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)ready;
}

struct UrlParts {
  std::string scheme;
  std::string host;  // with ":port" when the address names one
  std::string path;
  std::string bare_host;
  bool userinfo = false;
};

Result<UrlParts> split_url(std::string_view url) {
  CurlUrl handle(curl_url(), &curl_url_cleanup);
  if (!handle) return Error{"out of memory"};
  std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return Error{"not a valid address"};
  auto part = [&](CURLUPart which) -> std::string {
    char* out = nullptr;
    if (curl_url_get(handle.get(), which, &out, 0) != CURLUE_OK || out == nullptr) return {};
    CurlText owned(out, &curl_free);
    return owned.get();
  };
  UrlParts parts{part(CURLUPART_SCHEME), part(CURLUPART_HOST), part(CURLUPART_PATH), "", false};
  parts.bare_host = parts.host;
  if (std::string port = part(CURLUPART_PORT); !port.empty()) parts.host += ":" + port;
  parts.userinfo = !part(CURLUPART_USER).empty() || !part(CURLUPART_PASSWORD).empty() ||
                   !part(CURLUPART_OPTIONS).empty();
  return parts;
}

// Exactly these names: no other spelling of a loopback address.
bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

struct Sink {
  std::vector<std::uint8_t>* body;
  std::size_t max_bytes;
  bool too_large = false;
};

// This is the write callback. Answering a count other than n makes curl end the transfer with a
// write error, which is how the size cap stops it, and too_large tells that case apart from other
// write errors. With max_bytes 100 and 90 bytes already held, a 20-byte chunk gives 110 and is
// refused.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  if (sink->body->size() + n > sink->max_bytes) {
    sink->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body->insert(sink->body->end(), data, data + n);
  return n;
}

// curl calls this at least about once a second, data or not: a nonzero
// answer aborts the transfer.
int abort_on_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

}  // namespace

// Only host, port and path appear, so user names, passwords, query and fragment stay out of
// messages; an address that cannot be parsed prints as a fixed placeholder.
std::string url_for_messages(std::string_view url) {
  auto parts = split_url(url);
  if (!parts) return "(invalid address)";
  return parts->host + parts->path;
}

Status check_download_address(std::string_view url) {
  auto parts = TRY(split_url(url));
  if (parts.scheme == "https") return {};
  if (parts.scheme == "http" && is_loopback_host(parts.bare_host) && !parts.userinfo) return {};
  return Error{"refusing " + parts.scheme + " address " + parts.host + parts.path +
               " (only HTTPS is allowed)"};
}

Status check_redirect(std::string_view from, std::string_view to) {
  TRY(check_download_address(to));
  auto target = split_url(to);
  auto origin = split_url(from);
  if (!target || !origin) return Error{"not a valid address"};
  if (target->scheme == "https") return {};
  if (origin->scheme == target->scheme && origin->host == target->host) return {};
  return Error{"refusing the redirect from " + origin->host + " to http address " + target->host +
               target->path + " (only HTTPS, or the same loopback origin)"};
}

Result<DownloadResult> download(std::string_view url, const DownloadLimits& limits,
                                std::stop_token stop) {
  init_curl_once();
  std::string current(url);
  // hop counts the redirects followed so far. With max_redirects 3, hops 0 to 2 may redirect, and
  // a redirect met on hop 3 is an error.
  for (int hop = 0;; ++hop) {
    std::string where = url_for_messages(current);
    if (stop.stop_requested()) return Error{where + ": stopped"};
    TRY(check_download_address(current));
    CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return Error{"cannot start a download"};
    DownloadResult result;
    Sink sink{&result.body, limits.max_bytes};
    char errors[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // each hop is checked here
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    // This lets curl refuse at once when the server announces a larger size; write_body still
    // enforces the cap when no size is announced.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    // CURLOPT_CONNECTTIMEOUT and CURLOPT_TIMEOUT read their value as seconds. The low-speed pair
    // aborts when fewer than low_speed_bytes per second last for low_speed_time seconds.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(limits.total_timeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "corvane-desktop-updater");
    // Progress callbacks are off by default; turning them on is what lets abort_on_stop run.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &abort_on_stop);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
    CURLcode code = curl_easy_perform(c);
    if (code == CURLE_ABORTED_BY_CALLBACK) return Error{where + ": stopped"};
    if (code == CURLE_FILESIZE_EXCEEDED || sink.too_large) {
      return Error{where + ": larger than " + std::to_string(limits.max_bytes) + " bytes"};
    }
    if (code != CURLE_OK) {
      // The error buffer holds curl's detailed message when curl filled it; otherwise the generic
      // text for the code is used.
      std::string detail = errors[0] != '\0' ? errors : curl_easy_strerror(code);
      return Error{where + ": " + detail};
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    if (result.status >= 300 && result.status < 400) {
      char* next = nullptr;
      // CURLINFO_REDIRECT_URL gives the absolute Location target. A 3xx response without one falls
      // through and is returned with its status.
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
      if (next != nullptr) {
        if (hop >= limits.max_redirects) return Error{where + ": too many redirects"};
        TRY(check_redirect(current, next));
        current = next;
        continue;
      }
    }
    // Callers get the status with an empty body for anything outside 2xx, so they never parse an
    // error page.
    if (result.status < 200 || result.status > 299) result.body.clear();
    return result;
  }
}

}  // namespace corvane::shellkit
