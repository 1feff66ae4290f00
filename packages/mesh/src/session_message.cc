/*
 * Turns one decrypted session message into a SessionMessage and back: a one-byte type, then
 * big-endian fields whose set depends on the type. Parsing rejects unknown types, bad sizes and
 * stream id 0, while encoding writes the same layout without checks.
 */
#include "session_message.h"

#include <string>

namespace mesh {

Result<SessionMessage> parse_session_message(wire::ByteSpan plain) {
  wire::Reader r(plain);
  SessionMessage m;
  // An empty span fails this first read, so every later branch has a type byte.
  std::uint8_t t = r.u8();
  if (r.failed()) return Error{"empty message"};
  m.type = static_cast<MessageType>(t);
  switch (m.type) {
    case MessageType::kOpen:
      m.stream = r.be32();
      m.port = r.be16();
      break;
    case MessageType::kOpenOk:
    case MessageType::kRefused:
    case MessageType::kReset:
      m.stream = r.be32();
      break;
    case MessageType::kData:
      m.stream = r.be32();
      m.value = r.be64();
      // The payload is everything after the offset and must be 1 to kMaxStreamData bytes.
      if (r.remaining() == 0 || r.remaining() > kMaxStreamData) return Error{"bad data length"};
      m.data = r.rest();
      break;
    case MessageType::kFin:
      m.stream = r.be32();
      m.value = r.be64();
      break;
    case MessageType::kWindow:
      m.stream = r.be32();
      // Credit is 32 bits on the wire although the field holds 64.
      m.value = r.be32();
      if (m.value == 0) return Error{"empty window update"};
      break;
    case MessageType::kPing:
    case MessageType::kPong:
      m.value = r.be64();
      break;
    default:
      return Error{"unknown message type " + std::to_string(t)};
  }
  // Trailing or missing bytes fail here; a kOpen must be exactly 1 + 4 + 2 = 7 bytes.
  if (!r.done_ok()) return Error{"message has wrong size"};
  // Ping and pong carry no stream, so only they may leave it 0.
  if (m.type != MessageType::kPing && m.type != MessageType::kPong && m.stream == 0)
    return Error{"stream id 0"};
  return m;
}

void encode_session_message(const SessionMessage& m, wire::Bytes& out) {
  wire::put_u8(out, static_cast<std::uint8_t>(m.type));
  switch (m.type) {
    case MessageType::kOpen:
      wire::put_be32(out, m.stream);
      wire::put_be16(out, m.port);
      break;
    case MessageType::kOpenOk:
    case MessageType::kRefused:
    case MessageType::kReset:
      wire::put_be32(out, m.stream);
      break;
    case MessageType::kData:
      wire::put_be32(out, m.stream);
      wire::put_be64(out, m.value);
      wire::put_bytes(out, m.data);
      break;
    case MessageType::kFin:
      wire::put_be32(out, m.stream);
      wire::put_be64(out, m.value);
      break;
    case MessageType::kWindow:
      wire::put_be32(out, m.stream);
      // Values above 32 bits are cut to their low 32.
      wire::put_be32(out, static_cast<std::uint32_t>(m.value));
      break;
    case MessageType::kPing:
    case MessageType::kPong:
      wire::put_be64(out, m.value);
      break;
  }
}

}  // namespace mesh
