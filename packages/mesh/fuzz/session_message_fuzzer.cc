// Peer packets from an untrusted relay: handshake messages, transport packets
// and the session messages inside them.
#include <cstddef>
#include <cstdint>

#include "crypto/noise.h"
#include "crypto/transport_cipher.h"
#include "sessions/session_message.h"

namespace {

mesh::NodePrivateKey fixed_key(std::uint8_t fill) {
  mesh::NodePrivateKey key;
  key.bytes.fill(fill);
  mesh::clamp_private_key(key.bytes);
  return key;
}

const mesh::NodePrivateKey& server_key() {
  static const mesh::NodePrivateKey k = fixed_key(0x42);
  return k;
}

// The two sides of one real session, so that sealed inputs open and reach
// the message parser behind the tag.
struct Session {
  mesh::noise::TransportKeys dialler;
  mesh::noise::TransportKeys server;
};

const Session& session() {
  static const Session s = [] {
    mesh::noise::Initiator init(fixed_key(0x17), server_key().public_key(),
                                {mesh::noise::default_prologue(), fixed_key(0x23)});
    auto m1 = init.write_message1({});
    auto r = mesh::noise::respond(server_key(), m1, {},
                                  {mesh::noise::default_prologue(), fixed_key(0x31)});
    mesh::wire::Bytes payload;
    auto keys = init.read_message2(r->reply, payload);
    return Session{*keys, r->keys};
  }();
  return s;
}

void parse(mesh::wire::ByteSpan plain) {
  if (auto m = mesh::parse_session_message(plain); m && m->type == mesh::MessageType::kEndpoints)
    (void)mesh::endpoint_texts(m->data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mesh::wire::ByteSpan in(data, size);
  parse(in);
  if (size > 0 && data[0] == 1) (void)mesh::noise::respond(server_key(), in.subspan(1), {});
  // The input as a packet off the wire (almost always stopped by the tag) ...
  mesh::TransportCipher receiver(session().server);
  mesh::wire::Bytes plain;
  if (receiver.open(in, plain) == mesh::OpenResult::kOk) parse(plain);
  // ... and as the plaintext of a packet the peer really sealed.
  mesh::TransportCipher sender(session().dialler);
  mesh::wire::Bytes packet;
  sender.seal(in, packet);
  if (receiver.open(packet, plain) == mesh::OpenResult::kOk) parse(plain);
  return 0;
}
