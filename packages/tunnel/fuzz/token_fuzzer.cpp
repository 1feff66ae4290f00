// The connection token reader on arbitrary text; a token that parses must
// encode and parse again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = corvane::tunnel::parse_token(text);
  if (!parsed.is_ok()) return 0;
  auto again = corvane::tunnel::parse_token(corvane::tunnel::encode_token(parsed.value()));
  if (!again.is_ok() || again.value().server_key != parsed.value().server_key ||
      again.value().regions != parsed.value().regions ||
      again.value().region_id != parsed.value().region_id) {
    std::abort();
  }
  return 0;
}
