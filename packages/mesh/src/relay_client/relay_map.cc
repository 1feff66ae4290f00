/*
 * Loads the relay map. fetch_relay_map reads the text from an http(s) URL through libcurl or from
 * a local file, then parse_relay_map turns the JSON into regions of nodes.
 * fetch_relay_map_from_env takes the address from the variable named by kRelayMapEnv. Parsing
 * stops at the first fault, and the error names the region by its 1-based position. Optional
 * fields that are absent or null keep the struct's defaults, while present fields of the wrong
 * type or range fail. Fetch and parse failures both come back as relay_region errors.
 */
#include "mesh/relay_map.h"

#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

namespace mesh {

// Returns the first region with this id, or nullptr; parse_relay_map uses it to refuse a repeated
// id.
const RelayRegion* RelayMap::find(std::int64_t id) const {
  for (const auto& r : regions)
    if (r.id == id) return &r;
  return nullptr;
}

namespace {

using nlohmann::json;

// A missing or null key succeeds and leaves out untouched, so the caller's default stays.
corvane::Status read_string(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return corvane::Error{std::string(key) + " must be a string"};
  out = it->get<std::string>();
  return {};
}

// The bounds are inclusive: with max 65535, stunPort 65535 passes, while 65536 or -1 fail.
corvane::Status read_int(const json& obj, const char* key, std::int64_t& out, std::int64_t max) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return corvane::Error{std::string(key) + " must be an integer"};
  auto v = it->get<std::int64_t>();
  if (v < 0 || v > max) return corvane::Error{std::string(key) + " is out of range"};
  out = v;
  return {};
}

corvane::Status read_bool(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return corvane::Error{std::string(key) + " must be a boolean"};
  out = it->get<bool>();
  return {};
}

// Every reader in the list runs before the loop checks any, and the loop reports the first failure
// in list order.
corvane::Result<RelayNode> parse_node(const json& j, std::int64_t region_id) {
  if (!j.is_object()) return corvane::Error{"node must be an object"};
  RelayNode n;
  for (auto st :
       {read_string(j, "name", n.name), read_string(j, "hostName", n.host_name),
        read_string(j, "certName", n.cert_name), read_string(j, "ipv4", n.ipv4),
        read_string(j, "ipv6", n.ipv6), read_int(j, "regionId", n.region_id, INT64_MAX),
        read_int(j, "stunPort", n.stun_port, 65535), read_int(j, "relayPort", n.relay_port, 65535),
        read_bool(j, "insecureForTests", n.insecure_for_tests),
        read_bool(j, "stunOnly", n.stun_only)})
    if (!st) return corvane::Error{st.message()};
  // A node needs at least one way to be reached.
  if (n.host_name.empty() && n.ipv4.empty() && n.ipv6.empty())
    return corvane::Error{"node has no hostName, ipv4 or ipv6"};
  // A regionId that is absent or 0 inherits the enclosing region's id, so a node without one in
  // region 3 gets 3.
  if (n.region_id == 0) n.region_id = region_id;
  // A node that has only IP addresses keeps an empty name.
  if (n.name.empty()) n.name = n.host_name;
  return n;
}

}  // namespace

corvane::Result<RelayMap> parse_relay_map(std::string_view text) {
  // With exceptions off, bad JSON yields a discarded value instead of throwing.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return corvane::Error{"relay map is not valid JSON"};
  if (!doc.is_object() || !doc.contains("regions") || !doc["regions"].is_array())
    return corvane::Error{"relay map has no regions list"};
  RelayMap map;
  std::size_t index = 0;
  // The index is counted before any check, so a fault in the third region reads "relay map region
  // #3: ...".
  for (const auto& rj : doc["regions"]) {
    ++index;
    auto where = "relay map region #" + std::to_string(index) + ": ";
    if (!rj.is_object()) return corvane::Error{where + "must be an object"};
    RelayRegion r;
    if (auto st = read_int(rj, "id", r.id, INT64_MAX); !st)
      return corvane::Error{where + st.message()};
    // read_int already refuses negatives, so this check adds the refusal of 0.
    if (r.id <= 0) return corvane::Error{where + "id must be a positive integer"};
    if (map.find(r.id))
      return corvane::Error{where + "id " + std::to_string(r.id) + " is used twice"};
    if (auto st = read_string(rj, "code", r.code); !st) return corvane::Error{where + st.message()};
    if (auto st = read_string(rj, "name", r.name); !st) return corvane::Error{where + st.message()};
    // The code defaults to the decimal id, so id 7 gives "7".
    if (r.code.empty()) r.code = std::to_string(r.id);
    auto nodes = rj.find("nodes");
    // Nodes are parsed in order, and one bad node fails the whole map.
    if (nodes == rj.end() || !nodes->is_array() || nodes->empty())
      return corvane::Error{where + "has no nodes"};
    for (const auto& nj : *nodes) {
      auto n = parse_node(nj, r.id);
      if (!n) return corvane::Error{where + n.message()};
      r.nodes.push_back(std::move(*n));
    }
    map.regions.push_back(std::move(r));
  }
  // An empty regions array passes the earlier check but fails here.
  if (map.regions.empty()) return corvane::Error{"relay map has no regions"};
  return map;
}

namespace {

// Returning less than size*count makes libcurl abort with a write error, so a body over 4 MiB
// (4194304 bytes) fails instead of being cut short.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  constexpr std::size_t kLimit = 4u << 20;  // a relay map is small; refuse anything huge
  if (out->size() + size * count > kLimit) return 0;
  out->append(data, size * count);
  return size * count;
}

corvane::Result<std::string> fetch_http(const std::string& url) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return corvane::Error{"curl could not be initialised"};
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // The first request may be http or https, but redirects are followed only to https.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 15L);
  // Without this, libcurl may use signals for its timeouts, which a threaded program cannot share.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errbuf);
  // errbuf carries the detail when libcurl filled it; otherwise the generic text for the code is
  // used.
  if (auto rc = curl_easy_perform(curl.get()); rc != CURLE_OK)
    return corvane::Error{errbuf[0] ? errbuf : curl_easy_strerror(rc)};
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // Only 200 is accepted, so 204 or a redirect ending elsewhere fails too.
  if (status != 200) return corvane::Error{"HTTP status " + std::to_string(status)};
  return body;
}

corvane::Result<std::string> fetch_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return corvane::Error{"cannot open " + path};
  std::ostringstream ss;
  ss << in.rdbuf();
  // Opening in binary mode copies the bytes unchanged, and bad() catches a read error during the
  // copy.
  if (in.bad()) return corvane::Error{"cannot read " + path};
  return ss.str();
}

}  // namespace

corvane::Result<RelayMap> fetch_relay_map(const std::string& address) {
  bool http = address.starts_with("http://") || address.starts_with("https://");
  auto body = http ? fetch_http(address) : fetch_file(address);
  if (!body)
    return corvane::Error::relay_region("fetching relay map from " + address + ": " +
                                        body.message());
  auto map = parse_relay_map(*body);
  if (!map) return corvane::Error::relay_region(map.message());
  return map;
}

corvane::Result<RelayMap> fetch_relay_map_from_env() {
  const char* address = std::getenv(kRelayMapEnv);
  // An empty value counts the same as an unset one.
  if (address == nullptr || *address == '\0')
    return corvane::Error::relay_region(std::string("fetching relay map: ") + kRelayMapEnv +
                                        " is not set");
  return fetch_relay_map(address);
}

}  // namespace mesh
