// Dial mode's standard-input command decoder on arbitrary lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tunnel_op.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto op = corvane::tunnel::decode_tunnel_op(line);
  (void)op;
  return 0;
}
