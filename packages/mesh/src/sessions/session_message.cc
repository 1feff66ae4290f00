/*
 * Parses and encodes the messages of a session: one type byte, then big-endian fields fixed by the
 * type. parse_session_message reads through a wire::Reader that records a short read rather than
 * throwing, checks limits per type, and refuses trailing bytes and a zero stream id on stream
 * messages. encode_session_message writes the same fields in the same order, so the two change
 * together. endpoint_texts and encode_endpoints turn kEndpoints entries into text and back.
 */
#include "sessions/session_message.h"

#include <arpa/inet.h>

#include <string>

namespace mesh {

corvane::Result<SessionMessage> parse_session_message(wire::ByteSpan plain) {
  wire::Reader r(plain);
  SessionMessage m;
  std::uint8_t t = r.u8();
  // Only the first read is checked here; a later short read shows up at done_ok below.
  if (r.failed()) return corvane::Error{"empty message"};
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
      // A data message carries 1 to kMaxStreamData bytes; one with no bytes is refused.
      if (r.remaining() == 0 || r.remaining() > kMaxStreamData)
        return corvane::Error{"bad data length"};
      m.data = r.rest();
      break;
    case MessageType::kFin:
      m.stream = r.be32();
      m.value = r.be64();
      break;
    case MessageType::kWindow:
      m.stream = r.be32();
      // Window credit is 32 bits on the wire although value is 64 bits wide; the encoder narrows
      // it the same way.
      m.value = r.be32();
      if (m.value == 0) return corvane::Error{"empty window update"};
      break;
    case MessageType::kPing:
    case MessageType::kPong:
      m.value = r.be64();
      break;
    case MessageType::kRelayLanes:
      m.value = r.u8();
      break;
    case MessageType::kEndpoints: {
      m.value = r.u8();
      if (m.value > kMaxEndpoints) return corvane::Error{"too many endpoints"};
      // Each entry is a family byte, 4 or 16 address bytes and a 2-byte port (7 bytes for IPv4, 19
      // for IPv6); a second reader walks them and must end exactly at the end of the message.
      auto entries = r.rest();
      wire::Reader er(entries);
      for (std::uint64_t i = 0; i < m.value; ++i) {
        std::uint8_t family = er.u8();
        if (family != 4 && family != 6) return corvane::Error{"bad endpoint family"};
        er.bytes(family == 4 ? 4 : 16);
        er.be16();
      }
      if (!er.done_ok()) return corvane::Error{"bad endpoint list"};
      m.data = entries;
      break;
    }
    default:
      return corvane::Error{"unknown message type " + std::to_string(t)};
  }
  if (!r.done_ok()) return corvane::Error{"message has wrong size"};
  // Ping, pong, endpoints and relay lanes carry no stream, so only the other types need a nonzero
  // id.
  if (m.type != MessageType::kPing && m.type != MessageType::kPong &&
      m.type != MessageType::kEndpoints && m.type != MessageType::kRelayLanes && m.stream == 0)
    return corvane::Error{"stream id 0"};
  return m;
}

void encode_session_message(const SessionMessage& m, wire::Bytes& out) {
  wire::put_u8(out, static_cast<std::uint8_t>(m.type));
  // With no default case, a type outside the enum writes just its type byte.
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
      wire::put_be32(out, static_cast<std::uint32_t>(m.value));
      break;
    case MessageType::kPing:
    case MessageType::kPong:
      wire::put_be64(out, m.value);
      break;
    case MessageType::kEndpoints:
      wire::put_u8(out, static_cast<std::uint8_t>(m.value));
      wire::put_bytes(out, m.data);
      break;
    case MessageType::kRelayLanes:
      wire::put_u8(out, static_cast<std::uint8_t>(m.value));
      break;
  }
}

std::vector<std::string> endpoint_texts(wire::ByteSpan entries) {
  std::vector<std::string> out;
  wire::Reader r(entries);
  // A truncated last entry ends the loop at the failure check, so it is dropped.
  while (r.remaining() > 0 && !r.failed()) {
    std::uint8_t family = r.u8();
    auto addr = r.bytes(family == 4 ? 4 : 16);
    std::uint16_t port = r.be16();
    if (r.failed()) break;
    char text[INET6_ADDRSTRLEN] = {};
    // An address inet_ntop cannot format is skipped; the rest of the list is still returned.
    if (!inet_ntop(family == 4 ? AF_INET : AF_INET6, addr.data(), text, sizeof text)) continue;
    out.push_back(family == 4 ? std::string(text) + ":" + std::to_string(port)
                              : "[" + std::string(text) + "]:" + std::to_string(port));
  }
  return out;
}

wire::Bytes encode_endpoints(const std::vector<std::string>& addresses, std::uint16_t port,
                             std::size_t& count) {
  wire::Bytes out;
  count = 0;
  for (const auto& a : addresses) {
    // Stopping at kMaxEndpoints keeps the count within what the parser accepts; count holds only
    // the entries written.
    if (count == kMaxEndpoints) break;
    std::uint8_t buf[16];
    // IPv4 is tried first, and every entry gets the same port.
    if (inet_pton(AF_INET, a.c_str(), buf) == 1) {
      wire::put_u8(out, 4);
      wire::put_bytes(out, {buf, 4});
    } else if (inet_pton(AF_INET6, a.c_str(), buf) == 1) {
      wire::put_u8(out, 6);
      wire::put_bytes(out, {buf, 16});
    } else {
      continue;
    }
    wire::put_be16(out, port);
    ++count;
  }
  return out;
}

}  // namespace mesh
