// Peer packets from an untrusted relay: handshake messages, transport packets
// and the session messages inside them.
#include <cstddef>
#include <cstdint>

#include "noise.h"
#include "transport_cipher.h"
#include "session_message.h"

namespace {
const mesh::NodePrivateKey& server_key() {
  static const mesh::NodePrivateKey k = [] {
    mesh::NodePrivateKey key;
    key.bytes.fill(0x42);
    mesh::clamp_private_key(key.bytes);
    return key;
  }();
  return k;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mesh::wire::ByteSpan in(data, size);
  if (auto m = mesh::parse_session_message(in); m && m->type == mesh::MessageType::kEndpoints)
    (void)mesh::endpoint_texts(m->data);
  if (size > 0 && data[0] == 1) (void)mesh::noise::respond(server_key(), in.subspan(1), {});
  mesh::TransportCipher cipher(mesh::noise::TransportKeys{});
  mesh::wire::Bytes plain;
  if (cipher.open(in, plain) == mesh::OpenResult::kOk) (void)mesh::parse_session_message(plain);
  return 0;
}
