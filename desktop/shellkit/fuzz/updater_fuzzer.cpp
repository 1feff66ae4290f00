// Fuzzes what the updater reads from outside: the feed document, the
// `.minisig` file and the public-key file. Any bytes either fail with an
// error or give records that hold their own invariants.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvane/shellkit/updater_feed.h"
#include "corvane/shellkit/updater_minisign.h"

using namespace corvane::shellkit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto release = parse_update_feed(text, updater_platform_key())) {
    auto again = parse_semver(release->version.to_string());
    if (!again || compare_precedence(*again, release->version) != 0) std::abort();
    if (release->package_url.empty()) std::abort();
  }
  if (auto key = parse_minisign_public_key(text)) {
    // A key never verifies a signature of other bytes than it signed; here
    // the input itself is the signature file, so this must simply not crash.
    (void)verify_minisign(*key, text, {data, size});
  }
  if (auto sig = parse_minisig(text)) {
    MinisignPublicKey key;
    key.key_id = sig->key_id;
    if (verify_minisign(key, text, {data, size})) std::abort();  // the all-zero key signs nothing
  }
  (void)decode_updater_public_key(text);
  return 0;
}
