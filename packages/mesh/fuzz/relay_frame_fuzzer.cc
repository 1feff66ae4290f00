// Relay frames from an untrusted peer, split into arbitrary chunks.
#include <cstddef>
#include <cstdint>

#include "wire/relay_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the chunk size the bytes arrive in.
  std::size_t chunk = 1 + data[0] % 64;
  mesh::FrameDecoder d;
  for (std::size_t at = 1; at < size; at += chunk) {
    d.append({data + at, std::min(chunk, size - at)});
    for (;;) {
      auto f = d.next();
      if (!f) return 0;
      if (!*f) break;
      if ((*f)->type == mesh::FrameType::kSend || (*f)->type == mesh::FrameType::kRecv) {
        auto kp = mesh::split_key_packet((*f)->payload);
        (void)kp;
      }
    }
  }
  return 0;
}
